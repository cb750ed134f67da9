/*
 * Tests how ZipEnhancer plans its windows and how it denoises each window, using a shared
 * synthetic model. The planning cases check the padded length, window length and window count.
 * They also check that the windows' kept ranges tile the input in order, exactly once. The window
 * tests check output length, linear scaling with input level, repeatability, silence passed
 * through unchanged, and a full pass whose input starts with two seconds of zeros.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "enhance/zipenhancer/zipenhancer_model.h"
#include "support/error_text.h"
#include "support/zipenhancer_model_fixture.h"

namespace {

using engine::enhance::zipenhancer_plan_passes;
using engine::test::error_of;
namespace zt = korvel_test::zipenhancer;

std::vector<float> speech_like(std::size_t n, std::uint32_t seed) {
    std::vector<float> out(n);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < n; ++i) {
        // A linear congruential step. The top 24 bits are then mapped to [−0.5, 0.5).
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        out[i] =
            0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i)) + 0.05f * noise;
    }
    return out;
}

TEST(ZipEnhancerDenoise, PassPlanCoversEveryInputSampleOnce) {
    struct Case {
        std::int64_t samples, padded, window;
        std::size_t windows;
    };
    // Up to 96000 samples, one window covers the whole input. Beyond that the input is padded and
    // cut into 32000-sample windows, for example 96001 becomes 104000 with 4 windows.
    const Case cases[] = {{1, 32000, 32000, 1},         {32000, 32000, 32000, 1},  {32050, 32050, 32050, 1},
                          {96000, 96000, 96000, 1},     {96001, 104000, 32000, 4}, {104000, 104000, 32000, 4},
                          {1000000, 1016000, 32000, 42}};
    for (const Case& c : cases) {
        const auto plan = zipenhancer_plan_passes(c.samples);
        EXPECT_EQ(plan.padded_samples, c.padded) << c.samples;
        EXPECT_EQ(plan.window_samples, c.window) << c.samples;
        ASSERT_EQ(plan.windows.size(), c.windows) << c.samples;
        std::int64_t next = 0;
        for (const auto& w : plan.windows) {
            // Each window's kept range must start exactly where the previous one ended.
            EXPECT_EQ(w.start + w.keep_begin, next) << c.samples;
            EXPECT_LE(w.keep_end, c.window);
            EXPECT_LE(w.start + c.window, plan.padded_samples);
            next = w.start + w.keep_end;
        }
        // Coverage must end at the input length; padding beyond it is never kept.
        EXPECT_EQ(next, c.samples) << "covered up to";
    }
    const auto plan = zipenhancer_plan_passes(104000);
    // 104000 − 32000 = 72000, so the last window ends at the padded end. Inner windows keep 4000
    // to 28000 of their 32000 samples.
    EXPECT_EQ(plan.windows.back().start, 72000);
    EXPECT_EQ(plan.windows.back().keep_begin, 4000);
    EXPECT_EQ(plan.windows[1].keep_end, 28000);
    EXPECT_EQ(error_of([] { zipenhancer_plan_passes(0); }), "ZipEnhancer input waveform is empty");
}

TEST(ZipEnhancerDenoise, WindowKeepsLengthScalesLinearlyAndRepeats) {
    // A short window exercises the whole per-window path at a few frames.
    auto& state = *zt::shared_synthetic_model().model.state();
    const std::vector<float> input = speech_like(550, 5);
    const auto first = engine::enhance::zipenhancer_denoise_window(state, input);
    EXPECT_EQ(first.sample_rate, 16000);
    ASSERT_EQ(first.samples.size(), input.size());
    // Both frame counts fit n / 100 + 1: 550 gives 6 frames and 32050 gives 321.
    EXPECT_EQ(state.forward_graph->frames(), 6);
    double energy = 0.0;
    for (float v : first.samples) {
        ASSERT_TRUE(std::isfinite(v));
        energy += double(v) * v;
    }
    EXPECT_GT(energy, 0.0);

    std::vector<float> scaled = input;
    for (float& v : scaled) v *= 0.125f;
    const auto quiet = engine::enhance::zipenhancer_denoise_window(state, scaled);
    ASSERT_EQ(quiet.samples.size(), input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The tolerance grows with the sample's size: 1e-4 × (1 + |sample|).
        ASSERT_NEAR(quiet.samples[i], 0.125f * first.samples[i], 1e-4f * (1.0f + std::fabs(first.samples[i])));
    }
    // A repeated call must give bit-identical output, so no state carries over between calls.
    EXPECT_EQ(engine::enhance::zipenhancer_denoise_window(state, input).samples, first.samples);

    // Digital silence has no level to normalise: silence back, nothing computed.
    EXPECT_EQ(engine::enhance::zipenhancer_denoise_window(state, std::vector<float>(300, 0.0f)).samples,
              std::vector<float>(300, 0.0f));
    // Silence also passes unchanged through the full model.denoise path.
    EXPECT_EQ(zt::shared_synthetic_model().model.denoise(std::vector<float>(500, 0.0f)).samples,
              std::vector<float>(500, 0.0f));
}

TEST(ZipEnhancerDenoise, FullWindowAfterTwoSecondsOfZeros) {
    // One pass of 32050 samples (321 frames): the leading 2 s are zeros and
    // the length is not a multiple of the hop.
    auto& model = zt::shared_synthetic_model().model;
    std::vector<float> input(32050, 0.0f);
    const std::vector<float> tail = speech_like(50, 9);
    // Only the last 50 samples hold signal.
    std::copy(tail.begin(), tail.end(), input.begin() + 32000);
    const auto out = model.denoise(input);
    ASSERT_EQ(out.samples.size(), input.size());
    EXPECT_EQ(model.state()->forward_graph->frames(), 321);
    double energy = 0.0;
    for (float v : out.samples) {
        ASSERT_TRUE(std::isfinite(v));
        energy += double(v) * v;
    }
    // The output must not be all zeros, even though the input is mostly zeros.
    EXPECT_GT(energy, 0.0);
}

}  // namespace
