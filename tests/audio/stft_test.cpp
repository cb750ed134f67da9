/*
 * Tests Hann window construction and its per-length cache, compute_stft and compute_stft_magnitude
 * against a reference that frames and mirrors one sample at a time, frame counts, the validation
 * messages of both transforms, and compute_istft round trips. Each config is built through
 * make_config, and the window comes from the config's cached window() or from make_hann_window.
 * pad_mode 0 is reflect padding and 1 is zero padding, and window_kind 1 gives the periodic window
 * while 0 gives the symmetric one. STFT output is laid out as batch, bin, frame, then an
 * interleaved real and imaginary pair.
 */
#include "audio/stft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/reference_dsp.h"

namespace engine::audio {
namespace {

// window_kind defaults to 1, the periodic kind, so most tests use periodic windows.
StftConfig make_config(int64_t n_fft, int64_t hop, int64_t win, bool center, int32_t pad_mode, int32_t kind = 1) {
    StftConfig c;
    c.n_fft = n_fft;
    c.hop_length = hop;
    c.win_length = win;
    c.center = center;
    c.pad_mode = pad_mode;
    c.window_kind = kind;
    return c;
}

TEST(HannWindow, PeriodicSymmetricAndDegenerateLengths) {
    // Periodic divides by N: 0.5 - 0.5 cos(2 pi j / 4) gives 0, 0.5, 1, 0.5.
    EXPECT_THAT(make_hann_window(4, 1), testing::ElementsAre(0.0f, 0.5f, 1.0f, 0.5f));
    // Symmetric divides by N - 1 = 3, so taps 1 and 2 are 0.5 - 0.5 cos(2 pi / 3) = 0.75 and both
    // ends are 0.
    EXPECT_THAT(make_hann_window(4, 0), testing::Pointwise(testing::FloatNear(1e-7f), {0.0f, 0.75f, 0.75f, 0.0f}));
    // At length one both kinds give a single 1.0, not the 0 the formula gives at index zero.
    EXPECT_THAT(make_hann_window(1, 1), testing::ElementsAre(1.0f));
    EXPECT_THAT(make_hann_window(1, 0), testing::ElementsAre(1.0f));
    EXPECT_TRUE(make_hann_window(0, 1).empty());
    const auto w = make_hann_window(400, 1);
    // Checks all 400 periodic taps against the reference within 1e-7.
    for (std::size_t j = 0; j < w.size(); ++j) EXPECT_NEAR(w[j], testref::hann(j, 400, true), 1e-7);
}

TEST(HannWindow, CacheHandsOutOneVectorPerLengthAndKind) {
    const StftConfig a = make_config(512, 128, 400, true, 0, 1);
    const StftConfig b = make_config(1024, 256, 400, false, 1, 1);  // other fields do not matter
    const StftConfig c = make_config(512, 128, 400, true, 0, 0);
    // The cache key is win_length and window kind only, so configs that differ in n_fft, hop,
    // centring or pad mode share one vector, as the equal addresses show.
    EXPECT_EQ(&cached_stft_window(a), &cached_stft_window(b));
    // window() on a config returns the cached vector itself.
    EXPECT_EQ(&a.window(), &cached_stft_window(a));
    EXPECT_NE(&cached_stft_window(a), &cached_stft_window(c));
    // The cached symmetric window holds the same values as a freshly built one.
    EXPECT_EQ(cached_stft_window(c), make_hann_window(400, 0));
}

// Reference STFT: explicit framing with iterative mirroring, window centred in
// the frame, naive DFT per frame.
std::vector<std::complex<double>> reference_bin_frames(const std::vector<float>& signal,
                                                       const std::vector<float>& window, const StftConfig& c,
                                                       int64_t t) {
    // The reference rebuilds each frame sample by sample and never pads the signal as a whole.
    const int64_t n = static_cast<int64_t>(signal.size());
    // Centring shifts every frame left by half of n_fft.
    const int64_t pad = c.center ? c.n_fft / 2 : 0;
    // A window shorter than n_fft sits in the middle of the frame: (16 - 12) / 2 = 2 zero taps on
    // each side.
    const int64_t offset = (c.n_fft - c.win_length) / 2;
    std::vector<double> frame(static_cast<std::size_t>(c.n_fft), 0.0);
    for (int64_t k = 0; k < c.win_length; ++k) {
        // Frame t starts at t * hop_length in the signal, moved by the centring offset and the
        // centre padding.
        int64_t j = t * c.hop_length + offset + k - pad;
        double value = 0.0;
        if (c.pad_mode == 0) {
            while (j < 0 || j >= n) j = j < 0 ? -j : 2 * n - j - 2;
            value = signal[static_cast<std::size_t>(j)];
        } else if (j >= 0 && j < n) {
            value = signal[static_cast<std::size_t>(j)];
        }
        // Frame positions outside the window keep their zero.
        frame[static_cast<std::size_t>(offset + k)] = value * window[static_cast<std::size_t>(k)];
    }
    // Only the first n_fft / 2 + 1 bins of this full DFT are compared.
    return testref::naive_rdft(frame);
}

TEST(Stft, MatchesReferenceFramingForBatchesAndPadModes) {
    // Off-centre window (12 taps in 16), pads longer than the signal's edge
    // distance, both pad modes, centred and not.
    for (int32_t pad_mode : {0, 1}) {
        for (bool center : {true, false}) {
            SCOPED_TRACE(std::to_string(pad_mode) + (center ? " centred" : " not centred"));
            const StftConfig c = make_config(16, 4, 12, center, pad_mode);
            const int64_t n = 21, batch = 2;
            const auto samples = testref::random_signal(static_cast<std::size_t>(n * batch), 21);
            const auto& window = c.window();
            const FloatTensor s = compute_stft(samples, window, batch, n, c, 0);
            // Centred: (16 + 21 - 16) / 4 + 1 = 6 frames; not centred: (21 - 16) / 4 + 1 = 2.
            const int64_t frames = ((center ? 16 : 0) + n - 16) / 4 + 1;
            // 9 bins is 16 / 2 + 1, and the last axis holds real and imaginary parts.
            ASSERT_EQ(s.shape, (std::vector<int64_t>{batch, 9, frames, 2}));
            for (int64_t b = 0; b < batch; ++b) {
                // Each batch row is n contiguous samples of the flat input.
                const std::vector<float> signal(samples.begin() + b * n, samples.begin() + (b + 1) * n);
                for (int64_t t = 0; t < frames; ++t) {
                    const auto ref = reference_bin_frames(signal, window, c, t);
                    for (int64_t f = 0; f < 9; ++f) {
                        // Flat index of bin f, frame t in row b, at the real part; the imaginary
                        // part follows it.
                        const std::size_t at = static_cast<std::size_t>(((b * 9 + f) * frames + t) * 2);
                        EXPECT_NEAR(s.values[at], ref[static_cast<std::size_t>(f)].real(), 1e-5);
                        EXPECT_NEAR(s.values[at + 1], ref[static_cast<std::size_t>(f)].imag(), 1e-5);
                    }
                }
            }
            const FloatTensor m = compute_stft_magnitude(samples, window, batch, n, c, 0);
            ASSERT_EQ(m.shape, (std::vector<int64_t>{batch, 9, frames}));
            // The magnitude tensor has one value for each complex pair: the hypot of the real and
            // imaginary parts.
            for (std::size_t i = 0; i < m.values.size(); ++i)
                EXPECT_FLOAT_EQ(m.values[i], std::hypot(s.values[2 * i], s.values[2 * i + 1]));
        }
    }
}

TEST(Stft, FrameCounts) {
    const StftConfig centred = make_config(400, 160, 400, true, 0);
    // Centred 16000 samples with hop 160 give (400 + 16000 - 400) / 160 + 1 = 101 frames and 400 /
    // 2 + 1 = 201 bins.
    EXPECT_EQ(compute_stft_magnitude(std::vector<float>(16000, 0.1f), centred.window(), 1, 16000, centred, 0).shape,
              (std::vector<int64_t>{1, 201, 101}));
    const StftConfig plain = make_config(400, 160, 400, false, 1);
    // Without centring, 300 samples, fewer than n_fft, still yield one frame, while 100 samples
    // yield none.
    EXPECT_EQ(compute_stft(std::vector<float>(300, 1.0f), plain.window(), 1, 300, plain, 0).shape[2], 1);
    EXPECT_EQ(compute_stft(std::vector<float>(100, 1.0f), plain.window(), 1, 100, plain, 0).shape[2], 0);
    // Empty input throws std::length_error, not the runtime_error used for the other bad sizes.
    EXPECT_THROW(compute_stft(std::vector<float>(), plain.window(), 1, 0, plain, 0), std::length_error);
}

TEST(Stft, RejectsSizesThatWouldDivideByZeroOrOverrun) {
    const auto w400 = make_hann_window(400, 1);
    const std::vector<float> one_second(16000, 0.0f);
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"length mismatch", [&] { compute_stft(one_second, w400, 2, 16000, make_config(400, 160, 400, true, 0), 0); },
         "STFT input size mismatch"},
        {"window mismatch", [&] { compute_stft(one_second, w400, 1, 16000, make_config(400, 160, 300, true, 0), 0); },
         "STFT input size mismatch"},
        {"zero hop", [&] { compute_stft(one_second, w400, 1, 16000, make_config(400, 0, 400, true, 0), 0); },
         "STFT hop_length must be positive"},
        {"zero n_fft", [&] { compute_stft(one_second, {}, 1, 16000, make_config(0, 160, 0, true, 0), 0); },
         "STFT n_fft must be positive"},
        {"window longer than fft",
         [&] { compute_stft(one_second, w400, 1, 16000, make_config(256, 160, 400, true, 0), 0); },
         "STFT win_length must not exceed n_fft"},
        {"reflect one sample", [&] { compute_stft({0.5f}, w400, 1, 1, make_config(400, 160, 400, true, 0), 0); },
         "STFT reflect padding requires at least two samples"},
        {"reflect empty", [&] { compute_stft({}, w400, 1, 0, make_config(400, 160, 400, true, 0), 0); },
         "STFT reflect padding requires at least two samples"},
        {"istft length mismatch",
         [&] { compute_istft(std::vector<float>(10), w400, 1, 201, 1, 0, make_config(400, 160, 400, true, 0), 0); },
         "ISTFT input size mismatch"},
        {"istft zero hop",
         [&] { compute_istft(std::vector<float>(402), w400, 1, 201, 1, 0, make_config(400, 0, 400, true, 0), 0); },
         "ISTFT hop_length must be positive"},
        {"istft bins",
         [&] { compute_istft(std::vector<float>(400), w400, 1, 200, 1, 0, make_config(400, 160, 400, true, 0), 0); },
         "ISTFT n_freqs must equal n_fft / 2 + 1"},
        {"istft window longer than fft",
         [&] { compute_istft(std::vector<float>(258), w400, 1, 129, 1, 0, make_config(256, 64, 400, true, 0), 0); },
         "ISTFT win_length must not exceed n_fft"},
        {"istft negative length",
         [&] { compute_istft(std::vector<float>(402), w400, 1, 201, 1, -1, make_config(400, 160, 400, true, 0), 0); },
         "ISTFT output length must not be negative"},
    };
    // Each case names itself through SCOPED_TRACE and must throw exactly its message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(c.call, testing::ThrowsMessage<std::runtime_error>(c.message));
    }
    // With zero padding a one-sample signal is fine.
    EXPECT_EQ(compute_stft({0.5f}, w400, 1, 1, make_config(400, 160, 400, true, 1), 0).shape[2], 1);
}

