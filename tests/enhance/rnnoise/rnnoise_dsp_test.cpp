/*
 * Tests the RNNoise frame analysis and synthesis against hand-worked values. The cases cover
 * all-zero input, band energy and correlation at band edges, gain interpolation from bands to
 * bins, the analysis window, the high-pass delay path of silent frames, state reset, pitch
 * enhancement and the gain floor. A shared helper pushes whole frames through
 * rnnoise_analyze_frame and then rnnoise_synthesize_frame on one RnnoiseDspState, with unit band
 * gains. Frames depend on state carried from earlier frames, so each frame must be analysed before
 * it is synthesised, and tests read state fields right after the calls that update them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "enhance/rnnoise/rnnoise_dsp.h"
#include "enhance/rnnoise/rnnoise_pitch.h"

namespace {

using namespace engine::enhance;

// Trailing samples short of a whole frame are neither analysed nor written, so they stay zero in
// out.
std::vector<float> analyse_and_synthesise(const std::vector<float>& input, RnnoiseDspState& state,
                                          std::vector<RnnoiseFrameFeatures>* frames = nullptr) {
    std::vector<float> out(input.size());
    const std::vector<float> ones(kRnnoiseBands, 1.0f);
    for (std::size_t f = 0; f + kRnnoiseFrameSize <= input.size(); f += kRnnoiseFrameSize) {
        const RnnoiseFrameFeatures frame = rnnoise_analyze_frame(state, input.data() + f);
        if (frames != nullptr) frames->push_back(frame);
        // Unit band gains, so whatever the output does comes from the state, not from gain
        // shaping.
        rnnoise_synthesize_frame(state, frame, ones.data(), out.data() + f);
    }
    return out;
}

TEST(RnnoiseDspTest, ZeroFramesAreSilentWithPeriod766AndSynthesiseSilence) {
    RnnoiseDspState state;
    std::vector<RnnoiseFrameFeatures> frames;
    const std::vector<float> out =
        analyse_and_synthesise(std::vector<float>(4 * kRnnoiseFrameSize, 0.0f), state, &frames);
    for (const RnnoiseFrameFeatures& frame : frames) {
        EXPECT_TRUE(frame.silence);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(frame.features[static_cast<std::size_t>(i)], 0.0f) << i;
        // On all-zero input, feature 64 still takes the fixed value 4.66 while the first 64
        // features are exactly zero.
        EXPECT_FLOAT_EQ(frame.features[64], 4.66f);
    }
    EXPECT_EQ(state.last_pitch_period, 766);
    EXPECT_EQ(state.last_pitch_gain, 0.0f);
    // Synthesis of silent zero input must yield exact zeros.
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(RnnoiseDspTest, BandEnergyFoldsTrianglesAtTheEdges) {
    RnnoiseSpectrum x{};
    float bands[kRnnoiseBands];
    // Bin 20 lies two thirds of the way from edge 18 to edge 21.
    x[20] = {1.0f, std::sqrt(2.0f)};
    rnnoise_band_energy(bands, x.data());
    for (int b = 0; b < kRnnoiseBands; ++b) {
        EXPECT_NEAR(bands[b], b == 7 ? 1.0f : b == 8 ? 2.0f : 0.0f, 1e-6f) << b;
    }
    x = {};
    x[0] = {3.0f, 0.0f};
    rnnoise_band_energy(bands, x.data());
    // A squared magnitude of 9 in bin 0 gives band 0 an energy of 6 and no other band anything.
    EXPECT_FLOAT_EQ(bands[0], 6.0f);
    for (int b = 1; b < kRnnoiseBands; ++b) EXPECT_EQ(bands[b], 0.0f);
    x = {};
    x[400] = {5.0f, 1.0f};
    x[480] = {2.0f, 0.0f};
    rnnoise_band_energy(bands, x.data());
    // Bins 400 and 480 lie past the last band and add nothing.
    for (int b = 0; b < kRnnoiseBands; ++b) EXPECT_EQ(bands[b], 0.0f);
    // Correlation of a spectrum with itself is its energy.
    std::mt19937 rng(3);
    std::normal_distribution<float> d;
    for (auto& v : x) v = {d(rng), d(rng)};
    float corr[kRnnoiseBands];
    rnnoise_band_energy(bands, x.data());
    rnnoise_band_correlation(corr, x.data(), x.data());
    for (int b = 0; b < kRnnoiseBands; ++b) EXPECT_FLOAT_EQ(corr[b], bands[b]);
}

TEST(RnnoiseDspTest, InterpolatedGainsPeakAtBandCentresAndStopAt20kHz) {
    float bands[kRnnoiseBands];
    // Band values run 0.1, 0.12, … so every band differs from its neighbours.
    for (int b = 0; b < kRnnoiseBands; ++b) bands[b] = 0.1f + 0.02f * static_cast<float>(b);
    float bins[kRnnoiseBins];
    rnnoise_interpolate_gains(bins, bands);
    const auto& e = rnnoise_band_edges();
    // Bins 0 and 1, below band 0's centre, take band 0's value unchanged.
    EXPECT_EQ(bins[0], bands[0]);
    EXPECT_EQ(bins[1], bands[0]);
    // The bin at edge b + 1 is band b's centre and carries its value exactly.
    for (int b = 0; b < kRnnoiseBands; ++b) EXPECT_FLOAT_EQ(bins[e[static_cast<std::size_t>(b + 1)]], bands[b]) << b;
    // Bins 356 to 399 hold the last band's value flat, and every bin from 400 up is zero.
    for (int i = 356; i < 400; ++i) EXPECT_EQ(bins[i], bands[31]);
    for (int i = 400; i < kRnnoiseBins; ++i) EXPECT_EQ(bins[i], 0.0f);
    // Halfway between the centres of bands 9 and 10 (bins 24 and 28).
    EXPECT_FLOAT_EQ(bins[26], 0.5f * (bands[9] + bands[10]));
}

TEST(RnnoiseDspTest, WindowHalvesArePowerComplementary) {
    float w[kRnnoiseFrameSize];
    rnnoise_window_table(w);
    for (int i = 0; i < kRnnoiseFrameSize; ++i) {
        // w[i]² + w[N - 1 - i]² = 1: a window squared and overlapped by half a frame sums to one.
        EXPECT_NEAR(w[i] * w[i] + w[kRnnoiseFrameSize - 1 - i] * w[kRnnoiseFrameSize - 1 - i], 1.0f, 1e-6f);
    }
}

TEST(RnnoiseDspTest, SilentFramesPassTheHighPassedInputTwoFramesLate) {
    // Quiet enough that every frame is silent, so synthesis leaves the spectra alone.
    std::mt19937 rng(11);
    // An amplitude of 3e-4 is small enough that every frame is flagged silent, which the loop
    // below asserts.
    std::uniform_real_distribution<float> d(-3e-4f, 3e-4f);
    std::vector<float> input(8 * kRnnoiseFrameSize);
    for (float& v : input) v = d(rng);
    RnnoiseDspState state;
    std::vector<RnnoiseFrameFeatures> frames;
    const std::vector<float> out = analyse_and_synthesise(input, state, &frames);
    for (const RnnoiseFrameFeatures& frame : frames) ASSERT_TRUE(frame.silence);

    // y = x + m0; m0 = -2x + 1.99599y + m1; m1 = x - 0.996y.
    std::vector<double> high(input.size());
    double m0 = 0.0, m1 = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const double y = input[i] + m0;
        m0 = -2.0 * input[i] + 1.99599 * y + m1;
        m1 = input[i] - 0.996 * y;
        high[i] = y;
    }
    for (std::size_t j = 0; j < out.size(); ++j) {
        // The output lags the filtered input by 960 samples, the two frames of the test's name.
        // Before that it is zero.
        const double expected = j < 960 ? 0.0 : high[j - 960];
        ASSERT_NEAR(out[j], expected, 2e-7) << j;
    }
}

TEST(RnnoiseDspTest, ResetGivesTheRecordsOfANewState) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> input(3 * kRnnoiseFrameSize);
    for (float& v : input) v = d(rng);
    RnnoiseDspState fresh, used;
    // Runs the used state on the input once before reset, so any field the reset misses would show
    // up below.
    analyse_and_synthesise(input, used);
    used.reset();
    std::vector<RnnoiseFrameFeatures> a, b;
    const std::vector<float> out_a = analyse_and_synthesise(input, fresh, &a);
    const std::vector<float> out_b = analyse_and_synthesise(input, used, &b);
    // Exact equality: after reset the state must behave bit for bit like a new one.
    EXPECT_EQ(out_a, out_b);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].features, b[i].features);
}

TEST(RnnoiseDspTest, PitchEnhanceWithUnitGainsAndNoPitchKeepsTheSpectrum) {
    std::mt19937 rng(9);
    std::normal_distribution<float> d;
    RnnoiseSpectrum x{}, p{};
    for (auto& v : x) v = {d(rng), d(rng)};
    // p is an all-zero spectrum with zero pitch energies, so pitch enhancement has nothing to add.
    float ex[kRnnoiseBands], ep[kRnnoiseBands] = {}, exp[kRnnoiseBands] = {};
    rnnoise_band_energy(ex, x.data());
    const std::vector<float> gains(kRnnoiseBands, 1.0f);
    RnnoiseSpectrum enhanced = x;
    rnnoise_pitch_enhance(enhanced.data(), p.data(), ex, ep, exp, gains.data());
    // Bins below 400 keep their values within 1e-4, while bins 400 and up come out as exact zeros.
    for (int i = 0; i < 400; ++i) {
        EXPECT_NEAR(enhanced[static_cast<std::size_t>(i)].real(), x[static_cast<std::size_t>(i)].real(), 1e-4f) << i;
        EXPECT_NEAR(enhanced[static_cast<std::size_t>(i)].imag(), x[static_cast<std::size_t>(i)].imag(), 1e-4f) << i;
    }
    for (int i = 400; i < kRnnoiseBins; ++i) EXPECT_EQ(enhanced[static_cast<std::size_t>(i)], std::complex<float>{});
}

TEST(RnnoiseDspTest, GainsDecayNoFasterThanTheFloorAndSilenceKeepsThem) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    std::vector<float> loud(kRnnoiseFrameSize);
    RnnoiseDspState state;
    float out[kRnnoiseFrameSize];
    const std::vector<float> ones(kRnnoiseBands, 1.0f), zeros(kRnnoiseBands, 0.0f);
    // Three loud frames with unit gains give the state nonzero last gains and delayed spectra.
    for (int f = 0; f < 3; ++f) {
        for (float& v : loud) v = d(rng);
        rnnoise_synthesize_frame(state, rnnoise_analyze_frame(state, loud.data()), ones.data(), out);
    }
    // A silent frame changes no last gain.
    const RnnoiseBandValues before = state.last_gains;
    RnnoiseFrameFeatures silent;
    silent.silence = true;
    rnnoise_synthesize_frame(state, silent, zeros.data(), out);
    EXPECT_EQ(state.last_gains, before);
    // ... and passes its delayed spectrum through unchanged (the zero gains are not applied).
    bool any = false;
    for (float v : out) any = any || v != 0.0f;
    EXPECT_TRUE(any);

    // A zero gain after a last gain of 1 is raised to 0.6.
    state.last_gains.fill(1.0f);
    for (float& v : loud) v = d(rng);
    const RnnoiseFrameFeatures frame = rnnoise_analyze_frame(state, loud.data());
    ASSERT_FALSE(frame.silence);
    // Copied before synthesis, so the check uses the value the floor was computed from.
    const RnnoiseBandValues delayed_ex = state.delayed_ex;
    rnnoise_synthesize_frame(state, frame, zeros.data(), out);
    for (int b = 0; b < kRnnoiseBands; ++b) {
        const auto i = static_cast<std::size_t>(b);
        // The expected gain is the zero gain raised to 0.6 times the energy ratio, capped at 1.
        // For example, delayed_ex 0.5 and ex 1.0 give 0.6 * 0.501 / 1.001 ≈ 0.3003.
        EXPECT_FLOAT_EQ(state.last_gains[i], std::min(1.0f, 0.6f * (delayed_ex[i] + 0.001f) / (frame.ex[i] + 0.001f)));
    }
}

}  // namespace
