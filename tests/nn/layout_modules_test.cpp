/*
 * Builds small graphs through NnGraphHarness and checks the layout, padding, resize and masking
 * modules. Each test creates inputs from seeded random values with h.input, adds nodes through
 * h.ctx(), and evaluates them with h.run, which returns one float vector per requested output in
 * list order. Each vector is compared with a host-side reference built by walking the same input
 * values in row-major logical order. The last test feeds each builder a bad argument and checks
 * the exact error text it raises.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nn/layout_modules.h"
#include "nn/padding_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::error_of;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

TEST(LayoutModules, ViewsTransposeSliceConcatRepeat) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    // 24 values fill the [2, 3, 4] input; the second argument is the seed, so later inputs with
    // other seeds get different data.
    const auto xv = random_values(24, 1);
    const LogicalTensor x = h.input({2, 3, 4}, xv);

    // Axes {0, 2, 1} swap the last two logical axes. The node is a GGML_OP_PERMUTE, so the
    // transpose is a view and copies no data.
    const LogicalTensor t = TransposeModule(TransposeConfig{0, 2, 1}).build(ctx, x);
    EXPECT_EQ(t.shape, (TensorShape{2, 4, 3}));
    EXPECT_EQ(t.tensor->op, GGML_OP_PERMUTE);
    // Output axis k takes input axis perm[k], so the dims become (x.dim(2), x.dim(0), x.dim(1)) =
    // (4, 2, 3).
    const LogicalTensor t3 = transpose(ctx, x, {2, 0, 1});  // [4, 2, 3]

    // Arguments are axis, start and length: columns 1 and 2 of the last axis, built as a
    // GGML_OP_VIEW over x.
    const LogicalTensor s_last = slice(ctx, x, 2, 1, 2);   // [2, 3, 2]
    // Keeps only batch 1 along axis 0, so the expected values are the second half of xv.
    const LogicalTensor s_first = slice(ctx, x, 0, 1, 1);  // [1, 3, 4]
    EXPECT_EQ(s_last.tensor->op, GGML_OP_VIEW);

    const auto yv = random_values(2 * 3 * 5, 2);
    const LogicalTensor y = h.input({2, 3, 5}, yv);
    // The inputs differ only on the concat axis: 4 + 5 = 9.
    const LogicalTensor c = concat(ctx, x, y, 2);   // [2, 3, 9]
    // Joining along axis 0 stacks the two batches, so the expected data is simply xv followed by
    // xv again.
    const LogicalTensor c0 = concat(ctx, x, x, 0);  // [4, 3, 4]

    const auto rv = random_values(3, 3);
    // Each output dim must be a multiple of the input dim: [1, 3] becomes [4, 6], so element (i,
    // j) is rv[j % 3].
    const LogicalTensor r = repeat_to(ctx, h.input({1, 3}, rv), {4, 6});
    // A reshape keeps the row-major element order, so its expected output is xv unchanged.
    const LogicalTensor reshaped = ReshapeModule(ReshapeConfig{{6, 4}}).build(ctx, x);

    // Slicing, tiling or reshaping a transposed view works on a dense copy.
    const LogicalTensor s_view = slice(ctx, t, 1, 1, 2);                          // [2, 2, 3]
    // Only the last axis of t (size 3) is tiled, to 6, so element (b, j, k) is t(b, j, k % 3) =
    // X(b, k % 3, j).
    const LogicalTensor r_view = repeat_to(ctx, t, {2, 4, 6});                    // [2, 4, 6]
    // Flattening t yields t's logical order, so the expected data is et, not xv.
    const LogicalTensor reshaped_view = reshape_tensor(ctx, t, TensorShape{24});  // [24]
    const auto out = h.run({t, t3, s_last, s_first, c, c0, r, reshaped, s_view, r_view, reshaped_view});
    // Row-major index into x as [2, 3, 4]; for example X(1, 2, 3) = xv[(1 * 3 + 2) * 4 + 3] =
    // xv[23].
    auto X = [&](int64_t b, int64_t i, int64_t j) { return xv[(b * 3 + i) * 4 + j]; };
    std::vector<float> et, et3, esl, esf, ec, ec0, er;
    // Loop order b, j, i walks x in the order of the transposed shape [2, 4, 3].
    for (int b = 0; b < 2; ++b)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 3; ++i) et.push_back(X(b, i, j));
    // For the 3-cycle the outermost loop is input axis 2, then axis 0, then axis 1.
    for (int j = 0; j < 4; ++j)
        for (int b = 0; b < 2; ++b)
            for (int i = 0; i < 3; ++i) et3.push_back(X(b, i, j));
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 3; ++i)
            for (int j = 1; j < 3; ++j) esl.push_back(X(b, i, j));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) esf.push_back(X(1, i, j));
    // Each (b, i) row of the concat holds 4 values from x followed by 5 from y, which is row-major
    // [2, 3, 5].
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 4; ++j) ec.push_back(X(b, i, j));
            for (int j = 0; j < 5; ++j) ec.push_back(yv[(b * 3 + i) * 5 + j]);
        }
    ec0 = xv;
    ec0.insert(ec0.end(), xv.begin(), xv.end());
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 6; ++j) er.push_back(rv[j % 3]);
    // Layout ops only move values, so every comparison here uses tolerance 0.
    expect_near_all(out[0], et, 0, "transpose");
    expect_near_all(out[1], et3, 0, "transpose 3-cycle");
    expect_near_all(out[2], esl, 0, "slice last axis");
    expect_near_all(out[3], esf, 0, "slice first axis");
    expect_near_all(out[4], ec, 0, "concat");
    expect_near_all(out[5], ec0, 0, "concat axis 0");
    expect_near_all(out[6], er, 0, "repeat");
    expect_near_all(out[7], xv, 0, "reshape");
    std::vector<float> e_sv, e_rv;
    // The slice of t picks positions 1 and 2 along t's axis 1, which is x's last axis.
    for (int b = 0; b < 2; ++b)
        for (int j = 1; j < 3; ++j)
            for (int i = 0; i < 3; ++i) e_sv.push_back(X(b, i, j));
    for (int b = 0; b < 2; ++b)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 6; ++k) e_rv.push_back(X(b, k % 3, j));
    expect_near_all(out[8], e_sv, 0, "slice of transposed view");
    expect_near_all(out[9], e_rv, 0, "repeat of transposed view");
    expect_near_all(out[10], et, 0, "reshape of transposed view");
}

TEST(LayoutModules, PaddingsResizeAndMask) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto xv = random_values(2 * 3 * 4, 4);
    const LogicalTensor x = h.input({2, 3, 4}, xv);  // [batch, frames, features] or [.., .., frames]
    // PaddingConfig(5) extends axis 1 from 3 to 5 entries, appending zero rows after the existing
    // ones (see e_pad).
    const LogicalTensor padded = PaddingModule(PaddingConfig(5)).build(ctx, x);
    // Pads the last axis with 3 reflected entries on the left and 2 on the right, giving width 4 +
    // 3 + 2 = 9.
    const LogicalTensor reflect = ReflectPad1dModule(ReflectPad1dConfig(3, 2)).build(ctx, x);
    // Reflection of a transposed view is computed on a dense copy.
    const LogicalTensor reflect_view =
        ReflectPad1dModule::build(ReflectPad1dConfig(1, 1), ctx, transpose(ctx, x, {0, 2, 1}));
    const auto pv = random_values(2 * 2 * 3 * 4, 5);
    const LogicalTensor p4 = h.input({2, 2, 3, 4}, pv);
    // From e_p2, the arguments act as left 1, right 2, top 2, bottom 0 on the last two axes, so 3
    // x 4 becomes 5 x 7.
    const LogicalTensor pad2d = Pad2dModule(Pad2dConfig(1, 2, 2, 0)).build(ctx, p4);
    // Resizes the last axis from 4 to 7; mode 0 is nearest and mode 1 is linear, and mode 2 is
    // rejected in the Errors test.
    const LogicalTensor nearest = Interpolate1dModule(Interpolate1dConfig(7, 0)).build(ctx, x);
    const LogicalTensor linear = Interpolate1dModule(Interpolate1dConfig(7, 1)).build(ctx, x);
    // Resizes the last two axes from 3 x 4 to 5 x 8 with nearest sampling.
    const LogicalTensor up = NearestUpsample2dModule(NearestUpsample2dConfig(5, 8)).build(ctx, p4);
    // One i32 flag per (batch, frame); frames with a 0 flag are zeroed across all features.
    const LogicalTensor mask = h.input_i32({2, 3}, {1, 0, 1, 0, 0, 1});
    // The mask is i32, but the result keeps x's f32 type.
    const LogicalTensor masked = MaskingModule::build(ctx, x, mask);
    EXPECT_EQ(masked.type, GGML_TYPE_F32);
    const auto out = h.run({padded, reflect, reflect_view, pad2d, nearest, linear, up, masked});

    auto X = [&](int64_t b, int64_t i, int64_t j) { return xv[(b * 3 + i) * 4 + j]; };
    std::vector<float> e_pad, e_ref, e_refv, e_p2, e_near, e_lin, e_up, e_mask;
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j) e_pad.push_back(i < 3 ? X(b, i, j) : 0.0f);
    // Mirrors around the edge without repeating it. For n = 4: k = -3 maps to 3, k = 4 maps to 2
    // and k = 5 maps to 1, so a row reads indices 3,2,1,0,1,2,3,2,1.
    auto reflect_index = [](int64_t k, int64_t n) { return k < 0 ? -k : (k >= n ? 2 * (n - 1) - k : k); };
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 3; ++i)
            for (int j = -3; j < 4 + 2; ++j) e_ref.push_back(X(b, i, reflect_index(j, 4)));
    for (int b = 0; b < 2; ++b)
        for (int j = 0; j < 4; ++j)
            for (int i = -1; i < 3 + 1; ++i) e_refv.push_back(X(b, reflect_index(i, 3), j));
    for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 7; ++j) {
                    const int si = i - 2, sj = j - 1;
                    e_p2.push_back(si >= 0 && si < 3 && sj >= 0 && sj < 4 ? pv[((a * 2 + c) * 3 + si) * 4 + sj] : 0.0f);
                }
    // Scale factor 7 / 4 = 1.75.
    const float sf = 7.0f / 4.0f;
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 7; ++j) {
                // Nearest takes floor(j / 1.75); for j = 0..6 this gives source columns
                // 0,0,1,1,2,2,3.
                e_near.push_back(X(b, i, static_cast<int64_t>(j / sf)));
                // Half-pixel mapping. j = 3 gives pos 1.5, which averages columns 1 and 2. j = 0
                // gives pos -0.214, which clamps to column 0 with dx = 0.
                const float pos = (j + 0.5f) / sf - 0.5f;
                int64_t x0 = static_cast<int64_t>(std::floor(pos));
                int64_t x1 = x0 + 1;
                // Both neighbours are clamped into [0, 3]. At j = 6, pos is 3.214, so x0 = x1 = 3
                // and the weight dx no longer matters.
                x0 = std::clamp<int64_t>(x0, 0, 3);
                x1 = std::clamp<int64_t>(x1, 0, 3);
                const float dx = std::clamp(pos - static_cast<float>(x0), 0.0f, 1.0f);
                e_lin.push_back(X(b, i, x0) * (1 - dx) + X(b, i, x1) * dx);
            }
    for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 8; ++j)
                    e_up.push_back(pv[((a * 2 + c) * 3 + static_cast<int>(i / (5.0f / 3.0f))) * 4 + j / 2]);
    // The same flags that were passed to the mask input.
    const int keep[6] = {1, 0, 1, 0, 0, 1};
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 4; ++j) e_mask.push_back(keep[b * 3 + i] ? X(b, i, j) : 0.0f);
    expect_near_all(out[0], e_pad, 0, "padding");
    expect_near_all(out[1], e_ref, 0, "reflect");
    expect_near_all(out[2], e_refv, 0, "reflect of view");
    expect_near_all(out[3], e_p2, 0, "pad2d");
    expect_near_all(out[4], e_near, 0, "nearest");
    // Only linear interpolation does arithmetic, so it alone gets a small nonzero tolerance for
    // rounding.
    expect_near_all(out[5], e_lin, 1e-6f, "linear");
    expect_near_all(out[6], e_up, 0, "upsample");
    expect_near_all(out[7], e_mask, 0, "mask");
}

TEST(LayoutModules, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const LogicalTensor x = h.input({2, 3, 4}, random_values(24, 1));
    // A last axis of 10 lets the slice errors overrun it: start 7 with length 4 ends at 11.
    const LogicalTensor m2 = h.input({2, 10}, random_values(20, 1));
    const LogicalTensor a = h.input({2, 3}, random_values(6, 1));
    const LogicalTensor b = h.input({2, 5}, random_values(10, 1));
    const LogicalTensor row = h.input({1, 3}, random_values(3, 1));
    // Same shape as a but f16, so only the element-type check can fail.
    const LogicalTensor half = h.input({2, 3}, random_values(6, 1), GGML_TYPE_F16);
    const LogicalTensor row8 = h.input({1, 8}, random_values(8, 1));
    // Right shape [2, 3] but f32, so only the mask type check fails.
    const LogicalTensor mask_f32 = h.input({2, 3}, random_values(6, 1));
    // Rank 4 lies outside the 2 to 3 range accepted by Interpolate1d.
    const LogicalTensor r4 = h.input({1, 1, 2, 2}, random_values(4, 1));
    // A default context has a null ggml pointer, which builders reject before any other check.
    ModuleBuildContext no_ggml;
    // Each entry pairs a label, a call that must throw, and the exact message expected. The rank
    // messages show that MatMul, Pad2d and Masking each check the input rank against a fixed
    // range.
    korvel_test::expect_errors({
        {"transpose dup",
         [&] {
             // Axis 1 appears twice, so the axes are not a permutation.
             transpose(ctx, x, {0, 1, 1});
         },
         "Transpose axes must form a permutation"},
        {"transpose range",
         [&] {
             // Axis 3 does not exist on a rank-3 input.
             transpose(ctx, x, {0, 1, 3});
         },
         "Transpose axis out of range"},
        {"transpose rank",
         [&] {
             // Only two axes are given for a rank-3 input.
             transpose(ctx, x, {1, 0});
         },
         "Transpose config rank does not match input rank"},
        {"transpose null",
         [&] {
             transpose(no_ggml, x, {0, 1, 2});
         },
         "ModuleBuildContext.ggml is null"},
        {"slice range", [&] { slice(ctx, m2, 1, 7, 4); }, "Slice range is out of bounds"},
        {"slice length", [&] { slice(ctx, m2, 1, 3, 0); }, "Slice length must be positive"},
        {"slice axis", [&] { slice(ctx, m2, 2, 0, 1); }, "Slice axis is out of bounds"},
        {"concat dims", [&] { concat(ctx, a, b, 0); }, "Concat non-axis dimensions must match"},
        {"concat axis", [&] { concat(ctx, a, b, -1); }, "Concat axis is out of bounds"},
        {"concat rank", [&] { concat(ctx, a, x, 0); }, "Concat inputs must have the same rank"},
        {"concat type", [&] { concat(ctx, a, half, 0); }, "ConcatModule inputs must have the same element type"},
        {"concat invalid", [&] { concat(ctx, LogicalTensor{}, a, 0); }, "ConcatModule inputs must be valid tensors"},
        {"repeat multiple",
         [&] {
             // 5 is not a multiple of the input width 3.
             repeat_to(ctx, row, {4, 5});
         },
         "Repeat output dimensions must be multiples of input dimensions"},
        {"repeat rank", [&] { repeat_to(ctx, row, {4}); }, "Repeat output rank must match input rank"},
        {"padding config", [] { PaddingConfig c(0); }, "PaddingConfig.target_frames must be positive"},
        {"padding short", [&] { PaddingModule::build(PaddingConfig(2), ctx, x); },
         "Padding target_frames must be >= input frames"},
        {"reflect config", [] { ReflectPad1dConfig c(-1, 0); }, "ReflectPad1d padding must be non-negative"},
        {"reflect long", [&] { ReflectPad1dModule::build(ReflectPad1dConfig(8, 0), ctx, row8); },
         "ReflectPad1d padding must be smaller than the input frame count"},
        {"pad2d config", [] { Pad2dConfig c(0, 0, -1, 0); }, "Pad2d padding must be non-negative"},
        {"pad2d rank", [&] { Pad2dModule::build(Pad2dConfig(1, 1, 1, 1), ctx, x); },
         "input rank mismatch: expected between 4 and 4, got 3"},
        {"interp mode", [&] { Interpolate1dModule::build(Interpolate1dConfig(4, 2), ctx, x); },
         "Unsupported Interpolate1d mode"},
        {"interp rank", [&] { Interpolate1dModule::build(Interpolate1dConfig(4, 0), ctx, r4); },
         "input rank mismatch: expected between 2 and 3, got 4"},
        {"interp config", [] { Interpolate1dConfig c(0, 0); }, "Interpolate1dConfig.output_frames must be positive"},
        {"upsample config", [] { NearestUpsample2dConfig c(0, 3); },
         "NearestUpsample2dConfig output dimensions must be positive"},
        {"mask type", [&] { MaskingModule::build(ctx, x, mask_f32); }, "Masking mask must be GGML_TYPE_I32"},
        {"mask shape", [&] { MaskingModule::build(ctx, x, b); }, "mask shape mismatch: expected [2, 3], got [2, 5]"},
        {"mask input rank", [&] { MaskingModule::build(ctx, a, a); },
         "input rank mismatch: expected between 3 and 3, got 2"},
    });
}

}  // namespace
