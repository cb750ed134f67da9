/*
 * Tests the spectral front end. It covers the ERB band widths and 960-sample window, features
 * checked against a reference for a signal of rising level, and frame counts and normalisation
 * states on silence. It ends with an analysis followed by synthesis that must return the input for
 * lengths around the 480-sample hop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_spectral.h"
#include "support/deepfilternet2_reference.h"
#include "support/error_text.h"

namespace {

using namespace engine::enhance;

std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

TEST(DeepFilterNet2Spectral, BandWidthsAndWindow) {
    EXPECT_EQ(deepfilternet2_erb_band_widths(), korvel_test::dfn2::reference_band_widths());
    const std::vector<float> w = deepfilternet2_window();
    ASSERT_EQ(w.size(), 960u);
    EXPECT_NEAR(w[0], 4.2e-6f, 1e-7f);
    EXPECT_NEAR(w[240], 0.7089f, 1e-4f);
    EXPECT_NEAR(w[479], 1.0f, 1e-7f);
    // The window is symmetric, and its squares at distance 480 sum to 1, so overlap-adding
    // analysis and synthesis windows at a 480-sample hop restores unit gain.
    for (int i = 0; i < 480; ++i) {
        EXPECT_EQ(w[i], w[959 - i]) << i;
        EXPECT_NEAR(w[i] * w[i] + w[i + 480] * w[i + 480], 1.0f, 1e-6f) << i;
    }
    // Converting 1000 Hz to the ERB scale and back must land within 0.01 Hz.
    EXPECT_NEAR(deepfilternet2_erb_to_freq(deepfilternet2_freq_to_erb(1000.0f)), 1000.0f, 1e-2f);
}

TEST(DeepFilterNet2Spectral, FeaturesMatchReference) {
    // Rising level, so both running normalisations move.
    std::vector<float> x = noise(2500, 7);
    // Gain rises from 0.1 to almost 1.1 across the input.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] *= 0.1f + static_cast<float>(i) / 2500.0f;
    const DeepFilterNet2Features features = deepfilternet2_compute_features(x);
    const korvel_test::dfn2::ReferenceFeatures ref = korvel_test::dfn2::reference_features(x);
    ASSERT_EQ(features.frames, ref.frames);
    // Frame counts here (7 for 2500 samples, 102 for 48000, 2 for 1) all equal n / 480 rounded
    // down, plus 2.
    EXPECT_EQ(features.frames, 7);
    EXPECT_EQ(features.erb.dims, (std::array<std::int64_t, 4>{1, 1, 7, 32}));
    EXPECT_EQ(features.complex.dims, (std::array<std::int64_t, 4>{1, 2, 7, 96}));
    for (std::size_t i = 0; i < ref.spectrum.size(); ++i) {
        ASSERT_NEAR(features.spectrum[i].real(), ref.spectrum[i].real(), 1e-6) << i;
        ASSERT_NEAR(features.spectrum[i].imag(), ref.spectrum[i].imag(), 1e-6) << i;
    }
    for (std::size_t i = 0; i < ref.erb.size(); ++i) ASSERT_NEAR(features.erb.values[i], ref.erb[i], 2e-4f) << i;
    for (std::size_t i = 0; i < ref.complex.size(); ++i) {
        ASSERT_NEAR(features.complex.values[i], ref.complex[i], 2e-4f * std::max(1.0f, std::fabs(ref.complex[i]))) << i;
    }
}

TEST(DeepFilterNet2Spectral, SilenceAndFrameCounts) {
    EXPECT_EQ(deepfilternet2_compute_features(std::vector<float>(48000)).frames, 102);
    const DeepFilterNet2Features one = deepfilternet2_compute_features(std::vector<float>(1));
    EXPECT_EQ(one.frames, 2);
    // -100 dB in every band against a state decaying from its start towards -100.
    for (int b = 0; b < 32; ++b) {
        // Band b starts from a state between -60 (band 0) and -90 (band 31), which moves 1% of the
        // way to -100 each frame; band 0, frame 0 gives e = -60.4 and a feature of (-100 + 60.4) /
        // 40 = -0.99.
        float e = -60.0f - static_cast<float>(b) * 30.0f / 31.0f;
        for (int t = 0; t < 2; ++t) {
            e = e * 0.99f + -100.0f * (1.0f - 0.99f);
            EXPECT_NEAR(one.erb.values[t * 32 + b], (-100.0f - e) / 40.0f, 1e-5f);
        }
    }
    // Silence must give all-zero complex features.
    for (float v : one.complex.values) EXPECT_EQ(v, 0.0f);
}

TEST(DeepFilterNet2Spectral, AnalysisThenSynthesisReturnsTheInput) {
    // Lengths just below, at and just above multiples of 480 and 960, plus 1, 2 and 4807.
    for (std::size_t n : {1u, 2u, 479u, 480u, 481u, 959u, 960u, 961u, 4807u}) {
        const std::vector<float> x = noise(n, static_cast<std::uint32_t>(n));
        DeepFilterNet2Features features = deepfilternet2_compute_features(x);
        const std::vector<float> y =
            deepfilternet2_synthesize(std::move(features.spectrum), features.frames, static_cast<std::int64_t>(n));
        ASSERT_EQ(y.size(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], x[i], 2e-6f) << "n=" << n << " at " << i;
    }
}

TEST(DeepFilterNet2Spectral, SynthesisRefusesALongerCrop) {
    DeepFilterNet2Features features = deepfilternet2_compute_features(std::vector<float>(100));
    ASSERT_EQ(features.frames, 2);
    // Two frames cannot cover 961 samples, so the longer crop is refused.
    EXPECT_EQ(engine::test::error_of([&] { deepfilternet2_synthesize(std::move(features.spectrum), 2, 961); }),
              "DeepFilterNet2 synthesis output is shorter than requested crop");
}

}  // namespace
