// NaN and infinite samples carry no sound: one of them spreads through any
// filter or network to the whole output, and no PCM encoding can hold it as a
// level. They are refused where audio enters (WAV files, host audio) and
// where it leaves (WAV output).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace engine::audio {

// Index of the first NaN or infinite value, or `count` when every value is
// finite. Blocks are scanned without branches; only a block holding a bad
// value is searched for its index.
std::size_t first_non_finite_sample(const float* samples, std::size_t count);

inline bool all_samples_finite(const std::vector<float>& samples) {
    return first_non_finite_sample(samples.data(), samples.size()) == samples.size();
}

// "<what>: sample <index> is not finite (NaN)" (or "+inf", "-inf"). The index
// counts interleaved values, not frames.
std::string non_finite_sample_message(std::string_view what, std::size_t index, float value);

}  // namespace engine::audio
