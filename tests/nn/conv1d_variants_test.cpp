/*
 * Tests the 1-D depthwise, transposed depthwise, pointwise and streaming convolution modules. Each
 * one is built into a graph through NnGraphHarness, run, and compared against a reference routine
 * or a hand-written loop within a per-case tolerance. Random inputs come from numbered seeds, so
 * every tensor's values are fixed from run to run. The last test checks the exact message each
 * config constructor or build call throws. Config errors surface at construction, while shape,
 * type and padding-mode errors surface only at build.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nn/conv1d_variants.h"
#include "support/nn_graph_harness.h"
#include "support/nn_reference.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;
using korvel_test::round_trip;
namespace ref = korvel_test::ref;

// Cases vary batch, stride, padding, dilation and weight storage type. The quantized row gets a
// looser tolerance because its weights lose more precision when stored.
TEST(Conv1dVariants, DepthwiseMatchesReference) {
    struct Case {
        const char* label;
        int64_t B, C, K, T;
        int32_t s, p, d;
        ggml_type wtype;
        float tolerance;
    };
    const std::vector<Case> cases = {
        {"keeps frames", 1, 3, 5, 100, 1, 2, 1, GGML_TYPE_F32, 1e-5f},
        {"batch 2 strided dilated", 2, 3, 3, 20, 2, 1, 2, GGML_TYPE_F32, 1e-5f},
        {"batch 2 f16", 2, 2, 3, 12, 1, 1, 1, GGML_TYPE_F16, 1e-5f},
        {"q4_0 via f32", 2, 2, 32, 40, 1, 0, 1, GGML_TYPE_Q4_0, 1e-4f},
    };
    // The seed advances after every random vector, so each tensor in each case draws different
    // values. Reordering the calls changes the data.
    uint32_t seed = 500;
    for (const auto& c : cases) {
        NnGraphHarness h;
        const auto xv = random_values(c.B * c.C * c.T, seed++);
        const auto wv = random_values(c.C * c.K, seed++);
        const auto bv = random_values(c.C, seed++);
        const DepthwiseConv1dConfig cfg(c.C, c.K, c.s, c.p, c.d);
        const LogicalTensor y = DepthwiseConv1dModule(cfg).build(
            h.ctx(), h.input({c.B, c.C, c.T}, xv), {h.input({c.C, 1, c.K}, wv, c.wtype), h.input({c.C}, bv)});
        // For "keeps frames", padding 2 with kernel 5 at stride 1 leaves all 100 input frames in
        // the output.
        EXPECT_EQ(y.shape, (TensorShape{c.B, c.C, conv1d_output_frames(cfg, c.T)})) << c.label;
        // Weights are converted to the stored type and back, so the reference multiplies by the
        // same rounded values the graph reads.
        const auto w_stored = round_trip(wv, c.wtype, c.K);
        expect_near_all(h.run(y), ref::depthwise1d(xv, c.B, c.C, c.T, w_stored, c.K, &bv, c.s, c.p, c.d), c.tolerance,
                        c.label);
    }
}

// Covers rank-2 and rank-3 inputs (the latter with batch 1), bias present or absent, and stride 1
// versus 4. The expected output is an explicit loop rather than a reference helper.
TEST(Conv1dVariants, TransposedDepthwiseMatchesReference) {
    struct Case {
        const char* label;
        bool rank3;
        int64_t K;
        int32_t stride;
        bool bias;
    };
    const std::vector<Case> cases = {
        {"rank 2 stride 4", false, 8, 4, true}, {"rank 3 stride 4", true, 8, 4, false}, {"stride 1", true, 3, 1, true}};
    const int64_t C = 3, T = 10;
    uint32_t seed = 600;
    for (const auto& c : cases) {
        NnGraphHarness h;
        const auto xv = random_values(C * T, seed++);
        const auto wv = random_values(C * c.K, seed++);
        const auto bv = random_values(C, seed++);
        const TensorShape in_shape = c.rank3 ? TensorShape{1, C, T} : TensorShape{C, T};
        // Bias starts empty and is filled only when the case asks for it, which exercises the
        // optional path.
        WeightAndBias wb{h.input({C, 1, 1, c.K}, wv), std::nullopt};
        if (c.bias) wb.bias = h.input({C}, bv);
        const LogicalTensor y = DepthwiseConvTranspose1dModule(DepthwiseConvTranspose1dConfig(C, c.K, c.stride))
                                    .build(h.ctx(), h.input(in_shape, xv), wb);
        // Full transposed length, for example (10 - 1) * 4 + 8 = 44 frames, or (10 - 1) * 1 + 3 =
        // 12 for the stride-1 case.
        const int64_t L = (T - 1) * c.stride + c.K;
        EXPECT_EQ(y.shape.last_dim(), L) << c.label;
        EXPECT_EQ(y.shape.rank, in_shape.rank) << c.label;
        std::vector<float> expected;
        for (int64_t ch = 0; ch < C; ++ch)
            for (int64_t t = 0; t < L; ++t) {
                double acc = c.bias ? bv[ch] : 0.0;
                for (int64_t k = 0; k < c.K; ++k) {
                    // z is the position in the input after zero-stuffing by stride, with tap k
                    // aligned so input frame j reaches output t = j * stride + K - 1 - k. With
                    // stride 4 and K 8, t = 0 only receives w[7] * x[0].
                    const int64_t z = t + k - (c.K - 1);
                    // Only positions that land exactly on a real input frame (multiples of stride,
                    // below T) contribute. Stuffed zeros are skipped.
                    if (z >= 0 && z % c.stride == 0 && z / c.stride < T)
                        acc += double(wv[ch * c.K + k]) * xv[ch * T + z / c.stride];
                }
                expected.push_back(static_cast<float>(acc));
            }
        expect_near_all(h.run(y), expected, 1e-5f, c.label);
    }
}

// For batch 1 and 2, builds three pointwise variants and three streaming configs in one graph and
// runs them together.
TEST(Conv1dVariants, PointwiseAndStreamingMatchReference) {
    for (int64_t B : {1, 2}) {
        NnGraphHarness h;
        auto& ctx = h.ctx();
        const int64_t IC = 3, OC = 4, T = 9;
        const auto xv = random_values(B * IC * T, 700 + B);
        // All pointwise variants share the same weight and bias values, so one reference checks
        // all three.
        const auto wv = random_values(OC * IC, 710), bv = random_values(OC, 711);
        const LogicalTensor x = h.input({B, IC, T}, xv);
        const LogicalTensor pw_conv =
            PointwiseConv1dModule({IC, OC, true, false}).build(ctx, x, {h.input({OC, IC, 1}, wv), h.input({OC}, bv)});
        const LogicalTensor pw_lin3 =
            PointwiseConv1dModule::build({IC, OC, true, true}, ctx, x, {h.input({OC, IC, 1}, wv), h.input({OC}, bv)});
        // The linear form also accepts a rank-2 weight {OC, IC} in place of {OC, IC, 1}.
        const LogicalTensor pw_lin2 =
            PointwiseConv1dModule::build({IC, OC, true, true}, ctx, x, {h.input({OC, IC}, wv), h.input({OC}, bv)});

        const int64_t K = 4;
        const auto sw = random_values(OC * IC * K, 720);
        const WeightAndBias swb{h.input({OC, IC, K}, sw), h.input({OC}, bv)};
        const StreamingConv1dConfig strided(IC, OC, K, 2, 1, true, kStreamingEdgeZero, kStreamingCausalStrided);
        const StreamingConv1dConfig causal(IC, OC, K, 1, 2, true, kStreamingEdgeZero, kStreamingCausal);
        const StreamingConv1dConfig explicit_rep(IC, OC, K, 1, 1, true, kStreamingEdgeReplicate, kStreamingExplicit, 2,
                                                 3);
        // Left padding 2 equals kernel 4 minus stride 2, with none on the right. This matches the
        // padded(2, 0) reference below.
        EXPECT_EQ(streaming_padding(strided, K), (std::pair<int64_t, int64_t>{2, 0}));
        const LogicalTensor s1 = StreamingConv1dModule(strided).build(ctx, x, swb);
        const LogicalTensor s2 = StreamingConv1dModule::build(causal, ctx, x, swb);
        const LogicalTensor s3 = StreamingConv1dModule::build(explicit_rep, ctx, x, swb);
        // Dilation 2 with kernel 4 spans 7 frames; the 6 left pad frames bring 9 + 6 - 7 + 1 back
        // to T = 9.
        EXPECT_EQ(s2.shape, (TensorShape{B, OC, T}));
        // run returns outputs in the order the tensors are listed, which fixes the out[i] indices
        // used below.
        const auto out = h.run({pw_conv, pw_lin3, pw_lin2, s1, s2, s3});

        // Pointwise is checked as an ordinary convolution with kernel 1, stride 1, no padding and
        // dilation 1.
        const auto e_pw = ref::conv1d(xv, B, IC, T, wv, OC, 1, &bv, 1, 0, 1);
        expect_near_all(out[0], e_pw, 1e-5f, "pointwise conv");
        expect_near_all(out[1], e_pw, 1e-5f, "pointwise linear rank-3 weight");
        expect_near_all(out[2], e_pw, 1e-5f, "pointwise linear");
        // Pads each of the B * IC rows of T frames on its own, with zeros or with copies of the
        // row's first and last value. For example, left 2 with replicate prepends x[r*T] twice.
        auto padded = [&](int64_t left, int64_t right, bool replicate) {
            std::vector<float> p;
            for (int64_t r = 0; r < B * IC; ++r)
                for (int64_t t = -left; t < T + right; ++t) {
                    const bool inside = t >= 0 && t < T;
                    p.push_back(inside ? xv[r * T + t] : replicate ? xv[r * T + (t < 0 ? 0 : T - 1)] : 0.0f);
                }
            return p;
        };
        // Padding is applied explicitly here, so the reference convolution itself runs with zero
        // padding on T + 2 frames.
        expect_near_all(out[3], ref::conv1d(padded(2, 0, false), B, IC, T + 2, sw, OC, K, &bv, 2, 0, 1), 1e-5f,
                        "causal strided");
        expect_near_all(out[4], ref::conv1d(padded(6, 0, false), B, IC, T + 6, sw, OC, K, &bv, 1, 0, 2), 1e-5f,
                        "causal dilated");
        // Explicit mode pads 2 frames on the left and 3 on the right by repeating the edge values,
        // giving T + 5 frames.
        expect_near_all(out[5], ref::conv1d(padded(2, 3, true), B, IC, T + 5, sw, OC, K, &bv, 1, 0, 1), 1e-5f,
                        "explicit replicate");
    }
}

// An infinite first sample must yield NaN in the first two outputs, not zeros. Non-finite input is
// therefore not masked at the edges.
TEST(Conv1dVariants, ZeroEdgesCarryNonFiniteValues) {
    NnGraphHarness h;
    const LogicalTensor x = h.input({1, 1, 3}, {INFINITY, 1.0f, 2.0f});
    const auto out = h.run(zero_edge(h.ctx(), x, false, 2));
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

// Each entry is a label, a callable and the exact message it must throw.
TEST(Conv1dVariants, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const LogicalTensor x = h.input({1, 2, 10}, random_values(20, 1));
    const LogicalTensor x2 = h.input({2, 2, 10}, random_values(40, 1));
    const LogicalTensor w = h.input({4, 2, 1}, random_values(8, 1));
    const LogicalTensor wk = h.input({4, 2, 3}, random_values(24, 1));
    korvel_test::expect_errors({
        {"dw config", [] { DepthwiseConv1dConfig c(0, 3); }, "DepthwiseConv1dConfig dimensions must be positive"},
        {"dw stride", [] { DepthwiseConv1dConfig c(2, 3, 0); }, "DepthwiseConv1d stride and dilation must be positive"},
        {"dwt config", [] { DepthwiseConvTranspose1dConfig c(2, 0, 1); },
         "DepthwiseConvTranspose1dConfig dimensions must be positive"},
        {"dwt stride", [] { DepthwiseConvTranspose1dConfig c(2, 3, 0); },
         "DepthwiseConvTranspose1d stride must be positive"},
        {"stream dims", [] { StreamingConv1dConfig c(0, 1, 1); }, "StreamingConv1dConfig dimensions must be positive"},
        {"stream stride", [] { StreamingConv1dConfig c(1, 1, 1, 0); },
         "StreamingConv1d stride and dilation must be positive"},
        {"stream explicit", [] { StreamingConv1dConfig c(1, 1, 1, 1, 1, true, 0, 0, -1, 0); },
         "StreamingConv1d explicit padding must be non-negative"},
        {"dw i32",
         [&] {
             DepthwiseConv1dModule::build(DepthwiseConv1dConfig(2, 3), ctx, x,
                                          {h.input_i32({2, 1, 3}, {0, 0, 0, 0, 0, 0}), std::nullopt});
         },
         "DepthwiseConv1dModule does not support weight type with the current ggml conv path: i32"},
        {"dw bias",
         [&] {
             // The default depthwise config expects a bias, so passing none is rejected at build
             // time.
             DepthwiseConv1dModule::build(DepthwiseConv1dConfig(2, 3), ctx, x,
                                          {h.input({2, 1, 3}, random_values(6, 1)), std::nullopt});
         },
         "bias is required when DepthwiseConv2dConfig.use_bias is true"},
        {"dwt batch",
         [&] {
             // x2 has batch 2, while the transposed depthwise module only accepts batch 1.
             DepthwiseConvTranspose1dModule::build(DepthwiseConvTranspose1dConfig(2, 3, 2), ctx, x2,
                                                   {h.input({2, 1, 1, 3}, random_values(6, 1)), std::nullopt});
         },
         "input shape mismatch: expected [1, 2, 10], got [2, 2, 10]"},
        {"dwt bias size",
         [&] {
             // A 3-element bias for 2 channels is only caught when it is reshaped.
             DepthwiseConvTranspose1dModule::build(
                 DepthwiseConvTranspose1dConfig(2, 3, 2), ctx, x,
                 {h.input({2, 1, 1, 3}, random_values(6, 1)), h.input({3}, random_values(3, 1))});
         },
         "Reshape element count mismatch"},
        {"pointwise weight",
         [&] {
             // In linear mode a kernel-3 weight is rejected, because the weight must have a
             // trailing kernel size of 1.
             PointwiseConv1dModule::build({2, 4, true, true}, ctx, x, {wk, std::nullopt});
         },
         "weight shape mismatch: expected [4, 2, 1], got [4, 2, 3]"},
        {"pointwise linear bias",
         [&] {
             PointwiseConv1dModule::build({2, 4, true, true}, ctx, x, {w, std::nullopt});
         },
         "bias is required when LinearConfig.use_bias is true"},
        {"stream negative",
         [&] {
             // Kernel 1 with stride 2 gives left padding 1 - 2 = -1 under causal strided mode.
             StreamingConv1dModule::build(StreamingConv1dConfig(2, 4, 1, 2, 1, false, 0, kStreamingCausalStrided), ctx,
                                          x, {w, std::nullopt});
         },
         "StreamingConv1dModule computed negative padding"},
        {"stream mode",
         [&] {
             // Mode 3 is none of the named modes. The constructor accepts it and the build rejects
             // it.
             StreamingConv1dModule::build(StreamingConv1dConfig(2, 4, 1, 1, 1, false, 0, 3), ctx, x, {w, std::nullopt});
         },
         "StreamingConv1dModule unknown padding mode"},
    });
    EXPECT_NO_THROW(StreamingConv1dConfig(2, 4, 1, 1, 1, false, 0, 3));  // the mode is checked at build time
}

}  // namespace
