#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/float_tensor.h"
#include "audio/stft.h"

namespace engine::audio {

// Batch mel front-ends over `batch` signals of `n_samples` each. Each writes
// the time of its STFT stage as the timing line "audio.stft_ms".

// Natural-log mel power ln(v + 2^-24) with the caller's window and filterbank:
// [batch, filterbank rows, n_frames].
FloatTensor compute_log_mel_spectrogram(const std::vector<float>& samples, const std::vector<float>& window,
                                        int64_t batch, int64_t n_samples, const StftConfig& config,
                                        const FloatTensor& filterbank, std::size_t fft_threads);

// Mel power with the cached window and a Slaney filterbank (fmin 0, fmax
// sample_rate / 2): [batch, n_mels, n_frames].
FloatTensor compute_mel_spectrogram(const std::vector<float>& samples, int64_t batch, int64_t n_samples,
                                    int64_t sample_rate, const StftConfig& config, int64_t n_mels,
                                    std::size_t fft_threads);

// Natural-log mel power computed by `threads` worker threads (0: one per
// hardware thread): [batch, n_mels, n_frames].
FloatTensor compute_log_mel_spectrogram_threaded(const std::vector<float>& samples, int64_t batch, int64_t n_samples,
                                                 int64_t sample_rate, const StftConfig& config, int64_t n_mels,
                                                 std::size_t threads);

}  // namespace engine::audio
