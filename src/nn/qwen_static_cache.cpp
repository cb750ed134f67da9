// Decode-time forms of the Qwen decoder layer: the new token's key/value rows
// are written into caches that live across graph runs, and attention reads
// the whole cache under a mask that hides the slots not yet filled.
#include <stdexcept>
#include <string>

#include "nn/kv_row_writes.h"
#include "nn/layout_modules.h"
#include "nn/qwen_decoder_layer.h"
#include "nn/rope_modules.h"
#include "nn/transformer_kv_cache.h"

namespace engine::nn {

namespace {

void require_layer_graph(ggml_cgraph* graph) {
    if (graph == nullptr) {
        throw std::runtime_error("Qwen decoder static-cache update requires a graph");
    }
}

// Attention of q [B, T, H, D] over the caches [B, S, KV, D] (step 6 rules).
LogicalTensor static_cache_attention(const ModuleBuildContext& ctx, const QwenDecoderLayerConfig& c,
                                     const LogicalTensor& q, const LogicalTensor& key_cache,
                                     const LogicalTensor& value_cache, const std::optional<LogicalTensor>& mask) {
    // group is the number of query heads that share one key/value head. For example, H 16 and KV 4
    // give group 4.
    const int64_t D = c.head_dim, H = c.num_attention_heads, KV = c.num_key_value_heads, group = H / KV;
    // q is made contiguous in [B, H, T, D] order. The keys and values stay as permuted views of
    // the caches, so the view-preserving flash path can read the caches in place.
    const LogicalTensor q_heads = materialize_tensor(ctx, transpose(ctx, q, {0, 2, 1, 3}));
    const LogicalTensor keys = transpose(ctx, key_cache, {0, 2, 1, 3});
    const LogicalTensor values = transpose(ctx, value_cache, {0, 2, 1, 3});
    const int64_t cache_steps = key_cache.shape.dims[1];
    const int32_t lowering = c.static_attention_lowering;
    // The per-head path runs only when all four conditions hold. For example, a threshold of 512,
    // S 1024 and H 16 over KV 2 take this path. With explicit per-head lowering, a shorter cache
    // or group 1 falls through to the matmul path, because the flash branch excludes this
    // lowering.
    if (lowering == kAttentionExplicitCpuPerHead && c.grouped_attention_min_cache_steps > 0 &&
        cache_steps >= c.grouped_attention_min_cache_steps && group > 1) {
        return qwen_grouped_head_attention(ctx, q_heads, materialize_tensor(ctx, keys), materialize_tensor(ctx, values),
                                           D, H, KV, mask);
    }
    // Flash attention needs the flag set and a lowering that is neither matmul nor explicit
    // per-head. Only kAttentionFlashViewPreserving keeps the cache views; the other flash
    // lowerings copy k and v to dense tensors first.
    if (c.flash_attention && lowering != kAttentionMatmul && lowering != kAttentionExplicitCpuPerHead) {
        if (lowering == kAttentionFlashViewPreserving) {
            return qwen_flash_attention_views(ctx, q_heads, keys, values, D, mask, c.attention_precision);
        }
        return qwen_flash_attention(ctx, q_heads, materialize_tensor(ctx, keys), materialize_tensor(ctx, values), D,
                                    mask, c.attention_precision);
    }
    // The matmul fallback repeats each key/value head group times so that its head count matches
    // q.
    return qwen_attention_matmul(ctx, q_heads, repeat_kv_heads(ctx, keys, group), repeat_kv_heads(ctx, values, group),
                                 D, mask);
}

}  // namespace

LogicalTensor qwen_cache_view(const ModuleBuildContext& ctx, const LogicalTensor& cache, int64_t start, int64_t count,
                              int64_t kv_heads, int64_t head_dim) {
    // The cache's own element type is passed through, so the view reads the cache in whatever
    // precision it is stored.
    return cache_view(ctx, cache, start, count, kv_heads, head_dim, "Qwen decoder", cache.type);
}

// Splits the list in halves recursively and joins the halves, which keeps the list order and
// limits the tree depth to about log2(n). For example, five tensors join as (t0, t1) with (t2,
// (t3, t4)). A single tensor is returned unchanged, with no concat.
LogicalTensor concat_all(const ModuleBuildContext& ctx, const std::vector<LogicalTensor>& tensors, int32_t axis) {
    if (tensors.empty()) {
        throw std::runtime_error("concat_all requires at least one tensor");
    }
    // The generic lambda receives itself as `self`, because a lambda cannot name itself to
    // recurse.
    const auto join = [&](auto&& self, size_t lo, size_t hi) -> LogicalTensor {
        if (hi - lo == 1) return tensors[lo];
        const size_t mid = lo + (hi - lo) / 2;
        return concat(ctx, self(self, lo, mid), self(self, mid, hi), axis);
    };
    return join(join, 0, tensors.size());
}

// Accepts two shapes of positions. If positions has length T, q and k are rotated in one call
// each. If T is 1 and positions has length B, each batch row is sliced, rotated with its own
// position and rejoined along axis 0. When B and T are both 1, the first branch handles the call.
std::pair<LogicalTensor, LogicalTensor> apply_batched_rope(const ModuleBuildContext& ctx,
                                                           const QwenDecoderLayerConfig& config,
                                                           const QwenDecoderLayerWeights& weights,
                                                           const LogicalTensor& positions, const LogicalTensor& q,
                                                           const LogicalTensor& k, int64_t head_dim) {
    const RoPEConfig rope = qwen_rope_config(config);
    const auto& factors = weights.rope_freq_factors;
    const bool vector = positions.is_valid() && positions.shape.rank == 1;
    if (vector && positions.shape.dims[0] == q.shape.dims[1]) {
        return {RoPEModule::build(rope, ctx, q, positions, factors),
                RoPEModule::build(rope, ctx, k, positions, factors)};
    }
    if (vector && q.shape.dims[1] == 1 && positions.shape.dims[0] == q.shape.dims[0]) {
        std::vector<LogicalTensor> qs, ks;
        for (int64_t i = 0; i < q.shape.dims[0]; ++i) {
            LogicalTensor p = slice(ctx, positions, 0, i, 1);
            if (ctx.backend == 3) {
                p = wrap_ggml_tensor(ggml_cont(ctx.ggml, p.tensor), p.shape, p.type);
            }
            qs.push_back(RoPEModule::build(rope, ctx, slice(ctx, q, 0, i, 1), p, factors));
            ks.push_back(RoPEModule::build(rope, ctx, slice(ctx, k, 0, i, 1), p, factors));
        }
        return {concat_all(ctx, qs, 0), concat_all(ctx, ks, 0)};
    }
    (void)head_dim;
    // Any other positions shape, or an invalid positions tensor, ends here. head_dim takes no part
    // in either branch.
    throw std::runtime_error("Qwen decoder batched static-cache RoPE positions must be [1] or [batch]");
}

// Query head i uses key/value head i / group. For example, 8 heads over 2 gives group 4, so heads
// 0..3 read head 0 and heads 4..7 read head 1. softmax_ext is set, so the fused masked softmax
// runs even without a mask. The per-head outputs are joined on axis 2, the H axis of [B, T, H, D].
LogicalTensor qwen_grouped_head_attention(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                          const LogicalTensor& v, int64_t head_dim, int64_t heads, int64_t kv_heads,
                                          const std::optional<LogicalTensor>& mask) {
    const int64_t group = heads / kv_heads;
    std::vector<LogicalTensor> outs;
    outs.reserve(static_cast<size_t>(heads));
    for (int64_t i = 0; i < heads; ++i) {
        const int64_t d = i / group;
        outs.push_back(qwen_attention_matmul(ctx, slice(ctx, q, 1, i, 1), slice(ctx, k, 1, d, 1),
                                             slice(ctx, v, 1, d, 1), head_dim, mask, true));
    }
    return concat_all(ctx, outs, 2);
}

// Shared body of the single-token and block updates. It validates the input, then projects and
// rotates the heads, writes the new key/value rows into the caches, attends over the full caches
// and runs the projection, MLP and residual tail. `block` allows T > 1, but only for one sequence
// with DirectSetRows.
QwenDecoderLayerOutput QwenDecoderLayerModule::build_static(
    const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
    const QwenDecoderLayerWeights& weights, const LogicalTensor& key_cache, const LogicalTensor& value_cache,
    const std::optional<LogicalTensor>& cache_slot, const std::optional<LogicalTensor>& mask, bool block) const {
    require_ggml(ctx);
    const QwenDecoderLayerConfig& c = config_;
    check_tensor_rank(input, 3, 3, "input");
    check_tensor_last_dim(input, c.hidden_size, "input");
    if (block && (input.shape.dims[0] != 1 || c.cache_update != kQwenDirectSetRows)) {
        throw std::runtime_error("Qwen static-cache blocks require a single sequence and DirectSetRows");
    }
    // The copy into the cache's last step and the single-slot write take exactly one row.
    if (!block && (input.shape.dims[0] != 1 || input.shape.dims[1] != 1)) {
        throw std::runtime_error("Qwen decoder static-cache update requires [1, 1, hidden] input");
    }
    require_layer_graph(graph);
    const int64_t D = c.head_dim, KV = c.num_key_value_heads;
    const QwenActivationCast& cast = c.activation_cast;
    // qwen_apply_rope takes positions of shape [T], one per new token.
    const QwenHeads heads = qwen_apply_rope(ctx, c, weights, positions, qwen_project_heads(ctx, c, input, weights));
    // k and v are made contiguous here, because both the row writer and ggml_cpy consume them as
    // the source rows.
    const LogicalTensor k = materialize_tensor(ctx, heads.k);
    const LogicalTensor v = materialize_tensor(ctx, heads.v);

    LogicalTensor keys = key_cache, values = value_cache, out_key = k, out_value = v;
    // With DirectSetRows the writer places the rows at cache_slot. Its results become the keys and
    // values that attention reads. The returned key and value stay the new rows k and v.
    if (c.cache_update == kQwenDirectSetRows) {
        if (!cache_slot.has_value()) {
            throw std::runtime_error("Qwen decoder direct static-cache update requires cache_slot");
        }
        const FastKVSetRowsModule writer(c.set_rows_mode == 1 ? 1 : 0);
        // In block form, build_block writes T rows at the T slots in cache_slot. The single form
        // writes one row.
        keys = block ? writer.build_block(ctx, graph, key_cache, k, *cache_slot)
                     : writer.build(ctx, graph, key_cache, k, *cache_slot);
        values = block ? writer.build_block(ctx, graph, value_cache, v, *cache_slot)
                       : writer.build(ctx, graph, value_cache, v, *cache_slot);
        keys = cast_activation(ctx, keys, cast, cast.after_cache_update);
        values = cast_activation(ctx, values, cast, cast.after_cache_update);
    } else {
        // With CopyToView the new row always goes to the cache's last step, S - 1, whatever
        // cache_slot holds. For example, S 128 writes row 127. The copies are expanded into the
        // graph before attention is built, and the views are returned as the output key and value.
        check_tensor_rank(key_cache, 4, 4, "key_cache");
        check_tensor_shape(value_cache, key_cache.shape, "value_cache");
        const int64_t last = key_cache.shape.dims[1] - 1;
        out_key = qwen_cache_view(ctx, key_cache, last, 1, KV, D);
        out_value = qwen_cache_view(ctx, value_cache, last, 1, KV, D);
        // Checking k against the one-step view's shape catches a KV or D mismatch before ggml_cpy
        // is built.
        check_tensor_shape(k, out_key.shape, "key row");
        ggml_build_forward_expand(graph, ggml_cpy(ctx.ggml, k.tensor, out_key.tensor));
        ggml_build_forward_expand(graph, ggml_cpy(ctx.ggml, v.tensor, out_value.tensor));
        keys = cast_activation(ctx, keys, cast, cast.after_cache_update);
        values = cast_activation(ctx, values, cast, cast.after_cache_update);
    }
    // The attention output [B, T, H, D] can be rounded before qwen_layer_tail adds the output
    // projection, residuals and MLP.
    const LogicalTensor attention =
        cast_activation(ctx, static_cache_attention(ctx, c, heads.q, keys, values, mask), cast, cast.after_attention);
    return {qwen_layer_tail(ctx, c, input, attention, weights), out_key, out_value};
}

QwenDecoderLayerOutput QwenDecoderLayerModule::build_static_cache_update(
    const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
    const QwenDecoderLayerWeights& weights, const LogicalTensor& key_cache, const LogicalTensor& value_cache,
    const std::optional<LogicalTensor>& cache_slot, const std::optional<LogicalTensor>& mask) const {
    return build_static(ctx, graph, input, positions, weights, key_cache, value_cache, cache_slot, mask, false);
}

QwenDecoderLayerOutput QwenDecoderLayerModule::build_static_cache_block_update(
    const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
    const QwenDecoderLayerWeights& weights, const LogicalTensor& key_cache, const LogicalTensor& value_cache,
    const std::optional<LogicalTensor>& cache_slot, const std::optional<LogicalTensor>& mask) const {
    return build_static(ctx, graph, input, positions, weights, key_cache, value_cache, cache_slot, mask, true);
}

// Builds one token for each of B sequences. Only DirectSetRows is accepted, and apply_batched_rope
// lets each sequence rotate with its own position. Each cache gets one writer.build call with the
// whole slot tensor, and attention then reads the returned caches under the caller's mask. The
// output key and value are the new rows, not the caches.
QwenDecoderLayerOutput QwenDecoderLayerModule::build_batched_static_cache_update(
    const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
    const QwenDecoderLayerWeights& weights, const LogicalTensor& key_cache, const LogicalTensor& value_cache,
    const std::optional<LogicalTensor>& cache_slot, const std::optional<LogicalTensor>& mask) const {
    require_ggml(ctx);
    const QwenDecoderLayerConfig& c = config_;
    check_tensor_rank(input, 3, 3, "input");
    check_tensor_last_dim(input, c.hidden_size, "input");
    if (input.shape.dims[1] != 1) {
        throw std::runtime_error("Qwen decoder batched static-cache update requires [batch, 1, hidden] input");
    }
    if (c.cache_update != kQwenDirectSetRows) {
        throw std::runtime_error("Qwen decoder batched static-cache update supports only DirectSetRows");
    }
    require_layer_graph(graph);
    const QwenActivationCast& cast = c.activation_cast;
    QwenHeads heads = qwen_project_heads(ctx, c, input, weights);
    // A nonzero disable_rope leaves q and k as projected, and no after_rope cast is applied.
    if (c.disable_rope == 0) {
        auto rotated = apply_batched_rope(ctx, c, weights, positions, heads.q, heads.k, c.head_dim);
        heads.q = cast_activation(ctx, rotated.first, cast, cast.after_rope);
        heads.k = cast_activation(ctx, rotated.second, cast, cast.after_rope);
    }
    const LogicalTensor k = materialize_tensor(ctx, heads.k);
    const LogicalTensor v = materialize_tensor(ctx, heads.v);
    const FastKVSetRowsModule writer(c.set_rows_mode == 1 ? 1 : 0);
    const LogicalTensor slot = cache_slot.value_or(LogicalTensor{});
    const LogicalTensor keys =
        cast_activation(ctx, writer.build(ctx, graph, key_cache, k, slot), cast, cast.after_cache_update);
    const LogicalTensor values =
        cast_activation(ctx, writer.build(ctx, graph, value_cache, v, slot), cast, cast.after_cache_update);
    const LogicalTensor attention =
        cast_activation(ctx, static_cache_attention(ctx, c, heads.q, keys, values, mask), cast, cast.after_attention);
    return {qwen_layer_tail(ctx, c, input, attention, weights), k, v};
}

}  // namespace engine::nn
