/*
 * Tests the Qwen3 ASR Whisper frontend. prepare_qwen3_asr_audio mixes channels, resamples to 16
 * kHz, normalises loud audio and pads short audio; compute turns audio into log-mel features. The
 * features are checked against a direct-DFT reference in this file for short, medium and 30-second
 * inputs. The tests also cover the error messages for bad buffers and show that the frontend still
 * works after refusing one.
 */
#include "models/qwen3_asr/qwen3_asr_frontend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/reference_dsp.h"
#include "models/qwen3_asr/qwen3_asr_test_assets.h"
#include "support/error_text.h"
#include "support/qwen3_asr_test_package.h"
#include "support/temp_dir.h"

namespace engine::models::qwen3_asr {
namespace {

namespace ref = audio::testref;

// 400-sample frames (25 ms at 16 kHz) with a 160-sample hop (10 ms) and 16 mels, matching the test
// package.
constexpr int kFft = 400;
constexpr int kHop = 160;
constexpr int kMels = 16;

// Log10 mel power of the given frames of `x` (already mono, normalised and
// padded) with a symmetric Hann window over reflect-padded centred frames;
// mels rows of frames.size() values, before the floor.
std::vector<double> reference_log_mel(const std::vector<float>& x, const std::vector<int>& frames) {
    const int n = static_cast<int>(x.size());
    // A Slaney filterbank over 0–8000 Hz at 16 kHz, one row of kFft / 2 + 1 bin weights per mel.
    const auto bank = ref::slaney_filterbank(16000, kFft, kMels, 0.0, 8000.0, true);
    // DFT tables are built once for every frame. (k * i) % kFft keeps each angle within one turn.
    std::vector<double> cosines(static_cast<std::size_t>((kFft / 2 + 1) * kFft)), sines(cosines.size());
    for (int k = 0; k <= kFft / 2; ++k) {
        for (int i = 0; i < kFft; ++i) {
            const double angle = 2.0 * ref::kPi * static_cast<double>((k * i) % kFft) / kFft;
            cosines[static_cast<std::size_t>(k * kFft + i)] = std::cos(angle);
            sines[static_cast<std::size_t>(k * kFft + i)] = std::sin(angle);
        }
    }
    std::vector<double> out(frames.size() * kMels);
    std::vector<double> frame(kFft), power(kFft / 2 + 1);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        for (int i = 0; i < kFft; ++i) {
            // Frame f is centred on sample f * 160, so its window starts 200 samples earlier.
            int j = frames[f] * kHop + i - kFft / 2;
            while (j < 0 || j >= n) j = j < 0 ? -j : 2 * n - j - 2;
            frame[static_cast<std::size_t>(i)] =
                x[static_cast<std::size_t>(j)] * ref::hann(static_cast<std::size_t>(i), kFft, false);
        }
        for (int k = 0; k <= kFft / 2; ++k) {
            double re = 0.0, im = 0.0;
            for (int i = 0; i < kFft; ++i) {
                re += frame[static_cast<std::size_t>(i)] * cosines[static_cast<std::size_t>(k * kFft + i)];
                // The imaginary part takes the e^{-iθ} sign; the power is the same either way.
                im -= frame[static_cast<std::size_t>(i)] * sines[static_cast<std::size_t>(k * kFft + i)];
            }
            power[static_cast<std::size_t>(k)] = re * re + im * im;
        }
        for (int m = 0; m < kMels; ++m) {
            double mel = 0.0;
            for (int k = 0; k <= kFft / 2; ++k)
                mel +=
                    bank[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
            // The 1e-10 clamp keeps silence at -10 instead of -inf. Output is mel-major: one row
            // per mel, one column per requested frame.
            out[static_cast<std::size_t>(m) * frames.size() + f] = std::log10(std::max(mel, 1e-10));
        }
    }
    return out;
}

// Wraps samples as a one-channel buffer, at 16 kHz unless a rate is given.
runtime::AudioBuffer mono(std::vector<float> samples, int rate = 16000) {
    runtime::AudioBuffer audio;
    audio.sample_rate = rate;
    audio.channels = 1;
    audio.samples = std::move(samples);
    return audio;
}

// Writes a one-layer package before each test and loads its assets for the frontend.
class Qwen3ASRFrontendTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Qwen3ASRTestPackageOptions options;
        options.encoder_layers = 1;
        test::write_qwen3_asr_test_package(dir_.path(), options);
        assets_ = test_assets(dir_.path());
    }
    test::TempDir dir_;
    std::shared_ptr<const Qwen3ASRAssets> assets_;
};

