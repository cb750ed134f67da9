/*
 * Builds 1-D convolution variants on top of the conv_modules operators, with tensors laid out as
 * [batch, channels, frames]. The depthwise form runs as a depthwise 2-D conv of height 1. The
 * transposed depthwise form inserts zeros between frames and runs a fully padded depthwise conv.
 * The pointwise form is either a kernel-1 Conv1d or a Linear over transposed frames. The streaming
 * form pads the frames itself, by repeating or zeroing edge frames, and then runs an unpadded
 * Conv1d. Configs validate in their constructors, and the depthwise, transposed and streaming
 * builds validate again.
 */
#include "nn/conv1d_variants.h"

#include <stdexcept>

#include "nn/layout_modules.h"
#include "nn/linear_modules.h"

namespace engine::nn {

DepthwiseConv1dConfig::DepthwiseConv1dConfig(int64_t channel_count, int64_t kernel, int32_t stride_, int32_t padding_,
                                             int32_t dilation_, bool bias)
    : channels(channel_count),
      kernel_size(kernel),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      use_bias(bias) {
    validate();
}

// Padding is not checked here. A negative value is rejected later by DepthwiseConv2dModule, which
// receives it as the width padding.
void DepthwiseConv1dConfig::validate() const {
    if (channels <= 0 || kernel_size <= 0) {
        throw std::runtime_error("DepthwiseConv1dConfig dimensions must be positive");
    }
    if (stride <= 0 || dilation <= 0) {
        throw std::runtime_error("DepthwiseConv1d stride and dilation must be positive");
    }
}

// Example: 10 frames with kernel 3, stride 2, padding 1 and dilation 1 give (10 + 2 - 2 - 1) / 2 +
// 1 = 5. This does no short-input check.
int64_t conv1d_output_frames(const DepthwiseConv1dConfig& config, int64_t frames) {
    return conv_output_length(frames, config.kernel_size, config.stride, config.padding, config.dilation);
}

DepthwiseConvTranspose1dConfig::DepthwiseConvTranspose1dConfig(int64_t channel_count, int64_t kernel, int32_t stride_)
    : channels(channel_count), kernel_size(kernel), stride(stride_) {
    validate();
}

void DepthwiseConvTranspose1dConfig::validate() const {
    if (channels <= 0 || kernel_size <= 0) {
        throw std::runtime_error("DepthwiseConvTranspose1dConfig dimensions must be positive");
    }
    if (stride <= 0) {
        throw std::runtime_error("DepthwiseConvTranspose1d stride must be positive");
    }
}

StreamingConv1dConfig::StreamingConv1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_,
                                             int32_t dilation_, bool bias, int32_t edge, int32_t padding, int64_t left,
                                             int64_t right)
    : in_channels(in),
      out_channels(out),
      kernel_size(kernel),
      stride(stride_),
      dilation(dilation_),
      use_bias(bias),
      edge_mode(edge),
      padding_mode(padding),
      explicit_padding_left(left),
      explicit_padding_right(right) {
    validate();
}

void StreamingConv1dConfig::validate() const {
    if (in_channels <= 0 || out_channels <= 0 || kernel_size <= 0) {
        throw std::runtime_error("StreamingConv1dConfig dimensions must be positive");
    }
    if (stride <= 0 || dilation <= 0) {
        throw std::runtime_error("StreamingConv1d stride and dilation must be positive");
    }
    if (explicit_padding_left < 0 || explicit_padding_right < 0) {
        throw std::runtime_error("StreamingConv1d explicit padding must be non-negative");
    }
}

// Example: kernel 3 with dilation 2 spans 5 frames. Causal mode gives left 4; strided mode with
// stride 2 gives left 3; both give right 0. A stride larger than the span makes the strided left
// negative, and StreamingConv1dModule rejects that.
std::pair<int64_t, int64_t> streaming_padding(const StreamingConv1dConfig& config, int64_t effective_kernel) {
    switch (config.padding_mode) {
        case kStreamingCausalStrided:
            return {effective_kernel - config.stride, 0};
        case kStreamingCausal:
            return {effective_kernel - 1, 0};
        case kStreamingExplicit:
            return {config.explicit_padding_left, config.explicit_padding_right};
        default:
            throw std::runtime_error("StreamingConv1dModule unknown padding mode");
    }
}

LogicalTensor add_channel_bias(const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const std::optional<LogicalTensor>& bias) {
    require_ggml(ctx);
    check_tensor_rank(input, 3, 3, "input");
    // The channel count is read from axis 1. With no bias, the input comes back unchanged.
    return add_channel_bias_3d(ctx, input, input.shape.dims[1], bias);
}

LogicalTensor replicate_edge(const ModuleBuildContext& ctx, const LogicalTensor& input, bool last_frame,
                             int64_t count) {
    const int64_t frames = input.shape.dims[2];
    // A one-frame slice at frame 0 or frame frames - 1 is tiled count times along frames, so the
    // input needs at least one frame.
    const LogicalTensor edge = slice(ctx, input, 2, last_frame ? frames - 1 : 0, 1);
    return repeat_to(ctx, edge, TensorShape{input.shape.dims[0], input.shape.dims[1], count});
}

