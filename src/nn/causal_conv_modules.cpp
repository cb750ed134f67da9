/*
 * Validates the causal-convolution configs and builds their graphs by chaining other modules. The
 * pattern is an explicit Pad2d step followed by an unpadded Conv2d, so where the pad rows sit is
 * what makes the result causal. SameWidthCausalConv2dModule works out its pads from an odd kernel
 * size. The upsample module puts a nearest upsample in front of that conv and crops rows
 * afterwards. The residual block chains two PixelNorm, SiLU and same-width conv stages and then
 * adds a skip path. Each config validates in its constructor, and the causal, upsample and
 * residual builds run validate again before they emit any nodes.
 */
#include "nn/causal_conv_modules.h"

#include <stdexcept>

#include "nn/activation_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"
#include "nn/norm_modules.h"
#include "nn/padding_modules.h"

namespace engine::nn {

CausalConv2dConfig::CausalConv2dConfig(Conv2dConfig conv_config, int64_t left_pad, int64_t right_pad, int64_t top_pad,
                                       int64_t bottom_pad)
    : conv(conv_config), left(left_pad), right(right_pad), top(top_pad), bottom(bottom_pad) {
    validate();
}

// Padding inside conv must be zero because CausalConv2dModule::build already pads through Pad2d.
// Conv2dModule would otherwise add its own symmetric padding on top of those margins.
void CausalConv2dConfig::validate() const {
    if (left < 0 || right < 0 || top < 0 || bottom < 0) {
        throw std::runtime_error("CausalConv2d padding must be non-negative");
    }
    if (conv.padding_height != 0 || conv.padding_width != 0) {
        throw std::runtime_error("CausalConv2d uses explicit Pad2d padding; Conv2dConfig padding must be zero");
    }
}

SameWidthCausalConv2dConfig::SameWidthCausalConv2dConfig(int64_t in, int64_t out, int64_t kernel, bool bias)
    : in_channels(in), out_channels(out), kernel_size(kernel), use_bias(bias) {
    validate();
}

void SameWidthCausalConv2dConfig::validate() const {
    if (in_channels <= 0 || out_channels <= 0 || kernel_size <= 0) {
        throw std::runtime_error("SameWidthCausalConv2dConfig dimensions must be positive");
    }
    // An even kernel would split k - 1 unevenly between the left and right pads (k = 4 gives 1 and
    // 2), so only odd sizes are accepted.
    if (kernel_size % 2 == 0) {
        throw std::runtime_error("SameWidthCausalConv2dConfig.kernel_size must be odd");
    }
}

CausalConv2dUpsampleConfig::CausalConv2dUpsampleConfig(int64_t channel_count, int64_t kernel, int64_t sh, int64_t sw,
                                                       int64_t crop_front, int64_t crop_back)
    : channels(channel_count),
      kernel_size(kernel),
      scale_height(sh),
      scale_width(sw),
      crop_start(crop_front),
      crop_end(crop_back) {
    validate();
}

void CausalConv2dUpsampleConfig::validate() const {
    if (channels <= 0 || kernel_size <= 0 || scale_height <= 0 || scale_width <= 0) {
        throw std::runtime_error("CausalConv2dUpsampleConfig dimensions must be positive");
    }
    if (kernel_size % 2 == 0) {
        throw std::runtime_error("CausalConv2dUpsampleConfig.kernel_size must be odd");
    }
    // Crops are counted in upsampled rows. Whether they leave any rows at all depends on the input
    // height, which only the build knows and checks.
    if (crop_start < 0 || crop_end < 0) {
        throw std::runtime_error("CausalConv2dUpsampleConfig crop must be non-negative");
    }
}

PixelNormCausalConv2dResBlockConfig::PixelNormCausalConv2dResBlockConfig(int64_t in, int64_t out, int64_t kernel,
                                                                         int32_t axis, float eps)
    : in_channels(in), out_channels(out), kernel_size(kernel), pixel_norm_axis(axis), pixel_norm_eps(eps) {
    validate();
}

void PixelNormCausalConv2dResBlockConfig::validate() const {
    if (in_channels <= 0 || out_channels <= 0 || kernel_size <= 0) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig dimensions must be positive");
    }
    if (kernel_size % 2 == 0) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig.kernel_size must be odd");
    }
    // The negated comparison also rejects a NaN eps, because NaN > 0 is false.
    if (!(pixel_norm_eps > 0.0f)) {
        throw std::runtime_error("PixelNormCausalConv2dResBlockConfig.pixel_norm_eps must be positive");
    }
}

