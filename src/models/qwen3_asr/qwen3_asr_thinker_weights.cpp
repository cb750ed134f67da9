/*
 * Loads the thinker's weights and hands them to the Qwen decoder module. load_thinker_weights
 * checks the text configuration, declares every tensor in a backend weight store under the
 * package's naming prefix, then uploads the store. thinker_decoder_weights and
 * thinker_decoder_config turn that result and the text configuration into what the decoder graphs
 * consume. ThinkerWeightsRuntime runs these steps at construction and keeps the backend handle,
 * kind and thread count beside the weights, so the thinker and its graphs share one loaded copy.
 */
#include "models/qwen3_asr/qwen3_asr_thinker_weights.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "models/qwen3_asr/qwen3_asr_weight_declarer.h"
#include "nn/weight_type_support.h"

namespace engine::models::qwen3_asr {
namespace {

// One input norm, four attention projections, the q and k norms, one post-attention norm and three
// MLP projections, matching the declarations in the layer loop of load_thinker_weights.
constexpr std::size_t kTensorsPerLayer = 11;

// Every matrix feeds a matrix product (the embedding a row lookup too, which
// takes every type the product takes).
void check_matrix_type(const nn::LogicalTensor& tensor, const std::string& name) {
    // Passed to the declarer, so each matrix is checked against matrix-product use as soon as it
    // is declared, before any weight data is uploaded.
    nn::require_weight_type(nn::WeightUse::matrix_product, tensor, name);
}

// Tensor objects the store's metadata context must hold, checked before the
// first declaration: a full context would otherwise end the process in ggml.
void require_metadata_room(std::uint64_t weight_context_bytes, std::int64_t layers) {
    // The three tensors outside the layers are the token embedding, the final norm and the output
    // projection. For example, 28 layers count 3 + 11·28 = 311 tensors. When the output is tied it
    // is not declared, so the count is an upper bound.
    const std::size_t tensors = 3 + kTensorsPerLayer * static_cast<std::size_t>(layers);
    // ggml_tensor_overhead is ggml's per-tensor metadata cost inside a context, so this is the
    // least context size that can describe every tensor.
    const std::size_t needed = tensors * ggml_tensor_overhead();
    if (weight_context_bytes < needed) {
        throw std::runtime_error("Qwen3 ASR thinker weight context is too small: " + std::to_string(tensors) +
                                 " tensors need " + std::to_string(needed) + " bytes, the context holds " +
                                 std::to_string(weight_context_bytes));
    }
}

}  // namespace

std::string qwen3_asr_thinker_prefix(bool flat_layout) {
    return flat_layout ? "model.language_model" : "thinker.model";
}

std::int64_t thinker_head_dim(const Qwen3ASRTextConfig& text) {
    // The head counts are checked here even though only head_dim is returned, because they size
    // q_width and kv_width later; a zero or negative count would give empty or negative matrix
    // dimensions.
    if (text.num_attention_heads <= 0 || text.num_key_value_heads <= 0 || text.head_dim <= 0) {
        throw std::runtime_error("Qwen3 ASR thinker attention config is invalid");
    }
    return text.head_dim;
}

ThinkerWeights load_thinker_weights(const Qwen3ASRAssets& assets, ggml_backend_t backend, std::int32_t backend_kind,
                                    std::uint64_t weight_context_bytes, assets::TensorStorageType weight_type) {
    const Qwen3ASRConfig& config = assets.config;
    const Qwen3ASRTextConfig& text = config.text;
    const std::int64_t head_dim = thinker_head_dim(text);
    validate_qwen3_asr_text_sizes(text);
    if (!assets.weights) throw std::runtime_error("Qwen3 ASR thinker requires a weight source");
    // Tying applies only to the flat layout. In the nested layout tie_word_embeddings is ignored
    // and the separate head is always read.
    const bool tied = config.flat_layout && config.tie_word_embeddings;
    // A tied output reuses the [vocab_size, hidden] embedding, so the logits width classify_num
    // given to the decoder config must equal vocab_size.
    if (tied && text.vocab_size != text.classify_num) {
        throw std::runtime_error("Qwen3 ASR tied output embedding requires output_size == vocab_size");
    }

    ThinkerWeights weights;
    weights.store = std::make_shared<core::BackendWeightStore>(backend, backend_kind, kQwen3ASRThinkerStoreName,
                                                               static_cast<std::size_t>(weight_context_bytes));
    // The store already exists at this point, but nothing has been declared in it yet, so a
    // context that is too small fails here with a message instead of inside ggml.
    require_metadata_room(weight_context_bytes, text.num_hidden_layers);
    Qwen3ASRWeightDeclarer declare(*weights.store, assets.weights.get(), weight_type, check_matrix_type);

    const std::string prefix = qwen3_asr_thinker_prefix(config.flat_layout);
    const std::int64_t hidden = text.hidden_size;
    const std::int64_t inter = text.intermediate_size;
    // Grouped-query widths: with 16 query heads, 8 key/value heads and head_dim 128, q_width is
    // 2048 and kv_width is 1024.
    const std::int64_t q_width = text.num_attention_heads * head_dim;
    const std::int64_t kv_width = text.num_key_value_heads * head_dim;
    // Matrix dimensions are listed as {out, in}, so o_proj maps q_width back to hidden.
    weights.embed_tokens = declare.matrix(prefix + ".embed_tokens.weight", {text.vocab_size, hidden});
    weights.layers.reserve(static_cast<std::size_t>(text.num_hidden_layers));
    for (std::int64_t i = 0; i < text.num_hidden_layers; ++i) {
        const std::string l = prefix + ".layers." + std::to_string(i);
        ThinkerLayerWeights layer;
        layer.input_layernorm = declare.vector(l + ".input_layernorm.weight", hidden);
        layer.q_proj = declare.matrix(l + ".self_attn.q_proj.weight", {q_width, hidden});
        layer.k_proj = declare.matrix(l + ".self_attn.k_proj.weight", {kv_width, hidden});
        layer.v_proj = declare.matrix(l + ".self_attn.v_proj.weight", {kv_width, hidden});
        layer.o_proj = declare.matrix(l + ".self_attn.o_proj.weight", {hidden, q_width});
        // The q and k norms act on each head separately, so their length is head_dim rather than
        // hidden.
        layer.q_norm = declare.vector(l + ".self_attn.q_norm.weight", head_dim);
        layer.k_norm = declare.vector(l + ".self_attn.k_norm.weight", head_dim);
        layer.post_attention_layernorm = declare.vector(l + ".post_attention_layernorm.weight", hidden);
        layer.gate_proj = declare.matrix(l + ".mlp.gate_proj.weight", {inter, hidden});
        layer.up_proj = declare.matrix(l + ".mlp.up_proj.weight", {inter, hidden});
        layer.down_proj = declare.matrix(l + ".mlp.down_proj.weight", {hidden, inter});
        weights.layers.push_back(layer);
    }
    weights.norm = declare.vector(prefix + ".norm.weight", hidden);
    if (tied) {
        weights.output = weights.embed_tokens;
    } else {
        // The head sits outside the language-model prefix: it is the top-level "lm_head.weight" in
        // the flat layout and "thinker.lm_head.weight" otherwise.
        weights.output = declare.matrix(config.flat_layout ? "lm_head.weight" : "thinker.lm_head.weight",
                                        {text.classify_num, hidden});
    }
    // Called once after every declaration, so all tensors go up together in the store's single
    // buffer.
    weights.store->upload();
    return weights;
}

nn::QwenCausalDecoderWeights thinker_decoder_weights(const ThinkerWeights& weights) {
    nn::QwenCausalDecoderWeights out;
    out.layers.reserve(weights.layers.size());
    for (const ThinkerLayerWeights& w : weights.layers) {
        nn::QwenDecoderLayerWeights layer;
        layer.input_layernorm.weight = w.input_layernorm;
        layer.self_attention.q_proj.weight = w.q_proj;
        layer.self_attention.k_proj.weight = w.k_proj;
        layer.self_attention.v_proj.weight = w.v_proj;
        layer.self_attention.o_proj.weight = w.o_proj;
        layer.self_attention.q_norm.weight = w.q_norm;
        layer.self_attention.k_norm.weight = w.k_norm;
        layer.post_attention_layernorm.weight = w.post_attention_layernorm;
        layer.mlp.gate_proj.weight = w.gate_proj;
        layer.mlp.up_proj.weight = w.up_proj;
        layer.mlp.down_proj.weight = w.down_proj;
        out.layers.push_back(layer);
    }
    out.norm.weight = weights.norm;
    // When tied, this is the embedding tensor itself.
    out.lm_head.weight = weights.output;
    return out;
}

nn::QwenCausalDecoderConfig thinker_decoder_config(const Qwen3ASRTextConfig& text, bool all_steps) {
    nn::QwenCausalDecoderConfig config;
    config.hidden_size = text.hidden_size;
    config.num_attention_heads = text.num_attention_heads;
    config.num_key_value_heads = text.num_key_value_heads;
    config.head_dim = text.head_dim;
    config.intermediate_size = text.intermediate_size;
    config.layers = text.num_hidden_layers;
    config.rms_norm_eps = text.rms_norm_eps;
    config.rope_theta = text.rope_theta;
    // The logits width equals the row count of the output matrix, which is classify_num in both
    // the tied and untied cases.
    config.logits_size = text.classify_num;
    // The decoder config stores this flag as an integer.
    config.all_steps = all_steps ? 1 : 0;
    config.mlp_mode = nn::kQwenMlpFusedSwiGLU;
    // The cache is F32 whatever storage type the weights use.
    config.static_cache_type = GGML_TYPE_F32;
    // Decoding writes each new key/value row straight into the cache slot,
    // and attention reads the cache through views (no per-step copy).
    config.cache_update = nn::kQwenDirectSetRows;
    config.static_attention_lowering = nn::kAttentionFlashViewPreserving;
    return config;
}

ThinkerWeightsRuntime::ThinkerWeightsRuntime(std::shared_ptr<const Qwen3ASRAssets> assets,
                                             const runtime::ExecutionBackend* backend,
                                             std::uint64_t weight_context_bytes, assets::TensorStorageType weight_type)
    : assets_(std::move(assets)) {
    if (!assets_) throw std::runtime_error("Qwen3 ASR thinker weights runtime requires assets");
    if (backend == nullptr || backend->handle() == nullptr) {
        throw std::runtime_error("Qwen3 ASR thinker backend is not initialized");
    }
    backend_ = backend->handle();
    backend_kind_ = backend->kind();
    // A thread option of zero or below becomes 1.
    threads_ = std::max<std::int32_t>(backend->options().threads, 1);
    weights_ = std::make_shared<const ThinkerWeights>(load_thinker_weights(
        *assets_, backend_, static_cast<std::int32_t>(backend_kind_), weight_context_bytes, weight_type));
    // Built from *weights_ after it is set, so both views refer to the same tensors in the same
    // store.
    decoder_weights_ = thinker_decoder_weights(*weights_);
}

}  // namespace engine::models::qwen3_asr
