/*
 * Builds one Qwen decoder layer as ggml graph nodes. Input goes through RMSNorm and a packed or
 * separate Q/K/V projection, is split into heads, then gets optional per-head QK norm and RoPE.
 * Prefix keys and values, when given, are joined in front of the new rows, and attention uses one
 * of three lowerings. The tail applies the output projection, a residual, the post-attention norm,
 * the gated SiLU MLP and a second residual. Between stages cast_activation can round values to F16
 * or BF16 precision, each stage switched by its own QwenActivationCast flag. The layer returns the
 * new hidden state plus the post-RoPE key and value rows.
 */
#include "nn/qwen_decoder_layer.h"

#include <stdexcept>
#include <string>

#include "ggml-ext.h"
#include "nn/activation_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"
#include "nn/norm_modules.h"
#include "nn/rope_modules.h"

namespace engine::nn {

namespace {

// Passed as the owner name into the mask and flash-attention helpers for their messages.
constexpr const char* kOwner = "Qwen decoder";

// The bias flag follows the weights themselves, so a projection gets a bias exactly when its
// WeightAndBias holds one.
LogicalTensor linear(const ModuleBuildContext& ctx, const LogicalTensor& x, const WeightAndBias& w, int64_t in,
                     int64_t out, int32_t precision) {
    return LinearModule::build(LinearConfig(in, out, w.bias.has_value(), precision), ctx, x, w);
}

LogicalTensor rms_norm(const ModuleBuildContext& ctx, const LogicalTensor& x, const NormWeights& w, int64_t size,
                       float eps) {
    return RMSNormModule::build(NormConfig(size, eps, true, false, false), ctx, x, w);
}

}  // namespace

// Returns head_dim so build can take D from the validation call. Heads must group evenly over KV
// heads, e.g. 14 and 2 give groups of 7, while 14 and 4 are rejected.
int64_t QwenDecoderLayerConfig::validate() const {
    if (num_attention_heads <= 0 || num_key_value_heads <= 0 || head_dim <= 0) {
        throw std::runtime_error("QwenDecoderLayerConfig attention dimensions must be positive");
    }
    if (hidden_size <= 0 || intermediate_size <= 0) {
        throw std::runtime_error("QwenDecoderLayerConfig hidden sizes must be positive");
    }
    if (num_attention_heads % num_key_value_heads != 0) {
        throw std::runtime_error("QwenDecoderLayerConfig.num_attention_heads must be divisible by num_key_value_heads");
    }
    const int32_t t = activation_cast.type;
    if (activation_cast.enabled && t != GGML_TYPE_F32 && t != GGML_TYPE_F16 && t != GGML_TYPE_BF16) {
        throw std::runtime_error("QwenDecoderLayerConfig activation cast supports only f32, f16, and bf16");
    }
    // This check does not look at activation_cast.enabled, so fused_rounding with a non-BF16 type
    // throws even when casting is disabled.
    if (activation_cast.fused_rounding && t != GGML_TYPE_BF16) {
        throw std::runtime_error("QwenDecoderLayerConfig fused activation rounding requires bf16");
    }
    return head_dim;
}

// Returns x unchanged unless both the cast and this stage are on. Otherwise the result is always
// F32 with x's shape: a plain cast for an F32 target, ggml_round_bf16 for fused BF16 on
// row-contiguous data, and otherwise a cast to the target type and back to F32. That last route
// rounds values to the target precision while keeping F32 storage; fused BF16 falls back to it
// when rows are not contiguous.
LogicalTensor cast_activation(const ModuleBuildContext& ctx, const LogicalTensor& x, const QwenActivationCast& cast,
                              bool stage) {
    if (!cast.enabled || !stage) return x;
    require_ggml(ctx);
    ggml_tensor* y = nullptr;
    if (cast.type == GGML_TYPE_F32) {
        y = ggml_cast(ctx.ggml, x.tensor, GGML_TYPE_F32);
    } else if (cast.fused_rounding && cast.type == GGML_TYPE_BF16 && ggml_is_contiguous_rows(x.tensor)) {
        y = ggml_round_bf16(ctx.ggml, x.tensor);
    } else {
        y = ggml_cast(ctx.ggml, ggml_cast(ctx.ggml, x.tensor, static_cast<ggml_type>(cast.type)), GGML_TYPE_F32);
    }
    return wrap_ggml_tensor(y, x.shape, GGML_TYPE_F32);
}

QwenQkv project_qkv(const ModuleBuildContext& ctx, const LogicalTensor& x, const QwenAttentionWeights& weights,
                    const QwenDecoderLayerConfig& config) {
    const int64_t q_size = config.num_attention_heads * config.head_dim;
    const int64_t kv_size = config.num_key_value_heads * config.head_dim;
    const int32_t prec = config.linear_precision;
    // Packed layout uses one projection to q_size + 2 * kv_size and slices axis 2. E.g. H = 16, KV
    // = 2, D = 128 give q_size 2048 and kv_size 256, so Q is columns 0 to 2047, K 2048 to 2303 and
    // V 2304 to 2559.
    if (config.qkv_layout == kQwenQkvPacked) {
        if (!weights.qkv_weight.has_value()) {
            throw std::runtime_error("Qwen packed QKV layout requires self_attention.qkv_weight");
        }
        const WeightAndBias packed{*weights.qkv_weight, weights.qkv_bias};
        const LogicalTensor qkv = linear(ctx, x, packed, config.hidden_size, q_size + 2 * kv_size, prec);
        return {slice(ctx, qkv, 2, 0, q_size), slice(ctx, qkv, 2, q_size, kv_size),
                slice(ctx, qkv, 2, q_size + kv_size, kv_size)};
    }
    return {linear(ctx, x, weights.q_proj, config.hidden_size, q_size, prec),
            linear(ctx, x, weights.k_proj, config.hidden_size, kv_size, prec),
            linear(ctx, x, weights.v_proj, config.hidden_size, kv_size, prec)};
}

// Slices from the packed path are views, so the data is materialised before reshaping [B, T, heads
// * head_dim] into [B, T, heads, head_dim].
LogicalTensor split_heads(const ModuleBuildContext& ctx, const LogicalTensor& x, int64_t heads, int64_t head_dim) {
    const LogicalTensor dense = materialize_tensor(ctx, x);
    return reshape_tensor(ctx, dense, TensorShape{x.shape.dims[0], x.shape.dims[1], heads, head_dim});
}

// Takes [B, KV, S, D] and returns [B, KV * group, S, D] with each KV head's copies adjacent. Each
// head block is flattened to one row, repeated group times and reshaped, so with KV = 2 and group
// = 3, heads 0 to 2 come from KV head 0 and heads 3 to 5 from KV head 1.
LogicalTensor repeat_kv_heads(const ModuleBuildContext& ctx, const LogicalTensor& x, int64_t group) {
    if (group == 1) return x;
    const auto& d = x.shape.dims;
    const LogicalTensor flat = reshape_tensor(ctx, materialize_tensor(ctx, x), TensorShape{d[0], d[1], 1, d[2] * d[3]});
    const LogicalTensor repeated =
        materialize_tensor(ctx, repeat_to(ctx, flat, TensorShape{d[0], d[1], group, d[2] * d[3]}));
    return reshape_tensor(ctx, repeated, TensorShape{d[0], d[1] * group, d[2], d[3]});
}

LogicalTensor qwen_attention_matmul(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                    const LogicalTensor& v, int64_t head_dim, const std::optional<LogicalTensor>& mask,
                                    bool softmax_ext) {
    require_ggml(ctx);
    // Scores are [B, H, T, S], since K is transposed on its last two axes before the product.
    const LogicalTensor scores = MatMulModule::build(ctx, q, transpose(ctx, k, {0, 1, 3, 2}));
    const float scale = attention_scale(head_dim);
    ggml_tensor* probs = nullptr;
    // The mask is checked in ggml axis order (innermost first), hence the reversed score dims; the
    // extended softmax applies scale and mask in one node.
    if (mask.has_value() || softmax_ext) {
        if (mask.has_value()) {
            const auto& s = scores.shape.dims;
            check_softmax_mask(*mask, {s[3], s[2], s[1], s[0]}, kOwner);
        }
        probs = ggml_soft_max_ext(ctx.ggml, materialize_tensor(ctx, scores).tensor,
                                  mask.has_value() ? mask->tensor : nullptr, scale, 0.0f);
    } else {
        // Without a mask, scaling and ggml_diag_mask_inf with past 0 give a causal mask that lines
        // query row i up with key column i.
        ggml_tensor* masked = ggml_diag_mask_inf(ctx.ggml, ggml_scale(ctx.ggml, scores.tensor, scale), 0);
        probs = ggml_soft_max(ctx.ggml, ggml_cont(ctx.ggml, masked));
    }
    const LogicalTensor out = MatMulModule::build(ctx, wrap_ggml_tensor(probs, scores.shape, GGML_TYPE_F32), v);
    // probs times V gives [B, H, T, D]; the transpose turns it back into [B, T, H, D] for the
    // layer tail.
    return transpose(ctx, out, {0, 2, 1, 3});
}

LogicalTensor qwen_flash_attention(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                   const LogicalTensor& v, int64_t head_dim, const std::optional<LogicalTensor>& mask,
                                   int32_t precision) {
    // This path requires Q, K and V all dense and throws otherwise, unlike the views variant
    // below.
    for (const LogicalTensor* t : {&q, &k, &v}) {
        if (!is_dense_ggml_tensor(t->tensor)) {
            throw std::runtime_error("Qwen decoder flash attention expects contiguous Q/K/V heads");
        }
    }
    return flash_attention_node(ctx, q, k, v, mask.has_value() ? &*mask : nullptr, attention_scale(head_dim), precision,
                                kOwner);
}

LogicalTensor qwen_flash_attention_views(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                         const LogicalTensor& v, int64_t head_dim,
                                         const std::optional<LogicalTensor>& mask, int32_t precision) {
    // Only Q is materialised; K and V go to the flash node as the views the caller passes.
    return flash_attention_node(ctx, materialize_tensor(ctx, q), k, v, mask.has_value() ? &*mask : nullptr,
                                attention_scale(head_dim), precision, kOwner);
}

// Three MLP routes. kQwenMlpSeparate always runs SiLU and product with per-stage casts.
// kQwenMlpPackedGateUp runs one projection to 2 * inter, gate first and up second. Any other mode
// uses separate projections, fused through ggml_swiglu_split only for kQwenMlpFusedSwiGLU.
LogicalTensor build_qwen_mlp(const ModuleBuildContext& ctx, const LogicalTensor& x, const QwenMLPWeights& weights,
                             const QwenDecoderLayerConfig& config) {
    const QwenActivationCast& cast = config.activation_cast;
    const int64_t hidden = config.hidden_size, inter = config.intermediate_size;
    const int32_t prec = config.linear_precision;
    const auto unfused = [&](LogicalTensor gate, LogicalTensor up) {
        gate = cast_activation(ctx, gate, cast, cast.mlp_projections);
        up = cast_activation(ctx, up, cast, cast.mlp_projections);
        const LogicalTensor a = cast_activation(ctx, SiLUModule::build(ctx, gate), cast, cast.after_mlp_activation);
        return cast_activation(ctx, MulModule::build(ctx, a, up), cast, cast.after_mlp_product);
    };
    LogicalTensor g;
    if (config.mlp_mode == kQwenMlpSeparate) {
        LogicalTensor gate =
            cast_activation(ctx, linear(ctx, x, weights.gate_proj, hidden, inter, prec), cast, cast.mlp_projections);
        const LogicalTensor a = cast_activation(ctx, SiLUModule::build(ctx, gate), cast, cast.after_mlp_activation);
        const LogicalTensor up =
            cast_activation(ctx, linear(ctx, x, weights.up_proj, hidden, inter, prec), cast, cast.mlp_projections);
        g = cast_activation(ctx, MulModule::build(ctx, a, up), cast, cast.after_mlp_product);
    } else {
        // The fused kernels are skipped only when some MLP cast would actually apply; with casting
        // disabled the stage flags have no effect.
        const bool cast_chain =
            cast.enabled && (cast.mlp_projections || cast.after_mlp_activation || cast.after_mlp_product);
        if (config.mlp_mode == kQwenMlpPackedGateUp) {
            if (!weights.gate_up_proj.has_value()) {
                throw std::runtime_error("QwenMLPWeights.gate_up_proj is required for packed gate/up mode");
            }
            const LogicalTensor packed = linear(ctx, x, *weights.gate_up_proj, hidden, 2 * inter, prec);
            if (cast_chain) {
                // E.g. inter = 4864 makes the packed output 9728 wide, gate taking columns 0 to
                // 4863 and up 4864 to 9727.
                g = unfused(slice(ctx, packed, 2, 0, inter), slice(ctx, packed, 2, inter, inter));
            } else {
                // ggml_swiglu works on the packed tensor directly, and the result keeps the packed
                // shape with the last axis narrowed to inter.
                g = wrap_ggml_tensor(ggml_swiglu(ctx.ggml, packed.tensor), packed.shape.with_last_dim(inter),
                                     GGML_TYPE_F32);
            }
        } else {
            const LogicalTensor gate = linear(ctx, x, weights.gate_proj, hidden, inter, prec);
            const LogicalTensor up = linear(ctx, x, weights.up_proj, hidden, inter, prec);
            if (cast_chain || config.mlp_mode != kQwenMlpFusedSwiGLU) {
                g = unfused(gate, up);
            } else {
                g = wrap_ggml_tensor(ggml_swiglu_split(ctx.ggml, gate.tensor, up.tensor), gate.shape, GGML_TYPE_F32);
            }
        }
    }
    // The down projection reuses the mlp_projections flag, so one flag covers the casts of all
    // three projections.
    return cast_activation(ctx, linear(ctx, g, weights.down_proj, inter, hidden, prec), cast, cast.mlp_projections);
}

LogicalTensor qwen_layer_tail(const ModuleBuildContext& ctx, const QwenDecoderLayerConfig& config,
                              const LogicalTensor& input, const LogicalTensor& attention,
                              const QwenDecoderLayerWeights& weights) {
    const QwenActivationCast& cast = config.activation_cast;
    const int64_t qd = config.num_attention_heads * config.head_dim;
    // Attention arrives as [B, T, H, D]; it is materialised and merged to [B, T, H * D] before the
    // output projection.
    const LogicalTensor merged = reshape_tensor(ctx, materialize_tensor(ctx, attention),
                                                TensorShape{input.shape.dims[0], input.shape.dims[1], qd});
    const LogicalTensor o = cast_activation(
        ctx, linear(ctx, merged, weights.self_attention.o_proj, qd, config.hidden_size, config.linear_precision), cast,
        cast.after_o_proj);
    // The first residual adds the raw layer input; the second adds this sum h, not the input.
    const LogicalTensor h = cast_activation(ctx, AddModule::build(ctx, input, o), cast, cast.after_attention_residual);
    const LogicalTensor y = cast_activation(
        ctx, rms_norm(ctx, h, weights.post_attention_layernorm, config.hidden_size, config.rms_norm_eps), cast,
        cast.after_post_attention_norm);
    const LogicalTensor m = build_qwen_mlp(ctx, y, weights.mlp, config);
    return cast_activation(ctx, AddModule::build(ctx, h, m), cast, cast.after_mlp_residual);
}

QwenHeads qwen_project_heads(const ModuleBuildContext& ctx, const QwenDecoderLayerConfig& c, const LogicalTensor& input,
                             const QwenDecoderLayerWeights& weights) {
    const QwenActivationCast& cast = c.activation_cast;
    const int64_t D = c.head_dim;
    const LogicalTensor x = cast_activation(
        ctx, rms_norm(ctx, input, weights.input_layernorm, c.hidden_size, c.rms_norm_eps), cast, cast.after_input_norm);
    QwenQkv qkv = project_qkv(ctx, x, weights.self_attention, c);
    qkv.q = cast_activation(ctx, qkv.q, cast, cast.after_qkv);
    qkv.k = cast_activation(ctx, qkv.k, cast, cast.after_qkv);
    qkv.v = cast_activation(ctx, qkv.v, cast, cast.after_qkv);
    LogicalTensor q = split_heads(ctx, qkv.q, c.num_attention_heads, D);
    LogicalTensor k = split_heads(ctx, qkv.k, c.num_key_value_heads, D);
    // QK norm normalises each head over D with separate q_norm and k_norm weights; V is split
    // without any norm.
    if (c.qk_norm) {
        q = cast_activation(ctx, rms_norm(ctx, q, weights.self_attention.q_norm, D, c.rms_norm_eps), cast,
                            cast.after_qk_norm);
        k = cast_activation(ctx, rms_norm(ctx, k, weights.self_attention.k_norm, D, c.rms_norm_eps), cast,
                            cast.after_qk_norm);
    }
    return {q, k, split_heads(ctx, qkv.v, c.num_key_value_heads, D)};
}

RoPEConfig qwen_rope_config(const QwenDecoderLayerConfig& c) {
    // Rotation covers the full head_dim with mode and theta from the config; the remaining
    // arguments are fixed for every layer.
    return RoPEConfig(c.head_dim, c.rope_mode, c.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

QwenHeads qwen_apply_rope(const ModuleBuildContext& ctx, const QwenDecoderLayerConfig& c,
                          const QwenDecoderLayerWeights& weights, const LogicalTensor& positions, QwenHeads heads) {
    // With RoPE disabled Q and K pass through unrotated; V is never rotated, and both Q and K use
    // the same positions and frequency factors.
    if (c.disable_rope != 0) return heads;
    const QwenActivationCast& cast = c.activation_cast;
    const RoPEConfig rope = qwen_rope_config(c);
    heads.q = cast_activation(ctx, RoPEModule::build(rope, ctx, heads.q, positions, weights.rope_freq_factors), cast,
                              cast.after_rope);
    heads.k = cast_activation(ctx, RoPEModule::build(rope, ctx, heads.k, positions, weights.rope_freq_factors), cast,
                              cast.after_rope);
    return heads;
}

// Throws only when a bias is both required and missing; otherwise returns a copy of the bundle.
WeightAndBias require_bias(const WeightAndBias& bundle, bool required, const char* name) {
    if (required && !bundle.bias.has_value()) {
        throw std::runtime_error(tensor_display_name(name) + " bias is required");
    }
    return bundle;
}

QwenDecoderLayerOutput QwenDecoderLayerModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                     const LogicalTensor& positions,
                                                     const QwenDecoderLayerWeights& weights,
                                                     const std::optional<LogicalTensor>& prefix_key,
                                                     const std::optional<LogicalTensor>& prefix_value,
                                                     const std::optional<LogicalTensor>& mask) const {
    require_ggml(ctx);
    const QwenDecoderLayerConfig& c = config_;
    check_tensor_rank(input, 3, 3, "input");
    check_tensor_last_dim(input, c.hidden_size, "input");
    // A key prefix without a value prefix, or the reverse, is rejected before any nodes are built.
    if (prefix_key.has_value() != prefix_value.has_value()) {
        throw std::runtime_error("Qwen decoder layer requires both prefix_key and prefix_value or neither");
    }
    const int64_t D = c.validate();
    const int64_t H = c.num_attention_heads, KV = c.num_key_value_heads, group = H / KV;
    const QwenActivationCast& cast = c.activation_cast;
    const bool has_prefix = prefix_key.has_value();

    const QwenHeads heads = qwen_apply_rope(ctx, c, weights, positions, qwen_project_heads(ctx, c, input, weights));
    const LogicalTensor q = heads.q;
    // K and V are materialised because they are both concatenated below and returned to the caller
    // as this step's rows.
    const LogicalTensor k = materialize_tensor(ctx, heads.k);
    const LogicalTensor v = materialize_tensor(ctx, heads.v);
    // Q becomes [B, H, T, D] for every attention route.
    const LogicalTensor q_heads = transpose(ctx, q, {0, 2, 1, 3});

    LogicalTensor k_all = k, v_all = v;
    if (has_prefix) {
        const auto align = [&](const LogicalTensor& prefix, const LogicalTensor& rows) {
            // A prefix stored in another type, e.g. an F16 cache against F32 rows, is cast to the
            // new rows' type; an invalid prefix passes through as is.
            if (prefix.is_valid() && prefix.tensor->type != rows.tensor->type) {
                return wrap_ggml_tensor(ggml_cast(ctx.ggml, prefix.tensor, rows.tensor->type), prefix.shape, rows.type);
            }
            return prefix;
        };
        // Prefix rows come first on axis 1, so with P prefix steps and T new ones k_all is [B, P +
        // T, KV, D].
        k_all = concat(ctx, align(*prefix_key, k), k, 1);
        v_all = concat(ctx, align(*prefix_value, v), v, 1);
    }

    LogicalTensor attention;
    // Flash routes need flash enabled and a mask; every call without a mask takes the matmul
    // route. E.g. a prefix with kAttentionFlash fails dense_rule and also goes to matmul. Only the
    // matmul route repeats KV heads; the flash routes get K and V with KV heads as they are.
    const bool views_rule = c.flash_attention && mask.has_value() &&
                            c.attention_lowering == kAttentionFlashViewPreserving &&
                            (!has_prefix || c.prefix_flash_mode == 1);
    const bool dense_rule =
        c.flash_attention && mask.has_value() && !has_prefix && c.attention_lowering == kAttentionFlash;
    if (views_rule) {
        attention =
            qwen_flash_attention_views(ctx, materialize_tensor(ctx, q_heads), transpose(ctx, k_all, {0, 2, 1, 3}),
                                       transpose(ctx, v_all, {0, 2, 1, 3}), D, mask, c.attention_precision);
    } else if (dense_rule) {
        attention = qwen_flash_attention(
            ctx, materialize_tensor(ctx, q_heads), materialize_tensor(ctx, transpose(ctx, k_all, {0, 2, 1, 3})),
            materialize_tensor(ctx, transpose(ctx, v_all, {0, 2, 1, 3})), D, mask, c.attention_precision);
    } else {
        attention =
            qwen_attention_matmul(ctx, q_heads, repeat_kv_heads(ctx, transpose(ctx, k_all, {0, 2, 1, 3}), group),
                                  repeat_kv_heads(ctx, transpose(ctx, v_all, {0, 2, 1, 3}), group), D, mask);
    }
    attention = cast_activation(ctx, attention, cast, cast.after_attention);
    // Returns the new post-RoPE K and V without the prefix, which is why stack callers must join
    // them to the previous state themselves.
    return {qwen_layer_tail(ctx, c, input, attention, weights), k, v};
}

}  // namespace engine::nn
