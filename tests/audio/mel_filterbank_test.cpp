/*
 * Tests Slaney mel conversion, dense filterbank construction against a double-precision reference,
 * and the filterbank cache. It also tests dense projection of spectrograms in [batch, freq, frame]
 * layout, and the sparse form that squares magnitudes and visits only each row's nonzero bin
 * range. A filterbank has n_mels rows of n_fft / 2 + 1 frequency weights. Applying one sums weight
 * × value over frequency for each frame. The error tests also show which check fails first.
 */
#include "audio/mel_filterbank.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "audio/reference_dsp.h"

namespace engine::audio {
namespace {

MelFilterbankConfig mel_config(int64_t sr, int64_t n_fft, int64_t n_mels, float fmin, float fmax, bool norm) {
    MelFilterbankConfig c;
    c.sample_rate = sr;
    c.n_fft = n_fft;
    c.n_mels = n_mels;
    c.fmin = fmin;
    c.fmax = fmax;
    c.slaney_norm = norm;
    return c;
}

TEST(MelScale, SlaneyValuesInSinglePrecision) {
    // These are exact single-precision results: 1000 Hz is 15 mel on the linear part of the scale,
    // and 15.000001f maps back to exactly 1000.
    EXPECT_EQ(hz_to_mel_slaney(1000.0f), 15.000001f);
    EXPECT_EQ(mel_to_hz_slaney(15.000001f), 1000.0f);
    EXPECT_EQ(hz_to_mel_slaney(500.0f), 7.5000005f);
    // Above 1000 Hz, the logarithmic part is compared with the reference within a tolerance.
    EXPECT_NEAR(hz_to_mel_slaney(4000.0f), testref::hz_to_mel(4000.0), 1e-5);
    EXPECT_NEAR(mel_to_hz_slaney(40.0f), testref::mel_to_hz(40.0), 1e-2);
}

TEST(MelFilterbank, MatchesReferenceTrianglesWithAndWithoutNorm) {
    for (bool norm : {true, false}) {
        SCOPED_TRACE(norm);
        const FloatTensor fb = mel_filterbank_tensor(mel_config(16000, 400, 128, 0.0f, 8000.0f, norm));
        // A 400-point FFT gives 400 / 2 + 1 = 201 bins.
        ASSERT_EQ(fb.shape, (std::vector<int64_t>{128, 201}));
        const auto ref = testref::slaney_filterbank(16000, 400, 128, 0.0, 8000.0, norm);
        for (int m = 0; m < 128; ++m) {
            float row_sum = 0.0f;
            const auto& ref_row = ref[static_cast<std::size_t>(m)];
            const double peak = *std::max_element(ref_row.begin(), ref_row.end());
            for (int k = 0; k < 201; ++k) {
                const double r = ref[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)];
                const float v = fb.values[static_cast<std::size_t>(m * 201 + k)];
                // The tolerance scales with each row's peak, so normalised and unnormalised rows
                // are held to the same relative error.
                EXPECT_NEAR(v, r, 1e-3 * peak) << m << " " << k;
                row_sum += v;
            }
            // Each of the 128 bands must cover at least one bin.
            EXPECT_GT(row_sum, 0.0f) << m;
        }
        // The first band rises from 0 Hz.
        EXPECT_EQ(fb.values[0], 0.0f);
        // Band 0 has weight 0 at bin 0 and a positive weight at bin 1.
        EXPECT_GT(fb.values[1], 0.0f);
    }
}

TEST(MelFilterbank, CacheKeysAndDefaultUpperEdge) {
    const auto a = mel_config(16000, 512, 40, 20.0f, 0.0f, true);
    const auto b = mel_config(16000, 512, 40, 20.0f, -1.0f, true);
    const auto c = mel_config(16000, 512, 40, 20.0f, 8000.0f, true);
    const auto d = mel_config(16000, 512, 40, 20.0f, 0.0f, false);
    // An fmax of 0 or -1 gives the same filterbank as 8000, which is half the 16000 Hz rate.
    EXPECT_EQ(cached_mel_filterbank(a), cached_mel_filterbank(c));
    EXPECT_EQ(cached_mel_filterbank(b), cached_mel_filterbank(c));
    // The same config returns the same cached object, not a fresh copy.
    EXPECT_EQ(&cached_mel_filterbank(a), &cached_mel_filterbank(a));
    // The norm flag is part of the key and changes the weights.
    EXPECT_NE(&cached_mel_filterbank(a), &cached_mel_filterbank(d));
    EXPECT_NE(cached_mel_filterbank(a), cached_mel_filterbank(d));
    // A NaN upper edge means sample_rate / 2 too, and is cached once.
    const auto e = mel_config(16000, 512, 40, 20.0f, std::numeric_limits<float>::quiet_NaN(), true);
    EXPECT_EQ(cached_mel_filterbank(e), cached_mel_filterbank(c));
    EXPECT_EQ(&cached_mel_filterbank(e), &cached_mel_filterbank(e));
    // An n_fft of 0 is rejected.
    EXPECT_THAT([] { mel_filterbank_tensor(mel_config(16000, 0, 40, 0.0f, 0.0f, true)); },
                testing::ThrowsMessage<std::runtime_error>("MelFilterbank config values must be positive"));
}

TEST(MelFilterbank, DenseApplicationIsADirectProjection) {
    const auto config = mel_config(8000, 32, 6, 0.0f, 0.0f, true);
    // n_fft 32 gives 17 bins.
    const int64_t batch = 2, n_freqs = 17, frames = 5;
    const auto input = testref::random_signal(static_cast<std::size_t>(batch * n_freqs * frames), 8);
    // out[b, m, t] is the sum over f of fb[m, f] * input[b, f, t].
    const FloatTensor out = apply_mel_filterbank(input, batch, n_freqs, frames, config);
    ASSERT_EQ(out.shape, (std::vector<int64_t>{batch, 6, frames}));
    // The cached filterbank is a flat row-major n_mels × n_freqs vector.
    const auto& fb = cached_mel_filterbank(config);
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t m = 0; m < 6; ++m)
            for (int64_t t = 0; t < frames; ++t) {
                double ref = 0.0;
                for (int64_t f = 0; f < n_freqs; ++f)
                    ref += static_cast<double>(fb[static_cast<std::size_t>(m * n_freqs + f)]) *
                           input[static_cast<std::size_t>((b * n_freqs + f) * frames + t)];
                EXPECT_NEAR(out.values[static_cast<std::size_t>((b * 6 + m) * frames + t)], ref, 1e-6);
            }

