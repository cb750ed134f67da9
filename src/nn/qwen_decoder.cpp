/*
 * Builds Qwen decoder graphs above the single layer. QwenDecoderStackModule runs one
 * QwenDecoderLayerModule per weight entry, feeding each layer's hidden output into the next and
 * collecting each layer's new key/value rows. QwenDecoderHiddenModule adds the final RMSNorm and
 * the last-step selection. QwenCausalDecoderModule then adds the lm-head logits. The static-cache
 * forms go through build_static_stack instead. It creates a fresh key and value tensor per layer
 * in the configured cache type, lets each layer update them, and wraps them in a
 * TransformerKVCache or TransformerBatchedKVCache.
 */
#include "nn/qwen_decoder.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "nn/layout_modules.h"
#include "nn/linear_modules.h"
#include "nn/norm_modules.h"
#include "nn/qwen_masks.h"

namespace engine::nn {

namespace {

// Only F32, F16 and BF16 are accepted as cache element types; both config validate methods use
// this, and kv_cache_options_for_type maps exactly these three to its flags.
bool is_cache_type(int32_t type) { return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16; }

// The one final RMSNorm used by the full-sequence and static-cache paths alike, so both normalise
// with the same size and epsilon taken from the stack config.
LogicalTensor final_norm(const ModuleBuildContext& ctx, const QwenDecoderStackConfig& c, const LogicalTensor& hidden,
                         const NormWeights& norm) {
    return RMSNormModule::build(NormConfig(c.hidden_size, c.rms_norm_eps, true, false, false), ctx, hidden, norm);
}

// Checks only validity, rank 3 and the last axis; batch and step counts are left to the caller,
// and message is thrown unchanged.
void check_decoder_input(const LogicalTensor& input, int64_t hidden, const std::string& message) {
    if (!input.is_valid() || input.shape.rank != 3 || input.shape.dims[2] != hidden) {
        throw std::runtime_error(message);
    }
}

// The static-cache stack shared by the hidden and causal modules, the
// single-sequence and the batched forms; `owner` names the module in messages.
template <typename Cache>
QwenDecoderCacheOutput<Cache> build_static_stack(const ModuleBuildContext& ctx, ggml_cgraph* graph,
                                                 const LogicalTensor& input, const LogicalTensor& positions,
                                                 const QwenDecoderHiddenWeights& weights, int64_t cache_steps,
                                                 const std::optional<LogicalTensor>& mask,
                                                 const std::optional<LogicalTensor>& cache_slot,
                                                 const QwenDecoderHiddenConfig& config, const std::string& owner) {
    // Fixed per instantiation. The `if` below is an ordinary branch on this constant, but the
    // return at the end needs `if constexpr`, because the two Cache constructors take different
    // argument lists and both must not be compiled.
    constexpr bool batched = std::is_same_v<Cache, TransformerBatchedKVCache>;
    // Prefixes every error, e.g. "QwenDecoderHiddenModule batched static-cache input shape must be
    // [batch, 1, hidden]".
    const std::string form = owner + (batched ? " batched static-cache" : " static-cache");
    require_ggml(ctx);
    if (graph == nullptr) {
        throw std::runtime_error(form + " build requires a graph");
    }
    require_positive_steps(cache_steps, (form + " build").c_str());
    // Batched form allows any batch with exactly one step; the single form requires batch 1 and
    // step 1, so only [1, 1, hidden] gets through.
    if (batched) {
        if (!input.is_valid() || input.shape.rank != 3 || input.shape.dims[1] != 1 ||
            input.shape.dims[2] != config.hidden_size) {
            throw std::runtime_error(form + " input shape must be [batch, 1, hidden]");
        }
    } else {
        check_decoder_input(input, config.hidden_size, form + " input shape must be [batch, steps, hidden]");
        if (input.shape.dims[0] != 1 || input.shape.dims[1] != 1) {
            throw std::runtime_error(form + " build currently supports single-token decode");
        }
    }
    // The layer-count check runs before config.validate, and its message does not carry the form
    // prefix.
    if (static_cast<int64_t>(weights.layers.size()) != config.layers) {
        throw std::runtime_error("QwenDecoderHiddenWeights layer count does not match config");
    }
    // validate checks only hidden size, layer count and cache type; the per-layer checks run
    // inside layer_config on the next line.
    const int32_t cache_type = config.validate();
    const QwenDecoderLayerModule layer(config.layer_config());
    const int64_t batch = input.shape.dims[0];
    // Each cache row holds KV * D values, e.g. KV = 2 and D = 128 give a row width of 256 passed
    // to the cache constructor.
    const int64_t KV = config.num_key_value_heads, D = config.head_dim;
    std::vector<LogicalTensor> keys, values;
    LogicalTensor hidden = input;
    // Every layer gets its own pair of newly created [batch, cache_steps, KV, D] tensors, so
    // keys[i] and values[i] always belong to weights.layers[i]; they are handed to the layer's
    // static-cache update along with graph, cache_slot and mask.
    for (const auto& layer_weights : weights.layers) {
        const TensorShape shape{batch, cache_steps, KV, D};
        keys.push_back(new_graph_tensor(ctx, cache_type, shape));
        values.push_back(new_graph_tensor(ctx, cache_type, shape));
        const QwenDecoderLayerOutput out =
            batched ? layer.build_batched_static_cache_update(ctx, graph, hidden, positions, layer_weights, keys.back(),
                                                              values.back(), cache_slot, mask)
                    : layer.build_static_cache_update(ctx, graph, hidden, positions, layer_weights, keys.back(),
                                                      values.back(), cache_slot, mask);
        // Only the hidden output is carried forward; the layer's returned key/value rows are
        // dropped, since the returned cache is built from the created tensors instead.
        hidden = out.hidden;
    }
    // No select_last_step here and all_steps is ignored, because the accepted input has exactly
    // one step.
    const LogicalTensor normed = final_norm(ctx, config, hidden, weights.norm);
    const TransformerKVCacheOptions options = kv_cache_options_for_type(cache_type);
    if constexpr (batched) {
        // Logits stay empty here; the causal module fills them afterwards through with_logits.
        return {hidden, normed, LogicalTensor{}, Cache(cache_steps, batch, KV * D, keys, values, options)};
    } else {
        return {hidden, normed, LogicalTensor{}, Cache(cache_steps, KV * D, keys, values, options)};
    }
}

}  // namespace

// Copies only the layer-level part of the stack config (slicing off layers) and validates it, so
// every caller gets a checked layer config or an exception.
QwenDecoderLayerConfig QwenDecoderStackConfig::layer_config() const {
    QwenDecoderLayerConfig layer = *this;
    layer.validate();
    return layer;
}

// The layer-level checks are reused by calling layer_config for its validation; its return value
// is not needed.
void QwenDecoderStackConfig::validate() const {
    if (layers <= 0) {
        throw std::runtime_error("QwenDecoderStackConfig.layers must be positive");
    }
    layer_config();
}

// Hides rather than calls the stack validate, so layer-level checks are not run here; each build
// path still runs them through layer_config, either directly or via the QwenDecoderStackModule
// constructor.
int32_t QwenDecoderHiddenConfig::validate() const {
    if (hidden_size <= 0) {
        throw std::runtime_error("QwenDecoderHiddenConfig requires positive hidden size");
    }
    if (layers <= 0) {
        throw std::runtime_error("QwenDecoderHiddenConfig requires a positive layer count");
    }
    if (!is_cache_type(static_cache_type)) {
        throw std::runtime_error("QwenDecoderHiddenConfig static cache type must be f32, f16, or bf16");
    }
    return static_cache_type;
}

int32_t QwenCausalDecoderConfig::validate() const {
    if (hidden_size <= 0 || logits_size <= 0) {
        throw std::runtime_error("QwenCausalDecoderConfig requires positive hidden and logits sizes");
    }
    if (layers <= 0) {
        throw std::runtime_error("QwenCausalDecoderConfig requires a positive layer count");
    }
    if (!is_cache_type(static_cache_type)) {
        throw std::runtime_error("QwenCausalDecoderConfig static cache type must be f32, f16, or bf16");
    }
    return static_cache_type;
}

// Copies the shared stack part through a base-class reference, then the two same-named fields;
// logits_size, lm-head and logits-cast settings are dropped because the hidden module does not use
// them.
QwenDecoderHiddenConfig QwenCausalDecoderConfig::hidden_config() const {
    QwenDecoderHiddenConfig hidden;
    static_cast<QwenDecoderStackConfig&>(hidden) = *this;
    hidden.all_steps = all_steps;
    hidden.static_cache_type = static_cache_type;
    return hidden;
}

// F32 leaves both flags false; e.g. GGML_TYPE_BF16 sets only enable_bf16.
TransformerKVCacheOptions kv_cache_options_for_type(int32_t type) {
    TransformerKVCacheOptions options;
    options.enable_f16 = type == GGML_TYPE_F16;
    options.enable_bf16 = type == GGML_TYPE_BF16;
    return options;
}

// With all_steps 1 the tensor is returned untouched; any other value slices axis 1 from its last
// index with length 1, e.g. [2, 7, C] becomes [2, 1, C] starting at step 6.
LogicalTensor select_last_step(const ModuleBuildContext& ctx, const LogicalTensor& tensor, int32_t all_steps) {
    if (all_steps == 1) return tensor;
    check_tensor_rank(tensor, 2, 4, "tensor");
    return slice(ctx, tensor, 1, tensor.shape.dims[1] - 1, 1);
}

QwenDecoderStackOutput QwenDecoderStackModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                     const LogicalTensor& positions,
                                                     const QwenDecoderStackWeights& weights,
                                                     const std::optional<QwenDecoderStackState>& state,
                                                     const std::optional<LogicalTensor>& mask) const {
    // Weights, and state when given, must both have exactly config.layers entries; the layer
    // module is built once and reused for every layer.
    const auto layer_count = static_cast<size_t>(config_.layers);
    if (weights.layers.size() != layer_count) {
        throw std::runtime_error("QwenDecoderStackWeights layer count does not match config.layers");
    }
    if (state.has_value() && state->layers.size() != layer_count) {
        throw std::runtime_error("QwenDecoderStackState layer count does not match config.layers");
    }
    const QwenDecoderLayerModule layer(config_.layer_config());
    QwenDecoderStackOutput out;
    out.hidden = input;
    for (size_t i = 0; i < layer_count; ++i) {
        std::optional<LogicalTensor> prefix_key, prefix_value;
        // Without state no layer gets a prefix; with state, an entry whose key or value is empty
        // passes nullopt on, and a key without a value makes the layer throw.
        if (state.has_value()) {
            prefix_key = state->layers[i].key;
            prefix_value = state->layers[i].value;
        }
        const QwenDecoderLayerOutput result =
            layer.build(ctx, out.hidden, positions, weights.layers[i], prefix_key, prefix_value, mask);
        out.hidden = result.hidden;
        // The layer returns only the rows it computed for this input, not the prefix joined with
        // them, so a caller carrying state to the next call must join them itself.
        out.layers.push_back({result.key, result.value});
    }
    return out;
}

