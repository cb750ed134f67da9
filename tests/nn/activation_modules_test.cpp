/*
 * Checks the activation modules of engine::nn by building them into a graph with NnGraphHarness,
 * running it, and comparing each output element with a scalar reference written here. The
 * elementwise test builds every activation on one input tensor and appends square root and softmax
 * after them, so results are read back by position. Further tests pin exact landmark values and
 * check that a permuted view is made contiguous before an activation. Others verify GLU, Snake,
 * SnakeBeta and the alias-free activation against hand-written loops, and match each invalid
 * configuration or shape to its exact error text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nn/activation_modules.h"
#include "nn/layout_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

// Scalar references shared by several cases below.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// log1p keeps precision when exp(x) is tiny, as for inputs near -30.
float softplus(float x) { return std::log1p(std::exp(x)); }

// Each case pairs a module builder with its scalar formula and a tolerance. ReLU must match
// exactly with tolerance 0, while the tanh and quick GELU approximations are allowed 2e-3.
TEST(ActivationModules, ElementwiseMatchReference) {
    using Build = std::function<LogicalTensor(const ModuleBuildContext&, const LogicalTensor&)>;
    struct Case {
        const char* label;
        Build build;
        std::function<float(float)> reference;
        float tolerance;
    };
    const float k_sqrt2 = std::sqrt(2.0f);
    const std::vector<Case> cases = {
        {"relu", ReLUModule::build, [](float x) { return std::max(x, 0.0f); }, 0},
        {"leaky", [](auto& c, auto& x) { return LeakyReLUModule::build({0.2f}, c, x); },
         [](float x) { return x > 0 ? x : 0.2f * x; }, 1e-7f},
        {"sigmoid", SigmoidModule::build, sigmoid, 1e-6f},
        {"tanh", TanhModule::build, [](float x) { return std::tanh(x); }, 1e-6f},
        {"silu", SiLUModule::build, [](float x) { return x * sigmoid(x); }, 1e-5f},
        {"elu", ELUModule::build, [](float x) { return x > 0 ? x : std::expm1(x); }, 1e-6f},
        {"gelu exact", [](auto& c, auto& x) { return GELUModule::build({kGeluExact}, c, x); },
         [k_sqrt2](float x) { return 0.5f * x * (1.0f + std::erf(x / k_sqrt2)); }, 1e-5f},
        {"gelu tanh", [](auto& c, auto& x) { return GELUModule::build({kGeluTanh}, c, x); },
         [](float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x))); }, 2e-3f},
        {"gelu quick", [](auto& c, auto& x) { return GELUModule::build({kGeluQuick}, c, x); },
         [](float x) { return x * sigmoid(1.702f * x); }, 2e-3f},
        {"selu", SELUModule::build, [](float x) { return 1.050701f * (x > 0 ? x : 1.6732632f * std::expm1(x)); },
         1e-5f},
        {"swooshl", SwooshLModule::build, [](float x) { return softplus(x - 4.0f) - 0.08f * x - 0.035f; }, 1e-5f},
        {"swooshr", SwooshRModule::build, [](float x) { return softplus(x - 1.0f) - 0.08f * x - 0.31326169f; }, 1e-5f},
    };
    // Runs once with batch 1 and once with batch 2 over the same trailing [3, 5], so softmax sees
    // first 3 and then 6 rows of 5.
    for (const std::vector<int64_t>& dims : {std::vector<int64_t>{1, 3, 5}, std::vector<int64_t>{2, 3, 5}}) {
        NnGraphHarness h;
        const TensorShape shape(dims);
        auto xv = random_values(shape.element_count(), 21, -4.0f, 4.0f);
        // Fixed landmarks: 0, and -30, where the exponentials in the references underflow toward
        // zero.
        xv[0] = 0.0f;
        xv[1] = -30.0f;
        const LogicalTensor x = h.input(shape, xv);
        std::vector<LogicalTensor> outs;
        // Results keep build order: indices 0 to cases.size() - 1 hold the cases, followed by
        // square root and then softmax.
        for (const auto& c : cases) outs.push_back(c.build(h.ctx(), x));
        // Square root over non-negative values; softmax over the last axis.
        auto sv = random_values(shape.element_count(), 22, 0.0f, 4.0f);
        // Square root gets its own non-negative input rather than x.
        outs.push_back(SqrtModule::build(h.ctx(), h.input(shape, sv)));
        outs.push_back(SoftmaxModule::build(h.ctx(), x));
        const auto results = h.run(outs);
        for (size_t i = 0; i < cases.size(); ++i) {
            std::vector<float> expected;
            for (float v : xv) expected.push_back(cases[i].reference(v));
            expect_near_all(results[i], expected, cases[i].tolerance, cases[i].label);
        }
        std::vector<float> e_sqrt, e_soft;
        for (float v : sv) e_sqrt.push_back(std::sqrt(v));
        // The softmax reference subtracts each row's maximum before exponentiating and sums in
        // double; row r covers xv[r * 5] through xv[r * 5 + 4].
        for (int64_t r = 0; r < shape.row_count(); ++r) {
            double total = 0;
            float mx = -1e30f;
            for (int j = 0; j < 5; ++j) mx = std::max(mx, xv[r * 5 + j]);
            for (int j = 0; j < 5; ++j) total += std::exp(xv[r * 5 + j] - mx);
            for (int j = 0; j < 5; ++j) e_soft.push_back(static_cast<float>(std::exp(xv[r * 5 + j] - mx) / total));
        }
        expect_near_all(results[cases.size()], e_sqrt, 1e-6f, "sqrt");
        expect_near_all(results[cases.size() + 1], e_soft, 1e-6f, "softmax");
    }
}

// Worked landmarks: SELU(0) is 0, and SELU(-60) saturates to -1.050701 * 1.6732632 ≈ -1.7581.
// SwooshL(0) is log(1 + e^-4) - 0.035 ≈ 0.01815 - 0.035 = -0.01685. SwooshR(0) is log(1 + e^-1) -
// 0.31326169 ≈ 0.
TEST(ActivationModules, SeluAndSwooshLandmarks) {
    NnGraphHarness h;
    const LogicalTensor x = h.input({3}, {0.0f, -60.0f, 0.0f});
    const auto out =
        h.run({SELUModule::build(h.ctx(), x), SwooshLModule::build(h.ctx(), x), SwooshRModule::build(h.ctx(), x)});
    EXPECT_FLOAT_EQ(out[0][0], 0.0f);
    EXPECT_NEAR(out[0][1], -1.7581f, 1e-4f);
    EXPECT_NEAR(out[1][0], -0.01685f, 1e-5f);
    EXPECT_NEAR(out[2][0], 0.0f, 1e-6f);
}

// A transposed view is not contiguous, so ReLU must first insert a GGML_OP_CONT node, while a
// dense input feeds the activation directly.
TEST(ActivationModules, PermutedViewIsCopiedFirst) {
    NnGraphHarness h;
    const auto xv = random_values(6, 5);
    const LogicalTensor view = transpose(h.ctx(), h.input({2, 3}, xv), {1, 0});
    const LogicalTensor y = ReLUModule::build(h.ctx(), view);
    EXPECT_EQ(y.tensor->src[0]->op, GGML_OP_CONT);
    const LogicalTensor dense = h.input({3, 2}, xv);
    EXPECT_EQ(ReLUModule::build(h.ctx(), dense).tensor->src[0], dense.tensor);
    // The transpose of the [2, 3] input is [3, 2], whose element (j, i) is xv[i * 3 + j]. ReLU is
    // exact, hence tolerance 0.
    std::vector<float> expected;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 2; ++i) expected.push_back(std::max(0.0f, xv[i * 3 + j]));
    expect_near_all(h.run(y), expected, 0);
}

// Uses C = 4 channels and T = 6 steps for each batch size. GLU halves the last axis to 3, taking
// row[t] * sigmoid(row[t + 3]), and both gate flags must give the same result. Snake adds
// sin²(αx)/α with α per channel or per element. SnakeBeta divides by β + 1e-9 instead, and its log
// variant exponentiates α and β first.
TEST(ActivationModules, GatedAndPeriodicMatchReference) {
    for (int64_t batch : {1, 2}) {
        NnGraphHarness h;
        auto& ctx = h.ctx();
        const int64_t C = 4, T = 6;
        const auto xv = random_values(batch * C * T, 30 + batch, -3.0f, 3.0f);
        const LogicalTensor x = h.input({batch, C, T}, xv);
        const auto av = random_values(C, 40, 0.3f, 1.5f);
        const auto bv = random_values(C, 41, 0.3f, 1.5f);
        const auto full_alpha = random_values(batch * C * T, 42, 0.3f, 1.5f);
        const LogicalTensor glu = GLUModule::build({false}, ctx, x);
        const LogicalTensor glu_cont = GLUModule::build({true}, ctx, x);
        const LogicalTensor snake = Snake1dModule(Snake1dConfig(C)).build(ctx, x, h.input({C}, av));
        const LogicalTensor snake_full =
            Snake1dModule::build(Snake1dConfig(C), ctx, x, h.input({batch, C, T}, full_alpha));
        const LogicalTensor beta =
            SnakeBeta1dModule(SnakeBeta1dConfig(C, false)).build(ctx, x, h.input({C}, av), h.input({C}, bv));
        const LogicalTensor beta_log =
            SnakeBeta1dModule::build(SnakeBeta1dConfig(C, true), ctx, x, h.input({C}, av), h.input({C}, bv));
        // The GLU output shape is checked at build time, before the graph runs.
        EXPECT_EQ(glu.shape, (TensorShape{batch, C, T / 2}));
        const auto out = h.run({glu, glu_cont, snake, snake_full, beta, beta_log});
        std::vector<float> e_glu, e_snake, e_full, e_beta, e_log;
        for (int64_t b = 0; b < batch; ++b)
            for (int64_t c = 0; c < C; ++c) {
                const float* row = &xv[(b * C + c) * T];
                for (int64_t t = 0; t < T / 2; ++t) e_glu.push_back(row[t] * sigmoid(row[t + T / 2]));
                for (int64_t t = 0; t < T; ++t) {
                    const float v = row[t];
                    const float fa = full_alpha[(b * C + c) * T + t];
                    auto sq = [](float s) { return s * s; };
                    e_snake.push_back(v + sq(std::sin(av[c] * v)) / av[c]);
                    e_full.push_back(v + sq(std::sin(fa * v)) / fa);
                    e_beta.push_back(v + sq(std::sin(av[c] * v)) / (bv[c] + 1e-9f));
                    e_log.push_back(v + sq(std::sin(std::exp(av[c]) * v)) / (std::exp(bv[c]) + 1e-9f));
                }
            }
        expect_near_all(out[0], e_glu, 1e-6f, "glu");
        expect_near_all(out[1], e_glu, 1e-6f, "glu materialized gate");
        expect_near_all(out[2], e_snake, 1e-5f, "snake");
        expect_near_all(out[3], e_full, 1e-5f, "snake full alpha");
        expect_near_all(out[4], e_beta, 1e-5f, "snakebeta");
        expect_near_all(out[5], e_log, 1e-5f, "snakebeta log");
    }
}

// Reference for the alias-free activation with ratio 2. Even and odd 3-tap filters (K / 2 = 3)
// turn each input sample into two upsampled samples, each scaled by 2. A snake term with
// multiplier ib is then added. Finally a K-tap filter, taken every second sample, brings the
// length back to T = 7.
TEST(ActivationModules, AliasFreeMatchesReference) {
    const int64_t C = 3, T = 7, K = 6, taps = K / 2;
    NnGraphHarness h;
    const auto xv = random_values(C * T, 50);
    const auto a = random_values(C, 51, 0.5f, 1.5f), ib = random_values(C, 52, 0.5f, 1.5f);
    const auto we = random_values(C * taps, 53), wo = random_values(C * taps, 54), wd = random_values(C * K, 55);
    AliasFreeActivationParams p{h.input({C}, a), h.input({C}, ib), h.input({C, 1, 1, taps}, we),
                                h.input({C, 1, 1, taps}, wo), h.input({C, 1, 1, K}, wd)};
    const LogicalTensor y =
        AliasFreeActivationModule(AliasFreeActivationConfig(C, K, 2)).build(h.ctx(), h.input({1, C, T}, xv), p);
    EXPECT_EQ(y.shape, (TensorShape{1, C, T}));
    std::vector<float> expected;
    for (int64_t c = 0; c < C; ++c) {
        // Reads outside [0, T) return zero, which pads the upsampling on the left by taps - 1 = 2
        // samples.
        auto X = [&](int64_t t) { return t >= 0 && t < T ? xv[c * T + t] : 0.0f; };
        std::vector<float> act(2 * T);
        for (int64_t i = 0; i < T; ++i) {
            float e = 0, o = 0;
            for (int64_t k = 0; k < taps; ++k) {
                e += we[c * taps + k] * X(i + k - (taps - 1));
                o += wo[c * taps + k] * X(i + k - (taps - 1));
            }
            act[2 * i] = 2 * e;
            act[2 * i + 1] = 2 * o;
        }
        // Unlike Snake1d, the second parameter multiplies sin² here rather than dividing it.
        for (auto& v : act) {
            const float s = std::sin(a[c] * v);
            v = v + ib[c] * s * s;
        }
        for (int64_t o = 0; o < T; ++o) {
            float acc = 0;
            // Indices below 0 clamp to act[0]. For o = 0, k - 5 runs from -5 to 0, so all six taps
            // read act[0]. For o = 1 the taps read act[0] four times, then act[1] and act[2].
            for (int64_t k = 0; k < K; ++k) acc += wd[c * K + k] * act[std::max<int64_t>(0, o * 2 + k - (K - 1))];
            expected.push_back(acc);
        }
    }
    expect_near_all(h.run(y), expected, 1e-5f);
}

// Each entry names a case, a call expected to throw, and its exact message.
TEST(ActivationModules, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const LogicalTensor x = h.input({1, 16, 100}, random_values(1600, 1));
    const LogicalTensor xt = h.input({1, 100, 16}, random_values(1600, 1));
    const LogicalTensor odd = h.input({2, 7}, random_values(14, 1));
    const LogicalTensor a16 = h.input({16}, random_values(16, 1));
    const LogicalTensor a8 = h.input({8}, random_values(8, 1));
    const LogicalTensor v16 = h.input({16}, random_values(16, 1));
    const LogicalTensor c3 = h.input({3}, random_values(3, 1));
    const LogicalTensor f33 = h.input({3, 1, 1, 3}, random_values(9, 1));
    const LogicalTensor f36 = h.input({3, 1, 1, 6}, random_values(18, 1));
    const LogicalTensor b2 = h.input({2, 3, 5}, random_values(30, 1));
    // GELU mode 3 is rejected even with an empty context, so the mode is checked before the
    // context. Among the shapes, xt swaps the hidden and time axes, v16 has rank 1, and b2 has 3
    // channels and batch 2.
    korvel_test::expect_errors({
        {"gelu mode before context", [] { GELUModule::build({3}, ModuleBuildContext{}, LogicalTensor{}); },
         "Unsupported GELU approximation mode"},
        {"null context", [&] { ReLUModule::build(ModuleBuildContext{}, x); }, "ModuleBuildContext.ggml is null"},
        {"glu odd", [&] { GLUModule::build({}, ctx, odd); }, "GLU input last dimension must be even"},
        {"snake channels", [&] { Snake1dModule::build(Snake1dConfig(16), ctx, xt, a16); },
         "Snake1d input hidden dimension mismatch"},
        {"snake rank", [&] { Snake1dModule::build(Snake1dConfig(16), ctx, v16, a16); },
         "input rank mismatch: expected between 2 and 4, got 1"},
        {"snake alpha", [&] { Snake1dModule::build(Snake1dConfig(16), ctx, x, a8); },
         "alpha shape mismatch: expected [16], got [8]"},
        {"snake config", [] { Snake1dConfig c(0); }, "Snake1dConfig.hidden_size must be positive"},
        {"snakebeta config", [] { SnakeBeta1dConfig c(0, false); }, "SnakeBeta1dConfig.hidden_size must be positive"},
        {"snakebeta channels", [&] { SnakeBeta1dModule::build(SnakeBeta1dConfig(16, false), ctx, xt, a16, a16); },
         "SnakeBeta1d input hidden dimension mismatch"},
        {"snakebeta beta", [&] { SnakeBeta1dModule::build(SnakeBeta1dConfig(16, false), ctx, x, a16, a8); },
         "beta shape mismatch: expected [16], got [8]"},
        {"alias config ratio", [] { AliasFreeActivationConfig c(4, 12, 5); },
         "AliasFreeActivationConfig.upsample_ratio must divide kernel_size"},
        {"alias config channels", [] { AliasFreeActivationConfig c(0, 12, 2); },
         "AliasFreeActivationConfig.channels must be positive"},
        {"alias config kernel", [] { AliasFreeActivationConfig c(4, 0, 2); },
         "AliasFreeActivationConfig.kernel_size must be positive"},
        {"alias channels",
         [&] {
             // The config expects 4 channels, but b2 has 3.
             AliasFreeActivationModule::build(AliasFreeActivationConfig(4, 6, 2), ctx, b2, {c3, c3, f33, f33, f36});
         },
         "AliasFreeActivation input channel mismatch"},
        {"alias batch",
         [&] {
             // Channels now match, but b2 has batch 2.
             AliasFreeActivationModule::build(AliasFreeActivationConfig(3, 6, 2), ctx, b2, {c3, c3, f33, f33, f36});
         },
         "AliasFreeActivation requires a batch of 1"},
        {"alias ratio",
         [&] {
             // Ratio 3 divides kernel 6, so the config itself is valid and the 2-tap polyphase
             // filters match it, yet the module accepts only ratio 2.
             AliasFreeActivationModule::build(
                 AliasFreeActivationConfig(3, 6, 3), ctx, h.input({1, 3, 5}, random_values(15, 1)),
                 {c3, c3, h.input({3, 1, 1, 2}, random_values(6, 1)), h.input({3, 1, 1, 2}, random_values(6, 1)), f36});
         },
         "AliasFreeActivation requires upsample_ratio 2"},
        {"alias kind",
         [&] {
             // The fourth config argument selects the activation kind, and 1 is refused.
             AliasFreeActivationModule::build(AliasFreeActivationConfig(3, 6, 2, 1), ctx,
                                              h.input({1, 3, 5}, random_values(15, 1)), {c3, c3, f33, f33, f36});
         },
         "Unsupported alias-free activation kind"},
        {"alias filter",
         [&] {
             // A 6-tap filter stands where the 3-tap even filter belongs. The batch-2 input is not
             // what gets reported, so filter shapes are checked before batch.
             AliasFreeActivationModule::build(AliasFreeActivationConfig(3, 6, 2), ctx, b2, {c3, c3, f36, f33, f36});
         },
         "up_filter_even shape mismatch: expected [3, 1, 1, 3], got [3, 1, 1, 6]"},
    });
}

}  // namespace
