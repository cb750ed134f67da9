// Validation of audio handed in by a host as (samples, frames, rate, channels).
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/audio_buffer.h"

namespace engine::api {

// Copies frames * channels interleaved floats. Throws std::invalid_argument
// for a rate or channel count <= 0, a rate outside the supported sample rates
// (1000 to 1536000 Hz), null samples with frames > 0, a value
// count that overflows 64 bits, or a NaN or infinite sample ("<what>: sample
// <index> is not finite (NaN)"); no model can use such a sample.
runtime::AudioBuffer make_audio_buffer(const float* samples, uint64_t frames, int32_t sample_rate, int32_t channels,
                                       std::string_view what);

}  // namespace engine::api
