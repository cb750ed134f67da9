/*
 * Checks the linear and arithmetic modules against double- or float-precision host references
 * computed from the same seeded inputs. LinearModule is run over several input ranks and weight
 * types. The reference for quantised or half weights uses the values after a round trip through
 * that type, so the test measures the graph's arithmetic and not the storage loss. The
 * element-wise, matmul, reduction and time-mask builders are all evaluated in one graph and
 * compared elementwise. The error test checks the message for each bad shape, rank or missing
 * bias, and also checks the endpoints of ScaledBypassModule.
 */
#include <gtest/gtest.h>

#include "nn/layout_modules.h"
#include "nn/linear_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

// Computes y[r][o] = bias[o] + sum over i of x[r][i] * w[o][i], with w stored row-major as [out,
// in]. The sum is accumulated in double and rounded to float once. A null bias starts the sum at
// 0.
std::vector<float> linear_reference(const std::vector<float>& x, int64_t rows, int64_t in, const std::vector<float>& w,
                                    int64_t out, const std::vector<float>* bias) {
    std::vector<float> y(rows * out);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t o = 0; o < out; ++o) {
            double acc = bias ? (*bias)[o] : 0.0;
            for (int64_t i = 0; i < in; ++i) acc += static_cast<double>(x[r * in + i]) * w[o * in + i];
            y[r * out + o] = static_cast<float>(acc);
        }
    return y;
}

TEST(LinearModule, MatchesReferenceAcrossRanksAndWeightTypes) {
    // One configuration per case. tolerance is loosened for the f16 and q8_0 weight types.
    struct Case {
        const char* label;
        std::vector<int64_t> input_shape;
        ggml_type weight_type;
        bool use_bias;
        // Passed straight through as the fourth LinearConfig argument; the "prec32" case uses 10.
        int32_t precision;
        float tolerance;
    };
    const std::vector<Case> cases = {
        {"rank3 f32 bias", {2, 5, 32}, GGML_TYPE_F32, true, 0, 1e-5f},
        {"rank1 f32", {32}, GGML_TYPE_F32, false, 0, 1e-5f},
        {"rank4 f32 prec32", {2, 2, 3, 32}, GGML_TYPE_F32, true, 10, 1e-5f},
        {"rank2 f16 weight", {3, 32}, GGML_TYPE_F16, true, 0, 2e-2f},
        {"rank2 q8_0 weight", {3, 32}, GGML_TYPE_Q8_0, true, 0, 3e-2f},
    };
    // Incremented after every random vector, so no two inputs in any case share a seed.
    uint32_t seed = 10;
    for (const auto& c : cases) {
        // A fresh harness for each case keeps the graphs independent.
        NnGraphHarness h;
        const TensorShape shape(c.input_shape);
        // rows is the product of all dims except the last; for example, {2, 2, 3, 32} gives 12. in
        // = 32 matches every case's last dim.
        const int64_t in = 32, out = 3, rows = shape.row_count();
        const auto xv = random_values(shape.element_count(), seed++);
        const auto wv = random_values(out * in, seed++);
        const auto bv = random_values(out, seed++);
        // Only the weight takes the case's type; the bias is created even when use_bias is false,
        // and the reference then ignores it.
        WeightAndBias wb{h.input({out, in}, wv, c.weight_type), h.input({out}, bv)};
        const LogicalTensor y =
            LinearModule(LinearConfig(in, out, c.use_bias, c.precision)).build(h.ctx(), h.input(shape, xv), wb);
        // Only the last dim changes, from in = 32 to out = 3.
        EXPECT_EQ(y.shape, shape.with_last_dim(out)) << c.label;
        // Converts wv to the weight type and back with rows of length in, so the reference uses
        // the values the graph actually stores.
        const auto w_stored = korvel_test::round_trip(wv, c.weight_type, in);
        expect_near_all(h.run(y), linear_reference(xv, rows, in, w_stored, out, c.use_bias ? &bv : nullptr),
                        c.tolerance, c.label);
    }
}

