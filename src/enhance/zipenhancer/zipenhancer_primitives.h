// The graph primitives the ZipEnhancer builders are written with: named
// linear and 2-D convolution layers, checked shape operations, per-channel
// bypasses, the normalisations, and resampling along the sequence axis.
// Sequences are [S, B, C]; feature maps are [B, C, H, W].
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "enhance/zipenhancer/zipenhancer_weights.h"
#include "nn/logical_tensor.h"

namespace engine::enhance {

using ZipCtx = nn::ModuleBuildContext;
using nn::LogicalTensor;

LogicalTensor zipenhancer_weight_tensor(const ZipEnhancerWeightMap& weights, const std::string& name);
nn::WeightAndBias zipenhancer_weight_and_bias(const ZipEnhancerWeightMap& weights, const std::string& weight_name,
                                              const std::string& bias_name);

// Linear layer "<name>.weight" [n, in] / "<name>.bias" [n] over the last axis.
LogicalTensor zipenhancer_linear(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                 const std::string& name, std::int64_t out_features);
// 2-D convolution with the kernel and output channels of its [out, in, kh, kw] weight.
LogicalTensor zipenhancer_conv2d(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                 const std::string& weight_name, const std::string& bias_name, int padding_h,
                                 int padding_w, int stride_h, int stride_w, int dilation_h, int dilation_w);

// Output dim i is input dim axes[i]; a permuted view of a contiguous copy.
LogicalTensor zipenhancer_transpose(const ZipCtx& ctx, const LogicalTensor& x, const std::vector<int>& axes,
                                    std::size_t rank);
LogicalTensor zipenhancer_concat(const ZipCtx& ctx, const std::vector<LogicalTensor>& tensors, int axis);
LogicalTensor zipenhancer_reshape(const ZipCtx& ctx, const LogicalTensor& x, const nn::TensorShape& shape);
LogicalTensor zipenhancer_pad2d(const ZipCtx& ctx, const LogicalTensor& x, int left, int right, int top, int bottom);

LogicalTensor zipenhancer_add(const ZipCtx& ctx, const LogicalTensor& a, const LogicalTensor& b);
LogicalTensor zipenhancer_mul(const ZipCtx& ctx, const LogicalTensor& a, const LogicalTensor& b);
LogicalTensor zipenhancer_sub(const ZipCtx& ctx, const LogicalTensor& a, const LogicalTensor& b);
LogicalTensor zipenhancer_scale(const ZipCtx& ctx, const LogicalTensor& x, float scale);
LogicalTensor zipenhancer_scale_bias(const ZipCtx& ctx, const LogicalTensor& x, float scale, float bias);

// The [C] weight shaped to broadcast over x's last axis ([1, .., 1, C]).
LogicalTensor zipenhancer_channel_scale(const ZipCtx& ctx, const LogicalTensor& weight, const LogicalTensor& x);
// o + (y - o) * scale, per channel.
LogicalTensor zipenhancer_bypass(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& o,
                                 const LogicalTensor& y, const std::string& scale_name);

// x / rms(x - bias) * exp(log_scale) over 64 channels, with "<name>.norm.bias"
// and "<name>.norm.log_scale". Each row is divided by its largest deviation
// before squaring, so inputs of any finite size give finite results.
LogicalTensor zipenhancer_bias_norm(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                    const std::string& name);
// Instance norm over (H, W) per channel (eps 1e-5), affine, then PReLU.
LogicalTensor zipenhancer_instance_norm_prelu(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                              const LogicalTensor& x, const std::string& weight_name,
                                              const std::string& bias_name, const std::string& prelu_name);

// log(1 + exp(x - shift)), evaluated without overflow for large inputs.
LogicalTensor zipenhancer_shifted_softplus(const ZipCtx& ctx, const LogicalTensor& x, float shift);
LogicalTensor zipenhancer_swoosh_r(const ZipCtx& ctx, const LogicalTensor& x);
LogicalTensor zipenhancer_swoosh_l(const ZipCtx& ctx, const LogicalTensor& x);

// Host softmax of a weight's values.
std::vector<float> zipenhancer_weight_softmax(const ZipEnhancerWeight& weight);
// [S, B, C] -> [ceil(S / k), B, C] with the softmax of the k-value bias as
// the weights of each group; steps past the end repeat the last step.
LogicalTensor zipenhancer_downsample(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                     const std::string& bias_name);
// Every step repeated `factor` times, cut to `target` steps.
LogicalTensor zipenhancer_upsample(const ZipCtx& ctx, const LogicalTensor& x, std::int64_t factor, std::int64_t target);

// x [B, 64, S], kernel 15, padding 7.
LogicalTensor zipenhancer_depthwise_conv(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                         const std::string& name);
// Convolution to 128 channels, channel pairs interleaved into columns: [B, 64, H, 2W].
LogicalTensor zipenhancer_subpixel_conv(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                        const std::string& weight_name, const std::string& bias_name);

}  // namespace engine::enhance