    FloatTensor custom;
    custom.shape = {6, n_freqs};
    custom.values = fb;
    // Supplying the same weights as a custom tensor must give identical results.
    EXPECT_EQ(apply_custom_mel_filterbank(input, batch, n_freqs, frames, custom).values, out.values);
}

TEST(MelFilterbank, DenseApplicationErrors) {
    const auto good = mel_config(8000, 32, 6, 0.0f, 0.0f, true);
    const auto bad = mel_config(8000, 0, 6, 0.0f, 0.0f, true);
    // 170 values in all. Frames 4 expects 2 * 17 * 4 = 136, while frames 5 matches and goes on to
    // the config check.
    const std::vector<float> input(2 * 17 * 5, 0.0f);
    // The input size is checked before the filterbank is built.
    EXPECT_THAT([&] { apply_mel_filterbank(input, 2, 17, 4, bad); },
                testing::ThrowsMessage<std::runtime_error>("MelFilterbank input size mismatch"));
    EXPECT_THAT([&] { apply_mel_filterbank(input, 2, 17, 5, bad); },
                testing::ThrowsMessage<std::runtime_error>("MelFilterbank config values must be positive"));
    // 2 * 5 * 17 is also 170, so the size check passes, but 5 bins do not match the 17 implied by
    // n_fft 32.
    EXPECT_THAT([&] { apply_mel_filterbank(input, 2, 5, 17, good); },
                testing::ThrowsMessage<std::runtime_error>("MelFilterbank freq_bins mismatch"));
    FloatTensor custom;
    // 16 columns against 17 input bins.
    custom.shape = {6, 16};
    custom.values.assign(6 * 16, 1.0f);
    EXPECT_THAT([&] { apply_custom_mel_filterbank(input, 2, 17, 5, custom); },
                testing::ThrowsMessage<std::runtime_error>("MelFilterbank custom filterbank shape mismatch"));
    // The shape now matches, but 96 values remain where 6 * 17 = 102 are needed.
    custom.shape = {6, 17};
    EXPECT_THAT([&] { apply_custom_mel_filterbank(input, 2, 17, 5, custom); },
                testing::ThrowsMessage<std::runtime_error>("MelFilterbank custom filterbank value count mismatch"));
}