LogicalTensor zero_edge(const ModuleBuildContext& ctx, const LogicalTensor& input, bool last_frame, int64_t count) {
    // Zeros as 0 x the repeated edge (so a non-finite edge gives a non-finite pad).
    const LogicalTensor edge = replicate_edge(ctx, input, last_frame, count);
    return wrap_ggml_tensor(ggml_scale(ctx.ggml, edge.tensor, 0.0f), edge.shape, edge.type);
}

LogicalTensor DepthwiseConv1dModule::build(const DepthwiseConv1dConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 3, 3, "input");
    // Runs as a depthwise 2-D conv of height 1. Kernel, stride, padding and dilation all go on the
    // width axis, and the height fields are 1, 1, 0 and 1.
    const int64_t batch = input.shape.dims[0], frames = input.shape.dims[2];
    check_tensor_shape(input, TensorShape{batch, config.channels, frames}, "input");
    check_tensor_shape(weights.weight, TensorShape{config.channels, 1, config.kernel_size}, "weight");
    // The input is cast to F32 before the reshape.
    const LogicalTensor x = materialize_tensor(ctx, cast_to_f32(ctx, materialize_tensor(ctx, input)));
    // F32 and F16 weights stay as they are, BF16 becomes F16 and convertible quantized types
    // become F32. DepthwiseConv2dModule then casts any non-F32 weight to F32 again.
    const LogicalTensor w = prepare_conv_weight(ctx, weights.weight, "DepthwiseConv1dModule");
    const LogicalTensor x4 = reshape_tensor(ctx, x, TensorShape{batch, config.channels, 1, frames});
    const LogicalTensor w4 = reshape_tensor(ctx, w, TensorShape{config.channels, 1, 1, config.kernel_size});
    const DepthwiseConv2dConfig conv(config.channels, 1, config.kernel_size, 1, config.stride, 0, config.padding, 1,
                                     config.dilation, config.use_bias);
    const LogicalTensor y = DepthwiseConv2dModule::build(conv, ctx, x4, {w4, weights.bias});
    // The frame count is read from the last axis of the 2-D result, which has the same value as
    // conv1d_output_frames for this config.
    return reshape_tensor(ctx, materialize_tensor(ctx, y), TensorShape{batch, config.channels, y.shape.dims[3]});
}

LogicalTensor DepthwiseConvTranspose1dModule::build(const DepthwiseConvTranspose1dConfig& config,
                                                    const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                    const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 2, 3, "input");
    const uint64_t rank = input.shape.rank;
    const int64_t channels = config.channels, kernel = config.kernel_size, stride = config.stride;
    const int64_t frames = input.shape.dims[rank - 1];
    // A 3-D input must have batch 1.
    check_tensor_shape(input, rank == 2 ? TensorShape{channels, frames} : TensorShape{1, channels, frames}, "input");
    check_tensor_shape(weights.weight, TensorShape{channels, 1, 1, kernel}, "weight");
    ggml_context* g = ctx.ggml;
    // The depthwise operator reads F32 data.
    const LogicalTensor x = materialize_tensor(ctx, cast_to_f32(ctx, materialize_tensor(ctx, input)));
    const LogicalTensor w = materialize_tensor(ctx, cast_to_f32(ctx, materialize_tensor(ctx, weights.weight)));
    // Each frame followed by stride - 1 zeros.
    ggml_tensor* stuffed = ggml_reshape_3d(g, x.tensor, 1, frames, channels);
    if (stride > 1) {
        // The zeros have the same shape as stuffed and are made by scaling it by 0.
        ggml_tensor* zeros = ggml_scale(g, stuffed, 0.0f);
        ggml_tensor* joined = stuffed;
        // After stride - 1 joins, each row holds its frame followed by stride - 1 zeros.
        for (int64_t i = 1; i < stride; ++i) {
            joined = ggml_concat(g, joined, zeros, 0);
        }
        stuffed = joined;
    }
    // The zeros after the last frame are dropped. With frames 3 and stride 2, stuffing gives x0 0
    // x1 0 x2 0 (6 entries) and 5 are kept.
    const int64_t length = (frames - 1) * stride + 1;
    ggml_tensor* flat = ggml_reshape_2d(g, stuffed, frames * stride, channels);
    // The view covers each channel's first length entries but keeps the full row stride, so with
    // stride above 1 its rows are not contiguous. ggml_cont packs them so the reshape below can
    // work.
    ggml_tensor* trimmed = ggml_view_2d(g, flat, length, channels, flat->nb[1], 0);
    if (!ggml_is_contiguous(trimmed)) {
        trimmed = ggml_cont(g, trimmed);
    }
    // ggml [length, 1, channels, 1] means one item, channels, height 1 and length frames.
    ggml_tensor* x4 = ggml_reshape_4d(g, trimmed, length, 1, channels, 1);
    // Stride 1, with kernel - 1 zero frames on both sides of the width axis and none on the height
    // axis, gives length + kernel - 1 frames. With frames 3, stride 2 and kernel 4: 5 + 3 = 8 = (3
    // - 1) * 2 + 4.
    ggml_tensor* y = ggml_cont(g, ggml_conv_2d_dw_direct(g, w.tensor, x4, 1, 1, static_cast<int>(kernel - 1), 0, 1, 1));
    const int64_t out_frames = (frames - 1) * stride + kernel;
    const TensorShape out_shape = rank == 2 ? TensorShape{channels, out_frames} : TensorShape{1, channels, out_frames};
    LogicalTensor out =
        reshape_tensor(ctx, wrap_ggml_tensor(y, TensorShape{1, channels, 1, out_frames}, GGML_TYPE_F32), out_shape);
    // The bias is not shape-checked here. It is cast to F32, reshaped to one value per channel and
    // tiled across frames before the add.
    if (weights.bias.has_value()) {
        const TensorShape bias_shape = rank == 2 ? TensorShape{channels, 1} : TensorShape{1, channels, 1};
        LogicalTensor b = reshape_tensor(ctx, materialize_tensor(ctx, cast_to_f32(ctx, *weights.bias)), bias_shape);
        b = repeat_to(ctx, b, out_shape);
        out = wrap_ggml_tensor(ggml_add(g, out.tensor, b.tensor), out_shape, GGML_TYPE_F32);
    }
    return out;
}