QwenDecoderOutput QwenDecoderHiddenModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                 const LogicalTensor& positions,
                                                 const QwenDecoderHiddenWeights& weights,
                                                 const std::optional<QwenDecoderStackState>& state,
                                                 const std::optional<LogicalTensor>& mask) const {
    check_decoder_input(input, config_.hidden_size,
                        "QwenDecoderHiddenModule input shape must be [batch, steps, hidden]");
    // Builds the stack from config_ sliced to its stack part; the stack constructor validates it
    // again.
    QwenDecoderStackOutput stack = QwenDecoderStackModule(config_).build(ctx, input, positions, weights, state, mask);
    // The norm runs over every step before the last step is chosen, so with all_steps other than 1
    // the normalised output has one step while hidden keeps all of them.
    const LogicalTensor normed =
        select_last_step(ctx, final_norm(ctx, config_, stack.hidden, weights.norm), config_.all_steps);
    return {stack.hidden, normed, LogicalTensor{}, std::move(stack.layers)};
}

QwenDecoderStaticOutput QwenDecoderHiddenModule::build_static_cache(
    const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
    const QwenDecoderHiddenWeights& weights, int64_t cache_steps, const std::optional<LogicalTensor>& mask,
    const std::optional<LogicalTensor>& cache_slot) const {
    return build_static_stack<TransformerKVCache>(ctx, graph, input, positions, weights, cache_steps, mask, cache_slot,
                                                  config_, "QwenDecoderHiddenModule");
}