TEST(Istft, ReconstructsCentredStft) {
    const int64_t n_fft = 64, n = 1000, batch = 2;
    // hop is n_fft / 4 = 16, and reflect padding with centring lets the ends reconstruct too.
    const StftConfig c = make_config(n_fft, n_fft / 4, n_fft, true, 0);
    // 63 frames, and 157 (frames are inverted in blocks: two full ones and a partial one).
    for (const int64_t length : {n, int64_t{2500}}) {
        const auto samples = testref::random_signal(static_cast<std::size_t>(length * batch), 99);
        const FloatTensor s = compute_stft(samples, c.window(), batch, length, c, 0);
        // The bin and frame counts are taken from the forward result's shape.
        const FloatTensor back = compute_istft(s.values, c.window(), batch, s.shape[1], s.shape[2], length, c, 0);
        ASSERT_EQ(back.shape, (std::vector<int64_t>{batch, length}));
        // Every sample, edges included, comes back within 1e-5.
        for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_NEAR(back.values[i], samples[i], 1e-5f) << i;
        // Blocks inverted side by side give what one thread gives.
        EXPECT_EQ(compute_istft(s.values, c.window(), batch, s.shape[1], s.shape[2], length, c, 1).values, back.values);
    }
    // Rebuilds the 1000-sample forward and inverse results outside the loop as the baseline for
    // the truncated request.
    const auto samples = testref::random_signal(static_cast<std::size_t>(n * batch), 99);
    const FloatTensor s = compute_stft(samples, c.window(), batch, n, c, 0);
    const FloatTensor back = compute_istft(s.values, c.window(), batch, s.shape[1], s.shape[2], n, c, 0);

    // A shorter requested length is the prefix of the full result, with no
    // frame writing past the buffer.
    const FloatTensor shorter = compute_istft(s.values, c.window(), batch, s.shape[1], s.shape[2], 10, c, 0);
    // Rows of the short result have a stride of 10, rows of the full one a stride of n.
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t i = 0; i < 10; ++i)
            EXPECT_FLOAT_EQ(shorter.values[static_cast<std::size_t>(b * 10 + i)],
                            back.values[static_cast<std::size_t>(b * n + i)]);
}

TEST(Istft, NonCentredInputComesBackShiftedByHalfAFrame) {
    const int64_t n_fft = 32, n = 400;
    // No centring and zero padding: each frame starts at t * 8 in the signal.
    const StftConfig c = make_config(n_fft, 8, n_fft, false, 1);
    const auto samples = testref::random_signal(static_cast<std::size_t>(n), 5);
    const FloatTensor s = compute_stft(samples, c.window(), 1, n, c, 0);
    // Requests n - n_fft samples, since uncentred frames cover no padded margin.
    const FloatTensor back = compute_istft(s.values, c.window(), 1, s.shape[1], s.shape[2], n - n_fft, c, 0);
    // Output index i - 16 matches input i, a shift of half a frame; the range skips the tail,
    // where frames no longer fully overlap.
    for (int64_t i = n_fft / 2; i < n - 2 * n_fft; ++i)
        EXPECT_NEAR(back.values[static_cast<std::size_t>(i - n_fft / 2)], samples[static_cast<std::size_t>(i)], 1e-5f)
            << i;
}

}  // namespace
}  // namespace engine::audio
