// One pre-norm Qwen decoder block: RMSNorm, grouped-query self-attention with
// optional per-head q/k RMSNorm and rotary positions, output projection with
// residual, RMSNorm and a SwiGLU MLP with residual. The full-sequence build
// serves prefill (optionally continuing from a key/value prefix); the
// static-cache builds serve decoding with caches that live across graph runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nn/attention_modules.h"
#include "nn/logical_tensor.h"
#include "nn/rope_modules.h"

namespace engine::nn {

enum QwenQkvLayout : int32_t { kQwenQkvSeparate = 0, kQwenQkvPacked = 1 };
enum QwenCacheUpdateMode : int32_t { kQwenCopyToView = 0, kQwenDirectSetRows = 1 };
enum QwenMLPMode : int32_t { kQwenMlpSeparate = 0, kQwenMlpFusedSwiGLU = 1, kQwenMlpPackedGateUp = 2 };

// Optional rounding of activations to a lower precision after named stages.
struct QwenActivationCast {
    bool enabled = false;
    int32_t type = GGML_TYPE_BF16;
    bool fused_rounding = false;
    bool after_input_norm = false;
    bool after_qkv = false;
    bool after_qk_norm = false;
    bool after_rope = false;
    bool after_cache_update = false;
    bool after_attention = false;
    bool after_o_proj = false;
    bool after_attention_residual = false;
    bool after_post_attention_norm = false;
    bool mlp_projections = false;
    bool after_mlp_activation = false;
    bool after_mlp_product = false;
    bool after_mlp_residual = false;
};

struct QwenDecoderLayerConfig {
    int64_t hidden_size = 0;
    int64_t num_attention_heads = 0;
    int64_t num_key_value_heads = 0;
    int64_t head_dim = 0;
    int64_t intermediate_size = 0;
    float rms_norm_eps = 1e-5f;
    float rope_theta = 10000.0f;
    int32_t rope_mode = 2;
    int32_t disable_rope = 0;
    int32_t attention_precision = 10;
    int32_t linear_precision = 0;
    int32_t qkv_layout = kQwenQkvSeparate;
    bool qk_norm = true;
    QwenActivationCast activation_cast;
    int32_t attention_lowering = kAttentionMatmul;
    int32_t static_attention_lowering = kAttentionFlash;
    int32_t prefix_flash_mode = 0;
    int64_t grouped_attention_min_cache_steps = 0;
    bool flash_attention = true;
    int32_t cache_update = kQwenCopyToView;
    int32_t set_rows_mode = 0;
    int32_t mlp_mode = kQwenMlpSeparate;

    // Throws on an invalid configuration; returns head_dim.
    int64_t validate() const;
};

struct QwenAttentionWeights {
    WeightAndBias q_proj;                     // [H * D, hidden]
    WeightAndBias k_proj;                     // [KV * D, hidden]
    WeightAndBias v_proj;                     // [KV * D, hidden]
    std::optional<LogicalTensor> qkv_weight;  // [H * D + 2 * KV * D, hidden]
    std::optional<LogicalTensor> qkv_bias;
    WeightAndBias o_proj;  // [hidden, H * D]
    NormWeights q_norm;    // [D]
    NormWeights k_norm;    // [D]
};

struct QwenMLPWeights {
    WeightAndBias gate_proj;                    // [intermediate, hidden]
    WeightAndBias up_proj;                      // [intermediate, hidden]
    std::optional<WeightAndBias> gate_up_proj;  // [2 * intermediate, hidden], gate rows first
    WeightAndBias down_proj;                    // [hidden, intermediate]
};

struct QwenDecoderLayerWeights {
    NormWeights input_layernorm;
    QwenAttentionWeights self_attention;
    NormWeights post_attention_layernorm;
    QwenMLPWeights mlp;
    std::optional<LogicalTensor> rope_freq_factors;  // [head_dim / 2]
};

struct QwenDecoderLayerOutput {
    LogicalTensor hidden;  // [B, T, hidden]
    LogicalTensor key;     // this layer's new rows [B, T, KV, D] (or, with CopyToView, the cache views written)
    LogicalTensor value;
};

struct QwenQkv {
    LogicalTensor q, k, v;  // [B, T, H * D], [B, T, KV * D], [B, T, KV * D]
};

struct QwenHeads {
    LogicalTensor q, k, v;  // [B, T, H, D], [B, T, KV, D], [B, T, KV, D]
};

class QwenDecoderLayerModule {
public:
    explicit QwenDecoderLayerModule(const QwenDecoderLayerConfig& config) : config_(config) { config_.validate(); }
    const QwenDecoderLayerConfig& config() const { return config_; }

    // input [B, T, hidden]; positions [T] I32; prefix key/value [B, P, KV, D]
    // (both or neither); an additive mask in the layout of the attention
    // operator the configuration selects.
    QwenDecoderLayerOutput build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                 const LogicalTensor& positions, const QwenDecoderLayerWeights& weights,
                                 const std::optional<LogicalTensor>& prefix_key = std::nullopt,
                                 const std::optional<LogicalTensor>& prefix_value = std::nullopt,
                                 const std::optional<LogicalTensor>& mask = std::nullopt) const;