QwenDecoderBatchedStaticOutput QwenDecoderHiddenModule::build_batched_static_cache(
    const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
    const QwenDecoderHiddenWeights& weights, int64_t cache_steps, const std::optional<LogicalTensor>& mask,
    const std::optional<LogicalTensor>& cache_slot) const {
    return build_static_stack<TransformerBatchedKVCache>(ctx, graph, input, positions, weights, cache_steps, mask,
                                                         cache_slot, config_, "QwenDecoderHiddenModule");
}

LogicalTensor QwenCausalDecoderModule::logits(const ModuleBuildContext& ctx, const LogicalTensor& normed,
                                              const QwenCausalDecoderWeights& weights) const {
    LogicalTensor x = normed;
    // Casts only when enabled and the tensor's ggml type differs; the tensor is materialised
    // before the cast and keeps its logical shape.
    if (config_.cast_logits_input && config_.logits_input_type != x.tensor->type) {
        x = wrap_ggml_tensor(
            ggml_cast(ctx.ggml, materialize_tensor(ctx, x).tensor, static_cast<ggml_type>(config_.logits_input_type)),
            x.shape, config_.logits_input_type);
    }
    // Projects hidden_size to logits_size; the bias flag and precision come from the config, not
    // from whether lm_head carries a bias.
    return LinearModule::build(
        LinearConfig(config_.hidden_size, config_.logits_size, config_.lm_head_bias, config_.lm_head_precision), ctx, x,
        weights.lm_head);
}

