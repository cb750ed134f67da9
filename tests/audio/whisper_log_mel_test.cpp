/*
 * Tests the Whisper log-mel front end against a slow reference built from the textbook formulas,
 * then its output shape, floor, errors and use from several threads. reference_features pads by
 * reflection, applies a Hann window, takes the power of a naive DFT, projects it through a Slaney
 * filterbank, and applies the log10 floor and scaling, with values laid out mel-major.
 */
#include "audio/whisper_log_mel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/reference_dsp.h"

namespace engine::audio {
namespace {

// This is the fixed Whisper framing: a 400-point FFT and a 160-sample hop at 16 kHz. window_kind 1
// is compared with a periodic Hann window and 0 with a symmetric one.
WhisperLogMelConfig whisper_config(int64_t n_mels, int32_t window_kind = 1) {
    WhisperLogMelConfig c;
    c.sample_rate = 16000;
    c.n_fft = 400;
    c.hop_length = 160;
    c.n_mels = n_mels;
    c.window_kind = window_kind;
    return c;
}

// Whole pipeline from the formulas: reflect-padded frames, naive DFT power,
// Slaney projection, log10 floor and scaling, last frame dropped.
std::vector<double> reference_features(const std::vector<float>& x, int n_mels, bool periodic) {
    const int n_fft = 400, hop = 160, pad = 200, n = static_cast<int>(x.size());
    // frames = n/hop + 1 in integer division, and the last is dropped, so 3000 samples give 19
    // computed frames and 18 kept.
    const int frames = n / hop + 1;
    const auto fb = testref::slaney_filterbank(16000, n_fft, n_mels, 0.0, 8000.0, true);
    std::vector<double> out(static_cast<std::size_t>(n_mels * (frames - 1)));
    for (int t = 0; t < frames - 1; ++t) {
        std::vector<double> frame(n_fft);
        for (int k = 0; k < n_fft; ++k) {
            int j = t * hop + k - pad;
            while (j < 0 || j >= n) j = j < 0 ? -j : 2 * n - j - 2;
            frame[static_cast<std::size_t>(k)] =
                x[static_cast<std::size_t>(j)] * testref::hann(static_cast<std::size_t>(k), n_fft, periodic);
        }
        const auto spectrum = testref::naive_rdft(frame);
        for (int m = 0; m < n_mels; ++m) {
            double power = 0.0;
            for (int f = 0; f <= n_fft / 2; ++f)
                power += fb[static_cast<std::size_t>(m)][static_cast<std::size_t>(f)] *
                         std::norm(spectrum[static_cast<std::size_t>(f)]);
            // Power is floored at 1e-10 before log10, so silence gives -10.
            out[static_cast<std::size_t>(m * (frames - 1) + t)] = std::log10(std::max(power, 1e-10));
        }
    }
    const double peak = *std::max_element(out.begin(), out.end());
    // Values more than 8 decades below the peak are raised to peak - 8, then shifted and scaled,
    // so silence gives (-10 + 4)/4 = -1.5.
    for (double& v : out) v = (std::max(v, peak - 8.0) + 4.0) / 4.0;
    return out;
}

TEST(WhisperLogMel, MatchesReferencePipeline) {
    for (int32_t kind : {1, 0}) {
        SCOPED_TRACE(kind);
        const auto x = testref::random_signal(3000, 31, 0.5f);
        const WhisperLogMelFrontend frontend(whisper_config(80, kind));
        const LogMelFeatures features = frontend.compute(x, 0);
        ASSERT_EQ(features.n_mels, 80);
        ASSERT_EQ(features.n_frames, 3000 / 160);
        const auto ref = reference_features(x, 80, kind == 1);
        ASSERT_EQ(features.values.size(), ref.size());
        // The 2e-4 tolerance allows for the front end's float arithmetic against the reference's
        // doubles.
        for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(features.values[i], ref[i], 2e-4) << i;
    }
}

TEST(WhisperLogMel, ShapesSilenceAndFloor) {
    const WhisperLogMelFrontend frontend(whisper_config(128));
    const LogMelFeatures silence = frontend.compute(std::vector<float>(16000, 0.0f), 0);
    EXPECT_EQ(silence.n_mels, 128);
    EXPECT_EQ(silence.n_frames, 100);
    ASSERT_EQ(silence.values.size(), 128u * 100u);
    for (float v : silence.values) ASSERT_EQ(v, -1.5f);

    // A loud tone spans far more than 8 decades; everything below is floored.
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2.0 * testref::kPi * 1000.0 * i / 16000.0);
    const auto features = frontend.compute(tone, 0).values;
    const float top = *std::max_element(features.begin(), features.end());
    const float bottom = *std::min_element(features.begin(), features.end());
    // After clamping to 8 decades and dividing by 4, the span from bottom to top is exactly 2.
    EXPECT_FLOAT_EQ(bottom, top - 2.0f);
}

TEST(WhisperLogMel, Errors) {
    const WhisperLogMelFrontend frontend(whisper_config(128));
    EXPECT_THAT([&] { frontend.compute({}, 0); },
                testing::ThrowsMessage<std::runtime_error>("Whisper log-mel input is empty"));
    EXPECT_THAT([&] { frontend.compute(std::vector<float>(100, 0.1f), 0); },
                testing::ThrowsMessage<std::runtime_error>("Whisper log-mel STFT produced too few frames"));
    // One sample cannot be reflected: a clear error, never a hang.
    EXPECT_THROW(frontend.compute({0.1f}, 0), std::runtime_error);
    EXPECT_THAT([] { WhisperLogMelFrontend f(whisper_config(0)); },
                testing::ThrowsMessage<std::runtime_error>("MelFilterbank config values must be positive"));
    WhisperLogMelConfig no_hop = whisper_config(80);
    no_hop.hop_length = 0;
    // A hop_length of 0 passes construction and is only refused at compute.
    EXPECT_THAT([&] { WhisperLogMelFrontend(no_hop).compute(std::vector<float>(1000), 0); },
                testing::ThrowsMessage<std::runtime_error>("Whisper log-mel config is invalid"));
}

TEST(WhisperLogMel, ConcurrentCallsOnOneFrontendAgree) {
    const WhisperLogMelFrontend frontend(whisper_config(128));
    const auto x = testref::random_signal(48000, 77);
    // Results from the second argument 1 and from 0 must be equal, and four threads sharing one
    // const frontend must all match that result.
    const auto expected = frontend.compute(x, 1).values;
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = frontend.compute(x, 0).values; });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace engine::audio
