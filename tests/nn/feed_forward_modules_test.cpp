/*
 * Checks the feed-forward blocks against host references written in this file: plain two-layer,
 * GELU-forced, gated, and convolutional forms. The helpers compute a linear layer with double
 * accumulation, apply activations elementwise, and convert between [B, T, C] and [B, C, T]
 * layouts. Seeded projections are uploaded into a harness as WeightAndBias pairs. Each test builds
 * several module outputs on one input in a single harness and runs them together. It then compares
 * each output with its reference under a tolerance. The last test expects exact messages from bad
 * configurations, missing biases and mismatched inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nn/feed_forward_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_reference.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::error_of;
using korvel_test::expect_errors;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;
namespace ref = korvel_test::ref;

// x [rows, in] · w [out, in]ᵀ + b.
std::vector<float> linear(const std::vector<float>& x, int64_t rows, int64_t in, const std::vector<float>& w,
                          int64_t out, const std::vector<float>* b) {
    // The output is row-major [rows, out], and the weight is read as [out, in] row-major. Each sum
    // starts from the bias, or zero when b is null, and accumulates in double. For example, rows
    // 6, in 16 and out 24 give 144 outputs.
    std::vector<float> y(rows * out);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t o = 0; o < out; ++o) {
            double acc = b ? (*b)[o] : 0.0;
            for (int64_t i = 0; i < in; ++i) acc += static_cast<double>(x[r * in + i]) * w[o * in + i];
            y[r * out + o] = static_cast<float>(acc);
        }
    return y;
}

float gelu_exact(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }
// Tanh-form GELU, for comparing the module paths that use ggml's tanh GELU.
float gelu_tanh(float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x))); }
float silu(float x) { return x / (1.0f + std::exp(-x)); }

template <typename F>
std::vector<float> map(std::vector<float> v, F f) {
    for (auto& x : v) x = f(x);
    return v;
}

struct Projection {
    std::vector<float> w, b;
};

Projection make_projection(int64_t out, int64_t in, uint32_t seed) {
    // Weights are drawn in [−0.3, 0.3] from seed, and the bias in [−0.1, 0.1] from seed + 100, so
    // the two streams differ.
    return {random_values(out * in, seed, -0.3f, 0.3f), random_values(out, seed + 100, -0.1f, 0.1f)};
}

// The bias length is shape[0], the output dimension, which also holds for conv weights shaped
// [out, in, K].
WeightAndBias upload(NnGraphHarness& h, const Projection& p, const std::vector<int64_t>& shape, bool bias) {
    WeightAndBias wb{h.input(TensorShape(shape), p.w), std::nullopt};
    if (bias) wb.bias = h.input({shape[0]}, p.b);
    return wb;
}

TEST(FeedForwardModules, TwoLayerAndGatedBlocksMatchReference) {
    const int64_t hidden = 16, inter = 24, rows = 6;
    const auto xv = random_values(rows * hidden, 1);
    const Projection fc1 = make_projection(inter, hidden, 2), fc2 = make_projection(hidden, inter, 3);
    const Projection gate = make_projection(inter, hidden, 4), up = make_projection(inter, hidden, 5),
                     down = make_projection(hidden, inter, 6);
    // The bias is applied to both layers or to neither, matching how the two FeedForwardWeights
    // sets are uploaded.
    const auto two_layer = [&](float (*act)(float), bool bias) {
        const auto h1 = map(linear(xv, rows, hidden, fc1.w, inter, bias ? &fc1.b : nullptr), act);
        return linear(h1, rows, inter, fc2.w, hidden, bias ? &fc2.b : nullptr);
    };
    // Reference is down((act(gate·x)) ⊙ (up·x)); a null act leaves the gate unactivated, for the
    // module whose activation value is 7.
    const auto gated = [&](float (*act)(float)) {
        auto g = linear(xv, rows, hidden, gate.w, inter, nullptr);
        if (act) g = map(g, act);
        const auto u = linear(xv, rows, hidden, up.w, inter, nullptr);
        for (size_t i = 0; i < g.size(); ++i) g[i] *= u[i];
        return linear(g, rows, inter, down.w, hidden, nullptr);
    };
    const auto relu = [](float x) { return x > 0 ? x : 0.0f; };

    NnGraphHarness h;
    // The input [2, 3, hidden] flattens to the same 6 rows the references use.
    const auto x = h.input({2, 3, hidden}, xv);
    // The same host projections are uploaded twice, once with biases and once without.
    const FeedForwardWeights ff_bias{upload(h, fc1, {inter, hidden}, true), upload(h, fc2, {hidden, inter}, true)};
    const FeedForwardWeights ff{upload(h, fc1, {inter, hidden}, false), upload(h, fc2, {hidden, inter}, false)};
    const GatedFeedForwardWeights gw{upload(h, gate, {inter, hidden}, false), upload(h, up, {inter, hidden}, false),
                                     upload(h, down, {hidden, inter}, false)};
    // With auto precision and packed projection allowed, this module is still expected to match
    // the plain gated SiLU reference.
    GatedFeedForwardConfig auto_prec(hidden, inter, false, kGatedSilu);
    auto_prec.auto_precision = true;
    auto_prec.allow_packed_projection = true;  // CPU: still Linear
    // The order here fixes the indices into got below.
    const std::vector<LogicalTensor> outs = {
        FeedForwardModule({hidden, inter, true, kGeluExact}).build(h.ctx(), x, ff_bias),
        FeedForwardModule({hidden, inter, false, kGeluExact, 10, kFeedForwardRelu}).build(h.ctx(), x, ff),
        // The tanh form is forced whatever approximation was asked for.
        FeedForwardGeluModule({hidden, inter, false, kGeluExact}).build(h.ctx(), x, ff),
        GatedFeedForwardModule({hidden, inter, false, kGatedSilu}).build(h.ctx(), x, gw),
        GatedFeedForwardModule({hidden, inter, false, kGatedGelu}).build(h.ctx(), x, gw),
        GatedFeedForwardModule({hidden, inter, false, 7}).build(h.ctx(), x, gw),
        GatedFeedForwardModule(auto_prec).build(h.ctx(), x, gw),
    };
    // Every block maps back to the hidden width, so each output keeps the input shape.
    for (const auto& o : outs) EXPECT_EQ(o.shape, x.shape);
    const auto got = h.run(outs);
    expect_near_all(got[0], two_layer(gelu_exact, true), 1e-4f, "gelu");
    // The unary plus turns the captureless lambda into the function pointer two_layer takes.
    expect_near_all(got[1], two_layer(+relu, false), 1e-4f, "relu");
    // ggml's tanh GELU reads a half-precision table.
    expect_near_all(got[2], two_layer(gelu_tanh, false), 1e-3f, "gelu tanh");
    expect_near_all(got[3], gated(silu), 1e-4f, "gated silu");
    expect_near_all(got[4], gated(gelu_exact), 1e-4f, "gated gelu");
    expect_near_all(got[5], gated(nullptr), 1e-4f, "gated raw");
    expect_near_all(got[6], gated(silu), 1e-4f, "gated auto precision");
    // Even with use_bias true and kGeluExact requested, the config reports the tanh approximation.
    EXPECT_EQ(FeedForwardGeluModule({hidden, inter, true, kGeluExact}).config().approximation, kGeluTanh);
}

// x [B, T, C] -> [B, C, T].
std::vector<float> to_channels(const std::vector<float>& x, int64_t B, int64_t T, int64_t C) {
    // Example with T 7 and C 6: x[t·6 + c] moves to y[c·7 + t] for b 0.
    std::vector<float> y(x.size());
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t c = 0; c < C; ++c) y[(b * C + c) * T + t] = x[(b * T + t) * C + c];
    return y;
}

std::vector<float> left_pad(const std::vector<float>& x, int64_t rows, int64_t T, int64_t pad) {
    // Each row gains pad leading zeros, so the row stride becomes T + pad.
    std::vector<float> y(rows * (T + pad), 0.0f);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t t = 0; t < T; ++t) y[r * (T + pad) + pad + t] = x[r * T + t];
    return y;
}

TEST(FeedForwardModules, ConvolutionalBlocksMatchReference) {
    // K is even, so same padding K/2 = 2 lengthens each layer by one frame: 7 → 8 → 9, giving T +
    // 2 after both.
    const int64_t B = 1, T = 7, hidden = 6, inter = 10, K = 4;
    const auto xv = random_values(B * T * hidden, 11);
    // Conv weights are drawn flat and uploaded as [out, in, K]. p1 serves as fc1 and as the gate,
    // p3 as up, and p2 as fc2 and down.
    const Projection p1 = make_projection(inter, hidden * K, 12), p2 = make_projection(hidden, inter * K, 13),
                     p3 = make_projection(inter, hidden * K, 14);
    // The references run in channel-major [B, C, T], while the module input stays [B, T, C].
    const auto xc = to_channels(xv, B, T, hidden);
    struct Case {
        const char* label;
        bool causal;
        bool explicit_same;
        int64_t frames_out;
    };
    // The explicit-same case exists only for the gated conv module, whose config takes the extra
    // flag. It expects the same frame count as same padding.
    for (const Case c : {Case{"same", false, false, T + 2}, Case{"causal", true, false, T},
                         Case{"explicit same", false, true, T + 2}}) {
        // Reference of one projection.
        const auto project = [&](const std::vector<float>& in, int64_t frames, int64_t ic, const Projection& p,
                                 int64_t oc, int64_t* out_frames) {
            // Causal: left-pad K − 1 = 3 zeros and convolve with no padding, so 7 frames stay 7.
            // Because B is 1, ic serves as the row count for left_pad.
            if (c.causal) {
                *out_frames = frames;
                return ref::conv1d(left_pad(in, ic, frames, K - 1), B, ic, frames + K - 1, p.w, oc, K, &p.b, 1, 0, 1);
            }
            *out_frames = frames + 2 * (K / 2) - K + 1;
            return ref::conv1d(in, B, ic, frames, p.w, oc, K, &p.b, 1, K / 2, 1);
        };
        NnGraphHarness h;
        const auto x = h.input({B, T, hidden}, xv);
        const FeedForwardWeights fw{upload(h, p1, {inter, hidden, K}, true), upload(h, p2, {hidden, inter, K}, true)};
        const GatedFeedForwardWeights gw{upload(h, p1, {inter, hidden, K}, true),
                                         upload(h, p3, {inter, hidden, K}, true),
                                         upload(h, p2, {hidden, inter, K}, true)};
        std::vector<LogicalTensor> outs;
        // The ungated conv block is built only without explicit_same, so got[0] is its output only
        // then; the gated output is always last.
        if (!c.explicit_same) {
            outs.push_back(ConvFeedForwardModule({hidden, inter, K, c.causal, true, kGeluTanh}).build(h.ctx(), x, fw));
        }
        outs.push_back(GatedConvFeedForwardModule({hidden, inter, K, c.causal, c.explicit_same, true, kGatedGelu})
                           .build(h.ctx(), x, gw));
        const auto got = h.run(outs);

        int64_t f1 = 0, f2 = 0;
        if (!c.explicit_same) {
            const auto h1 = map(project(xc, T, hidden, p1, inter, &f1), gelu_tanh);
            const auto y = project(h1, f1, inter, p2, hidden, &f2);
            // Stops the case if the reference frame count is off, before the transposes index with
            // it.
            ASSERT_EQ(f2, c.frames_out) << c.label;
            EXPECT_EQ(outs[0].shape, (TensorShape{B, f2, hidden})) << c.label;
            std::vector<float> back(y.size());
            // Transposes the reference [C, T] back to [T, C] to match the module's [B, f2, hidden]
            // output when B is 1.
            for (int64_t ch = 0; ch < hidden; ++ch)
                for (int64_t t = 0; t < f2; ++t) back[t * hidden + ch] = y[ch * f2 + t];
            expect_near_all(got[0], back, 1e-3f, c.label);  // tanh GELU table
        }
        // Both projections write the same frame count into f1, so overwriting it is harmless.
        auto g = map(project(xc, T, hidden, p1, inter, &f1), gelu_tanh);
        const auto u = project(xc, T, hidden, p3, inter, &f1);
        for (size_t i = 0; i < g.size(); ++i) g[i] *= u[i];
        const auto y = project(g, f1, inter, p2, hidden, &f2);
        std::vector<float> back(y.size());
        for (int64_t ch = 0; ch < hidden; ++ch)
            for (int64_t t = 0; t < f2; ++t) back[t * hidden + ch] = y[ch * f2 + t];
        EXPECT_EQ(outs.back().shape, (TensorShape{B, f2, hidden})) << c.label;
        expect_near_all(got.back(), back, 1e-3f, std::string(c.label) + " gated");
    }
}

TEST(FeedForwardModules, RefusesBadConfigurationsAndWeights) {
    NnGraphHarness h;
    // x is rank 2 with last dimension 8, valid for the dense blocks but not for the conv ones.
    const auto x = h.input({2, 8}, random_values(16, 1));
    // fc1 carries a bias and fc2 does not, so a use_bias config must reject it.
    const FeedForwardWeights no_fc2_bias{{h.input({4, 8}, random_values(32, 2)), h.input({4}, random_values(4, 3))},
                                         {h.input({8, 4}, random_values(32, 4)), std::nullopt}};
    // Reuses the same weight tensors with both biases dropped.
    const FeedForwardWeights plain{{no_fc2_bias.fc1.weight, std::nullopt}, {no_fc2_bias.fc2.weight, std::nullopt}};
    // fc1 serves as both the gate and up projection; only the bias rule is under test.
    const GatedFeedForwardWeights gated{plain.fc1, plain.fc1, {plain.fc2.weight, std::nullopt}};
    expect_errors({
        {"ff hidden", [] { FeedForwardConfig(0, 4); }, "FeedForwardConfig.hidden_size must be positive"},
        {"ff inter", [] { FeedForwardConfig(4, 0); }, "FeedForwardConfig.intermediate_size must be positive"},
        {"gelu inter", [] { FeedForwardGeluConfig(4, -1); },
         "FeedForwardGeluConfig.intermediate_size must be positive"},
        {"gated", [] { GatedFeedForwardConfig(0, 4); }, "GatedFeedForwardConfig.hidden_size must be positive"},
        {"conv kernel", [] { ConvFeedForwardConfig(4, 4, 0); }, "ConvFeedForwardConfig.kernel_size must be positive"},
        {"gated conv", [] { GatedConvFeedForwardConfig(4, 0, 3); },
         "GatedConvFeedForwardConfig.intermediate_size must be positive"},
        {"activation",
         [&] {
             // The position that holds kFeedForwardRelu in the relu case holds 2 here, which is
             // refused.
             FeedForwardModule({8, 4, false, 0, 0, 2}).build(h.ctx(), x, plain);
         },
         "Unsupported feed-forward activation"},
        {"ff bias",
         [&] {
             FeedForwardModule({8, 4, true}).build(h.ctx(), x, no_fc2_bias);
         },
         "FeedForward biases are required when use_bias is true"},
        {"gated bias",
         [&] {
             GatedFeedForwardModule({8, 4, true}).build(h.ctx(), x, gated);
         },
         "GatedFeedForward biases are required when use_bias is true"},
        {"input",
         [&] {
             // The config says hidden 6 while x's last dimension is 8.
             FeedForwardModule({6, 4, false}).build(h.ctx(), x, plain);
         },
         "input last dimension mismatch: expected 6, got 8"},
        {"conv rank",
         [&] {
             // The conv block needs a rank-3 input; the message reports the allowed range as 3 to
             // 3.
             ConvFeedForwardModule({8, 4, 3}).build(h.ctx(), x, plain);
         },
         "input rank mismatch: expected between 3 and 3, got 2"},
        {"require", [] { require_positive(0, "n"); }, "n must be positive"},
    });
}

}  // namespace
