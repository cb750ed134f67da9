/*
 * Tests the RNNoise pitch and DSP helpers. LPC and autocorrelation are checked against plain sums,
 * and the five-tap FIR is checked in place with its memory carried across calls. Lag search and
 * period refinement are checked on silence. Frame analysis must keep its pitch period inside [60,
 * 768] for silence, noise, a clipped square wave, tones at and beyond both ends of the range, and
 * NaN input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "enhance/rnnoise/rnnoise_dsp.h"
#include "enhance/rnnoise/rnnoise_pitch.h"

namespace {

using namespace engine::enhance;

TEST(RnnoisePitchTest, LpcScalesCoefficientsByOneEighth) {
    float lpc[4] = {1, 1, 1, 1};
    const float silent[5] = {0, 0, 0, 0, 0};
    // All-zero autocorrelation overwrites the initial ones with zero coefficients.
    rnnoise_lpc(lpc, silent, 4);
    for (float v : lpc) EXPECT_EQ(v, 0.0f);
    const float ac[2] = {1.0f, 0.5f};
    rnnoise_lpc(lpc, ac, 1);
    // -0.0625 is -ac[1] / ac[0] = -0.5 scaled by one eighth.
    EXPECT_FLOAT_EQ(lpc[0], -0.0625f);
}

TEST(RnnoisePitchTest, AutocorrelationAndFilterMatchPlainSums) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> x(50);
    for (float& v : x) v = d(rng);
    float ac[5];
    // Lags 0 to 4 fill five entries.
    rnnoise_autocorrelation(x.data(), ac, 4, 50);
    for (int k = 0; k <= 4; ++k) {
        double sum = 0.0;
        for (int i = k; i < 50; ++i) sum += double(x[static_cast<std::size_t>(i)]) * x[static_cast<std::size_t>(i - k)];
        EXPECT_NEAR(ac[k], sum, 1e-5) << k;
    }
    // In place, memory carried across calls.
    const float taps[5] = {0.5f, -0.25f, 0.125f, 0.0f, 1.0f};
    std::vector<float> y = x;
    float memory[5] = {};
    // Input and output share one buffer. Processing 20 and then 30 samples with the same memory
    // must equal a single pass.
    rnnoise_fir5(y.data(), taps, y.data(), 20, memory);
    rnnoise_fir5(y.data() + 20, taps, y.data() + 20, 30, memory);
    for (int i = 0; i < 50; ++i) {
        double expected = x[static_cast<std::size_t>(i)];
        for (int k = 0; k < 5; ++k) {
            // Each output is the input plus taps[k] times the sample k + 1 steps earlier. Samples
            // before the start count as zero, because memory starts zeroed.
            if (i - 1 - k >= 0) expected += double(taps[k]) * x[static_cast<std::size_t>(i - 1 - k)];
        }
        EXPECT_NEAR(y[static_cast<std::size_t>(i)], expected, 1e-5) << i;
    }
}

TEST(RnnoisePitchTest, SilenceKeepsTheFirstCandidatesAndRefinesTo766) {
    const std::vector<float> zeros(1024, 0.0f);
    // On silence every lag scores the same, and the first two lags, 0 and 1, are kept.
    const std::array<int, 2> best = rnnoise_best_two_lags(zeros.data(), zeros.data(), 240, 147);
    EXPECT_EQ(best[0], 0);
    EXPECT_EQ(best[1], 1);
    EXPECT_EQ(rnnoise_search_pitch(zeros.data() + 384, zeros.data(), 960, 588), 0);
    int period = 768;
    // On silence the refinement returns 0 and moves the period from 768 to 766.
    EXPECT_EQ(rnnoise_refine_period(zeros.data(), 768, 60, 960, period, 0, 0.0f), 0.0f);
    EXPECT_EQ(period, 766);
    // A refined period below the minimum is raised to it.
    period = 58;
    rnnoise_refine_period(zeros.data(), 768, 60, 960, period, 0, 0.0f);
    EXPECT_EQ(period, 60);
}

// Whatever the input, analysis reads and writes inside its buffers (the
// sanitizers watch the stack and heap buffers of the search) and reports a
// period inside [60, 768].
TEST(RnnoisePitchTest, PeriodStaysInRangeForExtremeInputs) {
    const double pi = 3.14159265358979323846;
    struct Case {
        std::string name;
        std::vector<float> samples;
        int tone_period;  // 0 when not a tone
    };
    // Twelve analysis frames per case.
    const std::size_t length = 12 * kRnnoiseFrameSize;
    std::vector<Case> cases;
    cases.push_back({"silence", std::vector<float>(length, 0.0f), 0});
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> full(-1.0f, 1.0f);
    Case noise{"full-scale noise", std::vector<float>(length), 0};
    for (float& v : noise.samples) v = full(rng);
    cases.push_back(noise);
    Case clipped{"full-scale square", std::vector<float>(length), 0};
    // A full-scale square wave that switches sign every 7 samples, so its period is 14.
    for (std::size_t i = 0; i < length; ++i) clipped.samples[i] = (i / 7) % 2 == 0 ? 1.0f : -1.0f;
    cases.push_back(clipped);
    // 60 and 768 lie at the ends of the period range, while 59 and 800 lie just outside it.
    for (int p : {60, 59, 768, 800}) {
        Case tone{"tone of period " + std::to_string(p), std::vector<float>(length), p};
        for (std::size_t i = 0; i < length; ++i)
            tone.samples[i] = static_cast<float>(std::sin(2.0 * pi * double(i) / p));
        cases.push_back(tone);
    }
    Case nan{"not a number", std::vector<float>(length, std::numeric_limits<float>::quiet_NaN()), 0};
    cases.push_back(nan);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RnnoiseDspState state;
        for (std::size_t f = 0; f < length; f += kRnnoiseFrameSize) {
            const RnnoiseFrameFeatures frame = rnnoise_analyze_frame(state, c.samples.data() + f);
            ASSERT_GE(state.last_pitch_period, 60);
            ASSERT_LE(state.last_pitch_period, 768);
            // Feature 64 encodes the period as 0.01 × (period − 300). For example, 60 gives −2.4
            // and 768 gives 4.68.
            EXPECT_FLOAT_EQ(frame.features[64], 0.01f * static_cast<float>(state.last_pitch_period - 300));
        }
        if (c.tone_period == 60) {
            // A pitch of one period or a multiple of it, within a sample or two.
            const int period = state.last_pitch_period;
            // Rounds to the nearest multiple of the tone period. For example, a period of 121
            // gives lround(2.02) = 2, so nearest is 120 and the error is 1, which passes.
            const int nearest = static_cast<int>(std::lround(double(period) / c.tone_period)) * c.tone_period;
            EXPECT_LE(std::abs(period - nearest), 2) << period;
        }
    }
}

}  // namespace
