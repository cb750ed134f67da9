/*
 * Tests deepfilternet2_apply_mask_and_filter, which rewrites a kFrames by 481-bin complex spectrum
 * in place. It first scales each band of bins by its gain from a [1, 1, T, 32] mask. On the lowest
 * 96 bins it then runs a five-tap complex filter over the current and four earlier masked frames,
 * blended with the masked value by a per-frame alpha. The tests check the identity case, a
 * plain-loop reference and the shape errors.
 */
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_model.h"
#include "enhance/deepfilternet2/deepfilternet2_spectral.h"
#include "support/deepfilternet2_reference.h"
#include "support/error_text.h"

namespace {

using namespace engine::enhance;
using Complex = std::complex<float>;

// Frames in every test spectrum and tensor.
constexpr std::int64_t kFrames = 6;

std::vector<float> uniform(std::size_t n, std::uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

// Row-major [frame][bin] over 481 bins, each bin built from two consecutive uniform draws.
std::vector<Complex> random_spectrum(std::uint32_t seed) {
    const std::vector<float> v = uniform(kFrames * 481 * 2, seed, -1.0f, 1.0f);
    std::vector<Complex> out(kFrames * 481);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = Complex(v[2 * i], v[2 * i + 1]);
    return out;
}

DeepFilterNet2OutputTensor output(std::vector<std::int64_t> dims, std::vector<float> values) {
    return DeepFilterNet2OutputTensor{std::move(dims), std::move(values)};
}

TEST(DeepFilterNet2MaskAndFilter, UnitMaskWithZeroAlphaIsTheIdentity) {
    const std::vector<Complex> original = random_spectrum(1);
    std::vector<Complex> spectrum = original;
    // Unit gains with alpha zero must leave the spectrum bit-for-bit unchanged even though the
    // filter coefficients are random.
    DeepFilterNet2HostTensor mask(1, 1, kFrames, 32);
    std::fill(mask.values.begin(), mask.values.end(), 1.0f);
    // Coefficients are [1, T, 96, 10]: for each of 96 bins, five taps as real and imaginary pairs.
    deepfilternet2_apply_mask_and_filter(spectrum, mask, output({1, kFrames, 96, 10}, uniform(kFrames * 960, 2, -1, 1)),
                                         output({1, kFrames, 1}, std::vector<float>(kFrames, 0.0f)), kFrames);
    EXPECT_EQ(spectrum, original);
}

TEST(DeepFilterNet2MaskAndFilter, GainsPerBandThenFourFramesBackFilter) {
    const std::vector<Complex> original = random_spectrum(3);
    std::vector<Complex> spectrum = original;
    DeepFilterNet2HostTensor mask(1, 1, kFrames, 32);
    mask.values = uniform(kFrames * 32, 4, 0.0f, 1.0f);
    const std::vector<float> coef = uniform(kFrames * 960, 5, -1.0f, 1.0f);
    const std::vector<float> alpha = uniform(kFrames, 6, 0.0f, 1.0f);
    deepfilternet2_apply_mask_and_filter(spectrum, mask, output({1, kFrames, 96, 10}, coef),
                                         output({1, kFrames, 1}, alpha), kFrames);
    // Plain loops: band b of frame t scaled by its gain.
    std::vector<std::complex<double>> masked(original.begin(), original.end());
    // Bins are walked in order, band by band, each band covering its reference width of
    // consecutive bins.
    const auto& widths = korvel_test::dfn2::reference_band_widths();
    for (std::int64_t t = 0; t < kFrames; ++t) {
        std::size_t bin = 0;
        for (std::size_t b = 0; b < 32; ++b)
            for (std::uint64_t k = 0; k < widths[b]; ++k, ++bin) masked[t * 481 + bin] *= mask.values[t * 32 + b];
    }
    for (std::int64_t t = 0; t < kFrames; ++t)
        for (std::int64_t k = 0; k < 481; ++k) {
            std::complex<double> expected = masked[t * 481 + k];
            // Only bins below 96 are filtered; the others keep their masked value.
            if (k < 96) {
                std::complex<double> y = 0.0;
                // Frame 0 sees only tap 4 (itself); frame 3 taps 1 to 4.
                for (std::int64_t n = 0; n < 5; ++n) {
                    // Tap n reads frame t - 4 + n, so tap 4 is the current frame; at t = 2 only
                    // taps 2 to 4 (frames 0 to 2) exist.
                    const std::int64_t source = t - 4 + n;
                    if (source < 0) continue;
                    // Each (frame, bin) owns 10 floats: tap n at 2n (real) and 2n + 1 (imaginary).
                    const float* c = coef.data() + (t * 96 + k) * 10 + 2 * n;
                    y += masked[source * 481 + k] * std::complex<double>(c[0], c[1]);
                }
                // Alpha 0 keeps the masked value and alpha 1 takes the filtered one, which is why
                // the first test is the identity.
                expected = double(alpha[t]) * y + (1.0 - alpha[t]) * expected;
            }
            ASSERT_NEAR(spectrum[t * 481 + k].real(), expected.real(), 1e-5) << t << " " << k;
            ASSERT_NEAR(spectrum[t * 481 + k].imag(), expected.imag(), 1e-5) << t << " " << k;
        }
}

// Each call alters one argument from a valid set and expects the message naming that argument.
TEST(DeepFilterNet2MaskAndFilter, ShapeErrors) {
    std::vector<Complex> spectrum = random_spectrum(7);
    const DeepFilterNet2HostTensor mask(1, 1, kFrames, 32);
    const auto coef = output({1, kFrames, 96, 10}, std::vector<float>(kFrames * 960));
    const auto alpha = output({1, kFrames, 1}, std::vector<float>(kFrames));
    using engine::test::error_of;
    EXPECT_EQ(error_of([&] {
                  deepfilternet2_apply_mask_and_filter(spectrum, mask, coef,
                                                       output({1, kFrames}, std::vector<float>(kFrames)), kFrames);
              }),
              "DeepFilterNet2 df alpha shape mismatch");
    EXPECT_EQ(error_of([&] {
                  // 16 bands where 32 are required.
                  deepfilternet2_apply_mask_and_filter(spectrum, DeepFilterNet2HostTensor(1, 1, kFrames, 16), coef,
                                                       alpha, kFrames);
              }),
              "DeepFilterNet2 erb_mask shape mismatch");
    EXPECT_EQ(
        error_of([&] {
            // Correct dims but no values: the value count is checked as well as the dims.
            deepfilternet2_apply_mask_and_filter(spectrum, mask, output({1, kFrames, 96, 10}, {}), alpha, kFrames);
        }),
        "DeepFilterNet2 df coefficient shape mismatch");
}

}  // namespace
