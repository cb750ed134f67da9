// Interleaved floating-point audio: the audio of requests, results, streams
// and WAV files.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::runtime {

struct AudioBuffer {
    int32_t sample_rate = 0;  // 0: the buffer has not received audio yet
    int32_t channels = 1;
    std::vector<float> samples;  // frame f, channel c at f * channels + c

    // Appends `source`'s samples. An empty buffer (rate 0) takes the source's
    // format; otherwise the formats must match. Throws std::runtime_error and
    // leaves this buffer unchanged on a bad or mismatched source.
    void append(const AudioBuffer& source);
};

}  // namespace engine::runtime
