#pragma once

#include <cstdint>
#include <vector>

#include "audio/float_tensor.h"

namespace engine::audio {

struct MelFilterbankConfig {
    int64_t sample_rate = 16000;
    int64_t n_fft = 400;
    int64_t n_mels = 80;
    float fmin = 0.0f;
    float fmax = 0.0f;  // not greater than 0: sample_rate / 2
    bool slaney_norm = true;

    bool operator==(const MelFilterbankConfig& other) const {
        return sample_rate == other.sample_rate && n_fft == other.n_fft && n_mels == other.n_mels &&
               fmin == other.fmin && fmax == other.fmax && slaney_norm == other.slaney_norm;
    }
    bool operator!=(const MelFilterbankConfig& other) const { return !(*this == other); }
};

float hz_to_mel_slaney(float hz);
float mel_to_hz_slaney(float mel);

// Dense [n_mels, n_fft / 2 + 1] triangular filterbank; the config must already be valid.
std::vector<float> build_mel_filterbank(const MelFilterbankConfig& config);
// Process-wide cache; references stay valid until process exit.
const std::vector<float>& cached_mel_filterbank(const MelFilterbankConfig& config);
// Validated copy of the cached filterbank with shape {n_mels, n_fft / 2 + 1}.
FloatTensor mel_filterbank_tensor(const MelFilterbankConfig& config);

// Inputs are laid out [batch, n_freqs, n_frames]; results [batch, rows, n_frames].
FloatTensor apply_mel_filterbank(const std::vector<float>& input, int64_t batch, int64_t n_freqs, int64_t n_frames,
                                 const MelFilterbankConfig& config);
FloatTensor apply_custom_mel_filterbank(const std::vector<float>& input, int64_t batch, int64_t n_freqs,
                                        int64_t n_frames, const FloatTensor& filterbank);

// A dense filterbank with the range of non-zero bins of every row; applying it
// squares its input (magnitude in, power out).
struct SparseMelFilterbank {
    std::vector<float> weights;  // [n_mels, n_freqs]
    std::vector<int64_t> shape;  // {n_mels, n_freqs}
    std::vector<int64_t> row_begin;
    std::vector<int64_t> row_end;

    SparseMelFilterbank() = default;
    explicit SparseMelFilterbank(const FloatTensor& filterbank);

    // Reads input frames [0, output_frames) of a [batch, n_freqs, input_frames] magnitude array.
    FloatTensor apply(const std::vector<float>& magnitude, int64_t batch, int64_t n_freqs, int64_t input_frames,
                      int64_t output_frames) const;

    // Checks the filterbank against n_freqs input bins (the metadata checks of apply).
    void check_layout(int64_t n_freqs) const;
    // Mel power of one frame of n_freqs contiguous magnitudes: band m goes to
    // out[m * out_stride], summed exactly as apply does. check_layout first.
    void apply_frame(const float* magnitude, float* out, int64_t out_stride) const;
};

SparseMelFilterbank make_sparse_mel_filterbank(const MelFilterbankConfig& config);

}  // namespace engine::audio