QwenDecoderOutput QwenCausalDecoderModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                 const LogicalTensor& positions,
                                                 const QwenCausalDecoderWeights& weights,
                                                 const std::optional<QwenDecoderStackState>& state,
                                                 const std::optional<LogicalTensor>& mask) const {
    check_decoder_input(input, config_.hidden_size,
                        "QwenCausalDecoderModule input shape must be [batch, steps, hidden]");
    // Reuses the hidden module with the causal config's shared fields; logits are computed from
    // normed, so when all_steps is not 1 they cover only the last step.
    const QwenDecoderHiddenConfig hidden_config = config_.hidden_config();
    hidden_config.validate();
    QwenDecoderOutput out = QwenDecoderHiddenModule(hidden_config).build(ctx, input, positions, weights, state, mask);
    out.logits = logits(ctx, out.normed, weights);
    return out;
}

QwenDecoderStaticOutput QwenCausalDecoderModule::build_static_cache(
    const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
    const QwenCausalDecoderWeights& weights, int64_t cache_steps, const std::optional<LogicalTensor>& mask,
    const std::optional<LogicalTensor>& cache_slot) const {
    // Same stack as the hidden module's static path, with logits added from its normed output;
    // validation of the converted config happens inside build_static_stack.
    return with_logits(
        ctx, weights,
        build_static_stack<TransformerKVCache>(ctx, graph, input, positions, weights, cache_steps, mask, cache_slot,
                                               config_.hidden_config(), "QwenCausalDecoderModule"));
}

QwenDecoderBatchedStaticOutput QwenCausalDecoderModule::build_batched_static_cache(
    const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& input, const LogicalTensor& positions,
    const QwenCausalDecoderWeights& weights, int64_t cache_steps, const std::optional<LogicalTensor>& mask,
    const std::optional<LogicalTensor>& cache_slot) const {
    return with_logits(
        ctx, weights,
        build_static_stack<TransformerBatchedKVCache>(ctx, graph, input, positions, weights, cache_steps, mask,
                                                      cache_slot, config_.hidden_config(), "QwenCausalDecoderModule"));
}

}  // namespace engine::nn
