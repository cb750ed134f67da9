/*
 * Covers single-buffer DSP helpers: pre-emphasis, float/int16 conversion, reflect padding, RMS,
 * silence trimming, length padding and peak normalisation. Each test compares exact outputs for
 * tiny inputs, including NaN and infinity. It also checks the exact runtime_error text for invalid
 * arguments.
 */
#include "audio/dsp_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace engine::audio {
namespace {

using testing::ElementsAre;
using testing::ThrowsMessage;

TEST(Preemphasis, AllThreeForms) {
    // Output keeps x[0], then computes x[i] - 0.97 * x[i-1], which gives 1 - 0.97 = 0.03 twice.
    EXPECT_THAT(apply_preemphasis(std::vector<float>{1, 1, 1}, 0.97f),
                testing::Pointwise(testing::FloatNear(1e-6f), {1.0f, 0.03f, 0.03f}));
    std::vector<float> v = {1, 2, 4};
    // In place: 2 - 0.5 * 1 = 1.5 and 4 - 0.5 * 2 = 3.
    apply_preemphasis(v, 0.5f);
    EXPECT_THAT(v, ElementsAre(1.0f, 1.5f, 3.0f));  // every x[i-1] used is unfiltered
    // A zero coefficient leaves the input unchanged, and a single sample has no predecessor to
    // subtract.
    EXPECT_THAT(apply_preemphasis(std::vector<float>{1, 2}, 0.0f), ElementsAre(1.0f, 2.0f));
    EXPECT_THAT(apply_preemphasis(std::vector<float>{3}, 0.9f), ElementsAre(3.0f));
    EXPECT_THAT([] { apply_preemphasis(nullptr, 3, 0.9f); },
                ThrowsMessage<std::runtime_error>("preemphasis requires a valid sample buffer"));
    // A null buffer with zero length is accepted. Only a null buffer with a nonzero count throws.
    apply_preemphasis(nullptr, 0, 0.9f);
}

TEST(Int16Samples, ClampRoundAndBack) {
    // Full scale maps to the int16 limits 32767 and -32768.
    EXPECT_THAT(float_to_int16_samples({1.0f, -1.0f, 0.5f}, 1), ElementsAre(32767, -32768, 16384));
    // With the second argument 1, -0.00002 becomes -1, and with 0 it becomes 0. 0.99999 gives
    // 32767 either way, and 7 and -7 clamp to the limits.
    EXPECT_THAT(float_to_int16_samples({0.99999f, -0.00002f, 7.0f, -7.0f}, 1), ElementsAre(32767, -1, 32767, -32768));
    EXPECT_THAT(float_to_int16_samples({0.99999f, -0.00002f}, 0), ElementsAre(32767, 0));
    const float inf = std::numeric_limits<float>::infinity();
    // NaN maps to 0, and the infinities clamp to the int16 limits.
    EXPECT_THAT(float_to_int16_samples({std::nanf(""), inf, -inf}, 1), ElementsAre(0, 32767, -32768));
    EXPECT_THAT(float_to_int16_samples({std::nanf("")}, 0), ElementsAre(0));
    // The reverse divides by 32768, so -32768 is exactly -1 and 1 becomes 1/32768.
    EXPECT_THAT(int16_to_float_samples({-32768, 16384, 1}), ElementsAre(-1.0f, 0.5f, 1.0f / 32768.0f));
}

TEST(ReflectPad, MirrorsWithoutRepeatingTheEdge) {
    // The edge sample is not repeated: the left pad is 3, 2 and the right pad is 2, 1.
    EXPECT_THAT(reflect_pad_samples({1, 2, 3}, 2, 2), ElementsAre(3, 2, 1, 2, 3, 2, 1));
    // Padding longer than the input keeps bouncing, so the left four are 1, 2, 3, 2.
    EXPECT_THAT(reflect_pad_samples({1, 2, 3}, 4, 0), ElementsAre(1, 2, 3, 2, 1, 2, 3));
    EXPECT_THAT(reflect_pad_samples({1, 2, 3, 4}, 3, 0), ElementsAre(4, 3, 2, 1, 2, 3, 4));
    // Five right-padding samples taken from two inputs alternate 1, 2, 1, 2, 1.
    EXPECT_THAT(reflect_pad_samples({1, 2}, 0, 5), ElementsAre(1, 2, 1, 2, 1, 2, 1));
    // A single sample is allowed when no padding is requested.
    EXPECT_THAT(reflect_pad_samples({5}, 0, 0), ElementsAre(5));
    EXPECT_THAT([] { reflect_pad_samples({}, 1, 1); },
                ThrowsMessage<std::runtime_error>("reflect padding requires non-empty samples"));
    EXPECT_THAT(
        [] {
            reflect_pad_samples({1, 2}, -1, 0);
        },
        ThrowsMessage<std::runtime_error>("reflect padding size is invalid for sample count"));
    EXPECT_THAT(
        [] { reflect_pad_samples({1}, 0, 1); },
        ThrowsMessage<std::runtime_error>("reflect padding requires at least two samples when padding is non-zero"));
}

TEST(Rms, ValueAndEmpty) {
    // sqrt((9 + 16) / 2) = sqrt(12.5).
    EXPECT_FLOAT_EQ(compute_rms({3, -4}), std::sqrt(12.5f));
    EXPECT_THAT([] { compute_rms({}); }, ThrowsMessage<std::runtime_error>("RMS input samples must not be empty"));
}

TEST(EffectsTrim, KeepsTheLoudStretchOnHopBoundaries) {
    EffectsTrimConfig config;
    config.frame_length = 8;
    config.hop_length = 4;
    config.top_db = 20.0f;
    config.amin = 1e-10f;
    std::vector<float> x(64, 0.0f);
    // Loud samples 30..36 sit inside 64 samples of silence.
    for (int i = 30; i < 37; ++i) x[static_cast<std::size_t>(i)] = 1.0f;
    // Frames 7..10 (centres 28..40) reach the loud stretch: samples 28 .. 44.
    const auto trimmed = effects_trim(x, config);
    // The end 44 is one hop past the last loud frame's centre, (10 + 1) * 4, giving 16 samples.
    EXPECT_EQ(trimmed, std::vector<float>(x.begin() + 28, x.begin() + 44));

    const std::vector<float> silence(20, 0.0f);
    // Uniform silence is returned whole with top_db 20, but trimmed to nothing with top_db 0.
    EXPECT_EQ(effects_trim(silence, config), silence);
    config.top_db = 0.0f;
    EXPECT_TRUE(effects_trim(silence, config).empty());
    // Empty input gives empty output instead of an error.
    EXPECT_TRUE(effects_trim({}, config).empty());
}

TEST(EffectsTrim, RejectsBadSettings) {
    // Builds a config from explicit values so each case can vary one field.
    auto with = [](int64_t frame, int64_t hop, float top_db, float amin) {
        EffectsTrimConfig c;
        c.frame_length = frame;
        c.hop_length = hop;
        c.top_db = top_db;
        c.amin = amin;
        return c;
    };
    const std::vector<float> x(10, 0.1f);
    EXPECT_THAT([&] { effects_trim(x, with(0, 1, 60, 1e-10f)); },
                ThrowsMessage<std::runtime_error>("librosa effects trim frame and hop lengths must be positive"));
    // A negative top_db and a NaN top_db give the same message.
    EXPECT_THAT([&] { effects_trim(x, with(4, 2, -1, 1e-10f)); },
                ThrowsMessage<std::runtime_error>("librosa effects trim top_db must be finite and non-negative"));
    EXPECT_THAT([&] { effects_trim(x, with(4, 2, std::nanf(""), 1e-10f)); },
                ThrowsMessage<std::runtime_error>("librosa effects trim top_db must be finite and non-negative"));
    // amin must be strictly positive.
    EXPECT_THAT([&] { effects_trim(x, with(4, 2, 60, 0.0f)); },
                ThrowsMessage<std::runtime_error>("librosa effects trim amin must be finite and positive"));
}

TEST(Padding, ToMultipleAndToLength) {
    // 5 samples pad to 8, the next multiple of 4. An exact multiple is left unchanged.
    EXPECT_THAT(pad_samples_to_multiple({1, 2, 3, 4, 5}, 4), ElementsAre(1, 2, 3, 4, 5, 0, 0, 0));
    EXPECT_THAT(pad_samples_to_multiple({1, 2, 3, 4}, 4), ElementsAre(1, 2, 3, 4));
    // Empty input stays empty.
    EXPECT_TRUE(pad_samples_to_multiple({}, 3).empty());
    EXPECT_THAT([] { pad_samples_to_multiple({1}, 0); },
                ThrowsMessage<std::runtime_error>("audio sample padding multiple must be positive"));
    // Longer input is truncated, and shorter input is zero-filled.
    EXPECT_THAT(fit_samples_to_length({1, 2, 3}, 2), ElementsAre(1, 2));
    EXPECT_THAT(fit_samples_to_length({1, 2}, 4), ElementsAre(1, 2, 0, 0));
}

TEST(PeakNormalize, DividesByPeakThenClamps) {
    std::vector<float> a = {2, -1};
    // The peak magnitude is 2, so 2 / 2 = 1 and -1 / 2 = -0.5.
    normalize_peak_and_clamp(a);
    EXPECT_THAT(a, ElementsAre(1.0f, -0.5f));
    std::vector<float> b = {0.5f, 1.5f};
    normalize_peak_and_clamp(b);
    EXPECT_THAT(b, ElementsAre(0.5f / 1.5f, 1.0f));
    std::vector<float> c = {0.5f, std::nanf(""), -3.0f};
    // NaN is skipped when finding the peak of 3 and stays NaN. -3 / 3 lands exactly on -1.
    normalize_peak_and_clamp(c);
    EXPECT_FLOAT_EQ(c[0], 0.5f / 3.0f);
    EXPECT_TRUE(std::isnan(c[1]));
    EXPECT_EQ(c[2], -1.0f);
    std::vector<float> d = {0.5f};
    normalize_peak_and_clamp(d);
    // A peak of 0.5 is left unscaled, so quiet audio is not boosted.
    EXPECT_THAT(d, ElementsAre(0.5f));
}

}  // namespace
}  // namespace engine::audio
