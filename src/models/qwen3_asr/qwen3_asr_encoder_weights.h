// The audio encoder's weights on a backend: three 2-D convolutions, the
// projection of their flattened output, the transformer layers, the final
// norm, the two-layer projector and the sinusoidal position table.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "assets/tensor_storage_type.h"
#include "core/backend_weight_store.h"
#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "nn/logical_tensor.h"

namespace engine::models::qwen3_asr {

struct Qwen3ASRAudioEncoderLayerWeights {
    nn::LogicalTensor self_attn_layer_norm_weight, self_attn_layer_norm_bias;
    nn::LogicalTensor q_proj_weight, q_proj_bias;
    nn::LogicalTensor k_proj_weight, k_proj_bias;
    nn::LogicalTensor v_proj_weight, v_proj_bias;
    nn::LogicalTensor out_proj_weight, out_proj_bias;
    nn::LogicalTensor final_layer_norm_weight, final_layer_norm_bias;
    nn::LogicalTensor fc1_weight, fc1_bias;
    nn::LogicalTensor fc2_weight, fc2_bias;
};

// Members go in reverse order: the layer list before the store that owns the tensors.
struct Qwen3ASRAudioEncoderWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    nn::LogicalTensor conv2d1_weight, conv2d1_bias;
    nn::LogicalTensor conv2d2_weight, conv2d2_bias;
    nn::LogicalTensor conv2d3_weight, conv2d3_bias;
    nn::LogicalTensor conv_out_weight;
    std::vector<Qwen3ASRAudioEncoderLayerWeights> layers;
    nn::LogicalTensor ln_post_weight, ln_post_bias;
    nn::LogicalTensor proj1_weight, proj1_bias;
    nn::LogicalTensor proj2_weight, proj2_bias;
    nn::LogicalTensor positional_embedding;  // [max_source_positions, d_model] F32
};

inline constexpr const char* kQwen3ASREncoderStoreName = "qwen3_asr.audio_encoder.weights";

// Frequency rows left after three stride-2 convolutions: ceil(ceil(ceil(mels / 2) / 2) / 2).
std::int64_t qwen3_asr_conv_output_rows(std::int64_t num_mel_bins);
// Tensor names of the package's layout.
std::string qwen3_asr_audio_tower_prefix(bool flat_layout);

// Every tensor declared in `weight_type` (matrices) or F32 (vectors) and
// uploaded; each matrix's stored type is checked against what its operator
// accepts before anything is read.
std::shared_ptr<Qwen3ASRAudioEncoderWeights> load_qwen3_asr_audio_encoder_weights(
    const Qwen3ASRAssets& assets, ggml_backend_t backend, std::int32_t backend_kind,
    assets::TensorStorageType weight_type);

// length rows of `channels` values: the sines of the row's angles, then
// their cosines. `channels` must be even and at least 4.
std::vector<float> qwen3_asr_sinusoid_table(std::int64_t length, std::int64_t channels);

}  // namespace engine::models::qwen3_asr