    // One new token of one sequence: input [1, 1, hidden]; caches [1, S, KV, D].
    QwenDecoderLayerOutput build_static_cache_update(const ModuleBuildContext& ctx, ggml_cgraph* graph,
                                                     const LogicalTensor& input, const LogicalTensor& positions,
                                                     const QwenDecoderLayerWeights& weights,
                                                     const LogicalTensor& key_cache, const LogicalTensor& value_cache,
                                                     const std::optional<LogicalTensor>& cache_slot,
                                                     const std::optional<LogicalTensor>& mask) const;
    // Several new tokens of one sequence: input [1, T, hidden]; cache_slot [T].
    QwenDecoderLayerOutput build_static_cache_block_update(
        const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
        const QwenDecoderLayerWeights& weights, const LogicalTensor& key_cache, const LogicalTensor& value_cache,
        const std::optional<LogicalTensor>& cache_slot, const std::optional<LogicalTensor>& mask) const;
    // One new token of each of B sequences: input [B, 1, hidden]; caches
    // [B, S, KV, D]; cache_slot [1] (B = 1) or [B] flat rows b * S + slot.
    QwenDecoderLayerOutput build_batched_static_cache_update(
        const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
        const QwenDecoderLayerWeights& weights, const LogicalTensor& key_cache, const LogicalTensor& value_cache,
        const std::optional<LogicalTensor>& cache_slot, const std::optional<LogicalTensor>& mask) const;

private:
    QwenDecoderLayerOutput build_static(const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input,
                                        const LogicalTensor& positions, const QwenDecoderLayerWeights& weights,
                                        const LogicalTensor& key_cache, const LogicalTensor& value_cache,
                                        const std::optional<LogicalTensor>& cache_slot,
                                        const std::optional<LogicalTensor>& mask, bool block) const;

    QwenDecoderLayerConfig config_;
};

// Rounds x to the cast precision when casting is enabled and `stage` is set.
LogicalTensor cast_activation(const ModuleBuildContext& ctx, const LogicalTensor& x, const QwenActivationCast& cast,
                              bool stage);
QwenQkv project_qkv(const ModuleBuildContext& ctx, const LogicalTensor& x, const QwenAttentionWeights& weights,
                    const QwenDecoderLayerConfig& config);
// Input RMSNorm, q/k/v projections, head split and q/k RMSNorm (with their
// casts), before rotary positions.
QwenHeads qwen_project_heads(const ModuleBuildContext& ctx, const QwenDecoderLayerConfig& config,
                             const LogicalTensor& input, const QwenDecoderLayerWeights& weights);
// The layer's RoPE settings, and q and k rotated with positions [T] (unless disabled).
RoPEConfig qwen_rope_config(const QwenDecoderLayerConfig& config);
QwenHeads qwen_apply_rope(const ModuleBuildContext& ctx, const QwenDecoderLayerConfig& config,
                          const QwenDecoderLayerWeights& weights, const LogicalTensor& positions, QwenHeads heads);
// [B, T, heads * D] -> [B, T, heads, D].
LogicalTensor split_heads(const ModuleBuildContext& ctx, const LogicalTensor& x, int64_t heads, int64_t head_dim);
// [B, KV, S, D] -> [B, KV * group, S, D]; query head h uses key/value head h / group.
LogicalTensor repeat_kv_heads(const ModuleBuildContext& ctx, const LogicalTensor& x, int64_t group);
// q [B, H, T, D], k and v [B, H, S, D] -> [B, T, H, D]. Without a mask each
// query i sees keys 0 .. i; `softmax_ext` uses the fused masked softmax even
// when the mask is absent.
LogicalTensor qwen_attention_matmul(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                    const LogicalTensor& v, int64_t head_dim, const std::optional<LogicalTensor>& mask,
                                    bool softmax_ext = false);
// Fused flash attention on dense q [B, H, T, D] and k, v [B, KV, S, D].
LogicalTensor qwen_flash_attention(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                   const LogicalTensor& v, int64_t head_dim, const std::optional<LogicalTensor>& mask,
                                   int32_t precision);
// The same with k and v used as given (cache views stay views).
LogicalTensor qwen_flash_attention_views(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                         const LogicalTensor& v, int64_t head_dim,
                                         const std::optional<LogicalTensor>& mask, int32_t precision);
// x [B, T, hidden] -> [B, T, hidden].
LogicalTensor build_qwen_mlp(const ModuleBuildContext& ctx, const LogicalTensor& x, const QwenMLPWeights& weights,
                             const QwenDecoderLayerConfig& config);
// Output projection, residual, post-attention RMSNorm, MLP and residual of a
// layer whose attention output is [B, T, H, D]; input [B, T, hidden].
LogicalTensor qwen_layer_tail(const ModuleBuildContext& ctx, const QwenDecoderLayerConfig& config,
                              const LogicalTensor& input, const LogicalTensor& attention,
                              const QwenDecoderLayerWeights& weights);
// A copy of the bundle; throws name + " bias is required" when required and absent.
WeightAndBias require_bias(const WeightAndBias& bundle, bool required, const char* name);

// Static-cache helpers.
LogicalTensor qwen_cache_view(const ModuleBuildContext& ctx, const LogicalTensor& cache, int64_t start, int64_t count,
                              int64_t kv_heads, int64_t head_dim);
// Rotates q and k [B, T, heads, D] with positions [T], or, for T = 1, with one position per batch row [B].
std::pair<LogicalTensor, LogicalTensor> apply_batched_rope(const ModuleBuildContext& ctx,
                                                           const QwenDecoderLayerConfig& config,
                                                           const QwenDecoderLayerWeights& weights,
                                                           const LogicalTensor& positions, const LogicalTensor& q,
                                                           const LogicalTensor& k, int64_t head_dim);
// Per query head attention against its key/value head: q [B, H, T, D], k and v [B, KV, S, D] -> [B, T, H, D].
LogicalTensor qwen_grouped_head_attention(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                          const LogicalTensor& v, int64_t head_dim, int64_t heads, int64_t kv_heads,
                                          const std::optional<LogicalTensor>& mask);
// Balanced concatenation tree of the list along `axis`, in list order.
LogicalTensor concat_all(const ModuleBuildContext& ctx, const std::vector<LogicalTensor>& tensors, int32_t axis);

}  // namespace engine::nn
