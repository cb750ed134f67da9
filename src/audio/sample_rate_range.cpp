/*
 * Builds the error text for a rejected sample rate, quoting the two bounds from the header.
 */
#include "audio/sample_rate_range.h"

namespace engine::audio {

std::string sample_rate_range_message(int64_t rate) {
    return std::to_string(rate) + " Hz is outside the supported sample rates (" + std::to_string(kMinSampleRate) +
           " to " + std::to_string(kMaxSampleRate) + " Hz)";
}

}  // namespace engine::audio
