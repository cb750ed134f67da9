/*
 * Tests the 1-D, 2-D, 3-D, depthwise 2-D, transposed 1-D and causal 2-D convolution modules
 * against reference routines or explicit loops. It also checks their validation messages.
 * NnGraphHarness takes a backend index, and its recorded op list from the last run shows which
 * ggml operation a build chose. Where weights are stored at reduced precision, they are
 * round-tripped through that type before reaching the reference, and tolerances are loosened to
 * match. Several modules are often built into one graph and run together, with outputs read back
 * in the order they were passed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "nn/activation_modules.h"
#include "nn/causal_conv_modules.h"
#include "nn/conv_modules.h"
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

// Linear search over the ops the harness recorded for its most recent run.
bool has_op(const std::vector<ggml_op>& ops, ggml_op op) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

// Cases cover batch sizes, stride with dilation, no bias, and four weight storage types. The
// quantized row uses a 32-wide kernel over 40 frames.
TEST(ConvModules, Conv1dMatchesReference) {
    struct Case {
        const char* label;
        int64_t B, IC, OC, K, T;
        int32_t s, p, d;
        bool bias;
        ggml_type wtype;
    };
    const std::vector<Case> cases = {
        {"batch 1 same", 1, 2, 4, 3, 10, 1, 1, 1, true, GGML_TYPE_F32},
        {"batch 3 same", 3, 2, 4, 3, 10, 1, 1, 1, true, GGML_TYPE_F32},
        {"batch 2 strided dilated", 2, 3, 2, 3, 11, 2, 0, 2, false, GGML_TYPE_F32},
        {"batch 2 f16 weight", 2, 2, 3, 3, 9, 1, 1, 1, true, GGML_TYPE_F16},
        {"batch 2 bf16 weight", 2, 2, 3, 3, 9, 1, 1, 1, true, GGML_TYPE_BF16},
        {"batch 2 q8_0 weight", 2, 2, 3, 32, 40, 1, 0, 1, true, GGML_TYPE_Q8_0},
    };
    uint32_t seed = 100;
    for (const auto& c : cases) {
        NnGraphHarness h;
        const auto xv = random_values(c.B * c.IC * c.T, seed++);
        const auto wv = random_values(c.OC * c.IC * c.K, seed++);
        const auto bv = random_values(c.OC, seed++);
        const Conv1dConfig cfg(c.IC, c.OC, c.K, c.s, c.p, c.d, c.bias);
        const LogicalTensor y = Conv1dModule(cfg).build(h.ctx(), h.input({c.B, c.IC, c.T}, xv),
                                                        {h.input({c.OC, c.IC, c.K}, wv, c.wtype), h.input({c.OC}, bv)});
        // For "batch 2 strided dilated", dilation 2 makes kernel 3 span 5 frames, so 11 frames at
        // stride 2 give (11 - 5) / 2 + 1 = 4 outputs.
        EXPECT_EQ(y.shape, (TensorShape{c.B, c.OC, cfg.output_length(c.T)})) << c.label;
        const auto out = h.run(y);
        // Weights are rounded through their storage type so the reference sees the values the
        // graph actually uses.
        const auto w_stored = round_trip(wv, c.wtype, c.K);
        // The stock 1-D convolution gathers its columns in half precision.
        expect_near_all(out,
                        ref::conv1d(xv, c.B, c.IC, c.T, w_stored, c.OC, c.K, c.bias ? &bv : nullptr, c.s, c.p, c.d),
                        c.K > 8 ? 3e-2f : 1e-2f, c.label);
    }
    // Length 10 with kernel 3 at stride 2 gives 7 / 2 + 1 = 4. With dilation 2 the kernel spans 5,
    // giving 10 - 5 + 1 = 6.
    EXPECT_EQ(conv_output_length(10, 3, 2, 0, 1), 4);
    EXPECT_EQ(conv_output_length(10, 3, 1, 0, 2), 6);
}

// For batch 1 and 2, builds a 2-D convolution, its f16 no-bias form, a depthwise 2-D convolution
// and a 3-D convolution in one graph.
TEST(ConvModules, Conv2dConv3dDepthwiseMatchReference) {
    for (int64_t B : {1, 2}) {
        NnGraphHarness h;
        auto& ctx = h.ctx();
        const int64_t IC = 2, OC = 3, H = 6, W = 7;
        const auto xv = random_values(B * IC * H * W, 200 + B);
        const auto wv = random_values(OC * IC * 3 * 2, 210);
        const auto bv = random_values(OC, 211);
        const LogicalTensor x = h.input({B, IC, H, W}, xv);
        // Different stride, padding and dilation per axis catch a swapped height/width.
        const LogicalTensor c2 = Conv2dModule(Conv2dConfig(IC, OC, 3, 2, 1, 2, 1, 0, 2, 1))
                                     .build(ctx, x, {h.input({OC, IC, 3, 2}, wv), h.input({OC}, bv)});
        // No bias, f16 weights, stride 1, padding 1 and dilation 1 on both axes. It is checked
        // with rounded weights and a 1e-2 tolerance.
        const LogicalTensor c2h = Conv2dModule::build(Conv2dConfig(IC, OC, 3, 2, 1, 1, 1, 1, 1, 1, false), ctx, x,
                                                      {h.input({OC, IC, 3, 2}, wv, GGML_TYPE_F16), std::nullopt});
        const auto dwv = random_values(IC * 3 * 3, 212);
        const LogicalTensor dw =
            DepthwiseConv2dModule(DepthwiseConv2dConfig(IC, 3, 3, 2, 1, 1, 1, 1, 2))
                .build(ctx, x, {h.input({IC, 1, 3, 3}, dwv), h.input({IC}, random_values(IC, 213))});
        // Seed 213 regenerates the same values as the depthwise bias passed above, so the
        // reference can reuse them.
        const auto bdw = random_values(IC, 213);
        const int64_t D = 4;
        const auto x3 = random_values(B * IC * D * H * W, 220);
        const auto w3 = random_values(OC * IC * 2 * 3 * 3, 221);
        // Batch and channels are folded into the first dimension of the input and the weight. The
        // loop below reads them as depth stride 1 with no pad, height stride 2 with pad 1, and
        // width stride 1 with no pad.
        const LogicalTensor c3 =
            Conv3dModule(Conv3dConfig(IC, OC, 2, 3, 3, 1, 2, 1, 0, 1, 0))
                .build(ctx, h.input({B * IC, D, H, W}, x3), {h.input({OC * IC, 2, 3, 3}, w3), h.input({OC}, bv)});
        const auto out = h.run({c2, c2h, dw, c3});

        expect_near_all(out[0], ref::conv2d(xv, B, IC, H, W, wv, OC, 3, 2, &bv, 1, 2, 1, 0, 2, 1), 1e-5f, "conv2d");
        expect_near_all(
            out[1], ref::conv2d(xv, B, IC, H, W, round_trip(wv, GGML_TYPE_F16, 2), OC, 3, 2, nullptr, 1, 1, 1, 1, 1, 1),
            1e-2f, "conv2d f16");
        expect_near_all(out[2], ref::conv2d(xv, B, IC, H, W, dwv, IC, 3, 3, &bdw, 2, 1, 1, 1, 1, 2, true), 1e-5f,
                        "depthwise");
        // Conv3d reference: each depth slice pair is a 2-D convolution summed over kernel depth.
        const int64_t OD = D - 1, OH = (H + 2 - 3) / 2 + 1, OW = W - 2;
        // Output is 3 depth slices (4 - 2 + 1), 3 rows ((6 + 2 - 3) / 2 + 1) and 5 columns (7 - 3
        // + 1).
        std::vector<float> e3(B * OC * OD * OH * OW);
        for (int64_t b = 0; b < B; ++b)
            for (int64_t o = 0; o < OC; ++o)
                for (int64_t od = 0; od < OD; ++od)
                    for (int64_t oy = 0; oy < OH; ++oy)
                        for (int64_t ox = 0; ox < OW; ++ox) {
                            double acc = bv[o];
                            for (int64_t i = 0; i < IC; ++i)
                                for (int64_t kd = 0; kd < 2; ++kd)
                                    for (int64_t ky = 0; ky < 3; ++ky)
                                        for (int64_t kx = 0; kx < 3; ++kx) {
                                            // Only the height axis is padded, so only sy can leave
                                            // the image. Such taps are skipped, which acts as zero
                                            // padding.
                                            const int64_t sy = oy * 2 + ky - 1, sx = ox + kx;
                                            if (sy < 0 || sy >= H) continue;
                                            // Weights are laid out [OC][IC][kd][ky][kx]. The input
                                            // index combines batch and channel exactly as the
                                            // folded input tensor does.
                                            acc += double(w3[(((o * IC + i) * 2 + kd) * 3 + ky) * 3 + kx]) *
                                                   x3[(((b * IC + i) * D + od + kd) * H + sy) * W + sx];
                                        }
                            e3[(((b * OC + o) * OD + od) * OH + oy) * OW + ox] = static_cast<float>(acc);
                        }
        expect_near_all(out[3], e3, 1e-5f, "conv3d");
    }
}

// Each case names the op the build must emit. Backend 0 is expected to use the direct transposed
// convolution, and the other backends the col2im path.
TEST(ConvModules, ConvTranspose1dPathsMatchReference) {
    struct Case {
        const char* label;
        int32_t backend;
        int64_t B;
        int32_t padding;
        ggml_type wtype;
        ggml_op expected_op;
    };
    const std::vector<Case> cases = {
        {"cpu batch 1", 0, 1, 0, GGML_TYPE_F32, GGML_OP_CONV_TRANSPOSE_1D},
        {"cpu batch 2 f16", 0, 2, 0, GGML_TYPE_F16, GGML_OP_CONV_TRANSPOSE_1D},
        {"col2im batch 1", 1, 1, 0, GGML_TYPE_F32, GGML_OP_COL2IM_1D},
        {"col2im batch 2 padded", 1, 2, 1, GGML_TYPE_F16, GGML_OP_COL2IM_1D},
        {"col2im vulkan label", 3, 2, 1, GGML_TYPE_F32, GGML_OP_COL2IM_1D},
    };
    const int64_t IC = 4, OC = 2, K = 4, T = 5;
    uint32_t seed = 300;
    for (const auto& c : cases) {
        NnGraphHarness h(c.backend);
        const auto xv = random_values(c.B * IC * T, seed++);
        // Transposed weights put input channels first: {IC, OC, K}.
        const auto wv = random_values(IC * OC * K, seed++);
        const auto bv = random_values(OC, seed++);
        const ConvTranspose1dConfig cfg(IC, OC, K, 2, c.padding, 1, true);
        const LogicalTensor y = ConvTranspose1dModule(cfg).build(
            h.ctx(), h.input({c.B, IC, T}, xv), {h.input({IC, OC, K}, wv, c.wtype), h.input({OC}, bv)});
        // (5 - 1) * 2 + (4 - 1) + 1 = 12 frames, minus 2 * padding, which gives 10 for the padded
        // case.
        EXPECT_EQ(y.shape, (TensorShape{c.B, OC, 12 - 2 * c.padding})) << c.label;
        const auto out = h.run(y);
        // Checking the emitted op proves which path ran, not just that its values matched.
        EXPECT_TRUE(has_op(h.last_ops(), c.expected_op)) << c.label;
        const auto w_stored = round_trip(wv, c.wtype, K);
        // f16 weights get a 1e-2 tolerance, and the others 1e-5.
        expect_near_all(out, ref::conv_transpose1d(xv, c.B, IC, T, w_stored, OC, K, &bv, 2, c.padding, 1),
                        c.wtype == GGML_TYPE_F16 ? 1e-2f : 1e-5f, c.label);
    }
}

// Covers causal 2-D convolutions over [B, C, H, W] input: same-width, explicit-pad, upsampling and
// a pixel-norm residual block. All share one padded reference.
TEST(ConvModules, CausalConvolutionsMatchReference) {
    for (int64_t B : {1, 2}) {
        NnGraphHarness h;
        auto& ctx = h.ctx();
        const int64_t C = 2, H = 4, W = 8, K = 3;
        const auto xv = random_values(B * C * H * W, 400 + B);
        const auto wv = random_values(C * C * K * K, 410), w2 = random_values(C * C * K * K, 411);
        const auto bv = random_values(C, 412), b2 = random_values(C, 413);
        const LogicalTensor x = h.input({B, C, H, W}, xv);
        const WeightAndBias wb{h.input({C, C, K, K}, wv), h.input({C}, bv)};
        const LogicalTensor same = SameWidthCausalConv2dModule(SameWidthCausalConv2dConfig(C, C, K)).build(ctx, x, wb);
        EXPECT_EQ(same.shape, x.shape);
        const LogicalTensor causal =
            CausalConv2dModule(CausalConv2dConfig(Conv2dConfig(C, C, K, K), 1, 1, 2, 0)).build(ctx, x, wb);
        const LogicalTensor up =
            CausalConv2dUpsampleModule(CausalConv2dUpsampleConfig(C, K, 2, 1, 1, 0)).build(ctx, x, wb);
        // Rows are repeated to 8, convolved, and the first row is dropped, giving 7 rows of 8.
        EXPECT_EQ(up.shape, (TensorShape{B, C, 7, 8}));
        // Two stages run in sequence, then the block input is added back as a residual.
        const LogicalTensor block =
            PixelNormCausalConv2dResBlockModule(PixelNormCausalConv2dResBlockConfig(C, C, K, 1, 1e-6f))
                .build(ctx, x, {wb, {h.input({C, C, K, K}, w2), h.input({C}, b2)}, std::nullopt});
        const auto out = h.run({same, causal, up, block});

        auto same_ref = [&](const std::vector<float>& in, int64_t rows, const std::vector<float>& w,
                            const std::vector<float>& b) {
            // Adds two rows and two columns before an unpadded stride-1 convolution, so a 3x3
            // kernel returns rows by W.
            return ref::conv2d(ref::pad2d(in, B * C, rows, W, 1, 1, 2, 0), B, C, rows + 2, W + 2, w, C, K, K, &b, 1, 1,
                               0, 0, 1, 1);
        };
        const auto e_same = same_ref(xv, H, wv, bv);
        expect_near_all(out[0], e_same, 1e-5f, "same width");
        expect_near_all(out[1], e_same, 1e-5f, "causal");
        std::vector<float> upsampled;
        // Output row i copies source row i / 2, so each row appears twice.
        for (int64_t p = 0; p < B * C; ++p)
            for (int64_t i = 0; i < 2 * H; ++i)
                for (int64_t j = 0; j < W; ++j) upsampled.push_back(xv[(p * H + i / 2) * W + j]);
        const auto conv_up = same_ref(upsampled, 2 * H, wv, bv);
        std::vector<float> e_up;
        // Starting at i = 1 drops the first upsampled row, which matches the expected 7-row
        // output.
        for (int64_t p = 0; p < B * C; ++p)
            for (int64_t i = 1; i < 2 * H; ++i)
                for (int64_t j = 0; j < W; ++j) e_up.push_back(conv_up[(p * 2 * H + i) * W + j]);
        expect_near_all(out[2], e_up, 1e-5f, "upsample");
        // Pixel norm divides each value by the root of the mean square across channels at that
        // pixel (plus eps), then applies SiLU as v / (1 + e^-v).
        auto norm_silu = [&](const std::vector<float>& in) {
            std::vector<float> y(in.size());
            for (int64_t b = 0; b < B; ++b)
                for (int64_t i = 0; i < H * W; ++i) {
                    double ss = 0;
                    for (int64_t c = 0; c < C; ++c) ss += std::pow(in[(b * C + c) * H * W + i], 2);
                    for (int64_t c = 0; c < C; ++c) {
                        const double v = in[(b * C + c) * H * W + i] / std::sqrt(ss / C + 1e-6);
                        y[(b * C + c) * H * W + i] = static_cast<float>(v / (1 + std::exp(-v)));
                    }
                }
            return y;
        };
        auto hb = same_ref(norm_silu(xv), H, wv, bv);
        hb = same_ref(norm_silu(hb), H, w2, b2);
        for (size_t i = 0; i < hb.size(); ++i) hb[i] += xv[i];
        expect_near_all(out[3], hb, 1e-4f, "res block");
    }
}

TEST(ConvModules, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    // A second harness on backend 1 provides a context that is_cuda_or_hip_backend reports as CUDA
    // or HIP (checked at the end).
    NnGraphHarness cuda(1);
    const LogicalTensor x1 = h.input({1, 3, 10}, random_values(30, 1));
    const LogicalTensor x2 = h.input({1, 2, 10}, random_values(20, 1));
    const LogicalTensor w1 = h.input({4, 2, 3}, random_values(24, 1));
    const LogicalTensor wi = h.input_i32({4, 2, 3}, std::vector<int32_t>(24, 1));
    const LogicalTensor x4 = h.input({1, 2, 5, 5}, random_values(50, 1));
    const LogicalTensor w4 = h.input({4, 2, 3, 3}, random_values(72, 1));
    const LogicalTensor wt = h.input({2, 4, 3}, random_values(24, 1));
    const LogicalTensor xc = cuda.input({1, 2, 10}, random_values(20, 1));
    const LogicalTensor wtc = cuda.input({2, 4, 3}, random_values(24, 1));
    const LogicalTensor x3 = h.input({5, 3, 5, 5}, random_values(375, 1));
    const LogicalTensor x8 = h.input({1, 2, 4, 8}, random_values(64, 1));
    const LogicalTensor w8 = h.input({2, 2, 3, 3}, random_values(36, 1));
    const LogicalTensor b2 = h.input({2}, random_values(2, 1));
    korvel_test::expect_errors({
        {"conv1d config", [] { Conv1dConfig c(0, 1, 1); }, "Conv1dConfig dimensions must be positive"},
        {"conv1d stride", [] { Conv1dConfig c(1, 1, 1, 0); }, "Conv1d stride and dilation must be positive"},
        {"convt config", [] { ConvTranspose1dConfig c(1, 0, 1); }, "ConvTranspose1dConfig dimensions must be positive"},
        {"convt dilation", [] { ConvTranspose1dConfig c(1, 1, 1, 1, 0, 0); },
         "ConvTranspose1d stride and dilation must be positive"},
        {"conv2d config", [] { Conv2dConfig c(1, 1, 0, 1); }, "Conv2dConfig dimensions must be positive"},
        {"conv2d stride", [] { Conv2dConfig c(1, 1, 1, 1, 1, 0); }, "Conv2d stride and dilation must be positive"},
        {"conv3d config", [] { Conv3dConfig c(1, 1, 1, 0, 1); }, "Conv3dConfig dimensions must be positive"},
        {"conv3d stride", [] { Conv3dConfig c(1, 1, 1, 1, 1, 0); }, "Conv3d stride and dilation must be positive"},
        {"dw config", [] { DepthwiseConv2dConfig c(0, 1, 1); }, "DepthwiseConv2dConfig dimensions must be positive"},
        {"dw stride", [] { DepthwiseConv2dConfig c(1, 1, 1, 0); },
         "DepthwiseConv2d stride and dilation must be positive"},
        {"causal pad", [] { CausalConv2dConfig c(Conv2dConfig(1, 1, 1, 1), -1, 0, 0, 0); },
         "CausalConv2d padding must be non-negative"},
        {"causal conv pad", [] { CausalConv2dConfig c(Conv2dConfig(1, 1, 1, 1, 1, 1, 1, 0), 0, 0, 0, 0); },
         "CausalConv2d uses explicit Pad2d padding; Conv2dConfig padding must be zero"},
        {"same even", [] { SameWidthCausalConv2dConfig c(1, 1, 2); },
         "SameWidthCausalConv2dConfig.kernel_size must be odd"},
        {"same dims", [] { SameWidthCausalConv2dConfig c(0, 1, 3); },
         "SameWidthCausalConv2dConfig dimensions must be positive"},
        {"upsample dims", [] { CausalConv2dUpsampleConfig c(1, 3, 0, 1, 0, 0); },
         "CausalConv2dUpsampleConfig dimensions must be positive"},
        {"upsample odd", [] { CausalConv2dUpsampleConfig c(1, 4, 1, 1, 0, 0); },
         "CausalConv2dUpsampleConfig.kernel_size must be odd"},
        {"upsample crop", [] { CausalConv2dUpsampleConfig c(1, 3, 1, 1, -1, 0); },
         "CausalConv2dUpsampleConfig crop must be non-negative"},
        {"block dims", [] { PixelNormCausalConv2dResBlockConfig c(0, 1, 3, 1, 1e-6f); },
         "PixelNormCausalConv2dResBlockConfig dimensions must be positive"},
        {"block odd", [] { PixelNormCausalConv2dResBlockConfig c(1, 1, 2, 1, 1e-6f); },
         "PixelNormCausalConv2dResBlockConfig.kernel_size must be odd"},
        {"block eps", [] { PixelNormCausalConv2dResBlockConfig c(1, 1, 3, 1, 0.0f); },
         "PixelNormCausalConv2dResBlockConfig.pixel_norm_eps must be positive"},
        {"conv1d channels",
         [&] {
             // x1 has 3 channels where the config expects 2.
             Conv1dModule::build(Conv1dConfig(2, 4, 3, 1, 1), ctx, x1, {w1, std::nullopt});
         },
         "input shape mismatch: expected [1, 2, 10], got [1, 3, 10]"},
        {"conv1d i32 weight",
         [&] {
             Conv1dModule::build(Conv1dConfig(2, 4, 3, 1, 1), ctx, x2, {wi, std::nullopt});
         },
         "Conv1dModule does not support weight type with the current ggml conv path: i32"},
        {"conv1d negative padding",
         [&] {
             Conv1dModule::build(Conv1dConfig(2, 4, 3, 1, -1), ctx, x2, {w1, std::nullopt});
         },
         "Conv1dModule padding must be non-negative"},
        {"conv1d short input",
         [&] {
             // Dilation 6 makes kernel 3 span 13 frames, more than the 10 in x2.
             Conv1dModule::build(Conv1dConfig(2, 4, 3, 1, 0, 6), ctx, x2, {w1, std::nullopt});
         },
         "Conv1dModule input is too short for the kernel"},
        {"conv2d bias",
         [&] {
             Conv2dModule::build(Conv2dConfig(2, 4, 3, 3), ctx, x4, {w4, std::nullopt});
         },
         "bias is required when Conv2dConfig.use_bias is true"},
        {"conv2d i32 weight",
         [&] {
             Conv2dModule::build(Conv2dConfig(2, 4, 3, 3, 1, 1, 0, 0, 1, 1, false), ctx, x4,
                                 {h.input_i32({4, 2, 3, 3}, std::vector<int32_t>(72, 0)), std::nullopt});
         },
         "Conv2dModule does not support weight type with the current ggml conv path: i32"},
        {"conv3d first dim",
         [&] {
             // x3's first dimension is 5, which cannot be batch times 2 input channels.
             Conv3dModule::build(Conv3dConfig(2, 1, 1, 1, 1), ctx, x3, {h.input({2, 1, 1, 1}, {1, 1}), std::nullopt});
         },
         "Conv3dModule input first dimension must be batch * in_channels"},
        {"dw bias",
         [&] {
             DepthwiseConv2dModule::build(DepthwiseConv2dConfig(2, 3, 3), ctx, x4,
                                          {h.input({2, 1, 3, 3}, random_values(18, 1)), std::nullopt});
         },
         "bias is required when DepthwiseConv2dConfig.use_bias is true"},
        {"dw i32",
         [&] {
             DepthwiseConv2dModule::build(DepthwiseConv2dConfig(2, 3, 3, 1, 1, 0, 0, 1, 1, false), ctx, x4,
                                          {h.input_i32({2, 1, 3, 3}, std::vector<int32_t>(18, 0)), std::nullopt});
         },
         "DepthwiseConv2dModule does not support weight type with the current ggml depthwise conv path: i32"},
        {"convt cpu padding",
         [&] {
             // On the CPU context, padding 1 is rejected, although the col2im path earlier
             // accepted it.
             ConvTranspose1dModule::build(ConvTranspose1dConfig(2, 4, 3, 2, 1, 1, false), ctx, x2, {wt, std::nullopt});
         },
         "ConvTranspose1dModule supports padding and dilation other than 0 and 1 only on the col2im path"},
        {"convt cuda dilation",
         [&] {
             // The backend-1 context also rejects dilation 2.
             ConvTranspose1dModule::build(ConvTranspose1dConfig(2, 4, 3, 2, 0, 2, false), cuda.ctx(), xc,
                                          {wtc, std::nullopt});
         },
         "ConvTranspose1dModule supports padding and dilation other than 0 and 1 only on the col2im path"},
        {"convt col2im bias",
         [&] {
             // The col2im path insists on a bias when use_bias is set, unlike Conv1d below, which
             // builds without one.
             ConvTranspose1dModule::build(ConvTranspose1dConfig(2, 4, 3, 2), cuda.ctx(), xc, {wtc, std::nullopt});
         },
         "ConvTranspose1dModule col2im fast path requires bias when use_bias is true"},
        {"col2im ineligible",
         [&] {
             // Calling the col2im builder directly with the CPU context and this config is refused
             // as ineligible.
             build_conv_transpose_1d_col2im(ctx, ConvTranspose1dConfig(2, 4, 3), x2, {wt, std::nullopt}, {1, 4, 21});
         },
         "ConvTranspose1dModule CUDA col2im path was requested for an ineligible config"},
        {"upsample crop all",
         [&] {
             // Crops of 2 and 2 rows on the 4 rows of x8 remove every row.
             CausalConv2dUpsampleModule::build(CausalConv2dUpsampleConfig(2, 3, 1, 1, 2, 2), ctx, x8, {w8, b2});
         },
         "CausalConv2dUpsample crop removes all rows"},
        {"block add",
         [&] {
             // With 2 input and 4 output channels, the residual add of the [1, 2, 4, 8] input to
             // the [1, 4, 4, 8] output fails.
             PixelNormCausalConv2dResBlockModule::build(
                 PixelNormCausalConv2dResBlockConfig(2, 4, 3, 1, 1e-6f), ctx, x8,
                 {{h.input({4, 2, 3, 3}, random_values(72, 1)), h.input({4}, random_values(4, 1))},
                  {h.input({4, 4, 3, 3}, random_values(144, 1)), h.input({4}, random_values(4, 1))},
                  std::nullopt});
         },
         "Add rhs shape mismatch: expected [1, 2, 4, 8], got [1, 4, 4, 8]"},
    });
    // A Conv1d with use_bias and no bias builds without a bias.
    EXPECT_NO_THROW(Conv1dModule::build(Conv1dConfig(2, 4, 3, 1, 1), ctx, x2, {w1, std::nullopt}));
    // The default harness context is not reported as CUDA or HIP; the backend-1 context is.
    EXPECT_TRUE(is_cuda_or_hip_backend(cuda.ctx()));
    EXPECT_FALSE(is_cuda_or_hip_backend(ctx));
}

}  // namespace
