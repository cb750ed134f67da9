// Plain-loop DeepFilterNet2 network and feature analysis, written from the
// model's description (per-group convolutions, per-column transposed
// convolutions, frame-by-frame GRUs, naive DFT), for checking the graph and
// the host signal processing.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "support/deepfilternet2_test_weights.h"

namespace korvel_test::dfn2 {

struct ReferenceOutputs {
    std::vector<float> mask;          // [T][32]
    std::vector<float> coefficients;  // [T][96][10]
    std::vector<float> lsnr;          // [T]
    std::vector<float> alpha;         // [T]
};

// erb [T][32], complex [2][T][96].
ReferenceOutputs reference_forward(const WeightValues& weights, const std::vector<float>& erb,
                                   const std::vector<float>& complex, std::int64_t frames);

struct ReferenceFeatures {
    std::vector<std::complex<double>> spectrum;  // [T][481]
    std::int64_t frames = 0;
    std::vector<float> erb;      // [T][32]
    std::vector<float> complex;  // [2][T][96]
};

ReferenceFeatures reference_features(const std::vector<float>& samples);

// The 32 ERB band widths as published for the 48 kHz, 960-point layout.
const std::vector<std::uint64_t>& reference_band_widths();

}  // namespace korvel_test::dfn2
