// The RNNoise CPU kernels: half-precision recurrent weights, the fused recurrence,
// tanh, and the pitch sums, each against plain loops.
#include <gtest/gtest.h>

#include <ggml.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "enhance/rnnoise/rnnoise_activation.h"
#include "enhance/rnnoise/rnnoise_gru.h"
#include "enhance/rnnoise/rnnoise_gru_pack.h"
#include "enhance/rnnoise/rnnoise_pitch.h"

namespace {

using namespace engine::enhance;

// The same seed always gives the same values, drawn from [-scale, scale) with a Mersenne Twister.
std::vector<float> uniform(std::size_t n, float scale, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Rounds each value through half precision, so every result converts to half and back without
// change.
std::vector<float> f16_exact(std::vector<float> v) {
    for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
    return v;
}

TEST(RnnoiseKernelsTest, RecurrentWeightsAreHalvedOnlyWhereTheValuesStayExact) {
    // Hidden 4 gives a [12, 4] matrix of 48 values; the check below expects 16 rows, the last 4 of
    // them padding.
    const std::size_t hidden = 4, count = 3 * hidden * hidden;
    std::vector<float> tiny = f16_exact(uniform(count, 0.1f, 1));
    tiny[1] = -0.0f;
    tiny[2] = std::ldexp(1.0f, -24);  // the smallest half-precision subnormal
    std::vector<float> below = tiny;
    below[3] = std::ldexp(1.0f, -26);  // under half precision's range
    std::vector<float> with_nan = tiny;
    const std::uint32_t nan_with_payload = 0x7FC00001u;  // lost in half precision
    std::memcpy(&with_nan[3], &nan_with_payload, sizeof(float));
    std::vector<float> one_third = tiny;
    // Index 47 is the last of the 48 values, so even the final value decides the kind.
    one_third[47] = 1.0f / 3.0f;

    struct Case {
        const char* name;
        std::vector<float> values;
        RnnoiseGruWeightKind kind;
    };
    const Case cases[] = {
        {"half precision, -0 and a subnormal", tiny, RnnoiseGruWeightKind::F16},
        {"one value below the range", below, RnnoiseGruWeightKind::F32},
        {"one third, last value", one_third, RnnoiseGruWeightKind::F32},
        {"NaN with a payload", with_nan, RnnoiseGruWeightKind::F32},
        {"single precision", uniform(count, 0.1f, 7), RnnoiseGruWeightKind::F32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind is F16 only when every value survives half precision bit for bit; otherwise the
        // pack stays F32.
        const RnnoiseGruPack pack = rnnoise_pack_gru_weights(c.values);
        EXPECT_EQ(pack.kind, c.kind);
        ASSERT_TRUE(pack.holds(hidden));
        // Every value at its place in the copy, bit for bit; the padding rows zero.
        for (std::size_t r = 0; r < 16; ++r) {
            for (std::size_t col = 0; col < hidden; ++col) {
                const std::size_t at = pack.offset(static_cast<std::int64_t>(r), static_cast<std::int64_t>(col));
                const float copied =
                    pack.kind == RnnoiseGruWeightKind::F16 ? ggml_fp16_to_fp32(pack.f16[at]) : pack.f32[at];
                const float expected = r < 3 * hidden ? c.values[r * hidden + col] : 0.0f;
                // memcmp rather than == so -0, the subnormal and NaN payloads are compared bit for
                // bit.
                EXPECT_EQ(std::memcmp(&copied, &expected, sizeof(float)), 0) << r << " " << col;
            }
        }
    }
    // Not a [3H, H] matrix: no copy.
    EXPECT_FALSE(rnnoise_pack_gru_weights(std::vector<float>(50, 0.5f)).holds(4));
    // No values and hidden 0 also give no copy.
    EXPECT_FALSE(rnnoise_pack_gru_weights({}).holds(0));
}

// States after each step of a plain GRU in double precision.
std::vector<float> reference_gru(const std::vector<float>& gi, std::size_t stride, const std::vector<float>& w,
                                 const std::vector<float>& b, std::vector<float> h, std::size_t steps) {
    // Gate layout: rows 0 to n-1 are reset, n to 2n-1 update, and 2n to 3n-1 candidate. The bias
    // is part of gh, so the reset gate scales the candidate's recurrent sum together with its
    // bias.
    const std::size_t n = h.size();
    const auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    std::vector<float> out;
    for (std::size_t t = 0; t < steps; ++t) {
        std::vector<double> gh(3 * n);
        for (std::size_t r = 0; r < 3 * n; ++r) {
            double sum = b[r];
            for (std::size_t c = 0; c < n; ++c) sum += double(w[r * n + c]) * h[c];
            gh[r] = sum;
        }
        // Each step's input projection is one row of the wider matrix; only its first 3n values
        // are read.
        const float* x = gi.data() + t * stride;
        std::vector<float> next(n);
        for (std::size_t j = 0; j < n; ++j) {
            const double r = sigmoid(x[j] + gh[j]);
            const double z = sigmoid(x[n + j] + gh[n + j]);
            const double cand = std::tanh(x[2 * n + j] + r * gh[2 * n + j]);
            next[j] = static_cast<float>((1.0 - z) * cand + z * h[j]);
        }
        h = next;
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

// Hidden sizes for every tail: rows (3H, padded to 16) in whole and partial
// blocks of 96 and spans of 192, gate lanes past multiples of 16 and of 8.
TEST(RnnoiseKernelsTest, RecurrenceMatchesPlainLoopsForEveryWeightFormAndInstructionSet) {
    const engine::runtime::CpuIsa vector_isas[] = {engine::runtime::CpuIsa::Avx2, engine::runtime::CpuIsa::Avx512};
    // 3H is then 3, 36, 51, 120 and 216, with rows falling in whole and partial blocks.
    for (const std::size_t hidden : {1, 12, 17, 40, 72}) {
        const std::size_t steps = 5;
        const std::size_t stride = 3 * hidden + 4;  // rows of a wider matrix
        const std::vector<float> gi = uniform(steps * stride, 1.5f, 11);
        const std::vector<float> bias = uniform(3 * hidden, 0.2f, 12);
        const std::vector<float> h0 = uniform(hidden, 0.9f, 13);
        const std::vector<float> ones(hidden, 1.0f);
        const std::size_t count = 3 * hidden * hidden;
        // The weight spread shrinks as 1 / sqrt(hidden), so recurrent sums stay of similar size at
        // every hidden size.
        const float scale = 1.5f / std::sqrt(static_cast<float>(hidden));
        // One half-exact form, which packs as F16, and one random single-precision form, which
        // packs as F32.
        const std::vector<float> forms[] = {f16_exact(uniform(count, scale, 15)), uniform(count, scale, 16)};
        for (const std::vector<float>& w : forms) {
            const RnnoiseGruPack pack = rnnoise_pack_gru_weights(w);
            ASSERT_TRUE(pack.holds(static_cast<std::int64_t>(hidden)));
            SCOPED_TRACE(::testing::Message() << "hidden " << hidden << " kind " << static_cast<int>(pack.kind));
            const std::vector<float> expected = reference_gru(gi, stride, w, bias, h0, steps);
            RnnoiseGruRun run;
            run.input_projection = gi.data();
            run.input_stride = stride;
            run.hidden_weight = w.data();
            run.hidden_bias = bias.data();
            run.initial_state = h0.data();
            run.ones = ones.data();
            run.steps = static_cast<std::int64_t>(steps);
            run.hidden = static_cast<std::int64_t>(hidden);
            // Reuses the shared run and changes only the pack and the output buffer between calls.
            const auto states = [&](const RnnoiseGruPack* with, engine::runtime::CpuIsa isa) {
                std::vector<float> out(steps * hidden);
                run.pack = with;
                run.states = out.data();
                rnnoise_gru_run(run, isa);
                return out;
            };
            // The Portable kernel with no pack reads the float weights directly.
            const std::vector<float> generic = states(nullptr, engine::runtime::CpuIsa::Portable);
            for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(generic[i], expected[i], 1e-5f) << i;
            std::vector<float> first;
            for (const engine::runtime::CpuIsa isa : vector_isas) {
                // Instruction sets this processor lacks are skipped.
                if (!engine::runtime::cpu_isa_supported(isa)) continue;
                SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
                const std::vector<float> packed = states(&pack, isa);
                for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(packed[i], expected[i], 1e-5f) << i;
                // The copy holds the same values, the tensor is summed in the same
                // order: the same states bit for bit, on every instruction set.
                const std::vector<float> tensor = states(nullptr, isa);
                EXPECT_EQ(std::memcmp(packed.data(), tensor.data(), packed.size() * sizeof(float)), 0);
                // The first supported instruction set's states become the reference every later
                // one must match bit for bit.
                if (first.empty()) first = packed;
                EXPECT_EQ(std::memcmp(packed.data(), first.data(), packed.size() * sizeof(float)), 0);
            }
        }
    }
}

TEST(RnnoiseKernelsTest, TanhMatchesTheLibraryAtEveryLengthAndKeepsNaN) {
    // Lengths around 8 exercise vector-width tails; 100 covers several full blocks.
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{100}}) {
        std::vector<float> x = uniform(n, 12.0f, static_cast<std::uint32_t>(n));
        // ±100 checks saturation at both ends.
        x[0] = n > 1 ? 100.0f : -100.0f;
        std::vector<float> y(n);
        rnnoise_tanh_values(x.data(), y.data(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], std::tanh(x[i]), 3e-7f) << n << " " << i;
    }
    std::vector<float> nan(9, std::numeric_limits<float>::quiet_NaN());
    // In place, with input and output sharing storage; NaN must stay NaN.
    rnnoise_tanh_values(nan.data(), nan.data(), nan.size());
    for (float v : nan) EXPECT_TRUE(std::isnan(v));
}

TEST(RnnoiseKernelsTest, PitchSumsEqualTheirPlainDefinitionsExactly) {
    const std::vector<float> x = uniform(900, 1.0f, 21);
    const std::vector<float> y = uniform(900, 1.0f, 22);
    // Four double sums by index mod 4, the tail joining the first.
    const auto plain_dot = [](const float* a, const float* b, int n) {
        double s[4] = {0, 0, 0, 0};
        int i = 0;
        for (; i + 4 <= n; i += 4)
            for (int k = 0; k < 4; ++k) s[k] += double(a[i + k]) * double(b[i + k]);
        for (; i < n; ++i) s[0] += double(a[i]) * double(b[i]);
        // The four partial sums are added as pairs first, fixing one rounding order the kernel
        // must match exactly.
        return static_cast<float>((s[0] + s[1]) + (s[2] + s[3]));
    };
    // 0 gives an empty sum; the other lengths leave tails of 1 to 3 past multiples of 4 or none.
    for (const int len : {0, 1, 5, 8, 240, 243}) {
        EXPECT_EQ(rnnoise_dot(x.data(), y.data(), len), plain_dot(x.data(), y.data(), len)) << len;
        // Groups of four lags and single ones; from eight lags on, over values converted once.
        for (const int count : {7, 11}) {
            // Sized for the largest lag count of 11.
            float xc[11];
            rnnoise_cross_correlation(x.data(), y.data(), xc, len, count);
            for (int lag = 0; lag < count; ++lag) {
                // Lag k correlates x with y shifted by k; the furthest read is 242 + 10, inside
                // the 900 values.
                EXPECT_EQ(xc[lag], plain_dot(x.data(), y.data() + lag, len)) << len << " " << count;
            }
        }
    }
    // Autocorrelation: per lag, the first n - lag terms and the rest, each rounded to float.
    for (const int lag : {4, 6}) {
        const int n = 864;
        std::vector<float> ac(static_cast<std::size_t>(lag + 1));
        // Writes lag + 1 values, lags 0 to lag inclusive.
        rnnoise_autocorrelation(x.data(), ac.data(), lag, n);
        for (int k = 0; k <= lag; ++k) {
            double first = 0.0, rest = 0.0;
            // Both sums together reach index n - 1 = 863, inside x's 900 values.
            for (int i = k; i < k + n - lag; ++i) first += double(x[i]) * double(x[i - k]);
            for (int i = k + n - lag; i < n; ++i) rest += double(x[i]) * double(x[i - k]);
            EXPECT_EQ(ac[static_cast<std::size_t>(k)], static_cast<float>(first) + static_cast<float>(rest)) << k;
        }
    }
}

}  // namespace
