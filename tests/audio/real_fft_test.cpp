#include "audio/real_fft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <complex>
#include <thread>
#include <vector>

#include "audio/reference_dsp.h"

namespace engine::audio {
namespace {

using cf = std::complex<float>;
constexpr std::ptrdiff_t kF = sizeof(float);
constexpr std::ptrdiff_t kC = sizeof(cf);

TEST(RealFFTPlan, RejectsSizeZero) {
    EXPECT_THAT([] { RealFFTPlan plan(0); },
                testing::ThrowsMessage<std::runtime_error>("RealFFTPlan fft_size must be > 0"));
    EXPECT_THROW(make_real_fft_plan(0), std::runtime_error);
}

// Forward against a naive DFT and back with scale 1/N, for even, odd, prime
// and tiny sizes (even sizes take the real transform, odd ones the complex one).
TEST(RealFFTPlan, MatchesNaiveDftAndInverts) {
    for (std::size_t n : {1u, 2u, 5u, 8u, 12u, 97u, 400u, 960u}) {
        SCOPED_TRACE(n);
        const auto x = testref::random_signal(n, 7 + static_cast<uint32_t>(n));
        const auto plan = make_real_fft_plan(n);
        std::vector<cf> spectrum(n / 2 + 1);
        plan->forward({n}, {kF}, {kC}, 0, x.data(), spectrum.data(), 1.0f, 1);
        const auto ref = testref::naive_rdft(std::vector<double>(x.begin(), x.end()));
        const double tol = 1e-5 * static_cast<double>(n);
        for (std::size_t k = 0; k < ref.size(); ++k) {
            EXPECT_NEAR(spectrum[k].real(), ref[k].real(), tol) << k;
            EXPECT_NEAR(spectrum[k].imag(), ref[k].imag(), tol) << k;
        }
        std::vector<float> back(n);
        plan->inverse({n}, {kC}, {kF}, 0, spectrum.data(), back.data(), 1.0f / static_cast<float>(n), 1);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i], 1e-5f) << i;
    }
}

// The inverse uses the whole Hermitian spectrum and ignores the imaginary
// parts of the DC and Nyquist bins; the scale multiplies every output.
TEST(RealFFTPlan, InverseOfArbitrarySpectrumMatchesReference) {
    for (std::size_t n : {5u, 6u}) {
        SCOPED_TRACE(n);
        const auto re = testref::random_signal(n / 2 + 1, 3);
        const auto im = testref::random_signal(n / 2 + 1, 4);
        std::vector<cf> spectrum(n / 2 + 1);
        std::vector<std::complex<double>> ref_in(n / 2 + 1);
        for (std::size_t k = 0; k < spectrum.size(); ++k) {
            spectrum[k] = cf(re[k], im[k]);
            ref_in[k] = {re[k], im[k]};
        }
        std::vector<float> out(n);
        RealFFTPlan(n).inverse({n}, {kC}, {kF}, 0, spectrum.data(), out.data(), 0.5f, 1);
        const auto ref = testref::naive_irdft(ref_in, n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], 0.5 * ref[i], 1e-5) << i;
    }
}

TEST(RealFFTPlan, ChecksAxisThenLengthAndLeavesOutputUntouched) {
    RealFFTPlan plan(8);
    std::vector<float> real(9, 1.0f);
    std::vector<cf> spectrum(5, cf(42.0f, 42.0f));
    EXPECT_THAT([&] { plan.forward({8}, {kF}, {kC}, 1, real.data(), spectrum.data(), 1.0f, 1); },
                testing::ThrowsMessage<std::runtime_error>("RealFFTPlan forward axis out of range"));
    EXPECT_THAT([&] { plan.forward({9}, {kF}, {kC}, 0, real.data(), spectrum.data(), 1.0f, 1); },
                testing::ThrowsMessage<std::runtime_error>("RealFFTPlan forward shape mismatch"));
    EXPECT_THAT([&] { plan.inverse({8}, {kC}, {kF}, 1, spectrum.data(), real.data(), 1.0f, 1); },
                testing::ThrowsMessage<std::runtime_error>("RealFFTPlan inverse axis out of range"));
    EXPECT_THAT([&] { plan.inverse({7}, {kC}, {kF}, 0, spectrum.data(), real.data(), 1.0f, 1); },
                testing::ThrowsMessage<std::runtime_error>("RealFFTPlan inverse shape mismatch"));
    for (const cf& v : spectrum) EXPECT_EQ(v, cf(42.0f, 42.0f));
    for (float v : real) EXPECT_EQ(v, 1.0f);
    // Malformed stride vectors are refused even by the unchecked functions.
    EXPECT_THROW(rfft_forward({8}, {}, {kC}, 0, real.data(), spectrum.data(), 1.0f, 1), std::invalid_argument);
    EXPECT_THROW(rfft_inverse({8}, {kC}, {kF}, 1, spectrum.data(), real.data(), 1.0f, 1), std::invalid_argument);
    // A dimension of length 0 is a no-op.
    rfft_forward({0, 8}, {8 * kF, kF}, {5 * kC, kC}, 1, nullptr, nullptr, 1.0f, 0);
}

// Transforms along the outer axis of a [N, rows] array (strided lines) match
// the transforms of the rows of its transpose, with scaling.
TEST(RealFFTPlan, StridedAxisTransformsEachLineIndependently) {
    const std::size_t n = 6, rows = 3, half = n / 2 + 1;
    const auto data = testref::random_signal(n * rows, 11);  // [n][rows]
    std::vector<cf> out(half * rows);                        // [half][rows]
    rfft_forward({n, rows}, {rows * kF, kF}, {rows * kC, kC}, 0, data.data(), out.data(), 2.0f, 1);
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<double> line(n);
        for (std::size_t i = 0; i < n; ++i) line[i] = data[i * rows + r];
        const auto ref = testref::naive_rdft(line);
        for (std::size_t k = 0; k < half; ++k) {
            EXPECT_NEAR(out[k * rows + r].real(), 2.0 * ref[k].real(), 1e-4);
            EXPECT_NEAR(out[k * rows + r].imag(), 2.0 * ref[k].imag(), 1e-4);
        }
    }
}

// A large [frames, N] batch gives bit-identical results whatever the thread
// count, and one plan may be used from several threads at once.
TEST(RealFFTPlan, ResultsDoNotDependOnThreads) {
    const std::size_t n = 400, frames = 300, half = n / 2 + 1;
    const auto data = testref::random_signal(n * frames, 5);
    const RealFFTPlan plan(n);
    auto run = [&](std::size_t threads) {
        std::vector<cf> out(half * frames);
        plan.forward({frames, n}, {static_cast<std::ptrdiff_t>(n) * kF, kF},
                     {static_cast<std::ptrdiff_t>(half) * kC, kC}, 1, data.data(), out.data(), 1.0f, threads);
        return out;
    };
    const auto single = run(1);
    EXPECT_EQ(run(0), single);
    EXPECT_EQ(run(3), single);
    std::vector<std::vector<cf>> results(4);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < results.size(); ++t) workers.emplace_back([&, t] { results[t] = run(t % 2 ? 0 : 1); });
    for (auto& w : workers) w.join();
    for (const auto& r : results) EXPECT_EQ(r, single);
}

}  // namespace
}  // namespace engine::audio
