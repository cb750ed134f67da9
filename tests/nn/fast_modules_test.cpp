/*
 * Tests the fast 1-D convolution module and the packed four-wide projection module against
 * references computed on the host. The convolution test builds one graph per case in a fresh
 * harness. For each case it checks the output shape, runs the graph, and requires a
 * GGML_OP_IM2COL_FAST_1D node among the executed ops. It then compares the output with
 * ref::conv1d, using weights rounded to the precision they were stored in. The projection test
 * compares against a double-precision matrix product, then expects exact refusal messages for bad
 * configurations, a bias, and a default harness whose backend is refused.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "nn/fast_conv1d.h"
#include "nn/packed_projection.h"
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

// Each case varies batch, the three integer conv parameters, weight type and bias; the same
// parameters go in the same order to Conv1dConfig and ref::conv1d, so a mismatch in either path
// shows up as a value error.
TEST(FastConv1d, MatchesReferenceAtEveryBatchSize) {
    struct Case {
        const char* label;
        int64_t B;
        int32_t s, p, d;
        ggml_type wtype;
        bool bias;
    };
    // Batches above 1 catch an operator result whose reshape interleaves items and channels.
    const std::vector<Case> cases = {
        {"batch 1", 1, 1, 1, 1, GGML_TYPE_F32, true},
        {"batch 3", 3, 1, 1, 1, GGML_TYPE_F32, true},
        {"batch 2 strided dilated", 2, 2, 2, 2, GGML_TYPE_F32, false},
        {"batch 2 f16", 2, 1, 1, 1, GGML_TYPE_F16, true},
        {"batch 2 bf16 via f16", 2, 1, 0, 1, GGML_TYPE_BF16, true},
    };
    // The input is [B, IC, T] and the weight [OC, IC, K], matching the shapes uploaded below.
    const int64_t IC = 3, OC = 4, K = 3, T = 11;
    // The seed advances after each draw, so each tensor in each case gets its own deterministic
    // data.
    uint32_t seed = 1200;
    for (const auto& c : cases) {
        // A fresh harness per case keeps last_ops limited to this case's graph.
        NnGraphHarness h;
        const auto xv = random_values(c.B * IC * T, seed++);
        const auto wv = random_values(OC * IC * K, seed++);
        const auto bv = random_values(OC, seed++);
        const Conv1dConfig cfg(IC, OC, K, c.s, c.p, c.d, c.bias);
        // Only the weight takes the case's storage type; the bias is uploaded without a type
        // argument and attached only when the case asks for one.
        WeightAndBias wb{h.input({OC, IC, K}, wv, c.wtype), std::nullopt};
        if (c.bias) wb.bias = h.input({OC}, bv);
        const LogicalTensor y = FastConv1dModule(cfg).build(h.ctx(), h.input({c.B, IC, T}, xv), wb);
        EXPECT_EQ(y.shape, (TensorShape{c.B, OC, conv1d_output_frames(cfg, T)})) << c.label;
        const auto out = h.run(y);
        const auto ops = h.last_ops();
        // The search fails if the module built a graph without the fast im2col op, even when the
        // numbers would still match.
        EXPECT_NE(std::find(ops.begin(), ops.end(), GGML_OP_IM2COL_FAST_1D), ops.end()) << c.label;
        // BF16 weights are computed through an F16 copy.
        const auto w_stored = c.wtype == GGML_TYPE_BF16
                                  ? round_trip(round_trip(wv, GGML_TYPE_BF16, K), GGML_TYPE_F16, K)
                                  : round_trip(wv, c.wtype, K);
        // Tolerance is 1e-5 for F32 weights and 1e-2 for the half-width types.
        expect_near_all(out, ref::conv1d(xv, c.B, IC, T, w_stored, OC, K, c.bias ? &bv : nullptr, c.s, c.p, c.d),
                        c.wtype == GGML_TYPE_F32 ? 1e-5f : 1e-2f, c.label);
    }
    // Frame count for stride 2, padding 1, dilation 1, K 3 over 100 frames: (100 + 2·1 − 1·2 − 1)
    // / 2 + 1 = 49 + 1 = 50, with the division floored.
    EXPECT_EQ(conv1d_output_frames(Conv1dConfig(1, 1, 3, 2, 1, 1), 100), 50);
}

TEST(FastConv1d, Errors) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const LogicalTensor x = h.input({1, 2, 40}, random_values(80, 1));
    // The Q8_0 weight uses K = 32 so each row fills one Q8_0 block of 32 values, letting the
    // tensor be created before the module refuses the type.
    const LogicalTensor wq = h.input({4, 2, 32}, random_values(256, 1), GGML_TYPE_Q8_0);
    const LogicalTensor w = h.input({4, 2, 3}, random_values(24, 1));
    Conv1dConfig bad(2, 4, 3);
    // The stride is zeroed after construction, so the check that fires is the one in the module
    // constructor, not the config's.
    bad.stride = 0;
    korvel_test::expect_errors({
        {"q8_0 weight",
         [&] {
             FastConv1dModule(Conv1dConfig(2, 4, 32)).build(ctx, x, {wq, std::nullopt});
         },
         "FastConv1dModule does not support weight type with the current ggml conv path: q8_0"},
        {"implementation",
         [&] {
             // Passing 1 as the module's second constructor argument leaves no implementation to
             // select, even with an otherwise valid F32 weight.
             FastConv1dModule(Conv1dConfig(2, 4, 3), 1).build(ctx, x, {w, std::nullopt});
         },
         "FastConv1dModule failed to select an implementation"},
        {"stride", [&] { FastConv1dModule m(bad); }, "FastConv1dModule stride and dilation must be positive"},
        {"bias shape",
         [&] {
             // A 3-element bias against 4 output channels.
             FastConv1dModule(Conv1dConfig(2, 4, 3)).build(ctx, x, {w, h.input({3}, {1, 2, 3})});
         },
         "bias shape mismatch: expected [4], got [3]"},
        {"input channels",
         [&] {
             // The config expects 3 input channels while x carries 2; the message reports the
             // whole expected input shape.
             FastConv1dModule(Conv1dConfig(3, 4, 3)).build(ctx, x, {w, std::nullopt});
         },
         "input shape mismatch: expected [1, 3, 40], got [1, 2, 40]"},
    });
}

TEST(FastPackedProjection4, ComputesOnAcceleratorLabelAndRefusesCpu) {
    // Built with argument 1, unlike the default-constructed harness further down that the module
    // refuses.
    NnGraphHarness h(1);
    const int64_t in = 32, out = 8;
    const auto xv = random_values(2 * 3 * in, 1300), wv = random_values(out * in, 1301);
    const LogicalTensor w = h.input({out, in}, wv);
    // The input is [2, 3, in], so the module works over 6 rows of 32 features.
    const LogicalTensor y = FastPackedProjection4Module(FastPackedProjection4Config(in, out, 10))
                                .build(h.ctx(), h.input({2, 3, in}, xv), {w, std::nullopt});
    EXPECT_EQ(y.shape, (TensorShape{2, 3, out}));
    // Reference over the 6 flattened rows, with the weight row-major [out, in] and sums kept in
    // double before narrowing.
    std::vector<float> expected;
    for (int64_t r = 0; r < 6; ++r)
        for (int64_t o = 0; o < out; ++o) {
            double acc = 0;
            for (int64_t i = 0; i < in; ++i) acc += double(xv[r * in + i]) * wv[o * in + i];
            expected.push_back(static_cast<float>(acc));
        }
    expect_near_all(h.run(y), expected, 1e-5f);

    // A default harness; building on it must fail with the backend message.
    NnGraphHarness cpu;
    const LogicalTensor xc = cpu.input({in}, random_values(in, 1));
    const LogicalTensor wc = cpu.input({out, in}, wv);
    korvel_test::expect_errors({
        {"out multiple", [] { FastPackedProjection4Config c(4, 6); },
         "FastPackedProjection4Module out_features must be divisible by 4"},
        {"features", [] { FastPackedProjection4Config c(0, 8); },
         "FastPackedProjection4Module features must be positive"},
        {"cpu",
         [&] {
             // The static build overload takes a {in, out} config directly, so the backend check
             // is reached without constructing a module.
             FastPackedProjection4Module::build({in, out}, cpu.ctx(), xc, {wc, std::nullopt});
         },
         "FastPackedProjection4Module requires CUDA or HIP backend"},
        {"bias",
         [&] {
             // The bias is refused even on the harness whose backend is accepted.
             FastPackedProjection4Module::build({in, out}, h.ctx(), h.input({in}, random_values(in, 2)),
                                                {w, h.input({out}, random_values(out, 3))});
         },
         "FastPackedProjection4Module does not support bias"},
    });
}

}  // namespace
