// The layer builders of the DeepFilterNet2 graph: convolution blocks with
// folded batch norm, the depthwise transposed convolution along frequency,
// grouped linear layers, linear heads and the unrolled GRU. Maps are
// [batch, channels, frames, frequency], embeddings [batch, frames, features].
// Grouped layers are lowered to one batched or depthwise operator each (not
// one operator per group or column), with the same values. The maps a block
// returns are views of channels-last tensors (deepfilternet2_channels_last.h);
// blocks take maps in any layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_weights.h"
#include "nn/logical_tensor.h"

namespace engine::enhance {

struct DeepFilterNet2ConvBlockConfig {
    std::int64_t out_channels = 0;
    std::int64_t kernel_time = 1;
    std::int64_t kernel_freq = 1;
    std::int64_t freq_stride = 1;
    bool separable = true;
    bool sigmoid = false;  // sigmoid instead of ReLU after the batch norm
};

using nn::LogicalTensor;
using nn::ModuleBuildContext;

// [B, C, T, F] -> [B, out, T, F_out], causal in time.
LogicalTensor deepfilternet2_conv_block(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                        const LogicalTensor& input, const std::string& block,
                                        const DeepFilterNet2ConvBlockConfig& config);
// Grouped 2-D convolution over (frames, frequency); (t, f) pairs.
LogicalTensor deepfilternet2_conv2d(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                    const LogicalTensor& weight, const std::optional<LogicalTensor>& bias,
                                    std::int32_t stride_t, std::int32_t stride_f, std::int32_t pad_t,
                                    std::int32_t pad_f, std::int64_t groups, const std::string& layer);
// x * scale + bias per channel, then ReLU and/or sigmoid.
LogicalTensor deepfilternet2_batch_norm_act(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                            const LogicalTensor& scale, const LogicalTensor& bias, bool relu,
                                            bool sigmoid, const std::string& layer);
// Depthwise transposed convolution along frequency, weight [C, 1, 1, K]:
// y[c, t, j] = sum of x[c, t, k] w[c, l] over k stride - padding + l = j.
LogicalTensor deepfilternet2_conv_transpose_depthwise(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                      const LogicalTensor& weight, std::int64_t stride,
                                                      std::int64_t padding, std::int64_t output_padding,
                                                      const std::string& layer);
// [B, C, T, F] -> [B, C, T, 2F] for kernel 3 and stride 2.
LogicalTensor deepfilternet2_conv_transpose_block(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                                  const LogicalTensor& input, const std::string& block,
                                                  std::int64_t stride);
// [B, T, G I] -> [B, T, G O] with "<weight>" [G, I, O] read through "<weight>.__linear".
LogicalTensor deepfilternet2_grouped_linear(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                            const LogicalTensor& input, const std::string& weight_name, bool relu);
LogicalTensor deepfilternet2_linear(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                    const LogicalTensor& weight, const std::optional<LogicalTensor>& bias,
                                    std::int64_t out_features, const std::string& name);
// sigmoid(linear to one feature) * scale + offset: [B, T, 1].
LogicalTensor deepfilternet2_linear_head(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                         const LogicalTensor& input, const std::string& block, float scale,
                                         float offset);
// Grouped linear in (with ReLU when asked), GRU, optional grouped linear out with ReLU.
LogicalTensor deepfilternet2_squeezed_gru(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                          const LogicalTensor& input, const std::string& block, std::int64_t layers,
                                          bool relu_in, bool skip, const std::string& output_linear);
// [1, T, D] -> [1, T, 256], unrolled over the frames from a zero state.
LogicalTensor deepfilternet2_gru(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                 const LogicalTensor& input, const std::string& name, std::int64_t layers, bool skip);

// Output axis i takes input axis axes[i] (a view).
LogicalTensor deepfilternet2_transpose(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                       const std::vector<std::int32_t>& axes);
// [B, C, T, F] -> [B, T, F C], feature f C + c.
LogicalTensor deepfilternet2_flatten_channels(const ModuleBuildContext& ctx, const LogicalTensor& input);
// [B, T, E] -> [B, E / F, T, F].
LogicalTensor deepfilternet2_embedding_to_map(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                              std::int64_t freq);
LogicalTensor deepfilternet2_add(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs);
LogicalTensor deepfilternet2_mul(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs);
// A contiguous copy (the tensor itself when it is one already).
LogicalTensor deepfilternet2_materialize(const ModuleBuildContext& ctx, const LogicalTensor& input);
// A contiguous copy viewed as `shape` (same element count).
LogicalTensor deepfilternet2_reshape(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                     const nn::TensorShape& shape);
// x * scale.
LogicalTensor deepfilternet2_scale(const ModuleBuildContext& ctx, const LogicalTensor& input, float scale);
// x * scale + bias.
LogicalTensor deepfilternet2_scale_bias(const ModuleBuildContext& ctx, const LogicalTensor& input, float scale,
                                        float bias);
// `input` tiled to `like`'s shape (each of its dimensions divides like's).
LogicalTensor deepfilternet2_repeat_like(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                         const LogicalTensor& like);
// A one-element tensor as [1, 1, 1, 1], tiled to `like`'s shape.
LogicalTensor deepfilternet2_broadcast_scalar(const ModuleBuildContext& ctx, const LogicalTensor& scalar,
                                              const LogicalTensor& like);
// Concatenation along logical axis 2.
LogicalTensor deepfilternet2_concat_last(const ModuleBuildContext& ctx, const LogicalTensor& lhs,
                                         const LogicalTensor& rhs);
// Zero frames and bins before and after, of a [B, C, T, F] map.
LogicalTensor deepfilternet2_pad_time_freq(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                           std::int64_t time_before, std::int64_t time_after, std::int64_t freq_before,
                                           std::int64_t freq_after);

}  // namespace engine::enhance
