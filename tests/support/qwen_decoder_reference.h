// A plain-loop Qwen decoder (RMSNorm, grouped-query attention with per-head
// q/k RMSNorm and neox rotary positions, SwiGLU MLP, final norm and output
// projection), in double precision, for checking the graph builds.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::test {

struct QwenReferenceLayer {
    // Matrices row-major [out, in]; norms one weight per channel.
    std::vector<float> input_norm, q, k, v, o, q_norm, k_norm, post_norm, gate, up, down;
};

struct QwenReferenceDecoder {
    std::int64_t hidden = 0, heads = 0, kv_heads = 0, head_dim = 0, intermediate = 0, outputs = 0;
    double eps = 1e-6, theta = 10000.0;
    std::vector<QwenReferenceLayer> layers;
    std::vector<float> norm;
    std::vector<float> output;  // [outputs, hidden]
};

// Input rows x [T, hidden] at `positions`, each attending to itself and the
// rows before it -> logits [T, outputs].
std::vector<float> qwen_reference_logits(const QwenReferenceDecoder& model, const std::vector<float>& x,
                                         const std::vector<std::int32_t>& positions);

}  // namespace engine::test
