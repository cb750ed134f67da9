/*
 * Runs FlashSrModel::super_resolve on the shared synthetic model and checks how KORVEL_FLASHSR_DSP
 * chooses between the DSP engine and the graph runner. It also checks the output: three samples
 * per input sample at 48000 Hz, peak-normalized to 0.999. Further checks cover the OpenMP thread
 * count left as found, a new graph for each input length, and the error messages. Stub runners
 * drive flashsr_cross_fade_windows to expose its window sizes and fade weights, and
 * normalize_flashsr_peak is called directly. ScopedEnvironmentVariable holds each setting only for
 * its scope.
 */
#include <gtest/gtest.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/flashsr_model_fixture.h"
#include "support/scoped_process_state.h"
#include "support/temp_dir.h"

namespace engine::enhance {
namespace {

using engine::test::error_of;
using engine::test::ScopedEnvironmentVariable;
using korvel_test::flashsr::shared_synthetic_model;
using korvel_test::flashsr::test_signal;

// Largest absolute sample; returns 0 for an empty vector.
float peak_of(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    return peak;
}

TEST(FlashSrSuperResolve, EnvironmentSwitchPicksTheRunner) {
    FlashSrModel& model = shared_synthetic_model().model;
    // Unset, empty, 1 and yes all select the DSP engine.
    const std::optional<std::string> engine_values[] = {std::nullopt, std::string(), std::string("1"),
                                                        std::string("yes")};
    for (const auto& value : engine_values) {
        const ScopedEnvironmentVariable env("KORVEL_FLASHSR_DSP", value);
        EXPECT_TRUE(model.uses_dsp_engine()) << value.value_or("<unset>");
    }
    // Each of these values selects the graph runner instead.
    for (const char* value : {"0", "0x", "00"}) {
        const ScopedEnvironmentVariable env("KORVEL_FLASHSR_DSP", std::string(value));
        EXPECT_FALSE(model.uses_dsp_engine()) << value;
    }
}

TEST(FlashSrSuperResolve, OnePassOnBothRunnersWithoutTouchingOpenMp) {
    FlashSrModel& model = shared_synthetic_model().model;
#ifdef _OPENMP
    const int omp_threads = omp_get_max_threads();
#endif
    const std::vector<float> input = test_signal(1000);
    std::vector<float> from_engine;
    {
        const ScopedEnvironmentVariable env("KORVEL_FLASHSR_DSP", std::nullopt);
        const MonoWaveform out = model.super_resolve(input);
        EXPECT_EQ(out.sample_rate, 48000);
        ASSERT_EQ(out.samples.size(), 3000u);
        // Peak normalization scales the largest magnitude to 0.999.
        EXPECT_NEAR(peak_of(out.samples), 0.999f, 1e-6f);
        EXPECT_NE(model.engine(), nullptr);
        from_engine = out.samples;
    }
#ifdef _OPENMP
    // A run leaves the OpenMP maximum thread count as it found it.
    EXPECT_EQ(omp_get_max_threads(), omp_threads);
#endif
    const ScopedEnvironmentVariable env("KORVEL_FLASHSR_DSP", std::string("0"));
    const FlashSrGraph* previous = nullptr;
    // Lengths 1000, 2000, then 1000 again: the graph is rebuilt at each change, and the last one
    // is a new graph rather than the first one reused.
    for (const std::size_t length : {std::size_t{1000}, std::size_t{2000}, std::size_t{1000}}) {
        const MonoWaveform out = model.super_resolve(test_signal(length));
        ASSERT_EQ(out.samples.size(), 3 * length);
        ASSERT_NE(model.graph(), nullptr);
        EXPECT_EQ(model.graph()->input_length(), static_cast<std::int64_t>(length));
        EXPECT_NE(model.graph(), previous);
        previous = model.graph();
        if (length == 1000) {
            // At length 1000 the graph runner matches the engine result within 5e-5.
            for (std::size_t i = 0; i < out.samples.size(); ++i) EXPECT_NEAR(out.samples[i], from_engine[i], 5e-5f);
        }
    }
    EXPECT_EQ(error_of([&] { model.super_resolve({}); }), "FlashSR input waveform is empty");
    std::vector<float> with_nan = test_signal(1000);
    // A NaN input is reported by the output check, not as an input error.
    with_nan[100] = std::nanf("");
    EXPECT_EQ(error_of([&] { model.super_resolve(with_nan); }), "FlashSR output contains non-finite samples");
}

TEST(FlashSrSuperResolve, LongInputsRunInCrossFadedWindows) {
    // A runner that repeats each sample three times: windows agree where they
    // overlap, so the cross-faded result is the repeated (zero-padded) input.
    std::vector<std::size_t> sizes;
    const auto repeat = [&](const std::vector<float>& window) {
        sizes.push_back(window.size());
        std::vector<float> out;
        for (float v : window) out.insert(out.end(), 3, v);
        return out;
    };
    // Each of these lengths is covered by exactly three windows of 64000 samples; the input is
    // zero-padded where the last window runs past its end.
    for (const std::size_t n : {std::size_t{128001}, std::size_t{160000}}) {
        sizes.clear();
        const std::vector<float> input = test_signal(n);
        const std::vector<float> out = flashsr_cross_fade_windows(input, repeat);
        ASSERT_EQ(out.size(), 3 * n);
        EXPECT_EQ(sizes, std::vector<std::size_t>(3, 64000)) << n;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Output i equals input sample i / 3, so outputs 0, 1 and 2 all equal input[0].
            ASSERT_NEAR(out[i], input[i / 3], 1e-6f) << i;
        }
    }
    // Window k answering k + 1 everywhere shows the weights: a linear fade
    // over the 48000 overlapping outputs, fade-out and fade-in adding up to 1.
    int calls = 0;
    // Each call returns 192000 outputs, three per sample of a 64000-sample window, valued 1, 2 and
    // 3 in call order.
    const auto constant = [&](const std::vector<float>&) { return std::vector<float>(192000, float(++calls)); };
    const std::vector<float> out = flashsr_cross_fade_windows(std::vector<float>(128001, 0.0f), constant);
    ASSERT_EQ(out.size(), 384003u);
    EXPECT_FLOAT_EQ(out[143999], 1.0f);
    // The values pin down the fade: window 0 alone fills outputs up to 143999. Over outputs 144000
    // to 191999 the next window weighs (j + 1) / 48001 at offset j. So output 144000 is 1 +
    // 1/48001 and output 168000 is 1 + 24001/48001.
    EXPECT_NEAR(out[144000], 48002.0f / 48001.0f, 1e-6f);
    EXPECT_NEAR(out[144000 + 24000], 1.0f + 24001.0f / 48001.0f, 1e-6f);
    // From output 192000 only window 1 contributes, and the end of the output comes from window 2
    // alone.
    EXPECT_FLOAT_EQ(out[192000], 2.0f);
    EXPECT_FLOAT_EQ(out[384002], 3.0f);
    // A runner returning 10 samples instead of 192000 is refused.
    EXPECT_EQ(error_of([] {
                  flashsr_cross_fade_windows(std::vector<float>(128001),
                                             [](const std::vector<float>&) { return std::vector<float>(10); });
              }),
              "FlashSR segmented output length mismatch");
}

TEST(FlashSrSuperResolve, SilentOutputHasNoPeak) {
    korvel_test::flashsr::WeightValues weights = korvel_test::flashsr::make_weights();
    // With zero conv_post weights and no conv_post bias in the synthetic file, every output is
    // zero, so there is no peak to scale to.
    std::fill(weights["conv_post.weight"].values.begin(), weights["conv_post.weight"].values.end(), 0.0f);
    const engine::test::TempDir dir;
    korvel_test::flashsr::write_flashsr_weights(dir.path(), weights);
    FlashSrModel model = load_flashsr_default(dir.path());
    EXPECT_EQ(error_of([&] { model.super_resolve(test_signal(10)); }), "FlashSR output normalization has zero peak");
    EXPECT_EQ(error_of([] { normalize_flashsr_peak({}); }), "FlashSR output normalization has zero peak");
    // The peak search would pass over NaN, and an infinite peak scales everything to NaN.
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity()}) {
        EXPECT_EQ(error_of([&] {
                      normalize_flashsr_peak({0.1f, bad, 0.25f});
                  }),
                  "FlashSR output contains non-finite samples");
    }
    const std::vector<float> scaled = normalize_flashsr_peak({0.1f, -0.5f, 0.25f});
    // The scale is 0.999 / 0.5 = 1.998, so -0.5 becomes -0.999 and 0.1 becomes 0.1998.
    EXPECT_FLOAT_EQ(scaled[1], -0.999f);
    EXPECT_FLOAT_EQ(scaled[0], 0.1998f);
}

}  // namespace
}  // namespace engine::enhance
