/*
 * Appends another buffer's samples; a buffer whose sample_rate is 0 takes the source's format,
 * while any other must match it exactly.
 */
#include "runtime/audio_buffer.h"

#include <stdexcept>

namespace engine::runtime {

void AudioBuffer::append(const AudioBuffer& source) {
    if (source.sample_rate <= 0 || source.channels <= 0) {
        throw std::runtime_error("audio append requires valid source format");
    }
    // An adopting buffer's channels are not compared, only replaced.
    const bool adopt = sample_rate == 0;
    if (!adopt && (source.sample_rate != sample_rate || source.channels != channels)) {
        throw std::runtime_error("audio append requires matching audio format");
    }
    // Insert first so that a failed allocation leaves the format untouched too.
    samples.insert(samples.end(), source.samples.begin(), source.samples.end());
    if (adopt) {
        sample_rate = source.sample_rate;
        channels = source.channels;
    }
}

}  // namespace engine::runtime
