#include "models/qwen3_asr/qwen3_asr_encoder_layers.h"

#include <cmath>

#include "nn/activation_modules.h"
#include "nn/linear_modules.h"
#include "nn/norm_modules.h"

namespace engine::models::qwen3_asr {
namespace {

constexpr float kLayerNormEps = 1e-5f;

// softmax(q kᵀ / sqrt(head_dim) + mask) v with F32 accumulation. q, k and v
// are [tokens, heads, head_dim] (ggml order [head_dim, heads, tokens]); the
// result is [tokens, heads × head_dim].
ggml_tensor* masked_attention(ggml_context* g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              std::int64_t head_dim) {
    ggml_tensor* qh = ggml_permute(g, q, 0, 2, 1, 3);                // [head_dim, tokens, heads]
    ggml_tensor* kh = ggml_permute(g, k, 0, 2, 1, 3);                // [head_dim, tokens, heads]
    ggml_tensor* vt = ggml_cont(g, ggml_permute(g, v, 1, 2, 0, 3));  // [tokens, head_dim, heads]
    ggml_tensor* scores = ggml_mul_mat(g, kh, qh);                   // [keys, queries, heads]
    ggml_mul_mat_set_prec(scores, GGML_PREC_F32);
    ggml_tensor* probs = ggml_soft_max_ext(g, scores, mask, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
    ggml_tensor* out = ggml_mul_mat(g, vt, probs);  // [head_dim, queries, heads]
    ggml_mul_mat_set_prec(out, GGML_PREC_F32);
    ggml_tensor* merged = ggml_cont(g, ggml_permute(g, out, 0, 2, 1, 3));  // [head_dim, heads, queries]
    return ggml_reshape_2d(g, merged, merged->ne[0] * merged->ne[1], merged->ne[2]);
}

nn::LogicalTensor linear(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x, std::int64_t in,
                         std::int64_t out, const nn::LogicalTensor& weight, const nn::LogicalTensor& bias) {
    return nn::LinearModule::build(nn::LinearConfig(in, out), ctx, x, {weight, bias});
}

nn::LogicalTensor self_attention(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& h,
                                 const Qwen3ASRAudioEncoderLayerWeights& w, const Qwen3ASREncoderLayerShape& shape,
                                 ggml_tensor* mask) {
    const std::int64_t tokens = h.shape.dims[1];
    const std::int64_t head_dim = shape.width / shape.heads;
    auto heads_view = [&](const nn::LogicalTensor& t) {
        return ggml_reshape_3d(ctx.ggml, t.tensor, head_dim, shape.heads, tokens);
    };
    const nn::LogicalTensor q = linear(ctx, h, shape.width, shape.width, w.q_proj_weight, w.q_proj_bias);
    const nn::LogicalTensor k = linear(ctx, h, shape.width, shape.width, w.k_proj_weight, w.k_proj_bias);
    const nn::LogicalTensor v = linear(ctx, h, shape.width, shape.width, w.v_proj_weight, w.v_proj_bias);
    ggml_tensor* attended = masked_attention(ctx.ggml, heads_view(q), heads_view(k), heads_view(v), mask, head_dim);
    const nn::LogicalTensor merged = nn::wrap_ggml_tensor(ggml_reshape_3d(ctx.ggml, attended, shape.width, tokens, 1),
                                                          nn::TensorShape{1, tokens, shape.width}, GGML_TYPE_F32);
    return linear(ctx, merged, shape.width, shape.width, w.out_proj_weight, w.out_proj_bias);
}

nn::LogicalTensor feed_forward(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& h,
                               const Qwen3ASRAudioEncoderLayerWeights& w, const Qwen3ASREncoderLayerShape& shape) {
    const nn::LogicalTensor up = linear(ctx, h, shape.width, shape.ffn, w.fc1_weight, w.fc1_bias);
    const nn::LogicalTensor act = nn::GELUModule::build(nn::GELUConfig{nn::kGeluExact}, ctx, up);
    return linear(ctx, act, shape.ffn, shape.width, w.fc2_weight, w.fc2_bias);
}

}  // namespace

nn::LogicalTensor build_qwen3_asr_encoder_layer(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x,
                                                const Qwen3ASRAudioEncoderLayerWeights& weights,
                                                const Qwen3ASREncoderLayerShape& shape, ggml_tensor* mask) {
    const nn::NormConfig norm(shape.width, kLayerNormEps);
    nn::LogicalTensor h = nn::LayerNormModule::build(
        norm, ctx, x, nn::NormWeights{weights.self_attn_layer_norm_weight, weights.self_attn_layer_norm_bias});
    nn::LogicalTensor y = nn::AddModule::build(ctx, x, self_attention(ctx, h, weights, shape, mask));
    h = nn::LayerNormModule::build(norm, ctx, y,
                                   nn::NormWeights{weights.final_layer_norm_weight, weights.final_layer_norm_bias});
    return nn::AddModule::build(ctx, y, feed_forward(ctx, h, weights, shape));
}

}  // namespace engine::models::qwen3_asr
