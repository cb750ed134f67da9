/*
 * Builds a graph node for a 1-D convolution over [batch, in, frames] input. The constructor
 * rejects non-positive sizes, stride and dilation; build then checks shapes, padding and input
 * length before anything reaches the operator. The input is cast to F32 and the weight goes
 * through prepare_fast_conv_weight before ggml_conv_1d_fast runs, and an optional bias is added
 * last.
 */
#include "nn/fast_conv1d.h"

#include <stdexcept>
#include <string>

namespace engine::nn {

// Shares the length rule of the other convolutions, so build's declared output shape matches
// theirs.
int64_t conv1d_output_frames(const Conv1dConfig& config, int64_t frames) {
    return conv_output_length(frames, config.kernel_size, config.stride, config.padding, config.dilation);
}

FastConv1dModule::FastConv1dModule(Conv1dConfig config, int32_t implementation)
    : config_(config), implementation_(implementation) {
    // Padding is not checked here; negative padding is refused only when build runs.
    if (config_.in_channels <= 0 || config_.out_channels <= 0 || config_.kernel_size <= 0) {
        throw std::runtime_error("FastConv1dModule dimensions must be positive");
    }
    if (config_.stride <= 0 || config_.dilation <= 0) {
        throw std::runtime_error("FastConv1dModule stride and dilation must be positive");
    }
}

LogicalTensor prepare_fast_conv_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight) {
    // The weight is materialized first so its ggml type can be read.
    const LogicalTensor w = materialize_tensor(ctx, weight);
    const ggml_type type = w.tensor->type;
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        return w;
    }
    if (type == GGML_TYPE_BF16) {
        // The cast result keeps the logical shape of the original weight but is tagged F16.
        return wrap_ggml_tensor(ggml_cast(ctx.ggml, w.tensor, GGML_TYPE_F16), w.shape, GGML_TYPE_F16);
    }
    throw std::runtime_error(
        std::string("FastConv1dModule does not support weight type with the current ggml conv path: ") +
        ggml_type_name(type));
}

LogicalTensor FastConv1dModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                      const WeightAndBias& weights) const {
    require_ggml(ctx);
    check_tensor_rank(input, 3, 3, "input");
    const int64_t batch = input.shape.dims[0], frames = input.shape.dims[2];
    check_tensor_shape(input, TensorShape{batch, config_.in_channels, frames}, "input");
    check_tensor_shape(weights.weight, TensorShape{config_.out_channels, config_.in_channels, config_.kernel_size},
                       "weight");
    if (weights.bias.has_value()) {
        check_tensor_shape(*weights.bias, TensorShape{config_.out_channels}, "bias");
    }
    // Negative padding or an output shorter than one frame would reach the operator's assertions.
    if (config_.padding < 0) {
        throw std::runtime_error("FastConv1dModule padding must be non-negative");
    }
    // For example, frames 4, padding 0, dilation 2 and kernel 3 give 4 - 4 - 1 = -1, which is
    // refused.
    if (frames + 2 * static_cast<int64_t>(config_.padding) -
            static_cast<int64_t>(config_.dilation) * (config_.kernel_size - 1) - 1 <
        0) {
        throw std::runtime_error("FastConv1dModule input is too short for the kernel");
    }
    const int64_t frames_out = conv1d_output_frames(config_, frames);
    const TensorShape out_shape{batch, config_.out_channels, frames_out};
    // The implementation value is only checked here, so a bad value passes construction and fails
    // on the first build.
    if (implementation_ != kFastConv1dIm2colFast1d) {
        throw std::runtime_error("FastConv1dModule failed to select an implementation");
    }
    const LogicalTensor x = materialize_tensor(ctx, cast_to_f32(ctx, materialize_tensor(ctx, input)));
    const LogicalTensor w = prepare_fast_conv_weight(ctx, weights.weight);
    // The operator returns items in batch order for any batch size.
    ggml_tensor* y = ggml_conv_1d_fast(ctx.ggml, w.tensor, x.tensor, config_.stride, config_.padding, config_.dilation);
    if (y == nullptr) {
        throw std::runtime_error("FastConv1dModule failed to select an implementation");
    }
    // The declared shape is the one computed above, not read back from y.
    LogicalTensor out = wrap_ggml_tensor(y, out_shape, GGML_TYPE_F32);
    if (weights.bias.has_value()) {
        out = add_channel_bias_3d(ctx, out, config_.out_channels, weights.bias);
    }
    return out;
}

}  // namespace engine::nn
