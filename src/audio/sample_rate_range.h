// The sample rates audio is accepted at. A rate far outside what any recording
// uses turns a small input into an enormous one once converted (a 1 Hz file
// of 65,000 samples becomes a billion samples at 16 kHz), so such rates are
// refused where audio enters: WAV files, host audio and rate conversion.
#pragma once

#include <cstdint>
#include <string>

namespace engine::audio {

inline constexpr int64_t kMinSampleRate = 1000;
inline constexpr int64_t kMaxSampleRate = 1536000;

inline bool sample_rate_in_range(int64_t rate) { return rate >= kMinSampleRate && rate <= kMaxSampleRate; }

// "<rate> Hz is outside the supported sample rates (1000 to 1536000 Hz)"
std::string sample_rate_range_message(int64_t rate);

}  // namespace engine::audio
