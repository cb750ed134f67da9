/*
 * Checks the log-mel and mel-power spectrogram functions against a double-precision loop reference
 * and against each other. Results are [batch, mel, frame] tensors stored flat, so for one signal
 * mel m of frame t sits at m * frames + t. Three forms must agree: the power form, the logged form
 * with an explicit filterbank, and the threaded form. The threaded form must also be bit-identical
 * across thread counts. A run with logging switched on must write an STFT timing line.
 */
#include "audio/mel_spectrogram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/mel_filterbank.h"
#include "audio/reference_dsp.h"
#include "audio/wav_fixture.h"
#include "runtime/logging.h"

namespace engine::audio {
namespace {

// A 32-point transform gives 17 frequency bins, and hop 8 gives n / 8 + 1 centred frames. The
// first test's reference treats these settings as reflect padding and a periodic Hann window.
StftConfig small_config() {
    StftConfig c;
    c.n_fft = 32;
    c.hop_length = 8;
    c.win_length = 32;
    c.center = true;
    c.pad_mode = 0;
    c.window_kind = 1;
    return c;
}

// Reference: reflect-padded frames, naive DFT power, direct projection, ln(v + 2^-24).
TEST(MelSpectrogram, LogMelMatchesReferenceWithCustomFilterbank) {
    const StftConfig c = small_config();
    const auto x = testref::random_signal(100, 41);
    FloatTensor fb;
    // Row 0 sums bins 0 to 7 with weight 1. Row 1 weights bin f by 0.1 f, so bin 0 drops out of
    // it.
    fb.shape = {2, 17};
    fb.values.assign(34, 0.0f);
    for (int f = 0; f < 17; ++f) {
        fb.values[static_cast<std::size_t>(f)] = f < 8 ? 1.0f : 0.0f;
        fb.values[static_cast<std::size_t>(17 + f)] = 0.1f * static_cast<float>(f);
    }
    const FloatTensor out = compute_log_mel_spectrogram(x, c.window(), 1, 100, c, fb, 0);
    const int64_t frames = 100 / 8 + 1;
    ASSERT_EQ(out.shape, (std::vector<int64_t>{1, 2, frames}));
    for (int64_t t = 0; t < frames; ++t) {
        std::vector<double> frame(32);
        for (int k = 0; k < 32; ++k) {
            // A centred frame starts n_fft / 2 = 16 samples before t * 8. Indices are reflected
            // without repeating the edge, so -3 maps to 3 and 101 maps to 198 - 101 = 97.
            int64_t j = t * 8 + k - 16;
            while (j < 0 || j >= 100) j = j < 0 ? -j : 198 - j;
            frame[static_cast<std::size_t>(k)] =
                x[static_cast<std::size_t>(j)] * testref::hann(static_cast<std::size_t>(k), 32, true);
        }
        const auto spectrum = testref::naive_rdft(frame);
        for (int m = 0; m < 2; ++m) {
            double power = 0.0;
            for (int f = 0; f < 17; ++f)
                power +=
                    fb.values[static_cast<std::size_t>(m * 17 + f)] * std::norm(spectrum[static_cast<std::size_t>(f)]);
            EXPECT_NEAR(out.values[static_cast<std::size_t>(m * frames + t)], std::log(power + std::ldexp(1.0, -24)),
                        1e-4);
        }
    }
}

TEST(MelSpectrogram, BatchFormsAgreeAcrossThreadCounts) {
    const StftConfig c = small_config();
    const int64_t batch = 3, n = 400;
    const auto x = testref::random_signal(static_cast<std::size_t>(batch * n), 42);
    const FloatTensor power = compute_mel_spectrogram(x, batch, n, 16000, c, 10, 0);
    MelFilterbankConfig mel;
    mel.sample_rate = 16000;
    mel.n_fft = 32;
    mel.n_mels = 10;
    const FloatTensor logged = compute_log_mel_spectrogram(x, c.window(), batch, n, c, mel_filterbank_tensor(mel), 0);
    ASSERT_EQ(power.shape, logged.shape);
    for (std::size_t i = 0; i < power.values.size(); ++i)
        EXPECT_NEAR(std::log(power.values[i] + 0x1p-24f), logged.values[i], 1e-5f);
    const FloatTensor single = compute_log_mel_spectrogram_threaded(x, batch, n, 16000, c, 10, 1);
    EXPECT_EQ(single.shape, logged.shape);
    for (std::size_t i = 0; i < single.values.size(); ++i) EXPECT_NEAR(single.values[i], logged.values[i], 1e-5f);
    // Thread counts 4 and 0 must reproduce the single-thread values exactly, not just closely.
    EXPECT_EQ(compute_log_mel_spectrogram_threaded(x, batch, n, 16000, c, 10, 4).values, single.values);
    EXPECT_EQ(compute_log_mel_spectrogram_threaded(x, batch, n, 16000, c, 10, 0).values, single.values);
}

TEST(MelSpectrogram, WritesTheStftTiming) {
    testwav::TempDir dir;
    runtime::configure_logging(runtime::LoggingConfig{true, (dir.path / "log.txt").string()});
    const StftConfig c = small_config();
    compute_mel_spectrogram(testref::random_signal(64, 1), 1, 64, 16000, c, 4, 0);
    runtime::disable_logging();
    EXPECT_THAT(testwav::read_file(dir.path / "log.txt"),
                testing::ContainsRegex("\\[TIMING ts=[0-9-]+\\] audio\\.stft_ms [0-9.e+-]+"));
}

}  // namespace
}  // namespace engine::audio
