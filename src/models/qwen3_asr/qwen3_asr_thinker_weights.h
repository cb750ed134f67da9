// The thinker's weights: one Qwen decoder (token embedding, decoder layers
// with grouped-query attention, per-head q/k norms and a gated MLP, final
// RMS norm and output projection), read from a Qwen3 ASR or forced-aligner
// package and uploaded to the session's backend in one buffer.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "assets/tensor_storage_type.h"
#include "core/backend_weight_store.h"
#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "nn/logical_tensor.h"
#include "nn/qwen_decoder.h"
#include "runtime/session_base.h"

namespace engine::models::qwen3_asr {

inline constexpr const char* kQwen3ASRThinkerStoreName = "qwen3_asr.thinker.weights";

struct ThinkerLayerWeights {
    nn::LogicalTensor input_layernorm;
    nn::LogicalTensor q_proj, k_proj, v_proj, o_proj;
    nn::LogicalTensor q_norm, k_norm;
    nn::LogicalTensor post_attention_layernorm;
    nn::LogicalTensor gate_proj, up_proj, down_proj;
};

// The tensors live in the store; the store goes last.
struct ThinkerWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    nn::LogicalTensor embed_tokens;  // [vocab_size, hidden_size]
    std::vector<ThinkerLayerWeights> layers;
    nn::LogicalTensor norm;    // [hidden_size]
    nn::LogicalTensor output;  // [classify_num, hidden_size], or embed_tokens when tied
};

// "model.language_model" for the flat layout, else "thinker.model".
std::string qwen3_asr_thinker_prefix(bool flat_layout);
// head_dim, after checking that the head counts and head_dim are positive
// ("Qwen3 ASR thinker attention config is invalid").
std::int64_t thinker_head_dim(const Qwen3ASRTextConfig& text);

// Declares every thinker tensor (matrices in `weight_type`, vectors as F32)
// and uploads them in one buffer.
ThinkerWeights load_thinker_weights(const Qwen3ASRAssets& assets, ggml_backend_t backend, std::int32_t backend_kind,
                                    std::uint64_t weight_context_bytes, assets::TensorStorageType weight_type);

// The thinker's tensors in the Qwen decoder module's weight layout.
nn::QwenCausalDecoderWeights thinker_decoder_weights(const ThinkerWeights& weights);
// The decoder configuration of every thinker graph: the text configuration's
// sizes, separate gate and up projections, an F32 static cache written row by
// row at the current slot, and logits of every step when `all_steps`.
nn::QwenCausalDecoderConfig thinker_decoder_config(const Qwen3ASRTextConfig& text, bool all_steps);

// The weights of one thinker tied to its backend; shared by the thinker and
// its graphs.
class ThinkerWeightsRuntime {
public:
    // `backend` must outlive the runtime. Loads and uploads every weight.
    ThinkerWeightsRuntime(std::shared_ptr<const Qwen3ASRAssets> assets, const runtime::ExecutionBackend* backend,
                          std::uint64_t weight_context_bytes, assets::TensorStorageType weight_type);
    ThinkerWeightsRuntime(const ThinkerWeightsRuntime&) = delete;
    ThinkerWeightsRuntime& operator=(const ThinkerWeightsRuntime&) = delete;

    const Qwen3ASRAssets& assets() const { return *assets_; }
    const Qwen3ASRTextConfig& text_config() const { return assets_->config.text; }
    ggml_backend_t backend() const { return backend_; }
    runtime::BackendKind backend_kind() const { return backend_kind_; }
    std::int32_t threads() const { return threads_; }
    const ThinkerWeights& weights() const { return *weights_; }
    // The same tensors in the decoder module's layout.
    const nn::QwenCausalDecoderWeights& decoder_weights() const { return decoder_weights_; }

private:
    std::shared_ptr<const Qwen3ASRAssets> assets_;
    ggml_backend_t backend_ = nullptr;
    runtime::BackendKind backend_kind_ = runtime::BackendKind::Cpu;
    std::int32_t threads_ = 1;
    std::shared_ptr<const ThinkerWeights> weights_;
    nn::QwenCausalDecoderWeights decoder_weights_;
};

}  // namespace engine::models::qwen3_asr
