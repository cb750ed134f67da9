/*
 * Builds ggml graph nodes for scaled dot-product attention on logical [B, H, T, D] tensors, whose
 * ggml ne order is the reverse. ScaledDotProductAttentionModule::build validates the config and
 * the q, k, v shapes, computes the scale 1/sqrt(D), and dispatches on the configured lowering to
 * one of four builders. Every builder returns context in [B, Tq, H, D] order. Before any node is
 * built, the mask checks repeat the ggml broadcast rules, so a bad mask raises a runtime_error
 * that names its owner.
 */
#include "nn/attention_modules.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "nn/layout_modules.h"
#include "nn/linear_modules.h"

namespace engine::nn {

namespace {

constexpr const char* kModule = "ScaledDotProductAttention";

// A null owner falls back to this module's name, so the public mask checks can be called without
// one.
std::string owner_text(const char* owner) { return owner != nullptr ? owner : kModule; }

// ggml shape of the scores q·kᵀ: [Tk, Tq, H, B].
std::array<int64_t, 4> score_ne(const LogicalTensor& q, int64_t key_steps) {
    // Logical dims are [B, H, Tq, D] and the result lists them innermost first; e.g. q [2, 8, 4,
    // 64] with 10 key steps gives [10, 4, 8, 2].
    return {key_steps, q.shape.dims[2], q.shape.dims[1], q.shape.dims[0]};
}

// Layout test shared by both mask consumers; `consumer` only names the operator in the contiguity
// message.
void check_mask_layout(const LogicalTensor& mask, const std::array<int64_t, 4>& scores, const std::string& owner,
                       const char* consumer) {
    if (!mask.is_valid()) {
        throw std::runtime_error(owner + " attention mask is invalid");
    }
    if (!ggml_is_contiguous(mask.tensor)) {
        throw std::runtime_error(owner + " " + consumer + " requires a contiguous attention mask");
    }
    const ggml_tensor* m = mask.tensor;
    // The mask must span exactly the key axis, cover at least the query rows, and tile the head
    // and batch axes evenly; for scores [10, 4, 8, 2], a mask with ne [10, 4, 1, 1] or [10, 8, 8,
    // 2] fits, while [10, 4, 3, 1] fails because 8 % 3 != 0.
    const bool fits = m->ne[0] == scores[0] && m->ne[1] >= scores[1] && m->ne[2] >= 1 && m->ne[3] >= 1 &&
                      scores[2] % m->ne[2] == 0 && scores[3] % m->ne[3] == 0;
    if (!fits) {
        throw std::runtime_error(owner + " attention mask shape " + format_tensor_shape(mask.shape) +
                                 " does not fit scores of " + std::to_string(scores[1]) + " query steps over " +
                                 std::to_string(scores[0]) + " key steps");
    }
}

// Precision 0 keeps ggml's default; any other value is cast to ggml_prec and set on the product
// node, which is returned for chaining.
ggml_tensor* with_precision(ggml_tensor* product, int32_t precision) {
    if (precision != 0) {
        ggml_mul_mat_set_prec(product, static_cast<ggml_prec>(precision));
    }
    return product;
}

}  // namespace

ScaledDotProductAttentionConfig::ScaledDotProductAttentionConfig(int64_t head_dim_, int32_t lowering_,
                                                                 int32_t precision_, int32_t causal_)
    : head_dim(head_dim_), lowering(lowering_), precision(precision_), causal(causal_) {
    // Validating at construction makes a non-positive head_dim fail at once rather than at build
    // time.
    validate();
}

void ScaledDotProductAttentionConfig::validate() const {
    if (head_dim <= 0) {
        throw std::runtime_error("ScaledDotProductAttentionConfig.head_dim must be positive");
    }
}

// E.g. head_dim 64 gives 0.125.
float attention_scale(int64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

// q must be [B, H, Tq, D] and k, v [B, H, Tk, D], with all three sharing B, H and D; only the
// query step count may differ from the key step count.
int64_t validate_attention_inputs(const LogicalTensor& q, const LogicalTensor& k, const LogicalTensor& v,
                                  int64_t head_dim) {
    check_tensor_rank(q, 4, 4, "q_heads");
    check_tensor_rank(k, 4, 4, "k_heads");
    check_tensor_rank(v, 4, 4, "v_heads");
    if (q.shape.dims[0] != k.shape.dims[0] || q.shape.dims[0] != v.shape.dims[0]) {
        throw std::runtime_error("ScaledDotProductAttention batch size mismatch");
    }
    if (q.shape.dims[1] != k.shape.dims[1] || q.shape.dims[1] != v.shape.dims[1]) {
        throw std::runtime_error("ScaledDotProductAttention head count mismatch");
    }
    if (k.shape.dims[2] != v.shape.dims[2]) {
        throw std::runtime_error("ScaledDotProductAttention key/value step mismatch");
    }
    if (q.shape.dims[3] != head_dim || k.shape.dims[3] != head_dim || v.shape.dims[3] != head_dim) {
        throw std::runtime_error("ScaledDotProductAttention head dimension mismatch");
    }
    return k.shape.dims[2];
}

void check_softmax_mask(const LogicalTensor& mask, const std::array<int64_t, 4>& scores, const char* owner) {
    const std::string who = owner_text(owner);
    // The type check runs only on a valid mask; an invalid one is then rejected by
    // check_mask_layout.
    if (mask.is_valid() && mask.tensor->type != GGML_TYPE_F16 && mask.tensor->type != GGML_TYPE_F32) {
        throw std::runtime_error(who + " softmax attention mask must be GGML_TYPE_F16 or GGML_TYPE_F32");
    }
    check_mask_layout(mask, scores, who, "softmax");
}

void check_flash_mask(const LogicalTensor& mask, const std::array<int64_t, 4>& scores, const char* owner) {
    const std::string who = owner_text(owner);
    // Flash attention takes only f16 masks, while the softmax path also accepts f32.
    if (mask.is_valid() && mask.tensor->type != GGML_TYPE_F16) {
        throw std::runtime_error(who + " flash attention mask must be GGML_TYPE_F16");
    }
    check_mask_layout(mask, scores, who, "flash attention");
}

// E.g. rank 3 gives {0, 2, 1, 3} and rank 4 gives {0, 1, 3, 2}.
std::array<int32_t, 4> last_two_swapped_permutation(uint64_t rank) {
    if (rank < 2) {
        throw std::runtime_error("ScaledDotProductAttention CPU matmul requires rank >= 2");
    }
    std::array<int32_t, 4> perm{0, 1, 2, 3};
    std::swap(perm[rank - 1], perm[rank - 2]);
    return perm;
}

// right is turned into a dense [.., N, K] so that ggml_mul_mat, which dots rows of its first
// operand with rows of its second, sees K as the inner length of both operands.
LogicalTensor cpu_matmul(const ModuleBuildContext& ctx, const LogicalTensor& left, const LogicalTensor& right,
                         int32_t precision) {
    require_ggml(ctx);
    const uint64_t r = right.shape.rank;
    const LogicalTensor right_t = materialize_tensor(
        ctx,
        TransposeModule::build(TransposeConfig(last_two_swapped_permutation(r), static_cast<int64_t>(r)), ctx, right));
    // ggml_mul_mat(right_t, left) has ne [N, M, ..], which is logical [.., M, N]; e.g. left [3, 4,
    // 5] and right [3, 5, 6] give [3, 4, 6].
    ggml_tensor* product = with_precision(ggml_mul_mat(ctx.ggml, right_t.tensor, left.tensor), precision);
    // The result keeps left's leading dims, takes N from right's last dim, and is tagged f32.
    return wrap_ggml_tensor(product, left.shape.with_last_dim(right.shape.dims[r - 1]), GGML_TYPE_F32);
}

// Scores q·kᵀ [B, H, Tq, Tk] are softmaxed over keys and multiplied with v into [B, H, Tq, D].
LogicalTensor attention_matmul(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                               const LogicalTensor& v, AttentionMask mask, float scale, int32_t precision,
                               int32_t causal) {
    require_ggml(ctx);
    if (mask != nullptr) {
        check_softmax_mask(*mask, score_ne(q, k.shape.dims[2]), kModule);
    }
    // k becomes [B, H, D, Tk], so the product with q is [B, H, Tq, Tk].
    const LogicalTensor kt = transpose(ctx, k, {0, 1, 3, 2});
    LogicalTensor scores = MatMulModule::build(ctx, q, kt);
    // Precision is set on the scores node that MatMulModule returns, before that node is
    // materialized.
    with_precision(scores.tensor, precision);
    scores = materialize_tensor(ctx, scores);
    ggml_tensor* probs = nullptr;
    // With a mask, ggml_soft_max_ext multiplies by scale and then adds the mask; `causal` is not
    // read on this path, so the mask itself must carry any causality.
    if (mask != nullptr) {
        probs = ggml_soft_max_ext(ctx.ggml, scores.tensor, mask->tensor, scale, 0.0f);
    } else {
        ggml_tensor* s = ggml_scale(ctx.ggml, scores.tensor, scale);
        if (causal == 1) {
            // With n_past 0, ggml_diag_mask_inf sets each score whose key index exceeds its query
            // index to -inf, so softmax gives those keys zero weight.
            s = ggml_diag_mask_inf(ctx.ggml, s, 0);
        }
        probs = ggml_soft_max(ctx.ggml, s);
    }
    const LogicalTensor p = wrap_ggml_tensor(probs, scores.shape, GGML_TYPE_F32);
    const LogicalTensor out = MatMulModule::build(ctx, p, v);
    with_precision(out.tensor, precision);
    // [B, H, Tq, D] is swapped to [B, Tq, H, D], the same order the flash lowerings return.
    return transpose(ctx, out, {0, 2, 1, 3});
}

// Shared by both flash lowerings; the caller decides whether q, k and v are dense copies or the
// original views.
LogicalTensor flash_attention_node(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                   const LogicalTensor& v, AttentionMask mask, float scale, int32_t precision,
                                   const char* owner) {
    require_ggml(ctx);
    const std::string who = owner_text(owner);
    if (mask != nullptr) {
        check_flash_mask(*mask, score_ne(q, k.shape.dims[2]), owner);
    }
    // nb[0] equal to the element size means the elements inside each head row are adjacent,
    // whatever the strides of the outer axes.
    for (const LogicalTensor* t : {&q, &k, &v}) {
        if (t->tensor->nb[0] != ggml_type_size(t->tensor->type)) {
            throw std::runtime_error(who + " flash attention requires packed head rows");
        }
    }
    if (q.tensor->type != GGML_TYPE_F32) {
        throw std::runtime_error(who + " flash attention requires f32 queries");
    }
    // The query head count must be a whole multiple of the key head count so several query heads
    // can share one key/value head; e.g. 8 query heads over 2 key heads pass, over 3 they fail.
    if (q.shape.dims[1] % k.shape.dims[1] != 0 || k.shape.dims[1] != v.shape.dims[1]) {
        throw std::runtime_error(who + " flash attention head counts do not broadcast");
    }
    // A null mask builds an unmasked node; the two zeros are ggml's max_bias and logit softcap
    // arguments.
    ggml_tensor* node = ggml_flash_attn_ext(ctx.ggml, q.tensor, k.tensor, v.tensor,
                                            mask != nullptr ? mask->tensor : nullptr, scale, 0.0f, 0.0f);
    // Unlike with_precision, this sets the precision every time, including for 0.
    ggml_flash_attn_ext_set_prec(node, static_cast<ggml_prec>(precision));
    // The flash node emits ne [Dv, H, Tq, B], which reads as logical [B, Tq, H, Dv]; Dv is taken
    // from v.
    const TensorShape out{q.shape.dims[0], q.shape.dims[2], q.shape.dims[1], v.shape.dims[3]};
    return wrap_ggml_tensor(node, out, GGML_TYPE_F32);
}

LogicalTensor attention_flash(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                              const LogicalTensor& v, AttentionMask mask, float scale, int32_t precision,
                              int32_t causal) {
    require_ggml(ctx);
    // The flash node has no causal flag, so causal attention without a mask is rejected instead of
    // being computed without causality.
    if (mask == nullptr && causal == 1) {
        throw std::runtime_error("ScaledDotProductAttention flash lowering requires an explicit causal mask");
    }
    // q, k and v are materialized before the flash node is built.
    return flash_attention_node(ctx, materialize_tensor(ctx, q), materialize_tensor(ctx, k), materialize_tensor(ctx, v),
                                mask, scale, precision, kModule);
}

LogicalTensor attention_flash_view_preserving(const ModuleBuildContext& ctx, const LogicalTensor& q,
                                              const LogicalTensor& k, const LogicalTensor& v, AttentionMask mask,
                                              float scale, int32_t precision, int32_t causal) {
    require_ggml(ctx);
    if (mask == nullptr && causal == 1) {
        throw std::runtime_error(
            "ScaledDotProductAttention view-preserving flash lowering requires an explicit causal mask");
    }
    // Inputs reach the flash node unmaterialized, so strided views pass as long as their head rows
    // are packed.
    return flash_attention_node(ctx, q, k, v, mask, scale, precision, kModule);
}

// Computes one head with 2D ggml ops; attention_cpu_per_head calls it once per batch entry and
// head.
LogicalTensor attention_single_head_cpu(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                        const LogicalTensor& v, float scale, int32_t precision, int32_t causal) {
    require_ggml(ctx);
    for (const LogicalTensor* t : {&q, &k, &v}) {
        if (t->shape.rank != 4 || t->shape.dims[0] != 1 || t->shape.dims[1] != 1) {
            throw std::runtime_error("ScaledDotProductAttention ExplicitCpuPerHead expects one sliced batch/head");
        }
    }
    const int64_t tq = q.shape.dims[2], tk = k.shape.dims[2], d = q.shape.dims[3];
    // Each slice is made dense and flattened to [T, D]; v reuses q's D, which build has already
    // checked equal through head_dim.
    const LogicalTensor q2 = reshape_tensor(ctx, materialize_tensor(ctx, q), TensorShape{tq, d});
    const LogicalTensor k2 = reshape_tensor(ctx, materialize_tensor(ctx, k), TensorShape{tk, d});
    const LogicalTensor v2 = reshape_tensor(ctx, materialize_tensor(ctx, v), TensorShape{tk, d});
    // ggml_mul_mat(k2, q2) dots every key row with every query row, giving ne [Tk, Tq], i.e.
    // logical [Tq, Tk] scores.
    ggml_tensor* scores = with_precision(ggml_mul_mat(ctx.ggml, k2.tensor, q2.tensor), precision);
    scores = ggml_scale(ctx.ggml, scores, scale);
    if (causal == 1) {
        scores = ggml_diag_mask_inf(ctx.ggml, scores, 0);
    }
    // The scaled, possibly masked scores are made contiguous before softmax runs over the Tk axis.
    ggml_tensor* probs = ggml_soft_max(ctx.ggml, ggml_cont(ctx.ggml, scores));
    // v [Tk, D] is transposed into a dense D × Tk, so each row holds one feature across all keys.
    ggml_tensor* vt = ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, v2.tensor));
    // Product ne [D, Tq]: each query's probability-weighted sum of value rows, i.e. logical [Tq,
    // D].
    ggml_tensor* out = with_precision(ggml_mul_mat(ctx.ggml, vt, probs), precision);
    const LogicalTensor rows = wrap_ggml_tensor(out, TensorShape{tq, d}, GGML_TYPE_F32);
    // Reshaped to [1, Tq, 1, D] so heads can be concatenated on dim 2.
    return reshape_tensor(ctx, materialize_tensor(ctx, rows), TensorShape{1, tq, 1, d});
}

