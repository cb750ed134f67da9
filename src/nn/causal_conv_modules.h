// 2-D convolutions with explicit (causal) padding, the causal upsampling
// convolution and the PixelNorm residual block built from them.
#pragma once

#include <cstdint>
#include <optional>

#include "nn/conv_modules.h"

namespace engine::nn {

// Pads are applied by Pad2d before conv runs, and conv itself must keep zero padding. top and
// bottom pad the second-to-last axis; left and right pad the last axis.
struct CausalConv2dConfig {
    Conv2dConfig conv;
    int64_t left = 0;
    int64_t right = 0;
    int64_t top = 0;
    int64_t bottom = 0;
    CausalConv2dConfig(Conv2dConfig conv_config, int64_t left_pad, int64_t right_pad, int64_t top_pad,
                       int64_t bottom_pad);
    void validate() const;
};

// Square kernel; causal along the second-to-last axis, same width along the last.
struct SameWidthCausalConv2dConfig {
    // Only the kernel size decides the pads: (k - 1) / 2 columns on each side and k - 1 rows on
    // top. The size must be odd.
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    bool use_bias = true;
    SameWidthCausalConv2dConfig(int64_t in, int64_t out, int64_t kernel, bool bias = true);
    void validate() const;
};

// Nearest upsampling by the two scales, then a same-width causal conv with kernel_size, then
// crop_start rows are dropped from the start of the height axis and crop_end rows from its end.
struct CausalConv2dUpsampleConfig {
    int64_t channels = 0;
    int64_t kernel_size = 0;
    int64_t scale_height = 1;
    int64_t scale_width = 1;
    int64_t crop_start = 0;
    int64_t crop_end = 0;
    CausalConv2dUpsampleConfig(int64_t channel_count, int64_t kernel, int64_t sh, int64_t sw, int64_t crop_front,
                               int64_t crop_back);
    void validate() const;
};

struct PixelNormCausalConv2dResBlockConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int32_t pixel_norm_axis = 1;
    // Must be positive; validate rejects zero, negative values and NaN.
    float pixel_norm_eps = 1e-8f;
    PixelNormCausalConv2dResBlockConfig(int64_t in, int64_t out, int64_t kernel, int32_t axis, float eps);
    void validate() const;
};

struct PixelNormCausalConv2dResBlockWeights {
    WeightAndBias conv1;
    WeightAndBias conv2;
    // When this is absent, the input itself is added to the conv path's output.
    std::optional<WeightAndBias> shortcut;
};

KORVEL_NN_CONV_MODULE(CausalConv2dModule, CausalConv2dConfig)
KORVEL_NN_CONV_MODULE(SameWidthCausalConv2dModule, SameWidthCausalConv2dConfig)
KORVEL_NN_CONV_MODULE(CausalConv2dUpsampleModule, CausalConv2dUpsampleConfig)

class PixelNormCausalConv2dResBlockModule : public ConvModuleBase<PixelNormCausalConv2dResBlockConfig> {
public:
    using ConvModuleBase::ConvModuleBase;
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                        const PixelNormCausalConv2dResBlockWeights& weights) const {
        // Forwards to the static build using the config stored at construction.
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const PixelNormCausalConv2dResBlockConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const PixelNormCausalConv2dResBlockWeights& weights);
};

}  // namespace engine::nn