TEST(ArithmeticModules, MatchReference) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto av = random_values(24, 1), bv = random_values(24, 2), cv = random_values(4, 3);
    const LogicalTensor a = h.input({2, 3, 4}, av);
    const LogicalTensor b = h.input({2, 3, 4}, bv);
    // A permuted view as rhs is copied before the element-wise operator.
    const LogicalTensor b_t = transpose(ctx, h.input({2, 4, 3}, bv), {0, 2, 1});
    const LogicalTensor sum = AddModule::build(ctx, a, b);
    const LogicalTensor sum_view = AddModule::build(ctx, a, b_t);
    const LogicalTensor prod = MulModule::build(ctx, a, b);
    // Its expected output is the same as plain addition (e_sum).
    const LogicalTensor res = ResidualAddModule::build(ctx, a, b);
    // The scale has one entry per last-dim channel: a + (b - a) * scale[k].
    const LogicalTensor bypass = ScaledBypassModule::build(ctx, a, b, h.input({4}, cv));
    const auto mv = random_values(2 * 4 * 5, 4);
    // Batched product [2, 3, 4] x [2, 4, 5] gives [2, 3, 5], one matrix product per leading index.
    const LogicalTensor mm = MatMulModule::build(ctx, a, h.input({2, 4, 5}, mv));
    // Axis -1 counts from the end, so this is the last axis.
    const LogicalTensor mean_last = ReduceMeanModule(ReduceConfig{-1}).build(ctx, a);
    // The reduced axis is kept with size 1, as the shape check below shows.
    const LogicalTensor mean_mid = ReduceMeanModule(ReduceConfig{1}).build(ctx, a);
    // Summing axis 0 of [2, 3, 4] leaves 12 values.
    const LogicalTensor sum_first = ReduceSumModule(ReduceConfig{0}).build(ctx, a);
    EXPECT_EQ(mean_mid.shape, (TensorShape{2, 1, 4}));
    const auto tv = random_values(2 * 2 * 3 * 2, 5);
    // The input is [batch, channels, time, features] and the mask is [batch, time]. Each time step
    // whose flag is 0 is zeroed for every channel and feature.
    const LogicalTensor masked =
        TimeMask4dModule::build(ctx, h.input({2, 2, 3, 2}, tv), h.input_i32({2, 3}, {1, 0, 1, 0, 1, 1}));
    const auto out = h.run({sum, sum_view, prod, res, bypass, mm, mean_last, mean_mid, sum_first, masked});

    auto A = [&](int i, int j, int k) { return av[(i * 3 + j) * 4 + k]; };
    auto B = [&](int i, int j, int k) { return bv[(i * 3 + j) * 4 + k]; };
    std::vector<float> e_sum, e_view, e_prod, e_bypass, e_mm, e_ml, e_mm1, e_s0, e_mask;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) {
                e_sum.push_back(A(i, j, k) + B(i, j, k));
                // Reads bv through the transposed index described for b_t.
                e_view.push_back(A(i, j, k) + bv[(i * 4 + k) * 3 + j]);
                e_prod.push_back(A(i, j, k) * B(i, j, k));
                e_bypass.push_back(A(i, j, k) + (B(i, j, k) - A(i, j, k)) * cv[k]);
            }
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) {
            for (int n = 0; n < 5; ++n) {
                double acc = 0;
                // The rhs is indexed as [batch, k, n] in row-major order.
                for (int k = 0; k < 4; ++k) acc += A(i, j, k) * mv[(i * 4 + k) * 5 + n];
                e_mm.push_back(static_cast<float>(acc));
            }
            float s = 0;
            for (int k = 0; k < 4; ++k) s += A(i, j, k);
            // Each mean over the last axis divides a sum of 4 values by 4.
            e_ml.push_back(s / 4);
        }
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 4; ++k) {
            float s = 0;
            for (int j = 0; j < 3; ++j) s += A(i, j, k);
            // Each mean over axis 1 divides a sum of 3 values by 3.
            e_mm1.push_back(s / 3);
        }
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 4; ++k) e_s0.push_back(A(0, j, k) + A(1, j, k));
    const int keep[6] = {1, 0, 1, 0, 1, 1};
    for (int bi = 0; bi < 2; ++bi)
        for (int c = 0; c < 2; ++c)
            for (int t = 0; t < 3; ++t)
                for (int f = 0; f < 2; ++f)
                    e_mask.push_back(keep[bi * 3 + t] ? tv[((bi * 2 + c) * 3 + t) * 2 + f] : 0.0f);
    expect_near_all(out[0], e_sum, 1e-6f, "add");
    expect_near_all(out[1], e_view, 1e-6f, "add view");
    expect_near_all(out[2], e_prod, 1e-6f, "mul");
    expect_near_all(out[3], e_sum, 1e-6f, "residual");
    expect_near_all(out[4], e_bypass, 1e-6f, "bypass");
    // The matmul sums products, so it gets a looser tolerance than the single-operation checks.
    expect_near_all(out[5], e_mm, 1e-5f, "matmul");
    expect_near_all(out[6], e_ml, 1e-6f, "mean last");
    expect_near_all(out[7], e_mm1, 1e-6f, "mean axis 1");
    expect_near_all(out[8], e_s0, 1e-6f, "sum axis 0");
    expect_near_all(out[9], e_mask, 0, "time mask");
}