LogicalTensor attention_cpu_per_head(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                     const LogicalTensor& v, AttentionMask mask, float scale, int32_t precision,
                                     int32_t causal) {
    require_ggml(ctx);
    // Only backend 0 is accepted, which the message names as the CPU backend.
    if (ctx.backend != 0) {
        throw std::runtime_error("ScaledDotProductAttention ExplicitCpuPerHead requires CPU backend");
    }
    if (mask != nullptr) {
        throw std::runtime_error("ScaledDotProductAttention ExplicitCpuPerHead does not support attention masks");
    }
    LogicalTensor result;
    // Every batch entry and head gets its own single-head graph, so the node count grows with B ×
    // H.
    for (int64_t b = 0; b < q.shape.dims[0]; ++b) {
        const LogicalTensor qb = slice(ctx, q, 0, b, 1);
        const LogicalTensor kb = slice(ctx, k, 0, b, 1);
        const LogicalTensor vb = slice(ctx, v, 0, b, 1);
        LogicalTensor heads;
        for (int64_t h = 0; h < q.shape.dims[1]; ++h) {
            const LogicalTensor head = attention_single_head_cpu(ctx, slice(ctx, qb, 1, h, 1), slice(ctx, kb, 1, h, 1),
                                                                 slice(ctx, vb, 1, h, 1), scale, precision, causal);
            // Heads are joined on dim 2 into [1, Tq, H, D] per batch entry; the first head starts
            // the chain.
            heads = heads.is_valid() ? concat(ctx, heads, head, 2) : head;
        }
        // Batch entries are joined on dim 0 into [B, Tq, H, D].
        result = result.is_valid() ? concat(ctx, result, heads, 0) : heads;
    }
    return materialize_tensor(ctx, result);
}

LogicalTensor ScaledDotProductAttentionModule::build(const ScaledDotProductAttentionConfig& config,
                                                     const ModuleBuildContext& ctx, const LogicalTensor& q,
                                                     const LogicalTensor& k, const LogicalTensor& v,
                                                     AttentionMask mask) {
    require_ggml(ctx);
    // The config is validated again because its fields are public and may have changed since
    // construction.
    config.validate();
    validate_attention_inputs(q, k, v, config.head_dim);
    const float scale = attention_scale(config.head_dim);
    switch (config.lowering) {
        case kAttentionMatmul:
            return attention_matmul(ctx, q, k, v, mask, scale, config.precision, config.causal);
        case kAttentionFlash:
            return attention_flash(ctx, q, k, v, mask, scale, config.precision, config.causal);
        case kAttentionFlashViewPreserving:
            return attention_flash_view_preserving(ctx, q, k, v, mask, scale, config.precision, config.causal);
        case kAttentionExplicitCpuPerHead:
            return attention_cpu_per_head(ctx, q, k, v, mask, scale, config.precision, config.causal);
        // Any lowering value outside the four enum cases throws.
        default:
            throw std::runtime_error("Unsupported scaled dot-product attention lowering");
    }
}

}  // namespace engine::nn
