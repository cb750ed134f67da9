#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "audio/float_tensor.h"

namespace engine::audio {

struct StftConfig {
    int64_t n_fft = 400;
    int64_t hop_length = 160;
    int64_t win_length = 400;  // must equal the length of the window passed in, at most n_fft
    bool center = true;        // pad n_fft / 2 samples on both sides (STFT only)
    int32_t pad_mode = 0;      // 0 reflect, anything else zero padding (STFT only)
    int32_t window_kind = 1;   // 1 periodic Hann, anything else symmetric Hann

    // The cached Hann window of (win_length, window_kind).
    const std::vector<float>& window() const;
};

// Hann window of `length` values: periodic for window_kind 1, symmetric otherwise.
std::vector<float> make_hann_window(int64_t length, int32_t window_kind);

// Process-wide cache of Hann windows; references stay valid until process exit.
const std::vector<float>& cached_stft_window(const StftConfig& config);

// Complex spectrogram [batch, n_fft / 2 + 1, n_frames, 2] (real, imaginary) of
// `batch` signals of `n_samples` each, stored one after another.
FloatTensor compute_stft(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                         int64_t n_samples, const StftConfig& config, std::size_t fft_threads);

// Magnitudes [batch, n_fft / 2 + 1, n_frames].
FloatTensor compute_stft_magnitude(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                                   int64_t n_samples, const StftConfig& config, std::size_t fft_threads);

// Bins and frames of the STFT of these arguments, after the checks of compute_stft.
struct StftShape {
    int64_t n_freqs = 0;
    int64_t n_frames = 0;
};
StftShape stft_shape(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                     int64_t n_samples, const StftConfig& config);

// The magnitudes of compute_stft_magnitude, handed over block by block as
// sink(batch item, first frame, frame count, magnitudes laid out [count][n_freqs]),
// without building the whole spectrogram. The sink may be called from
// several threads at once, for disjoint frames.
using StftMagnitudeSink = std::function<void(int64_t, int64_t, int64_t, const float*)>;
void for_each_stft_magnitude_block(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                                   int64_t n_samples, const StftConfig& config, std::size_t fft_threads,
                                   const StftMagnitudeSink& sink);

// Windowed overlap-add inverse of centred frames: `spectrum` is laid out as
// [batch, n_freqs, n_frames, 2]; the result is [batch, output_length].
FloatTensor compute_istft(const std::vector<float>& spectrum, const std::vector<float>& window, int64_t batch,
                          int64_t n_freqs, int64_t n_frames, int64_t output_length, const StftConfig& config,
                          std::size_t fft_threads);

}  // namespace engine::audio
