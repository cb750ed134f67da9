/*
 * Tests the rotary position embedding modules and the KV-cache row writer. RoPEModule is compared
 * with rope_reference for neox and normal pairing, partial rotation and frequency factors;
 * SplitRoPEModule and its [B, T, H * D] attention form are compared with an explicit half-split
 * rotation whose cos and sin tables are broadcast over batch. FastKVSetRowsModule is checked by
 * reading the cache leaf after a run, so only the indexed rows may differ from the starting
 * values. Each module's refusals are listed with their exact messages through expect_errors.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nn/kv_row_writes.h"
#include "nn/rope_modules.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::nn;
using korvel_test::expect_errors;
using korvel_test::expect_near_all;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

// x [B, T, H, D] rotated over its first `dims` features; neox pairs (i, i + dims/2),
// normal pairs (2i, 2i + 1).
std::vector<float> rope_reference(const std::vector<float>& x, int64_t B, int64_t T, int64_t H, int64_t D, int64_t dims,
                                  bool neox, const std::vector<int32_t>& pos, float base,
                                  const std::vector<float>* factors) {
    // Starting from a copy leaves features at or beyond dims unchanged, which the partial case
    // relies on.
    std::vector<float> y = x;
    for (int64_t b = 0; b < B; ++b)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t h = 0; h < H; ++h) {
                // Offset of the [b, t, h] row in a contiguous [B, T, H, D] buffer.
                const size_t row = ((b * T + t) * H + h) * D;
                for (int64_t i = 0; i < dims / 2; ++i) {
                    // theta = pos * base^(-2i/dims); with dims 8, i = 1 and base 10000 the factor
                    // is 10000^-0.25 = 0.1, so position 4 turns by 0.4 radians.
                    double theta = pos[t] * std::pow(static_cast<double>(base), -2.0 * i / dims);
                    // Each factor divides the angle for pair i, so the table needs dims / 2
                    // entries.
                    if (factors) theta /= (*factors)[i];
                    // With dims 8, pair i = 1 is features 1 and 5 in neox mode and features 2 and
                    // 3 in normal mode.
                    const int64_t a = neox ? i : 2 * i, c = neox ? i + dims / 2 : 2 * i + 1;
                    // Values are read from x and computed in double, so the reference adds as
                    // little rounding of its own as it can.
                    const double x0 = x[row + a], x1 = x[row + c];
                    y[row + a] = static_cast<float>(x0 * std::cos(theta) - x1 * std::sin(theta));
                    y[row + c] = static_cast<float>(x0 * std::sin(theta) + x1 * std::cos(theta));
                }
            }
    return y;
}

TEST(RoPEModule, RotatesLikeReference) {
    const int64_t B = 2, T = 3, H = 2, D = 8;
    const auto xv = random_values(B * T * H * D, 1);
    // One position per step, shared by every batch item and head.
    const std::vector<int32_t> pos = {4, 9, 17};
    const std::vector<float> factors = {1.0f, 2.0f, 0.5f, 4.0f};
    NnGraphHarness h;
    const auto x = h.input({B, T, H, D}, xv);
    const auto p = h.input_i32({T}, pos);
    // RoPEConfig takes dims, mode and base; per the refusal message mode 2 is neox and 0 is
    // normal, which the expected results below follow.
    const auto outs = h.run({
        RoPEModule(RoPEConfig(D, 2, 10000.0f)).build(h.ctx(), x, p),
        RoPEModule(RoPEConfig(D, 0, 500.0f)).build(h.ctx(), x, p),
        RoPEModule(RoPEConfig(4, 2, 10000.0f)).build(h.ctx(), x, p),  // last four features pass through
        RoPEModule(RoPEConfig(D, 2, 10000.0f)).build(h.ctx(), x, p, h.input({D / 2}, factors)),
    });
    expect_near_all(outs[0], rope_reference(xv, B, T, H, D, D, true, pos, 10000.0f, nullptr), 1e-4f, "neox");
    expect_near_all(outs[1], rope_reference(xv, B, T, H, D, D, false, pos, 500.0f, nullptr), 1e-4f, "normal");
    expect_near_all(outs[2], rope_reference(xv, B, T, H, D, 4, true, pos, 10000.0f, nullptr), 1e-4f, "partial");
    // The factors tensor has D / 2 = 4 entries, one per rotated pair.
    expect_near_all(outs[3], rope_reference(xv, B, T, H, D, D, true, pos, 10000.0f, &factors), 1e-4f, "factors");
}

TEST(RoPEModule, RefusesWhatTheTensorLibraryWouldAbortOn) {
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto x = h.input({1, 3, 2, 8}, random_values(48, 1));
    const auto p = h.input_i32({3}, {0, 1, 2});
    const auto p_f32 = h.input({3}, {0, 1, 2});
    const auto p_2d = h.input_i32({1, 3}, {0, 1, 2});
    const auto x3 = h.input({3, 3, 8}, random_values(72, 2));
    // Returns a thunk holding the config and tensors by value and ctx by reference, so build only
    // runs inside expect_errors.
    const auto rope = [&](RoPEConfig c, const LogicalTensor& in, const LogicalTensor& pos) {
        return [=, &ctx] { RoPEModule(c).build(ctx, in, pos); };
    };
    // Dims 16 exceed the last dimension 8, mode 8 is neither allowed value, and three factors fall
    // short of the 8 / 2 = 4 pairs.
    expect_errors({
        {"dimensions", [] { RoPEConfig(0); }, "RoPEConfig.dimensions must be positive"},
        {"positions type", rope(RoPEConfig(8, 2), x, p_f32), "RoPE positions must be GGML_TYPE_I32"},
        {"positions rank", rope(RoPEConfig(8, 2), x, p_2d), "positions rank mismatch: expected [3], got [1, 3]"},
        {"too wide", rope(RoPEConfig(16, 2), x, p), "RoPE dimensions exceed input last dimension"},
        {"rank 3", rope(RoPEConfig(8, 2), x3, p), "RoPE input must be [batch, steps, heads, head_dim]"},
        {"mode", rope(RoPEConfig(8, 8), x, p), "RoPE mode must be 0 (normal) or 2 (neox)"},
        {"factors",
         [&] {
             RoPEModule(RoPEConfig(8, 2)).build(ctx, x, p, h.input({3}, {1, 1, 1}));
         },
         "RoPE frequency factors shape mismatch: expected [4], got [3]"},
    });
}

TEST(SplitRoPEModule, RotatesHalvesAndBroadcastsTables) {
    const int64_t B = 2, H = 2, T = 3, D = 4, half = 2;
    const auto xv = random_values(B * H * T * D, 3);
    // Tables cover H * T rows of half entries each; their leading dimension of 1 is broadcast over
    // the B batch items.
    const auto cv = random_values(H * T * half, 4);
    const auto sv = random_values(H * T * half, 5);
    NnGraphHarness h;
    const auto cos = h.input({1, H, T, half}, cv);
    const auto sin = h.input({1, H, T, half}, sv);
    const auto out = SplitRoPEModule(SplitRoPEConfig(D)).build(h.ctx(), h.input({B, H, T, D}, xv), cos, sin);
    // The same rotation through the attention form: [B, T, H * D] input.
    std::vector<float> xt(xv.size());
    // Reorders [B, H, T, D] into [B, T, H, D], which is the same memory as [B, T, H * D], so both
    // modules rotate identical values.
    for (int64_t b = 0; b < B; ++b)
        for (int64_t hh = 0; hh < H; ++hh)
            for (int64_t t = 0; t < T; ++t)
                for (int64_t d = 0; d < D; ++d) xt[((b * T + t) * H + hh) * D + d] = xv[((b * H + hh) * T + t) * D + d];
    const auto out2 =
        SplitRoPEAttentionModule(SplitRoPEAttentionConfig(H, D)).build(h.ctx(), h.input({B, T, H * D}, xt), cos, sin);
    // Feature i is paired with feature half + i, and table row r = hh * T + t is shared across all
    // batch items.
    std::vector<float> expected(xv.size());
    for (int64_t b = 0; b < B; ++b)
        for (int64_t r = 0; r < H * T; ++r)
            for (int64_t i = 0; i < half; ++i) {
                const float x1 = xv[(b * H * T + r) * D + i], x2 = xv[(b * H * T + r) * D + half + i];
                const float c = cv[r * half + i], s = sv[r * half + i];
                expected[(b * H * T + r) * D + i] = x1 * c - x2 * s;
                expected[(b * H * T + r) * D + half + i] = x1 * s + x2 * c;
            }
    const auto got = h.run({out, out2});
    expect_near_all(got[0], expected, 1e-5f, "split");
    expect_near_all(got[1], expected, 1e-5f, "attention form");
    // The attention form gives its result in [B, H, T, D] order, the same as the split module.
    EXPECT_EQ(out2.shape, (TensorShape{B, H, T, D}));

    // A cos table with batch 2 against input batch 3 must be refused as a cos shape mismatch.
    const auto bad = h.input({2, H, T, half}, random_values(2 * H * T * half, 6));
    const auto x3 = h.input({3, H, T, D}, random_values(3 * H * T * D, 7));
    expect_errors({
        {"odd", [] { SplitRoPEConfig(3); }, "SplitRoPEConfig.dimensions must be even"},
        {"heads", [] { SplitRoPEAttentionConfig(0, 4); }, "SplitRoPEAttentionConfig.heads must be positive"},
        {"head_dim odd", [] { SplitRoPEAttentionConfig(2, 5); }, "SplitRoPEAttentionConfig.head_dim must be even"},
        {"batch", [&] { SplitRoPEModule(SplitRoPEConfig(D)).build(h.ctx(), x3, bad, sin); },
         "SplitRoPE cos shape mismatch"},
    });
}

TEST(FastKVSetRowsModule, WritesOnlyTheAddressedRows) {
    // E = H * D = 8 floats per cache row.
    const int64_t S = 6, H = 2, D = 4, E = H * D;
    const auto base = random_values(2 * S * E, 1);
    const auto row = random_values(2 * E, 2);
    // accept_half goes to the module constructor; cache_type is the type of the cache leaf.
    struct Case {
        const char* label;
        int64_t batch;
        std::vector<int32_t> index;
        int32_t accept_half;
        ggml_type cache_type;
    };
    // Indices are flat over batch * S rows: in the batched case S + 1 = 7 is step 1 of batch item
    // 1, and index entry b takes row b of r.
    for (const Case& c : {Case{"single", 1, {5}, 0, GGML_TYPE_F32}, Case{"batched", 2, {3, S + 1}, 0, GGML_TYPE_F32},
                          Case{"f16 cache", 1, {2}, 1, GGML_TYPE_F16}}) {
        NnGraphHarness h;
        const std::vector<float> cache_values(base.begin(), base.begin() + c.batch * S * E);
        const auto cache = h.input({c.batch, S, H, D}, cache_values, c.cache_type);
        const auto r = h.input({c.batch, 1, H, D}, std::vector<float>(row.begin(), row.begin() + c.batch * E));
        // One index per batch item, the {batch} index form.
        const auto idx = h.input_i32({static_cast<int64_t>(c.index.size())}, c.index);
        const LogicalTensor written = FastKVSetRowsModule(c.accept_half).build(h.ctx(), h.graph(), cache, r, idx);
        EXPECT_EQ(written.shape, cache.shape) << c.label;
        // The write is part of the graph even when its result is not asked for:
        // read the cache leaf itself.
        const auto other = h.input({1}, {0.0f});
        // Element [1] of the result is the cache leaf.
        const auto got = h.run({other, cache})[1];
        // Round-tripping through the cache type makes the F16 case exact, so the tolerance can be
        // 0.
        auto expected = korvel_test::round_trip(cache_values, c.cache_type, E);
        for (size_t b = 0; b < c.index.size(); ++b) {
            const int64_t flat = c.index[b];
            const auto written_row = korvel_test::round_trip(
                std::vector<float>(row.begin() + b * E, row.begin() + (b + 1) * E), c.cache_type, E);
            // Rows land at flat * E in the whole cache buffer, matching the flat indexing above.
            std::copy(written_row.begin(), written_row.end(), expected.begin() + flat * E);
        }
        expect_near_all(got, expected, 0.0f, c.label);
    }
}

TEST(FastKVSetRowsModule, BlockWriteAndRefusals) {
    const int64_t S = 8, H = 1, D = 4;
    NnGraphHarness h;
    auto& ctx = h.ctx();
    const auto base = random_values(S * D, 3);
    const auto rows = random_values(3 * D, 4);
    const auto cache = h.input({1, S, H, D}, base);
    const auto idx = h.input_i32({3}, {6, 1, 4});
    const LogicalTensor written =
        FastKVSetRowsModule().build_block(ctx, h.graph(), cache, h.input({1, 3, H, D}, rows), idx);
    auto expected = base;
    for (int r = 0; r < 3; ++r)
        std::copy(rows.begin() + r * D, rows.begin() + (r + 1) * D,
                  expected.begin() + std::vector<int>{6, 1, 4}[r] * D);
    // Every row not named in the index must keep its starting value.
    expect_near_all(h.run(written), expected, 0.0f);

    NnGraphHarness e;
    auto& ectx = e.ctx();
    ggml_cgraph* graph = e.graph();
    // Eight heads of 16 give 128 floats per row; c4 has batch 4 to trip the batch-1 rules.
    const auto c4 = e.input({4, 64, 8, 16}, std::vector<float>(4 * 64 * 128, 0.0f));
    const auto r4 = e.input({4, 1, 8, 16}, std::vector<float>(4 * 128, 0.0f));
    const auto c1 = e.input({1, 64, 8, 16}, std::vector<float>(64 * 128, 0.0f));
    const auto c1h = e.input({1, 64, 8, 16}, std::vector<float>(64 * 128, 0.0f), GGML_TYPE_F16);
    const auto r1 = e.input({1, 1, 8, 16}, std::vector<float>(128, 0.0f));
    const auto i1 = e.input_i32({1}, {0});
    const auto i2 = e.input_i32({2}, {0, 1});
    const auto f1 = e.input({1}, {0.0f});
    const auto rows65 = e.input({1, 65, 8, 16}, std::vector<float>(65 * 128, 0.0f));
    const auto i65 = e.input_i32({65}, std::vector<int32_t>(65, 0));
    // Wraps a ggml_view_4d of c4 as a [1, 64, 8, 16] tensor; both build and build_block must
    // refuse it as a cache.
    const auto c_view = wrap_ggml_tensor(ggml_view_4d(ectx.ggml, c4.tensor, 16, 8, 64, 1, c4.tensor->nb[1],
                                                      c4.tensor->nb[2], c4.tensor->nb[3], c4.tensor->nb[3]),
                                         {1, 64, 8, 16}, 0);
    // The default module takes only f32 caches; half_ok, built with 1, also accepts an F16 cache.
    const FastKVSetRowsModule f32_only, half_ok(1);
    // Each entry trips one rule; rows65 carries 65 rows with 65 indices, which the block path
    // refuses.
    expect_errors({
        {"no graph", [&] { f32_only.build(ectx, nullptr, c1, r1, i1); }, "FastKVSetRowsModule requires a graph"},
        {"single with batch", [&] { f32_only.build(ectx, graph, c4, r4, i1); },
         "FastKVSetRowsModule single row_index mode requires batch size 1"},
        {"index shape", [&] { f32_only.build(ectx, graph, c4, r4, i2); },
         "FastKVSetRowsModule row_index must have shape {1} or {batch}"},
        {"f16 refused", [&] { f32_only.build(ectx, graph, c1h, r1, i1); },
         "FastKVSetRowsModule requires f32 cache and row tensors"},
        {"index type", [&] { f32_only.build(ectx, graph, c1, r1, f1); },
         "FastKVSetRowsModule requires i32 or i64 row_index tensor"},
        {"view cache", [&] { f32_only.build(ectx, graph, c_view, r1, i1); },
         "FastKVSetRowsModule requires a contiguous cache tensor"},
        {"row shape", [&] { f32_only.build(ectx, graph, c1, r4, i1); },
         "row shape mismatch: expected [1, 1, 8, 16], got [4, 1, 8, 16]"},
        {"block too long", [&] { half_ok.build_block(ectx, graph, c1, rows65, i65); },
         "FastKVSetRowsModule block requires one sequence, f32 rows and integer indices"},
        {"block view", [&] { half_ok.build_block(ectx, graph, c_view, r1, i1); },
         "FastKVSetRowsModule block cache type or layout is unsupported"},
    });
    // The same F16 cache that f32_only refused builds once half-precision caches are accepted.
    EXPECT_NO_THROW(half_ok.build(ectx, graph, c1h, r1, i1));
}

}  // namespace