// Features of 0.1 s (padded to half a second), 2.5 s and 30 s against the
// reference; for 30 s every 15th frame is checked, with the 8-decade floor
// shown not to apply to them.
TEST_F(Qwen3ASRFrontendTest, FeaturesMatchReference) {
    const Qwen3ASRWhisperFrontend frontend(assets_);
    struct Case {
        std::size_t samples;
        std::int64_t frames;
        std::int64_t tokens;
        int stride;
    };
    // 1600 samples (0.1 s) are padded to 8000, giving 50 frames and 7 tokens; 40000 samples give
    // 250 frames and 33 tokens; 480000 samples (30 s) give 3000 frames and 390 tokens. Frame
    // counts are samples / 160, and only every 15th frame of the 30-second input is checked, to
    // bound the reference's cost.
    for (const Case& c : {Case{1600, 50, 7, 1}, Case{40000, 250, 33, 1}, Case{480000, 3000, 390, 15}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> signal = ref::random_signal(c.samples, 5, 0.7f);
        const Qwen3ASRAudioFeatures features = frontend.compute(mono(signal));
        ASSERT_EQ(features.n_mels, kMels);
        ASSERT_EQ(features.n_frames, c.frames);
        EXPECT_EQ(features.audio_token_count, c.tokens);
        EXPECT_EQ(features.frame_mask, std::vector<std::int32_t>(static_cast<std::size_t>(c.frames), 1));

        std::vector<float> padded = signal;
        // Repeats the frontend's zero padding of short input to 8000 samples, so the reference
        // sees the same signal.
        padded.resize(std::max<std::size_t>(padded.size(), 8000), 0.0f);
        std::vector<int> frames;
        for (int t = 0; t < c.frames; t += c.stride) frames.push_back(t);
        std::vector<double> expected = reference_log_mel(padded, frames);
        const double peak = *std::max_element(expected.begin(), expected.end());
        // With sampled frames, the reference's peak covers only those frames. Requiring every
        // sampled value to lie within 7 decades of that peak shows that the 8-decade floor does
        // not change them.
        if (c.stride > 1) {
            ASSERT_GT(*std::min_element(expected.begin(), expected.end()), peak - 7.0);
        }
        // Whisper scaling: floor at 8 decades below the peak, add 4, then divide by 4. For
        // example, a value at peak − 8 maps to (peak − 4) / 4.
        for (double& v : expected) v = (std::max(v, peak - 8.0) + 4.0) / 4.0;
        double worst = 0.0;
        for (int m = 0; m < kMels; ++m) {
            for (std::size_t f = 0; f < frames.size(); ++f) {
                // Features are stored mel-major, so value (m, frame) is at m * n_frames + frame.
                const float actual = features.values[static_cast<std::size_t>(m * c.frames + frames[f])];
                worst = std::max(worst, std::abs(actual - expected[static_cast<std::size_t>(m) * frames.size() + f]));
            }
        }
        // An absolute bound on the scaled features.
        EXPECT_LT(worst, 2e-4);
    }
}

// The loud buffer's peak is 2, so every sample is halved and then zero-padded to
// kQwen3ASRMinSamples. The quiet buffer's 9000 samples of 0.5 are longer than the 8000 padded to
// elsewhere, and it comes back unchanged.
TEST_F(Qwen3ASRFrontendTest, MixesResamplesNormalisesAndPads) {
    // Peaks above 1 are divided out; quieter audio is only clamped.
    const std::vector<float> loud = prepare_qwen3_asr_audio(mono({0.5f, -2.0f, 1.0f}), 16000);
    ASSERT_EQ(loud.size(), kQwen3ASRMinSamples);
    EXPECT_EQ(std::vector<float>(loud.begin(), loud.begin() + 3), (std::vector<float>{0.25f, -1.0f, 0.5f}));
    EXPECT_EQ(loud[3], 0.0f);
    const std::vector<float> quiet = prepare_qwen3_asr_audio(mono(std::vector<float>(9000, 0.5f)), 16000);
    EXPECT_EQ(quiet, std::vector<float>(9000, 0.5f));

    // 44.1 kHz stereo becomes the channel mean at 16 kHz.
    runtime::AudioBuffer stereo;
    // One second of interleaved 0.2 / 0.4 at 44.1 kHz should become 16000 samples of 0.3, which is
    // 100 feature frames at a 160-sample hop.
    stereo.sample_rate = 44100;
    stereo.channels = 2;
    for (int i = 0; i < 44100; ++i) {
        stereo.samples.push_back(0.2f);
        stereo.samples.push_back(0.4f);
    }
    const std::vector<float> converted = prepare_qwen3_asr_audio(stereo, 16000);
    ASSERT_EQ(converted.size(), 16000u);
    for (float v : converted) ASSERT_NEAR(v, 0.3f, 1e-6f);
    const Qwen3ASRWhisperFrontend frontend(assets_);
    EXPECT_EQ(frontend.compute(stereo).n_frames, 100);
}

TEST_F(Qwen3ASRFrontendTest, Errors) {
    const Qwen3ASRWhisperFrontend frontend(assets_);
    runtime::AudioBuffer stereo_odd;
    stereo_odd.sample_rate = 16000;
    stereo_odd.channels = 2;
    stereo_odd.samples = {0.1f, 0.2f, 0.3f};
    runtime::AudioBuffer no_channels = mono({0.1f});
    no_channels.channels = 0;
    // A 1 Hz rate would be upsampled 16000 times: refused before converting.
    const runtime::AudioBuffer one_hertz = mono(std::vector<float>(1000000, 0.1f), 1);
    // Each bad buffer maps to one exact message. The 1 Hz case gives 1000000 s of audio, which the
    // message expresses as 16000000000 samples at 16 kHz against the 3600-second limit.
    const std::vector<std::pair<runtime::AudioBuffer, std::string>> cases{
        {mono({0.1f}, 0), "Qwen3 ASR audio sample_rate must be positive"},
        {no_channels, "Qwen3 ASR audio channels must be positive"},
        {mono({}), "Qwen3 ASR audio is empty"},
        {stereo_odd, "Qwen3 ASR interleaved audio size is not divisible by channel count"},
        {one_hertz,
         "Qwen3 ASR audio is too long: 1000000 frames at 1 Hz become 16000000000 samples at 16000 Hz, more than 3600 "
         "seconds"},
    };
    for (const auto& [audio, message] : cases) {
        EXPECT_EQ(test::error_of([&] { frontend.compute(audio); }), message);
    }
    // The frontend's constructor refuses null assets.
    EXPECT_EQ(test::error_of([] { Qwen3ASRWhisperFrontend(nullptr); }), "Qwen3 ASR Whisper frontend requires assets");
    // The front end stays usable after a refusal.
    EXPECT_EQ(frontend.compute(mono(std::vector<float>(16000, 0.1f))).n_frames, 100);
}

}  // namespace
}  // namespace engine::models::qwen3_asr
