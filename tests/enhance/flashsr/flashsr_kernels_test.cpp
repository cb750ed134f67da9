/*
 * Checks the FlashSR CPU kernels against plain reference computations on every instruction set the
 * processor supports. The squared sine is compared with a double-precision std::sin. The
 * anti-aliased snake is computed chunk by chunk and compared with a padded convolution chain.
 * Tiled convolution over padded rows is compared with a plain conv1d, with optional residual and
 * mean epilogues. random_values gives seeded, reproducible inputs, and each test loops over
 * supported_isas so that every kernel variant meets the same expected values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "enhance/flashsr/flashsr_kernels.h"
#include "support/nn_reference.h"
#include "support/nn_test_util.h"

namespace engine::enhance {
namespace {

using korvel_test::max_abs_difference;

// Channel count of the convolution test: the input rows, output rows, bias and weights are all
// sized by it.
constexpr std::int64_t C = 32;

// Uniform values between -scale and scale from a fixed seed, so a failing case reproduces exactly;
// separate seeds keep inputs, weights and biases unrelated.
std::vector<float> random_values(std::size_t count, float scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> values(count);
    for (float& v : values) v = dist(rng);
    return values;
}

// Every instruction set this processor runs: each has its own kernels.
std::vector<runtime::CpuIsa> supported_isas() {
    std::vector<runtime::CpuIsa> isas;
    // Only instruction sets that cpu_isa_supported reports are kept, so a test never calls kernels
    // the processor cannot execute.
    for (const runtime::CpuIsa isa : {runtime::CpuIsa::Portable, runtime::CpuIsa::Avx2, runtime::CpuIsa::Avx512}) {
        if (runtime::cpu_isa_supported(isa)) isas.push_back(isa);
    }
    return isas;
}

// Samples 1001 evenly spaced arguments per range and compares the kernel with the squared sine in
// double precision; the tolerance widens to 4e-7 only for the largest fast-range arguments.
TEST(FlashSrKernels, SinSquaredFollowsTheExactValue) {
    struct Case {
        float low, high, tolerance;
    };
    // Small, moderate and large arguments (the fast range ends near 12867),
    // then arguments past it that go through std::sin.
    const Case cases[] = {{-1e-3f, 1e-3f, 1e-7f},       {-4.0f, 4.0f, 2e-7f},    {-100.0f, 100.0f, 2e-7f},
                          {-12800.0f, 12800.0f, 4e-7f}, {13000.0f, 1e6f, 2e-7f}, {-1e9f, -1e6f, 2e-7f}};
    for (const runtime::CpuIsa isa : supported_isas()) {
        SCOPED_TRACE(static_cast<int>(isa));
        for (const Case& c : cases) {
            std::vector<float> x(1001);
            for (std::size_t i = 0; i < x.size(); ++i) {
                // Linear spacing that includes both ends: i = 0 gives low and i = 1000 gives high,
                // so for -4 .. 4 the step is 0.008.
                x[i] = c.low + (c.high - c.low) * static_cast<float>(i) / static_cast<float>(x.size() - 1);
            }
            std::vector<float> got(x.size());
            flashsr_sin_squared(x.data(), static_cast<std::int64_t>(x.size()), got.data(), isa);
            float worst = 0.0f;
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double s = std::sin(static_cast<double>(x[i]));
                worst = std::max(worst, static_cast<float>(std::fabs(got[i] - s * s)));
            }
            EXPECT_LT(worst, c.tolerance) << c.low << " .. " << c.high;
        }
        // Non-finite arguments give NaN, as std::sin does; their neighbours stay exact.
        const float inf = std::numeric_limits<float>::infinity();
        // Non-finite values sit between finite ones, so a vector lane holding NaN or infinity is
        // checked not to spoil the results beside it.
        const std::vector<float> odd = {0.5f, std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1.0f};
        std::vector<float> got(odd.size());
        flashsr_sin_squared(odd.data(), static_cast<std::int64_t>(odd.size()), got.data(), isa);
        EXPECT_FLOAT_EQ(got[0], std::sin(0.5f) * std::sin(0.5f));
        EXPECT_TRUE(std::isnan(got[1]) && std::isnan(got[2]) && std::isnan(got[3]));
        EXPECT_FLOAT_EQ(got[4], std::sin(1.0f) * std::sin(1.0f));
    }
}

// The anti-aliased snake of one row from the layer description: replicate
// padding, transposed convolution, snake with a double-precision sine,
// replicate padding and strided convolution.
std::vector<float> reference_snake(const std::vector<float>& x, float alpha, float inv_beta,
                                   const std::vector<float>& up, const std::vector<float>& down) {
    const std::int64_t L = static_cast<std::int64_t>(x.size());
    std::vector<float> p(static_cast<std::size_t>(L + 10));
    // Five replicated frames on each side: p[i] = x[clamp(i - 5, 0, L - 1)], so p[0..4] copy x[0]
    // and the last five copy x[L - 1].
    for (std::int64_t i = 0; i < L + 10; ++i) p[i] = x[std::clamp<std::int64_t>(i - 5, 0, L - 1)];
    // Stride-2 transposed convolution with 12 taps: it yields (L + 9) * 2 + 12 = 2L + 30 frames,
    // for example 40 for L = 5.
    const std::vector<float> e = korvel_test::ref::conv_transpose1d(p, 1, 1, L + 10, up, 1, 12, nullptr, 2, 0, 1);
    std::vector<float> y(static_cast<std::size_t>(2 * L));
    for (std::int64_t n = 0; n < 2 * L; ++n) {
        // Skipping the first 15 frames keeps the 2L frames that line up with the unpadded input;
        // the frames before and after them come only from the padding.
        const double v = e[n + 15];
        const double s = std::sin(alpha * v);
        // The snake adds inv_beta times the squared sine of alpha times the value, with the sine
        // taken in double precision.
        y[n] = static_cast<float>(v + inv_beta * s * s);
    }
    std::vector<float> q(static_cast<std::size_t>(2 * L + 11));
    // Five replicated frames before and six after give 2L + 11 frames, so a stride-2 convolution
    // of 12 taps returns (2L + 11 - 12) / 2 + 1 = L frames, rounding down.
    for (std::int64_t i = 0; i < 2 * L + 11; ++i) q[i] = y[std::clamp<std::int64_t>(i - 5, 0, 2 * L - 1)];
    return korvel_test::ref::conv1d(q, 1, 1, 2 * L + 11, down, 1, 12, nullptr, 2, 0, 1);
}

TEST(FlashSrKernels, SnakeChunksMatchTheLayerDescription) {
    std::vector<float> down = random_values(12, 0.2f, 1);
    std::vector<float> up(12);
    // The upsampling taps are the downsampling taps reversed and doubled, the same relation
    // make_flashsr_filter_weight gives its up filter.
    for (int k = 0; k < 12; ++k) up[k] = 2.0f * down[11 - k];
    struct Case {
        std::int64_t frames;
        std::int64_t chunk;
        float alpha;
        float tolerance;
    };
    // Chunks that end 1 to 3 frames before the row does read the replicated
    // end of the row. A huge alpha sends the sines through std::sin; there a
    // rounding of the argument moves the sine by about 1e-3.
    const Case cases[] = {{1, 1, 1.3f, 2e-6f},   {2, 1, 1.3f, 2e-6f},    {5, 2, 0.7f, 2e-6f},
                          {7, 7, 2.0f, 2e-6f},   {37, 16, 1.1f, 2e-6f},  {37, 35, 1.1f, 2e-6f},
                          {37, 36, 1.1f, 2e-6f}, {100, 97, 0.9f, 2e-6f}, {100, 64, 3e4f, 5e-3f}};
    for (const runtime::CpuIsa isa : supported_isas()) {
        for (const Case& c : cases) {
            // Every case uses seed 7, so cases differ only in length, chunk size and alpha.
            const std::vector<float> x = random_values(static_cast<std::size_t>(c.frames), 1.5f, 7);
            const std::vector<float> expected = reference_snake(x, c.alpha, 0.8f, up, down);
            // The value -99 marks frames that no chunk wrote; they then show as a large
            // difference.
            std::vector<float> got(x.size(), -99.0f);
            FlashSrSnakeScratch scratch;
            // Chunks cover [begin, min(frames, begin + chunk)): 37 frames by 16 gives [0,16),
            // [16,32) and [32,37). Each call still gets the whole row, so it can read frames
            // beyond its chunk.
            for (std::int64_t begin = 0; begin < c.frames; begin += c.chunk) {
                flashsr_snake_frames(x.data(), c.frames, c.alpha, 0.8f, up.data(), down.data(), begin,
                                     std::min(c.frames, begin + c.chunk), got.data(), scratch, isa);
            }
            EXPECT_LT(max_abs_difference(got, expected), c.tolerance)
                << c.frames << " by " << c.chunk << ", isa " << static_cast<int>(isa);
        }
    }
}

TEST(FlashSrKernels, ConvolutionTilesMatchThePlainLoop) {
    struct Case {
        std::int64_t frames, kernel, dilation, begin, end;
        bool residual, mean;
    };
    // Partial tiles at both ends of the range, every kernel size and dilation
    // of the network, and the residual and mean epilogues.
    const Case cases[] = {{1, 3, 1, 0, 1, false, false},
                          {70, 11, 5, 0, 70, false, false},
                          {70, 11, 3, 5, 69, true, false},
                          {150, 3, 5, 64, 150, true, true},
                          {150, 11, 1, 0, 150, false, true}};
    for (const Case& c : cases) {
        const std::int64_t L = c.frames;
        const std::vector<float> x = random_values(static_cast<std::size_t>(C * L), 1.0f, 3);
        const std::vector<float> w = random_values(static_cast<std::size_t>(C * C * c.kernel), 0.1f, 4);
        const std::vector<float> bias = random_values(C, 0.5f, 5);
        const std::vector<float> residual = random_values(static_cast<std::size_t>(C * L), 1.0f, 6);
        const std::vector<float> mean_with = random_values(static_cast<std::size_t>(C * L), 1.0f, 8);
        // Same-length padding of (kernel - 1) / 2 * dilation zeros per side, 25 for kernel 11 and
        // dilation 5, so the reference keeps L frames per channel.
        const std::vector<float> conv =
            korvel_test::ref::conv1d(x, 1, C, L, w, C, c.kernel, &bias, 1, (c.kernel - 1) / 2 * c.dilation, c.dilation);

        // Rows with the zero frames around them that the kernel reads.
        const std::int64_t stride = kFlashSrRowLeftPad + L + kFlashSrRowRightPad;
        // Each padded row holds the left zero frames, the L real frames and the right zero frames;
        // these zeros take the place of the reference's zero padding.
        std::vector<float> rows(static_cast<std::size_t>(C * stride), 0.0f);
        std::vector<float> taps(w.size());
        for (std::int64_t o = 0; o < C; ++o) {
            for (std::int64_t i = 0; i < C; ++i) {
                std::copy_n(x.data() + i * L, L, rows.data() + i * stride + kFlashSrRowLeftPad);
                for (std::int64_t k = 0; k < c.kernel; ++k) {
                    // Reorders the weights from (output, input, tap) to (input, tap, output), with
                    // the output channel varying fastest: w[(o * C + i) * K + k] moves to taps[(i
                    // * K + k) * C + o].
                    taps[(i * c.kernel + k) * C + o] = w[(o * C + i) * c.kernel + k];
                }
            }
        }
        std::vector<float> output(static_cast<std::size_t>(C * L), -99.0f);
        FlashSrConvRows args;
        // The pointer starts at the first real frame, so the kernel's negative offsets land in the
        // left padding.
        args.input = rows.data() + kFlashSrRowLeftPad;
        args.input_stride = stride;
        args.taps = taps.data();
        args.bias = bias.data();
        args.kernel = c.kernel;
        args.dilation = c.dilation;
        args.output = output.data();
        args.residual = c.residual ? residual.data() : nullptr;
        args.mean_with = c.mean ? mean_with.data() : nullptr;
        // Output rows are packed per channel with no padding.
        args.output_stride = L;
        for (const runtime::CpuIsa isa : supported_isas()) {
            // Refilled for each instruction set, so frames outside [begin, end) are checked as
            // untouched by this run rather than by the previous one.
            std::fill(output.begin(), output.end(), -99.0f);
            flashsr_conv_frames(args, c.begin, c.end, isa);

            float worst = 0.0f;
            for (std::int64_t o = 0; o < C; ++o) {
                for (std::int64_t t = 0; t < L; ++t) {
                    const std::size_t i = static_cast<std::size_t>(o * L + t);
                    float expected = -99.0f;  // frames outside [begin, end) stay untouched
                    if (t >= c.begin && t < c.end) {
                        expected = conv[i];
                        if (c.residual) expected = residual[i] + expected;
                        // The mean is taken after the residual: with both set, output = (mean_with
                        // + residual + convolution) / 2.
                        if (c.mean) expected = (mean_with[i] + expected) * 0.5f;
                    }
                    worst = std::max(worst, std::fabs(output[i] - expected));
                }
            }
            EXPECT_LT(worst, 2e-5f) << c.frames << " K" << c.kernel << " d" << c.dilation << ", isa "
                                    << static_cast<int>(isa);
        }
    }
}

}  // namespace
}  // namespace engine::enhance