LogicalTensor PointwiseConv1dModule::build(const PointwiseConv1dConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const WeightAndBias& weights) {
    if (!config.use_linear) {
        // Kernel 1, stride 1, padding 0 and dilation 1. Conv1dModule then requires the weight to
        // be [out, in, 1].
        const Conv1dConfig conv(config.in_channels, config.out_channels, 1, 1, 0, 1, config.use_bias);
        return Conv1dModule::build(conv, ctx, input, weights);
    }
    require_ggml(ctx);
    const LinearConfig linear(config.in_channels, config.out_channels, config.use_bias);
    check_tensor_rank(input, 3, 3, "input");
    check_tensor_shape(input, TensorShape{input.shape.dims[0], config.in_channels, input.shape.dims[2]}, "input");
    WeightAndBias projection = weights;
    // A rank-3 weight must be [out, in, 1] and is flattened to [out, in]. Any other weight must
    // already be [out, in].
    if (weights.weight.is_valid() && weights.weight.shape.rank == 3) {
        check_tensor_shape(weights.weight, TensorShape{config.out_channels, config.in_channels, 1}, "weight");
        projection.weight = reshape_tensor(ctx, materialize_tensor(ctx, weights.weight),
                                           TensorShape{config.out_channels, config.in_channels});
    } else {
        check_tensor_shape(weights.weight, TensorShape{config.out_channels, config.in_channels}, "weight");
    }
    // Linear works on the last axis, so frames move to axis 1 and channels to the end. The result,
    // [batch, frames, out], is moved back to [batch, out, frames].
    const LogicalTensor frames_last = transpose(ctx, input, {0, 2, 1});
    const LogicalTensor y = LinearModule::build(linear, ctx, frames_last, projection);
    return transpose(ctx, y, {0, 2, 1});
}

LogicalTensor StreamingConv1dModule::build(const StreamingConv1dConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    // The span of the dilated kernel. For example, kernel 3 with dilation 2 spans 2 * 2 + 1 = 5
    // frames.
    const int64_t effective = static_cast<int64_t>(config.dilation) * (config.kernel_size - 1) + 1;
    const auto [left, right] = streaming_padding(config, effective);
    if (left < 0 || right < 0) {
        throw std::runtime_error("StreamingConv1dModule computed negative padding");
    }
    check_tensor_rank(input, 3, 3, "input");
    // The edge pads read frame 0 and the last frame, so an input without frames is rejected here.
    if (input.shape.dims[2] <= 0) {
        throw std::runtime_error("StreamingConv1dModule input must have frames");
    }
    // Edges are built in F32 so that the joins see one element type.
    LogicalTensor x = cast_to_f32(ctx, input);
    const bool replicate = config.edge_mode == kStreamingEdgeReplicate;
    if (left > 0) {
        const LogicalTensor pad = replicate ? replicate_edge(ctx, x, false, left) : zero_edge(ctx, x, false, left);
        x = concat(ctx, pad, x, 2);
    }
    // The right pad is taken from the already left-padded tensor. Its last frame is still the
    // input's last frame, because the left pad only prepends frames.
    if (right > 0) {
        const LogicalTensor pad = replicate ? replicate_edge(ctx, x, true, right) : zero_edge(ctx, x, true, right);
        x = concat(ctx, x, pad, 2);
    }
    // Conv padding is 0 because the frames were padded above. Causal example: kernel 3, stride 1
    // and 5 frames padded on the left by 2 to make 7 give 5 frames out.
    const Conv1dConfig conv(config.in_channels, config.out_channels, config.kernel_size, config.stride, 0,
                            config.dilation, config.use_bias);
    return Conv1dModule::build(conv, ctx, x, weights);
}

}  // namespace engine::nn
