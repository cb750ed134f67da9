/*
 * Builds one pre-norm encoder layer. A layer norm feeds biased q, k and v projections that are
 * split into heads and attended with the window mask added, then merged and projected, and the
 * result is added to the layer's input. A second layer norm feeds the feed-forward block, whose
 * output is added to that sum. Every layer gets the same mask tensor, so attention never crosses a
 * window boundary. Input and output are [1, tokens, width].
 */
#include "models/qwen3_asr/qwen3_asr_encoder_layers.h"

#include "nn/attention_modules.h"
#include "nn/feed_forward_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"
#include "nn/norm_modules.h"
#include "nn/qwen_decoder_layer.h"

namespace engine::models::qwen3_asr {
namespace {

constexpr float kLayerNormEps = 1e-5f;
// 32-bit accumulation of the attention products.
constexpr std::int32_t kF32Precision = 10;

nn::LogicalTensor linear(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x, std::int64_t in,
                         std::int64_t out, const nn::LogicalTensor& weight, const nn::LogicalTensor& bias) {
    return nn::LinearModule::build(nn::LinearConfig(in, out), ctx, x, {weight, bias});
}

// Window-masked self-attention over [1, tokens, width].
nn::LogicalTensor self_attention(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& h,
                                 const Qwen3ASRAudioEncoderLayerWeights& w, const Qwen3ASREncoderLayerShape& shape,
                                 ggml_tensor* mask) {
    const std::int64_t tokens = h.shape.dims[1];
    // This is integer division, so width must be a multiple of heads; for example, width 1024 with
    // 16 heads gives head_dim 64.
    const std::int64_t head_dim = shape.width / shape.heads;
    // [1, tokens, width] -> [1, heads, tokens, head_dim]
    auto heads = [&](const nn::LogicalTensor& t) {
        // split_heads gives [1, tokens, heads, head_dim]; swapping axes 1 and 2 groups each head's
        // tokens for the attention products.
        return nn::transpose(ctx, nn::split_heads(ctx, t, shape.heads, head_dim), {0, 2, 1, 3});
    };
    const nn::LogicalTensor q = linear(ctx, h, shape.width, shape.width, w.q_proj_weight, w.q_proj_bias);
    const nn::LogicalTensor k = linear(ctx, h, shape.width, shape.width, w.k_proj_weight, w.k_proj_bias);
    const nn::LogicalTensor v = linear(ctx, h, shape.width, shape.width, w.v_proj_weight, w.v_proj_bias);
    // The token count comes from h and must equal the total_tokens the mask tensor was created
    // with.
    const nn::LogicalTensor window_mask = nn::wrap_ggml_tensor(mask, nn::TensorShape{tokens, tokens}, GGML_TYPE_F32);
    const nn::LogicalTensor attended = nn::ScaledDotProductAttentionModule::build(
        nn::ScaledDotProductAttentionConfig(head_dim, nn::kAttentionMatmul, kF32Precision), ctx, heads(q), heads(k),
        heads(v), &window_mask);  // [1, tokens, heads, head_dim]
    // The attention output is made contiguous so the reshape folds heads and head_dim back into
    // width in head-major order.
    const nn::LogicalTensor merged =
        nn::reshape_tensor(ctx, nn::materialize_tensor(ctx, attended), nn::TensorShape{1, tokens, shape.width});
    return linear(ctx, merged, shape.width, shape.width, w.out_proj_weight, w.out_proj_bias);
}

nn::LogicalTensor feed_forward(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& h,
                               const Qwen3ASRAudioEncoderLayerWeights& w, const Qwen3ASREncoderLayerShape& shape) {
    return nn::FeedForwardModule::build(nn::FeedForwardConfig(shape.width, shape.ffn), ctx, h,
                                        {{w.fc1_weight, w.fc1_bias}, {w.fc2_weight, w.fc2_bias}});
}

}  // namespace

nn::LogicalTensor build_qwen3_asr_encoder_layer(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x,
                                                const Qwen3ASRAudioEncoderLayerWeights& weights,
                                                const Qwen3ASREncoderLayerShape& shape, ggml_tensor* mask) {
    const nn::NormConfig norm(shape.width, kLayerNormEps);
    nn::LogicalTensor h = nn::LayerNormModule::build(
        norm, ctx, x, nn::NormWeights{weights.self_attn_layer_norm_weight, weights.self_attn_layer_norm_bias});
    // The residual adds the unnormalised input, not h.
    nn::LogicalTensor y = nn::AddModule::build(ctx, x, self_attention(ctx, h, weights, shape, mask));
    h = nn::LayerNormModule::build(norm, ctx, y,
                                   nn::NormWeights{weights.final_layer_norm_weight, weights.final_layer_norm_bias});
    // The second residual is taken around the feed-forward block, starting from the attention sum
    // y.
    return nn::AddModule::build(ctx, y, feed_forward(ctx, h, weights, shape));
}

}  // namespace engine::models::qwen3_asr
