#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::audio {

struct EffectsTrimConfig {
    int64_t frame_length = 2048;  // samples per analysis frame
    int64_t hop_length = 512;     // samples between frames
    float top_db = 60.0f;         // how far below the loudest frame a frame still counts as sound
    float amin = 1e-10f;          // floor of the frame level
};

// Maps an index outside [0, n) back inside by mirroring at the edges without
// repeating the edge sample, as often as needed. Requires n >= 2 (n == 1 maps
// every index to 0).
inline int64_t reflect_index(int64_t j, int64_t n) {
    if (j >= 0 && j < n) return j;
    if (n <= 1) return 0;
    const int64_t period = 2 * n - 2;
    // Mirroring is periodic with period 2n - 2 and symmetric around 0.
    uint64_t magnitude = j < 0 ? 0 - static_cast<uint64_t>(j) : static_cast<uint64_t>(j);
    int64_t r = static_cast<int64_t>(magnitude % static_cast<uint64_t>(period));
    return r < n ? r : period - r;
}

// x[i] -= coefficient * x[i - 1], from the end; unchanged for coefficient 0 or fewer than two samples.
std::vector<float> apply_preemphasis(std::vector<float>&& samples, float coefficient);
void apply_preemphasis(std::vector<float>& samples, float coefficient);
void apply_preemphasis(float* samples, std::size_t count, float coefficient);

// rounding_mode 1 rounds to nearest (lrintf), anything else truncates toward zero.
std::vector<int16_t> float_to_int16_samples(const std::vector<float>& samples, int32_t rounding_mode);
std::vector<float> int16_to_float_samples(const std::vector<int16_t>& samples);

std::vector<float> reflect_pad_samples(const std::vector<float>& samples, int64_t left, int64_t right);
float compute_rms(const std::vector<float>& samples);
std::vector<float> effects_trim(const std::vector<float>& samples, const EffectsTrimConfig& config);
std::vector<float> pad_samples_to_multiple(const std::vector<float>& samples, int64_t multiple);
std::vector<float> fit_samples_to_length(const std::vector<float>& samples, std::size_t length);
// Divides by the peak when it exceeds 1, then clamps to [-1, 1]; NaN samples stay NaN.
void normalize_peak_and_clamp(std::vector<float>& samples);

}  // namespace engine::audio