// The input is padded by the four margins and then fed to the stored Conv2d, so the output size is
// that of Conv2d applied to the padded tensor.
LogicalTensor CausalConv2dModule::build(const CausalConv2dConfig& config, const ModuleBuildContext& ctx,
                                        const LogicalTensor& input, const WeightAndBias& weights) {
    config.validate();
    const Pad2dConfig pad(config.left, config.right, config.top, config.bottom);
    const Conv2dConfig conv = config.conv;
    // This checks the conv fields themselves (channels, kernel, stride, dilation), which
    // CausalConv2dConfig::validate does not look at.
    conv.validate();
    return Conv2dModule::build(conv, ctx, Pad2dModule::build(pad, ctx, input), weights);
}

LogicalTensor SameWidthCausalConv2dModule::build(const SameWidthCausalConv2dConfig& config,
                                                 const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                 const WeightAndBias& weights) {
    const int64_t k = config.kernel_size;
    // With k = 3 this gives left = 1, right = 1, top = 2 and bottom = 0. Height and width each
    // grow by k - 1 before an unpadded stride-1 k x k conv, so both come back to their input size.
    // Each output row then sees only its own row and the k - 1 rows above it.
    const int64_t left = (k - 1) / 2;
    const int64_t right = k - 1 - left;
    const int64_t top = k - 1;
    // Only a kernel size below 1 makes any pad negative; for example k = 0 gives top = -1.
    if (left < 0 || right < 0 || top < 0) {
        throw std::runtime_error("CausalConv2d padding must be non-negative");
    }
    // Stride 1, padding 0 and dilation 1 on both axes. When use_bias is set, Conv2dModule throws
    // unless weights carries a bias.
    const Conv2dConfig conv(config.in_channels, config.out_channels, k, k, 1, 1, 0, 0, 1, 1, config.use_bias);
    const LogicalTensor padded = Pad2dModule::build(Pad2dConfig(left, right, top, 0), ctx, input);
    return Conv2dModule::build(conv, ctx, padded, weights);
}

LogicalTensor CausalConv2dUpsampleModule::build(const CausalConv2dUpsampleConfig& config, const ModuleBuildContext& ctx,
                                                const LogicalTensor& input, const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 4, 4, "input");
    const int64_t out_height = input.shape.dims[2] * config.scale_height;
    const int64_t out_width = input.shape.dims[3] * config.scale_width;
    // Example: H = 4 with scale_height = 2 upsamples to 8 rows. crop_start = 1 and crop_end = 0
    // then keep rows 1 through 7, 7 rows in all.
    const int64_t rows = out_height - config.crop_start - config.crop_end;
    if (rows <= 0) {
        throw std::runtime_error("CausalConv2dUpsample crop removes all rows");
    }
    const LogicalTensor up = NearestUpsample2dModule::build(NearestUpsample2dConfig(out_height, out_width), ctx, input);
    // Channels stay the same from input to output, and the bias is always on, so weights must
    // include a [channels] bias.
    const SameWidthCausalConv2dConfig conv(config.channels, config.channels, config.kernel_size, true);
    const LogicalTensor y = SameWidthCausalConv2dModule::build(conv, ctx, up, weights);
    // Takes rows rows along axis 2, the height axis, starting at crop_start, and materializes the
    // slice as the output.
    return materialize_tensor(ctx, slice(ctx, y, 2, config.crop_start, rows));
}

LogicalTensor PixelNormCausalConv2dResBlockModule::build(const PixelNormCausalConv2dResBlockConfig& config,
                                                         const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                         const PixelNormCausalConv2dResBlockWeights& weights) {
    require_ggml(ctx);
    config.validate();
    const PixelNormConfig norm(config.pixel_norm_axis, config.pixel_norm_eps);
    // Pre-activation order: each stage runs PixelNorm, then SiLU, then a same-width causal conv.
    // Both norms share one config.
    LogicalTensor h = SiLUModule::build(ctx, PixelNormModule::build(norm, ctx, input));
    // The first conv maps in_channels to out_channels; the second keeps out_channels.
    h = SameWidthCausalConv2dModule::build(
        SameWidthCausalConv2dConfig(config.in_channels, config.out_channels, config.kernel_size, true), ctx, h,
        weights.conv1);
    h = SiLUModule::build(ctx, PixelNormModule::build(norm, ctx, h));
    h = SameWidthCausalConv2dModule::build(
        SameWidthCausalConv2dConfig(config.out_channels, config.out_channels, config.kernel_size, true), ctx, h,
        weights.conv2);
    // Without a shortcut the skip is the input as it is, with in_channels channels. A kernel-1
    // shortcut gets all-zero pads (k = 1), so it acts as a plain 1 x 1 conv from in_channels to
    // out_channels.
    LogicalTensor skip = materialize_tensor(ctx, input);
    if (weights.shortcut.has_value()) {
        skip = SameWidthCausalConv2dModule::build(
            SameWidthCausalConv2dConfig(config.in_channels, config.out_channels, 1, true), ctx, skip,
            *weights.shortcut);
    }
    return AddModule::build(ctx, skip, h);
}

}  // namespace engine::nn
