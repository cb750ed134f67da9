// DeepFilterNet2's host-side signal processing at 48 kHz: the ERB band layout,
// the power-complementary window, 960-point analysis with a 480-sample hop
// into the spectrum and the two normalised feature tensors, and synthesis.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_tensors.h"

namespace engine::enhance {

inline constexpr std::int32_t kDeepFilterNet2SampleRate = 48000;
inline constexpr std::int64_t kDeepFilterNet2FftSize = 960;
inline constexpr std::int64_t kDeepFilterNet2Hop = 480;
inline constexpr std::int64_t kDeepFilterNet2Bins = 481;
inline constexpr std::int64_t kDeepFilterNet2ErbBands = 32;
inline constexpr std::int64_t kDeepFilterNet2DfBins = 96;

struct DeepFilterNet2Features {
    std::vector<std::complex<float>> spectrum;  // frames x 481, frame-major
    std::int64_t frames = 0;
    DeepFilterNet2HostTensor erb;      // [1, 1, T, 32]
    DeepFilterNet2HostTensor complex;  // [1, 2, T, 96]: real parts, then imaginary parts
};

float deepfilternet2_freq_to_erb(float frequency);
float deepfilternet2_erb_to_freq(float erb);
// 32 contiguous bands from bin 0, covering the 481 bins.
std::vector<std::uint64_t> deepfilternet2_erb_band_widths();
std::vector<float> deepfilternet2_window();

// (n + 960) / 480 frames of the input followed by 960 zeros.
DeepFilterNet2Features deepfilternet2_compute_features(const std::vector<float>& samples);
// Overlap-add synthesis of `frames` spectrum rows, aligned with the analysed
// input and cropped to `length` samples.
std::vector<float> deepfilternet2_synthesize(std::vector<std::complex<float>> spectrum, std::int64_t frames,
                                             std::int64_t length);

}  // namespace engine::enhance