TEST(ArithmeticModules, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const LogicalTensor x254 = h.input({2, 5, 4}, random_values(40, 1));
    const LogicalTensor x256 = h.input({2, 5, 6}, random_values(60, 1));
    const LogicalTensor w34 = h.input({3, 4}, random_values(12, 1));
    const LogicalTensor b4 = h.input({4}, random_values(4, 1));
    const LogicalTensor a23 = h.input({2, 3}, random_values(6, 1));
    const LogicalTensor a32 = h.input({3, 2}, random_values(6, 1));
    const LogicalTensor m234 = h.input({2, 3, 4}, random_values(24, 1));
    const LogicalTensor m345 = h.input({3, 4, 5}, random_values(60, 1));
    const LogicalTensor m34 = h.input({3, 4}, random_values(12, 1));
    const LogicalTensor m56 = h.input({5, 6}, random_values(30, 1));
    const LogicalTensor v4 = h.input({4}, random_values(4, 1));
    // in = 4, out = 3 with bias, so the expected shapes are input last dim 4, weight [3, 4] and
    // bias [3].
    const LinearConfig cfg(4, 3, true);
    // The matmul cases show that the lhs rank may be 2 to 4 and, for a rank-3 lhs, the rhs must
    // also be rank 3. Batch and inner dims are checked separately: [2, 3, 4] x [3, 4, 5] fails on
    // batch, while [3, 4] x [5, 6] fails on inner.
    korvel_test::expect_errors({
        {"linear config", [] { LinearConfig c(4, 0); }, "LinearConfig features must be positive"},
        {"linear last dim",
         [&] {
             // The bias is also missing here, but the last-dim error is reported, so the input is
             // checked before the bias.
             LinearModule::build(cfg, ctx, x256, {w34, std::nullopt});
         },
         "input last dimension mismatch: expected 4, got 6"},
        {"linear bias missing",
         [&] {
             LinearModule::build(cfg, ctx, x254, {w34, std::nullopt});
         },
         "bias is required when LinearConfig.use_bias is true"},
        {"linear bias shape",
         [&] {
             LinearModule::build(cfg, ctx, x254, {w34, b4});
         },
         "bias shape mismatch: expected [3], got [4]"},
        {"linear weight",
         [&] {
             // The bias b4 is also wrong, yet the weight message appears, so the weight shape is
             // checked before the bias shape.
             LinearModule::build(cfg, ctx, x254, {a23, b4});
         },
         "weight shape mismatch: expected [3, 4], got [2, 3]"},
        {"matmul batch", [&] { MatMulModule::build(ctx, m234, m345); }, "MatMul batch dimensions must match"},
        {"matmul inner", [&] { MatMulModule::build(ctx, m34, m56); }, "MatMul inner dimensions must match"},
        {"matmul lhs rank", [&] { MatMulModule::build(ctx, v4, m34); },
         "lhs rank mismatch: expected between 2 and 4, got 1"},
        {"matmul rhs rank", [&] { MatMulModule::build(ctx, m234, m34); },
         "rhs rank mismatch: expected between 3 and 3, got 2"},
        {"reduce axis", [&] { ReduceMeanModule::build(ReduceConfig{3}, ctx, m234); }, "Reduce axis out of range"},
        {"reduce neg axis", [&] { ReduceSumModule::build(ReduceConfig{-4}, ctx, m234); }, "Reduce axis out of range"},
        {"add shape", [&] { AddModule::build(ctx, a23, a32); }, "Add rhs shape mismatch: expected [2, 3], got [3, 2]"},
        {"mul shape", [&] { MulModule::build(ctx, a23, a32); }, "Mul rhs shape mismatch: expected [2, 3], got [3, 2]"},
        {"bypass scale", [&] { ScaledBypassModule::build(ctx, m234, m234, a23); },
         "channel_scale rank mismatch: expected [4], got [2, 3]"},
        {"time mask shape",
         [&] {
             // The mask must match [batch, time] = [2, 3] taken from the 4-d input.
             TimeMask4dModule::build(ctx, h.input({2, 2, 3, 2}, random_values(24, 1)), a32);
         },
         "time_mask shape mismatch: expected [2, 3], got [3, 2]"},
        {"null context", [&] { AddModule::build(ModuleBuildContext{}, a23, a23); }, "ModuleBuildContext.ggml is null"},
    });
    // Scale 0 yields the original, scale 1 the transformed tensor.
    const auto ov = random_values(8, 7), tv = random_values(8, 8);
    // With scale 0, o + (t - o) * 0 returns o exactly, hence tolerance 0. With scale 1, o + (t -
    // o) can differ from t by rounding, hence 1e-7.
    const LogicalTensor o = h.input({2, 4}, ov), t = h.input({2, 4}, tv);
    const auto out = h.run({ScaledBypassModule::build(ctx, o, t, h.input({4}, {0, 0, 0, 0})),
                            ScaledBypassModule::build(ctx, o, t, h.input({4}, {1, 1, 1, 1}))});
    expect_near_all(out[0], ov, 0);
    expect_near_all(out[1], tv, 1e-7f);
}

}  // namespace
