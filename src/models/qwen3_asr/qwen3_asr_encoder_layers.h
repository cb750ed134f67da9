// One pre-norm transformer layer of the Qwen3 ASR audio encoder: biased
// self-attention under an additive window mask, then a GELU MLP, each with a
// residual connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "models/qwen3_asr/qwen3_asr_encoder_weights.h"
#include "nn/logical_tensor.h"

namespace engine::models::qwen3_asr {

struct Qwen3ASREncoderLayerShape {
    std::int64_t width = 0;
    std::int64_t heads = 0;
    std::int64_t ffn = 0;
};

// Upper bound of the tensor objects one layer adds to a graph context.
inline constexpr std::size_t kQwen3ASREncoderTensorsPerLayer = 96;

// x [1, tokens, width] -> [1, tokens, width]; `mask` is F32 [tokens, tokens]
// in ggml order (0 keeps a key, -inf removes it).
nn::LogicalTensor build_qwen3_asr_encoder_layer(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x,
                                                const Qwen3ASRAudioEncoderLayerWeights& weights,
                                                const Qwen3ASREncoderLayerShape& shape, ggml_tensor* mask);

}  // namespace engine::models::qwen3_asr
