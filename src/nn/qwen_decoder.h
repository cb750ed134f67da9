// The Qwen decoder on top of its layer: a stack of layers, the final RMSNorm
// and optionally the vocabulary projection, each in a full-sequence form
// (prefill, classification) and in static-cache forms (decoding) that create
// their own cache tensors and hand them back as a key/value cache.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nn/batched_kv_cache.h"
#include "nn/qwen_decoder_layer.h"
#include "nn/transformer_kv_cache.h"

namespace engine::nn {

struct QwenDecoderStackConfig : QwenDecoderLayerConfig {
    int64_t layers = 0;

    // The configuration every layer is built with (validated).
    QwenDecoderLayerConfig layer_config() const;
    void validate() const;
};

struct QwenDecoderHiddenConfig : QwenDecoderStackConfig {
    int32_t all_steps = 0;  // 1 keeps every step of the normalised output, else the last one
    int32_t static_cache_type = GGML_TYPE_F32;

    // Returns static_cache_type.
    int32_t validate() const;
};

struct QwenCausalDecoderConfig : QwenDecoderStackConfig {
    int64_t logits_size = 0;
    int32_t all_steps = 0;
    bool lm_head_bias = false;
    int32_t lm_head_precision = 0;
    int32_t logits_input_type = GGML_TYPE_F32;
    bool cast_logits_input = false;
    int32_t static_cache_type = GGML_TYPE_F32;

    // Returns static_cache_type.
    int32_t validate() const;
    QwenDecoderHiddenConfig hidden_config() const;
};

struct QwenDecoderStackWeights {
    std::vector<QwenDecoderLayerWeights> layers;
};

struct QwenDecoderHiddenWeights : QwenDecoderStackWeights {
    NormWeights norm;
};

struct QwenCausalDecoderWeights : QwenDecoderHiddenWeights {
    WeightAndBias lm_head;  // [logits_size, hidden]
};

struct QwenDecoderLayerKV {
    std::optional<LogicalTensor> key;  // [B, P, KV, D]
    std::optional<LogicalTensor> value;
};

struct QwenDecoderStackState {
    std::vector<QwenDecoderLayerKV> layers;
};

struct QwenDecoderStackOutput {
    LogicalTensor hidden;                    // last layer's output, before the final norm
    std::vector<QwenDecoderLayerKV> layers;  // each layer's new key/value rows
};

struct QwenDecoderOutput {
    LogicalTensor hidden;
    LogicalTensor normed;
    LogicalTensor logits;  // causal module only
    std::vector<QwenDecoderLayerKV> layers;
};

template <typename Cache>
struct QwenDecoderCacheOutput {
    LogicalTensor hidden;
    LogicalTensor normed;
    LogicalTensor logits;  // causal module only
    Cache cache;
};

using QwenDecoderStaticOutput = QwenDecoderCacheOutput<TransformerKVCache>;
using QwenDecoderBatchedStaticOutput = QwenDecoderCacheOutput<TransformerBatchedKVCache>;

class QwenDecoderStackModule {
public:
    explicit QwenDecoderStackModule(const QwenDecoderStackConfig& config) : config_(config) { config_.validate(); }
    const QwenDecoderStackConfig& config() const { return config_; }
    QwenDecoderStackOutput build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                 const LogicalTensor& positions, const QwenDecoderStackWeights& weights,
                                 const std::optional<QwenDecoderStackState>& state = std::nullopt,
                                 const std::optional<LogicalTensor>& mask = std::nullopt) const;

private:
    QwenDecoderStackConfig config_;
};

class QwenDecoderHiddenModule {
public:
    explicit QwenDecoderHiddenModule(const QwenDecoderHiddenConfig& config) : config_(config) { config_.validate(); }
    const QwenDecoderHiddenConfig& config() const { return config_; }

    // input [B, T, hidden] -> hidden, normed (all steps or the last), new key/value rows.
    QwenDecoderOutput build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& positions,
                            const QwenDecoderHiddenWeights& weights,
                            const std::optional<QwenDecoderStackState>& state = std::nullopt,
                            const std::optional<LogicalTensor>& mask = std::nullopt) const;
    // input [1, 1, hidden]; creates [1, S, KV, D] caches in the context.
    QwenDecoderStaticOutput build_static_cache(const ModuleBuildContext& ctx, ggml_cgraph* graph,
                                               const LogicalTensor& input, const LogicalTensor& positions,
                                               const QwenDecoderHiddenWeights& weights, int64_t cache_steps,
                                               const std::optional<LogicalTensor>& mask = std::nullopt,
                                               const std::optional<LogicalTensor>& cache_slot = std::nullopt) const;
    // input [B, 1, hidden]; creates [B, S, KV, D] caches in the context.
    QwenDecoderBatchedStaticOutput build_batched_static_cache(
        const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
        const QwenDecoderHiddenWeights& weights, int64_t cache_steps,
        const std::optional<LogicalTensor>& mask = std::nullopt,
        const std::optional<LogicalTensor>& cache_slot = std::nullopt) const;

private:
    QwenDecoderHiddenConfig config_;
};

class QwenCausalDecoderModule {
public:
    explicit QwenCausalDecoderModule(const QwenCausalDecoderConfig& config) : config_(config) { config_.validate(); }
    const QwenCausalDecoderConfig& config() const { return config_; }

    QwenDecoderOutput build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& positions,
                            const QwenCausalDecoderWeights& weights,
                            const std::optional<QwenDecoderStackState>& state = std::nullopt,
                            const std::optional<LogicalTensor>& mask = std::nullopt) const;
    QwenDecoderStaticOutput build_static_cache(const ModuleBuildContext& ctx, ggml_cgraph* graph,
                                               const LogicalTensor& input, const LogicalTensor& positions,
                                               const QwenCausalDecoderWeights& weights, int64_t cache_steps,
                                               const std::optional<LogicalTensor>& mask = std::nullopt,
                                               const std::optional<LogicalTensor>& cache_slot = std::nullopt) const;
    QwenDecoderBatchedStaticOutput build_batched_static_cache(
        const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
        const QwenCausalDecoderWeights& weights, int64_t cache_steps,
        const std::optional<LogicalTensor>& mask = std::nullopt,
        const std::optional<LogicalTensor>& cache_slot = std::nullopt) const;

private:
    LogicalTensor logits(const ModuleBuildContext& ctx, const LogicalTensor& normed,
                         const QwenCausalDecoderWeights& weights) const;
    template <typename Output>
    Output with_logits(const ModuleBuildContext& ctx, const QwenCausalDecoderWeights& weights, Output out) const {
        out.logits = logits(ctx, out.normed, weights);
        return out;
    }

    QwenCausalDecoderConfig config_;
};

// The last step of [B, T, C] (a view) unless all_steps is 1.
LogicalTensor select_last_step(const ModuleBuildContext& ctx, const LogicalTensor& tensor, int32_t all_steps);
TransformerKVCacheOptions kv_cache_options_for_type(int32_t type);

}  // namespace engine::nn
