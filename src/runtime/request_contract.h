// What a session's prepare sees of a request: everything but the audio
// samples and the artifacts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/task_records.h"

namespace engine::runtime {

struct AudioContract {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    uint64_t sample_count = 0;  // interleaved values (frames times channels)
};

struct RequestContract {
    std::optional<AudioContract> audio;
    std::optional<TextContent> text;
    std::optional<VoiceConditioning> conditioning;
    StringMap options;
    std::unordered_map<std::string, std::vector<std::string>> option_arrays;
};

// Copies text, conditioning and option maps; of the audio only its format and
// value count. Judging the values is the session's prepare.
RequestContract make_request_contract(const VoiceTaskRequest& request);
RequestContract make_request_contract(const AudioBuffer& audio);

}  // namespace engine::runtime
