/*
 * Checks ScaledDotProductAttentionModule against attention_reference, a double-precision
 * reference, for each lowering: matmul, flash, view-preserving flash and explicit per-head CPU.
 * Inputs are [B, H, T, D] tensors built by NnGraphHarness, with an optional additive mask of F32
 * or F16 type, and outputs are [B, Tq, H, D]. Further tests run the view-preserving flash lowering
 * on permuted key and value views, and match every rejected configuration, shape or mask to its
 * exact error text. A last test checks the cpu_matmul helper on batched products.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nn/attention_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::error_of;
using korvel_test::expect_errors;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

// Added to a score, this removes that key from the softmax.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// q [B, H, Tq, D], k and v [B, H, Tk, D]; mask [Tq, Tk] additive (rows beyond
// Tq of a padded mask are ignored) -> [B, Tq, H, D].
std::vector<float> attention_reference(const std::vector<float>& q, const std::vector<float>& k,
                                       const std::vector<float>& v, int64_t B, int64_t H, int64_t Tq, int64_t Tk,
                                       int64_t D, const std::vector<float>* mask, bool causal) {
    // Scores use the scale 1/sqrt(D), for example 1/sqrt(8) in the first test.
    std::vector<float> out(B * Tq * H * D);
    const double scale = 1.0 / std::sqrt(static_cast<double>(D));
    for (int64_t b = 0; b < B; ++b)
        for (int64_t h = 0; h < H; ++h)
            for (int64_t i = 0; i < Tq; ++i) {
                std::vector<double> s(Tk);
                double top = -INFINITY;
                for (int64_t j = 0; j < Tk; ++j) {
                    double dot = 0;
                    for (int64_t d = 0; d < D; ++d)
                        dot +=
                            static_cast<double>(q[((b * H + h) * Tq + i) * D + d]) * k[((b * H + h) * Tk + j) * D + d];
                    // Mask rows are read at i * Tk, so a mask with more than Tq rows only
                    // contributes its first Tq rows.
                    s[j] = dot * scale + (mask ? (*mask)[i * Tk + j] : 0.0);
                    // The causal cut applies only without a mask. With a mask, the mask alone
                    // decides, and the causal cases that also pass a mask rely on this.
                    if (causal && !mask && j > i) s[j] = -INFINITY;
                    top = std::max(top, s[j]);
                }
                double sum = 0;
                // Subtracting the row maximum keeps exp from overflowing; each score is replaced
                // by its exponential in place while summing.
                for (auto& x : s) sum += (x = std::exp(x - top));
                for (int64_t d = 0; d < D; ++d) {
                    double acc = 0;
                    for (int64_t j = 0; j < Tk; ++j) acc += s[j] / sum * v[((b * H + h) * Tk + j) * D + d];
                    // Written with H and Tq swapped, matching the module's [B, Tq, H, D] output.
                    out[((b * Tq + i) * H + h) * D + d] = static_cast<float>(acc);
                }
            }
    return out;
}

TEST(ScaledDotProductAttention, EveryLoweringMatchesReference) {
    // mask_rows is 8, larger than Tq of 4, to check that padded rows are ignored.
    const int64_t B = 2, H = 3, Tq = 4, Tk = 6, D = 8, mask_rows = 8;
    const auto qv = random_values(B * H * Tq * D, 1);
    const auto kv = random_values(B * H * Tk * D, 2);
    const auto vv = random_values(B * H * Tk * D, 3);
    // A padded mask: Tq rows in use, the rest ignored; each row hides a different key.
    std::vector<float> mask(mask_rows * Tk, 0.0f);
    // Row i hides key (i + 1) % Tk, so the rows in use, 0 to 3, hide keys 1 to 4, and no row hides
    // every key.
    for (int64_t i = 0; i < mask_rows; ++i) mask[i * Tk + (i + 1) % Tk] = kNegInf;
    struct Case {
        const char* label;
        int32_t lowering;
        int32_t causal;
        ggml_type mask_type;  // GGML_TYPE_COUNT: no mask
    };
    const std::vector<Case> cases = {
        {"matmul", kAttentionMatmul, 0, GGML_TYPE_COUNT},
        {"matmul causal", kAttentionMatmul, 1, GGML_TYPE_COUNT},
        {"matmul f32 mask", kAttentionMatmul, 0, GGML_TYPE_F32},
        {"matmul f16 mask", kAttentionMatmul, 1, GGML_TYPE_F16},
        {"flash", kAttentionFlash, 0, GGML_TYPE_COUNT},
        {"flash f16 mask", kAttentionFlash, 1, GGML_TYPE_F16},
        {"flash views f16 mask", kAttentionFlashViewPreserving, 0, GGML_TYPE_F16},
        {"cpu per head", kAttentionExplicitCpuPerHead, 0, GGML_TYPE_COUNT},
        {"cpu per head causal", kAttentionExplicitCpuPerHead, 1, GGML_TYPE_COUNT},
    };
    // Each case gets its own harness, and the mask is uploaded in the case's type. All lowerings
    // and mask types share the tolerance 2e-3.
    for (const auto& c : cases) {
        NnGraphHarness h;
        const bool with_mask = c.mask_type != GGML_TYPE_COUNT;
        LogicalTensor m;
        if (with_mask) m = h.input({mask_rows, Tk}, mask, c.mask_type);
        const auto q = h.input({B, H, Tq, D}, qv);
        const auto k = h.input({B, H, Tk, D}, kv);
        const auto v = h.input({B, H, Tk, D}, vv);
        const LogicalTensor out = ScaledDotProductAttentionModule({D, c.lowering, 10, c.causal})
                                      .build(h.ctx(), q, k, v, with_mask ? &m : nullptr);
        EXPECT_EQ(out.shape, (TensorShape{B, Tq, H, D})) << c.label;
        const auto expected =
            attention_reference(qv, kv, vv, B, H, Tq, Tk, D, with_mask ? &mask : nullptr, c.causal == 1);
        expect_near_all(h.run(out), expected, 2e-3f, c.label);
    }
}

TEST(ScaledDotProductAttention, FlashRunsOnPermutedViews) {
    // Keys and values stored [B, Tk, H, D] (a cache layout) and passed as permuted views.
    const int64_t B = 1, H = 2, Tq = 1, Tk = 5, D = 4;
    const auto qv = random_values(B * H * Tq * D, 4);
    const auto kv = random_values(B * Tk * H * D, 5);
    const auto vv = random_values(B * Tk * H * D, 6);
    NnGraphHarness h;
    const auto k_store = h.input({B, Tk, H, D}, kv);
    const auto v_store = h.input({B, Tk, H, D}, vv);
    // Swapping the time and head axes turns the [B, Tk, H, D] storage into a [B, H, Tk, D] view
    // without a copy.
    const auto k = wrap_ggml_tensor(ggml_permute(h.ctx().ggml, k_store.tensor, 0, 2, 1, 3), {B, H, Tk, D}, 0);
    const auto v = wrap_ggml_tensor(ggml_permute(h.ctx().ggml, v_store.tensor, 0, 2, 1, 3), {B, H, Tk, D}, 0);
    const LogicalTensor out = ScaledDotProductAttentionModule({D, kAttentionFlashViewPreserving})
                                  .build(h.ctx(), h.input({B, H, Tq, D}, qv), k, v);
    // The reference gets the same data rearranged by hand, with kh[(h * Tk + t) * D + d] = kv[(t *
    // H + h) * D + d].
    std::vector<float> kh(kv.size()), vh(vv.size());
    for (int64_t t = 0; t < Tk; ++t)
        for (int64_t hh = 0; hh < H; ++hh)
            for (int64_t d = 0; d < D; ++d) {
                kh[(hh * Tk + t) * D + d] = kv[(t * H + hh) * D + d];
                vh[(hh * Tk + t) * D + d] = vv[(t * H + hh) * D + d];
            }
    expect_near_all(h.run(out), attention_reference(qv, kh, vh, B, H, Tq, Tk, D, nullptr, false), 2e-3f);
}

// Every case must fail while the module is being built, each with its exact message.
TEST(ScaledDotProductAttention, RefusesBadInputsAndMasksBeforeBuilding) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto q = h.input({1, 8, 1, 64}, random_values(8 * 64, 1));
    const auto k = h.input({1, 8, 37, 64}, random_values(8 * 37 * 64, 2));
    const auto v = h.input({1, 8, 37, 64}, random_values(8 * 37 * 64, 3));
    const auto v36 = h.input({1, 8, 36, 64}, random_values(8 * 36 * 64, 4));
    const auto k7 = h.input({1, 7, 37, 64}, random_values(7 * 37 * 64, 5));
    const auto q2 = h.input({2, 8, 1, 64}, random_values(2 * 8 * 64, 6));
    const auto q32 = h.input({1, 8, 1, 32}, random_values(8 * 32, 7));
    const auto mask_f16 = h.input({1, 37}, std::vector<float>(37, 0.0f), GGML_TYPE_F16);
    const auto mask_f32 = h.input({1, 37}, std::vector<float>(37, 0.0f));
    const auto mask_short = h.input({1, 36}, std::vector<float>(36, 0.0f), GGML_TYPE_F16);
    const auto mask_i32 = h.input_i32({1, 37}, std::vector<int32_t>(37, 0));
    const auto mask_2x37 = h.input({2, 37}, std::vector<float>(74, 0.0f), GGML_TYPE_F16);
    // Transposing the 2 x 37 mask gives a non-contiguous [37, 2] view, which flash refuses.
    const auto mask_strided = wrap_ggml_tensor(ggml_transpose(ctx.ggml, mask_2x37.tensor), {37, 2}, GGML_TYPE_F16);
    // Returns a callable that builds the module with head_dim 64 and the given lowering, causal
    // flag, keys, values, mask and queries. The mask pointer is captured by value, so its target
    // must outlive the call.
    const auto run = [&](int32_t lowering, int32_t causal, const LogicalTensor& kk, const LogicalTensor& vv,
                         const LogicalTensor* mask, const LogicalTensor& qq) {
        return [=, &ctx] { ScaledDotProductAttentionModule({64, lowering, 0, causal}).build(ctx, qq, kk, vv, mask); };
    };
    // A second harness built with argument 1, which the per-head case below expects to be rejected
    // as not a CPU backend.
    NnGraphHarness cuda(1);
    const auto cq = cuda.input({1, 1, 2, 4}, random_values(8, 1));
    // The messages tie lowering 0 to the softmax path, 1 to flash, 2 to view-preserving flash and
    // 3 to explicit per-head CPU, and 4 is unsupported. Flash lowerings need an explicit mask
    // instead of the causal flag, and that mask must be F16, contiguous, and large enough for Tq
    // by Tk scores. The softmax path takes F16 or F32 masks.
    expect_errors({
        {"head_dim", [] { ScaledDotProductAttentionConfig(0); },
         "ScaledDotProductAttentionConfig.head_dim must be positive"},
        {"kv steps", run(0, 0, k, v36, nullptr, q), "ScaledDotProductAttention key/value step mismatch"},
        {"heads", run(0, 0, k7, v, nullptr, q), "ScaledDotProductAttention head count mismatch"},
        {"batch", run(0, 0, k, v, nullptr, q2), "ScaledDotProductAttention batch size mismatch"},
        {"head dim", run(0, 0, k, v, nullptr, q32), "ScaledDotProductAttention head dimension mismatch"},
        {"rank", run(0, 0, mask_f16, v, nullptr, q), "k_heads rank mismatch: expected between 4 and 4, got 2"},
        {"lowering", run(4, 0, k, v, nullptr, q), "Unsupported scaled dot-product attention lowering"},
        {"flash causal", run(1, 1, k, v, nullptr, q),
         "ScaledDotProductAttention flash lowering requires an explicit causal mask"},
        {"views causal", run(2, 1, k, v, nullptr, q),
         "ScaledDotProductAttention view-preserving flash lowering requires an explicit causal mask"},
        {"per head mask", run(3, 0, k, v, &mask_f16, q),
         "ScaledDotProductAttention ExplicitCpuPerHead does not support attention masks"},
        {"per head cuda",
         [&] {
             ScaledDotProductAttentionModule({4, kAttentionExplicitCpuPerHead}).build(cuda.ctx(), cq, cq, cq);
         },
         "ScaledDotProductAttention ExplicitCpuPerHead requires CPU backend"},
        {"flash f32 mask", run(1, 0, k, v, &mask_f32, q),
         "ScaledDotProductAttention flash attention mask must be GGML_TYPE_F16"},
        {"flash short mask", run(2, 0, k, v, &mask_short, q),
         "ScaledDotProductAttention attention mask shape [1, 36] does not fit scores of 1 query steps over 37 key "
         "steps"},
        {"softmax i32 mask", run(0, 0, k, v, &mask_i32, q),
         "ScaledDotProductAttention softmax attention mask must be GGML_TYPE_F16 or GGML_TYPE_F32"},
        {"strided mask", run(1, 0, k, v, &mask_strided, q),
         "ScaledDotProductAttention flash attention requires a contiguous attention mask"},
    });
    // 1/sqrt(64) = 0.125.
    EXPECT_FLOAT_EQ(attention_scale(64), 0.125f);
    // The permutation that swaps the last two axes needs at least two axes.
    EXPECT_EQ(error_of([] { last_two_swapped_permutation(1); }),
              "ScaledDotProductAttention CPU matmul requires rank >= 2");
}

// cpu_matmul multiplies matching batches along the last two axes: [2, 3, 4] times [2, 4, 5] gives
// [2, 3, 5]. The result is checked against a loop that accumulates in double.
TEST(ScaledDotProductAttention, CpuMatmulMultipliesLastTwoAxes) {
    NnGraphHarness h;
    const auto a = random_values(2 * 3 * 4, 8);
    const auto b = random_values(2 * 4 * 5, 9);
    const LogicalTensor out = cpu_matmul(h.ctx(), h.input({2, 3, 4}, a), h.input({2, 4, 5}, b), 10);
    std::vector<float> expected(2 * 3 * 5);
    for (int n = 0; n < 2; ++n)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 5; ++j) {
                double acc = 0;
                for (int t = 0; t < 4; ++t) acc += a[(n * 3 + i) * 4 + t] * b[(n * 4 + t) * 5 + j];
                expected[(n * 3 + i) * 5 + j] = static_cast<float>(acc);
            }
    EXPECT_EQ(out.shape, (TensorShape{2, 3, 5}));
    expect_near_all(h.run(out), expected, 1e-5f);
}

}  // namespace
