#include <gtest/gtest.h>

#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <cmath>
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

float peak_of(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    return peak;
}

TEST(FlashSrSuperResolve, EnvironmentSwitchPicksTheRunner) {
    FlashSrModel& model = shared_synthetic_model().model;
    const std::optional<std::string> engine_values[] = {std::nullopt, std::string(), std::string("1"),
                                                        std::string("yes")};
    for (const auto& value : engine_values) {
        const ScopedEnvironmentVariable env("KORVEL_FLASHSR_DSP", value);
        EXPECT_TRUE(model.uses_dsp_engine()) << value.value_or("<unset>");
    }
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
        EXPECT_NEAR(peak_of(out.samples), 0.999f, 1e-6f);
        EXPECT_NE(model.engine(), nullptr);
        from_engine = out.samples;
    }
#ifdef _OPENMP
    EXPECT_EQ(omp_get_max_threads(), omp_threads);
#endif
    const ScopedEnvironmentVariable env("KORVEL_FLASHSR_DSP", std::string("0"));
    const FlashSrGraph* previous = nullptr;
    for (const std::size_t length : {std::size_t{1000}, std::size_t{2000}, std::size_t{1000}}) {
        const MonoWaveform out = model.super_resolve(test_signal(length));
        ASSERT_EQ(out.samples.size(), 3 * length);
        ASSERT_NE(model.graph(), nullptr);
        EXPECT_EQ(model.graph()->input_length(), static_cast<std::int64_t>(length));
        EXPECT_NE(model.graph(), previous);
        previous = model.graph();
        if (length == 1000) {
            for (std::size_t i = 0; i < out.samples.size(); ++i) EXPECT_NEAR(out.samples[i], from_engine[i], 5e-5f);
        }
    }
    EXPECT_EQ(error_of([&] { model.super_resolve({}); }), "FlashSR input waveform is empty");
}

TEST(FlashSrSuperResolve, LongInputIsCrossFadedOverWindows) {
    FlashSrModel& model = shared_synthetic_model().model;
    const ScopedEnvironmentVariable env("KORVEL_FLASHSR_DSP", std::nullopt);
    const std::vector<float> input = test_signal(128001);
    const MonoWaveform out = model.super_resolve(input);
    ASSERT_EQ(out.samples.size(), 384003u);
    EXPECT_NEAR(peak_of(out.samples), 0.999f, 1e-6f);
    // Away from the overlaps each window's output is the network's own,
    // up to the common peak scale.
    const std::vector<float> first = model.super_resolve(std::vector<float>(input.begin(), input.begin() + 64000)).samples;
    const float scale = peak_of(std::vector<float>(out.samples.begin(), out.samples.begin() + 144000)) /
                        peak_of(std::vector<float>(first.begin(), first.begin() + 144000));
    for (std::size_t i = 1000; i < 143000; i += 997) EXPECT_NEAR(out.samples[i], first[i] * scale, 1e-4f) << i;
}

TEST(FlashSrSuperResolve, SilentOutputHasNoPeak) {
    korvel_test::flashsr::WeightValues weights = korvel_test::flashsr::make_weights();
    std::fill(weights["conv_post.weight"].values.begin(), weights["conv_post.weight"].values.end(), 0.0f);
    const engine::test::TempDir dir;
    korvel_test::flashsr::write_flashsr_weights(dir.path(), weights);
    FlashSrModel model = load_flashsr_default(dir.path());
    EXPECT_EQ(error_of([&] { model.super_resolve(test_signal(10)); }), "FlashSR output normalization has zero peak");
    EXPECT_EQ(error_of([] { normalize_flashsr_peak({}); }), "FlashSR output normalization has zero peak");
    const std::vector<float> scaled = normalize_flashsr_peak({0.1f, -0.5f, 0.25f});
    EXPECT_FLOAT_EQ(scaled[1], -0.999f);
    EXPECT_FLOAT_EQ(scaled[0], 0.1998f);
}

}  // namespace
}  // namespace engine::enhance