TEST(SparseMelFilterbank, SquaresInputAndDropsTrailingFrames) {
    FloatTensor dense;
    dense.shape = {2, 4};
    dense.values = {0.0f, 0.5f, 0.25f, 0.0f,   // row 0: bins 1..2
                    1.0f, 0.0f, 0.0f,  2.0f};  // row 1: bins 0..3
    const SparseMelFilterbank sparse(dense);
    // row_begin holds each row's first nonzero bin, and row_end holds one past its last.
    EXPECT_EQ(sparse.row_begin, (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(sparse.row_end, (std::vector<int64_t>{3, 4}));

    const int64_t frames = 10;
    auto magnitude = testref::random_signal(4 * frames, 12);
    // NaN goes into the last frame of every bin. Only frames - 1 frames are produced, so the NaN
    // must not reach the result.
    for (int f = 0; f < 4; ++f) magnitude[static_cast<std::size_t>(f * frames + frames - 1)] = std::nanf("");
    const FloatTensor out = sparse.apply(magnitude, 1, 4, frames, frames - 1);
    ASSERT_EQ(out.shape, (std::vector<int64_t>{1, 2, frames - 1}));
    for (int m = 0; m < 2; ++m)
        for (int64_t t = 0; t < frames - 1; ++t) {
            double ref = 0.0;
            for (int f = 0; f < 4; ++f) {
                const double x = magnitude[static_cast<std::size_t>(f * frames + t)];
                // The reference squares each magnitude before weighting it.
                ref += dense.values[static_cast<std::size_t>(m * 4 + f)] * x * x;
            }
            EXPECT_NEAR(out.values[static_cast<std::size_t>(m * (frames - 1) + t)], ref, 1e-6);
        }

    // The same as the dense form applied to squared magnitudes.
    const auto config = mel_config(16000, 64, 10, 0.0f, 0.0f, true);
    // n_fft 64 gives 33 bins, here with 7 frames.
    const auto mags = testref::random_signal(33 * 7, 13);
    std::vector<float> power(mags.size());
    for (std::size_t i = 0; i < mags.size(); ++i) power[i] = mags[i] * mags[i];
    const auto a = make_sparse_mel_filterbank(config).apply(mags, 1, 33, 7, 7);
    const auto b = apply_mel_filterbank(power, 1, 33, 7, config);
    for (std::size_t i = 0; i < a.values.size(); ++i) EXPECT_NEAR(a.values[i], b.values[i], 1e-6);
}

TEST(SparseMelFilterbank, Errors) {
    FloatTensor dense;
    dense.shape = {2, 3};
    dense.values = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};  // second row all zeros
    const SparseMelFilterbank sparse(dense);
    const std::vector<float> mags(3 * 4, 1.0f);
    // An all-zero row is accepted at construction, but apply rejects the filterbank's row ranges.
    EXPECT_THAT([&] { sparse.apply(mags, 1, 3, 4, 4); },
                testing::ThrowsMessage<std::runtime_error>("SparseMelFilterbank metadata range mismatch"));
    // Asking for 5 output frames from 4 input frames is reported as a size error, ahead of the
    // row-range check.
    EXPECT_THAT([&] { sparse.apply(mags, 1, 3, 4, 5); },
                testing::ThrowsMessage<std::runtime_error>("SparseMelFilterbank magnitude input size mismatch"));
    // 4 bins × 3 frames also makes 12 values, but 4 bins do not match the 3 filterbank columns.
    EXPECT_THAT([&] { sparse.apply(mags, 1, 4, 3, 3); },
                testing::ThrowsMessage<std::runtime_error>("SparseMelFilterbank filterbank shape mismatch"));
    FloatTensor rank1;
    rank1.shape = {3};
    rank1.values = {1.0f, 2.0f, 3.0f};
    // Only rank-2 tensors are accepted.
    EXPECT_THAT([&] { SparseMelFilterbank s(rank1); },
                testing::ThrowsMessage<std::runtime_error>("SparseMelFilterbank requires rank-2 filterbank"));
    dense.shape = {3, 3};
    // A {3, 3} shape needs 9 values, but only 6 are present.
    EXPECT_THAT([&] { SparseMelFilterbank s(dense); },
                testing::ThrowsMessage<std::runtime_error>("SparseMelFilterbank filterbank shape mismatch"));
}

}  // namespace
}  // namespace engine::audio
