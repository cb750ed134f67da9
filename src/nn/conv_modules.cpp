/*
 * Validates convolution configs and builds ggml graphs for 1-D, 2-D, 3-D, depthwise 2-D and
 * transposed 1-D convolutions. Each build checks ranks and shapes, works out the output size on
 * the host and turns the input into a materialized F32 tensor. It also converts the weight to a
 * type the chosen ggml operator takes, emits the operator, wraps the result in the expected
 * logical shape and adds the per-channel bias last. Logical shapes run outermost first, so [batch,
 * channels, frames] is ggml [frames, channels, batch]. Conv1d with more than one item, and both
 * transposed paths, convolve one item at a time through a view and join the results along batch.
 */
#include "nn/conv_modules.h"

#include <stdexcept>
#include <string>

#include "nn/layout_modules.h"

namespace engine::nn {

namespace {

// These ids are compared with ctx.backend. is_col2im_eligible takes every id from kBackendCuda
// through kBackendMetal.
constexpr int32_t kBackendCpu = 0;
constexpr int32_t kBackendCuda = 1;
constexpr int32_t kBackendHip = 2;
constexpr int32_t kBackendMetal = 4;

// Materializes, casts to F32 and materializes again, so the operators always read a materialized
// F32 tensor.
LogicalTensor dense_f32_input(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return materialize_tensor(ctx, cast_to_f32(ctx, materialize_tensor(ctx, input)));
}

// Throws on the first negative value and names the module in the message.
void require_non_negative_padding(const char* module, std::initializer_list<int32_t> paddings) {
    for (int32_t p : paddings) {
        if (p < 0) {
            throw std::runtime_error(std::string(module) + " padding must be non-negative");
        }
    }
}

// Output lengths below 1 would reach the tensor library's own assertions.
int64_t checked_output_length(const char* module, int64_t length, int64_t kernel, int64_t stride, int64_t padding,
                              int64_t dilation) {
    // Example: length 8, kernel 3, padding 1 and dilation 1 give span 7, which at stride 2 gives 7
    // / 2 + 1 = 4. Length 2 with kernel 3 and padding 0 gives span -1 and throws.
    const int64_t span = length + 2 * padding - dilation * (kernel - 1) - 1;
    if (span < 0) {
        throw std::runtime_error(std::string(module) + " input is too short for the kernel");
    }
    return span / stride + 1;
}

LogicalTensor cast_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, ggml_type type) {
    // The logical shape is kept and the wrapped type becomes the target type.
    return wrap_ggml_tensor(ggml_cast(ctx.ggml, weight.tensor, type), weight.shape, type);
}

std::runtime_error unsupported_weight(const char* module, const char* path, ggml_type type) {
    return std::runtime_error(std::string(module) + " does not support weight type with the current ggml " + path +
                              ": " + ggml_type_name(type));
}

// One item's 1-D convolution as im2col + matrix product. The stock 1-D
// convolution gathers its columns in F16, which the CPU backend accepts only
// for F16 kernels; gathering in the kernel's own type serves F32 kernels too.
ggml_tensor* conv1d_item(ggml_context* g, ggml_tensor* kernel, ggml_tensor* item, int stride, int padding,
                         int dilation) {
    // 1-D mode, with stride, padding and dilation set only on the frame axis. The result is ggml
    // [in * kernel, frames_out, 1], which is flattened below to [in * kernel, frames_out].
    ggml_tensor* columns = ggml_im2col(g, kernel, item, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    // Multiplying by the kernel as [kernel * in, out] gives ggml [frames_out, out]. That is
    // reshaped to [frames_out, out, 1], which is logical [1, out, frames_out].
    ggml_tensor* y = ggml_mul_mat(g, ggml_reshape_2d(g, columns, columns->ne[0], columns->ne[2] * columns->ne[1]),
                                  ggml_reshape_2d(g, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]));
    return ggml_reshape_3d(g, y, columns->ne[1], kernel->ne[2], 1);
}

}  // namespace

// Host-side form of the same arithmetic as checked_output_length, with no short-input check.
int64_t conv_output_length(int64_t length, int64_t kernel, int64_t stride, int64_t padding, int64_t dilation) {
    return (length + 2 * padding - dilation * (kernel - 1) - 1) / stride + 1;
}

Conv1dConfig::Conv1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_, int32_t padding_,
                           int32_t dilation_, bool bias)
    : in_channels(in),
      out_channels(out),
      kernel_size(kernel),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      use_bias(bias) {
    validate();
}

void Conv1dConfig::validate() const {
    if (in_channels <= 0 || out_channels <= 0 || kernel_size <= 0) {
        throw std::runtime_error("Conv1dConfig dimensions must be positive");
    }
    // The sign of the padding is not checked here. Each build checks it before computing lengths.
    if (stride <= 0 || dilation <= 0) {
        throw std::runtime_error("Conv1d stride and dilation must be positive");
    }
}

int64_t Conv1dConfig::output_length(int64_t length) const {
    return conv_output_length(length, kernel_size, stride, padding, dilation);
}

ConvTranspose1dConfig::ConvTranspose1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_, int32_t padding_,
                                             int32_t dilation_, bool bias)
    : in_channels(in),
      out_channels(out),
      kernel_size(kernel),
      stride(stride_),
      padding(padding_),
      dilation(dilation_),
      use_bias(bias) {
    validate();
}

void ConvTranspose1dConfig::validate() const {
    if (in_channels <= 0 || out_channels <= 0 || kernel_size <= 0) {
        throw std::runtime_error("ConvTranspose1dConfig dimensions must be positive");
    }
    if (stride <= 0 || dilation <= 0) {
        throw std::runtime_error("ConvTranspose1d stride and dilation must be positive");
    }
}

// Example: length 4, stride 2, kernel 4, dilation 1 and padding 1 give 2 * 3 + 3 - 2 + 1 = 8.
// Short inputs with padding can give less than 1, and ConvTranspose1dModule rejects that.
int64_t conv_transpose_output_length(const ConvTranspose1dConfig& config, int64_t length) {
    return static_cast<int64_t>(config.stride) * (length - 1) +
           static_cast<int64_t>(config.dilation) * (config.kernel_size - 1) - 2 * static_cast<int64_t>(config.padding) +
           1;
}

Conv2dConfig::Conv2dConfig(int64_t in, int64_t out, int64_t kh, int64_t kw, int32_t sh, int32_t sw, int32_t ph,
                           int32_t pw, int32_t dh, int32_t dw, bool bias)
    : in_channels(in),
      out_channels(out),
      kernel_height(kh),
      kernel_width(kw),
      stride_height(sh),
      stride_width(sw),
      padding_height(ph),
      padding_width(pw),
      dilation_height(dh),
      dilation_width(dw),
      use_bias(bias) {
    validate();
}

void Conv2dConfig::validate() const {
    if (in_channels <= 0 || out_channels <= 0 || kernel_height <= 0 || kernel_width <= 0) {
        throw std::runtime_error("Conv2dConfig dimensions must be positive");
    }
    if (stride_height <= 0 || stride_width <= 0 || dilation_height <= 0 || dilation_width <= 0) {
        throw std::runtime_error("Conv2d stride and dilation must be positive");
    }
}

Conv3dConfig::Conv3dConfig(int64_t in, int64_t out, int64_t kd, int64_t kh, int64_t kw, int32_t sd, int32_t sh,
                           int32_t sw, int32_t pd, int32_t ph, int32_t pw, int32_t dd, int32_t dh, int32_t dw,
                           bool bias)
    : in_channels(in),
      out_channels(out),
      kernel_depth(kd),
      kernel_height(kh),
      kernel_width(kw),
      stride_depth(sd),
      stride_height(sh),
      stride_width(sw),
      padding_depth(pd),
      padding_height(ph),
      padding_width(pw),
      dilation_depth(dd),
      dilation_height(dh),
      dilation_width(dw),
      use_bias(bias) {
    validate();
}

void Conv3dConfig::validate() const {
    if (in_channels <= 0 || out_channels <= 0 || kernel_depth <= 0 || kernel_height <= 0 || kernel_width <= 0) {
        throw std::runtime_error("Conv3dConfig dimensions must be positive");
    }
    if (stride_depth <= 0 || stride_height <= 0 || stride_width <= 0 || dilation_depth <= 0 || dilation_height <= 0 ||
        dilation_width <= 0) {
        throw std::runtime_error("Conv3d stride and dilation must be positive");
    }
}

DepthwiseConv2dConfig::DepthwiseConv2dConfig(int64_t channel_count, int64_t kh, int64_t kw, int32_t sh, int32_t sw,
                                             int32_t ph, int32_t pw, int32_t dh, int32_t dw, bool bias)
    : channels(channel_count),
      kernel_height(kh),
      kernel_width(kw),
      stride_height(sh),
      stride_width(sw),
      padding_height(ph),
      padding_width(pw),
      dilation_height(dh),
      dilation_width(dw),
      use_bias(bias) {
    validate();
}

void DepthwiseConv2dConfig::validate() const {
    if (channels <= 0 || kernel_height <= 0 || kernel_width <= 0) {
        throw std::runtime_error("DepthwiseConv2dConfig dimensions must be positive");
    }
    if (stride_height <= 0 || stride_width <= 0 || dilation_height <= 0 || dilation_width <= 0) {
        throw std::runtime_error("DepthwiseConv2d stride and dilation must be positive");
    }
}

// F32 and F16 pass through unchanged, BF16 becomes F16, and quantized types accepted by
// is_f32_convertible_type become F32. Any other type throws. Conv1d gathers its columns in the
// resulting type.
LogicalTensor prepare_conv_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, const char* module_name) {
    const LogicalTensor w = materialize_tensor(ctx, weight);
    const ggml_type type = w.tensor->type;
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) return w;
    if (type == GGML_TYPE_BF16) return cast_weight(ctx, w, GGML_TYPE_F16);
    if (ggml_is_quantized(type) && is_f32_convertible_type(type)) return cast_weight(ctx, w, GGML_TYPE_F32);
    throw unsupported_weight(module_name, "conv path", type);
}

// Only the CPU backend keeps F16 weights and turns BF16 into F16. Every other backend gets F32 for
// each non-F32 type it accepts.
LogicalTensor prepare_conv_transpose_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight) {
    const LogicalTensor w = materialize_tensor(ctx, weight);
    const ggml_type type = w.tensor->type;
    const bool cpu = ctx.backend == kBackendCpu;
    if (type == GGML_TYPE_F32) return w;
    if (type == GGML_TYPE_F16) return cpu ? w : cast_weight(ctx, w, GGML_TYPE_F32);
    if (type == GGML_TYPE_BF16) return cast_weight(ctx, w, cpu ? GGML_TYPE_F16 : GGML_TYPE_F32);
    if (ggml_is_quantized(type) && is_f32_convertible_type(type)) return cast_weight(ctx, w, GGML_TYPE_F32);
    throw unsupported_weight("ConvTranspose1dModule", "conv-transpose path", type);
}

// The depthwise operator always receives F32: F16, BF16 and convertible quantized weights are all
// cast.
LogicalTensor prepare_depthwise_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight) {
    const LogicalTensor w = materialize_tensor(ctx, weight);
    const ggml_type type = w.tensor->type;
    if (type == GGML_TYPE_F32) return w;
    if (type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || (ggml_is_quantized(type) && is_f32_convertible_type(type))) {
        return cast_weight(ctx, w, GGML_TYPE_F32);
    }
    throw unsupported_weight("DepthwiseConv2dModule", "depthwise conv path", type);
}

bool is_col2im_eligible(const ModuleBuildContext& ctx, const ConvTranspose1dConfig& config) {
    // Backend ids 1 through 4, inclusive, with dilation 1. Padding is allowed on this path.
    return ctx.backend >= kBackendCuda && ctx.backend <= kBackendMetal && config.dilation == 1;
}

bool is_cuda_or_hip_backend(const ModuleBuildContext& ctx) {
    return ctx.backend == kBackendCuda || ctx.backend == kBackendHip;
}

namespace {

LogicalTensor add_channel_bias(const ModuleBuildContext& ctx, const LogicalTensor& output, int64_t channels,
                               const std::optional<LogicalTensor>& bias, const TensorShape& broadcast) {
    // With no bias, the output comes back unchanged, even if the config asks for a bias.
    if (!bias.has_value()) {
        return output;
    }
    // A bias must be a 1-D [channels] tensor. It is cast to F32, reshaped so its channels sit on
    // axis 1 and tiled to the full output shape before the add.
    check_tensor_shape(*bias, TensorShape{channels}, "bias");
    const LogicalTensor out = materialize_tensor(ctx, output);
    LogicalTensor b = reshape_tensor(ctx, materialize_tensor(ctx, cast_to_f32(ctx, *bias)), broadcast);
    b = repeat_to(ctx, b, out.shape);
    return wrap_ggml_tensor(ggml_add(ctx.ggml, out.tensor, b.tensor), out.shape, GGML_TYPE_F32);
}

}  // namespace

LogicalTensor add_channel_bias_3d(const ModuleBuildContext& ctx, const LogicalTensor& output, int64_t channels,
                                  const std::optional<LogicalTensor>& bias) {
    return add_channel_bias(ctx, output, channels, bias, TensorShape{1, channels, 1});
}

LogicalTensor add_channel_bias_4d(const ModuleBuildContext& ctx, const LogicalTensor& output, int64_t channels,
                                  const std::optional<LogicalTensor>& bias) {
    return add_channel_bias(ctx, output, channels, bias, TensorShape{1, channels, 1, 1});
}

LogicalTensor batch_item_view(const ModuleBuildContext& ctx, const LogicalTensor& tensor, int64_t item,
                              int64_t channels, int64_t frames) {
    require_ggml(ctx);
    // A ggml view of one item as ggml [frames, channels]: rows nb[1] bytes apart, starting item *
    // nb[2] bytes in. It expects the tensor in ggml order [frames, channels, batch].
    ggml_tensor* view = ggml_view_2d(ctx.ggml, tensor.tensor, frames, channels, tensor.tensor->nb[1],
                                     static_cast<size_t>(item) * tensor.tensor->nb[2]);
    return wrap_ggml_tensor(view, TensorShape{channels, frames}, tensor.type);
}

LogicalTensor append_batch_item(const ModuleBuildContext& ctx, const LogicalTensor& accumulated,
                                const LogicalTensor& item) {
    // An invalid accumulator means this is the first item, which starts the result. Later items
    // are appended along axis 0, the batch axis.
    return accumulated.is_valid() ? concat(ctx, accumulated, item, 0) : item;
}

LogicalTensor Conv1dModule::build(const Conv1dConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                                  const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 3, 3, "input");
    const int64_t batch = input.shape.dims[0];
    const int64_t frames = input.shape.dims[2];
    check_tensor_shape(input, TensorShape{batch, config.in_channels, frames}, "input");
    check_tensor_shape(weights.weight, TensorShape{config.out_channels, config.in_channels, config.kernel_size},
                       "weight");
    require_non_negative_padding("Conv1dModule", {config.padding});
    const int64_t frames_out = checked_output_length("Conv1dModule", frames, config.kernel_size, config.stride,
                                                     config.padding, config.dilation);
    const LogicalTensor x = dense_f32_input(ctx, input);
    const LogicalTensor w = prepare_conv_weight(ctx, weights.weight, "Conv1dModule");
    const TensorShape item_shape{1, config.out_channels, frames_out};
    LogicalTensor out;
    // A single item needs no view or join, because the whole input is already ggml [frames, in,
    // 1].
    if (batch == 1) {
        out =
            wrap_ggml_tensor(conv1d_item(ctx.ggml, w.tensor, x.tensor, config.stride, config.padding, config.dilation),
                             item_shape, GGML_TYPE_F32);
    } else {
        // Each item is convolved on its own and the items are joined.
        for (int64_t item = 0; item < batch; ++item) {
            const LogicalTensor view = batch_item_view(ctx, x, item, config.in_channels, frames);
            ggml_tensor* y =
                conv1d_item(ctx.ggml, w.tensor, view.tensor, config.stride, config.padding, config.dilation);
            out = append_batch_item(ctx, out, wrap_ggml_tensor(y, item_shape, GGML_TYPE_F32));
        }
    }
    // If use_bias is set but no bias is given, add_channel_bias_3d leaves the output as it is.
    if (config.use_bias) {
        out = add_channel_bias_3d(ctx, out, config.out_channels, weights.bias);
    }
    return out;
}

LogicalTensor Conv2dModule::build(const Conv2dConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                                  const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 4, 4, "input");
    const int64_t batch = input.shape.dims[0], height = input.shape.dims[2], width = input.shape.dims[3];
    check_tensor_shape(input, TensorShape{batch, config.in_channels, height, width}, "input");
    check_tensor_shape(weights.weight,
                       TensorShape{config.out_channels, config.in_channels, config.kernel_height, config.kernel_width},
                       "weight");
    if (config.use_bias && !weights.bias.has_value()) {
        throw std::runtime_error("bias is required when Conv2dConfig.use_bias is true");
    }
    require_non_negative_padding("Conv2dModule", {config.padding_height, config.padding_width});
    const int64_t h_out = checked_output_length("Conv2dModule", height, config.kernel_height, config.stride_height,
                                                config.padding_height, config.dilation_height);
    const int64_t w_out = checked_output_length("Conv2dModule", width, config.kernel_width, config.stride_width,
                                                config.padding_width, config.dilation_width);
    const LogicalTensor x = dense_f32_input(ctx, input);
    const LogicalTensor w = prepare_conv_weight(ctx, weights.weight, "Conv2dModule");
    // ggml takes width before height for stride, padding and dilation, so each pair from the
    // config is passed in swapped order.
    ggml_tensor* y =
        ggml_conv_2d(ctx.ggml, w.tensor, x.tensor, config.stride_width, config.stride_height, config.padding_width,
                     config.padding_height, config.dilation_width, config.dilation_height);
    LogicalTensor out = wrap_ggml_tensor(y, TensorShape{batch, config.out_channels, h_out, w_out}, GGML_TYPE_F32);
    if (config.use_bias) {
        out = add_channel_bias_4d(ctx, out, config.out_channels, weights.bias);
    }
    return out;
}

LogicalTensor Conv3dModule::build(const Conv3dConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                                  const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 4, 4, "input");
    // The first axis packs batch and input channels. For example, 3 input channels need a multiple
    // of 3 here: 6 gives batch 2, while 7 throws.
    if (input.shape.dims[0] % config.in_channels != 0) {
        throw std::runtime_error("Conv3dModule input first dimension must be batch * in_channels");
    }
    const int64_t batch = input.shape.dims[0] / config.in_channels;
    const int64_t depth = input.shape.dims[1], height = input.shape.dims[2], width = input.shape.dims[3];
    // The weight's first axis packs output and input channels the same way.
    check_tensor_shape(weights.weight,
                       TensorShape{config.out_channels * config.in_channels, config.kernel_depth, config.kernel_height,
                                   config.kernel_width},
                       "weight");
    if (config.use_bias && !weights.bias.has_value()) {
        throw std::runtime_error("bias is required when Conv3dConfig.use_bias is true");
    }
    require_non_negative_padding("Conv3dModule", {config.padding_depth, config.padding_height, config.padding_width});
    const int64_t d_out = checked_output_length("Conv3dModule", depth, config.kernel_depth, config.stride_depth,
                                                config.padding_depth, config.dilation_depth);
    const int64_t h_out = checked_output_length("Conv3dModule", height, config.kernel_height, config.stride_height,
                                                config.padding_height, config.dilation_height);
    const int64_t w_out = checked_output_length("Conv3dModule", width, config.kernel_width, config.stride_width,
                                                config.padding_width, config.dilation_width);
    const LogicalTensor x = dense_f32_input(ctx, input);
    const LogicalTensor w = prepare_conv_weight(ctx, weights.weight, "Conv3dModule");
    // ggml_conv_3d receives in_channels to unpack the first axis. Strides, pads and dilations are
    // passed in width, height, depth order.
    ggml_tensor* y =
        ggml_conv_3d(ctx.ggml, w.tensor, x.tensor, config.in_channels, config.stride_width, config.stride_height,
                     config.stride_depth, config.padding_width, config.padding_height, config.padding_depth,
                     config.dilation_width, config.dilation_height, config.dilation_depth);
    // The output packs batch and output channels in its first axis.
    const TensorShape out_shape{batch * config.out_channels, d_out, h_out, w_out};
    LogicalTensor out = wrap_ggml_tensor(y, out_shape, GGML_TYPE_F32);
    if (config.use_bias) {
        check_tensor_shape(*weights.bias, TensorShape{config.out_channels}, "bias");
        // The bias is reshaped to [out, 1, 1, 1] and repeated up to the packed output shape before
        // the add.
        LogicalTensor b = reshape_tensor(ctx, materialize_tensor(ctx, cast_to_f32(ctx, *weights.bias)),
                                         TensorShape{config.out_channels, 1, 1, 1});
        b = repeat_to(ctx, b, out_shape);
        out = wrap_ggml_tensor(ggml_add(ctx.ggml, materialize_tensor(ctx, out).tensor, b.tensor), out_shape,
                               GGML_TYPE_F32);
    }
    return out;
}

LogicalTensor DepthwiseConv2dModule::build(const DepthwiseConv2dConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 4, 4, "input");
    const int64_t batch = input.shape.dims[0], height = input.shape.dims[2], width = input.shape.dims[3];
    check_tensor_shape(input, TensorShape{batch, config.channels, height, width}, "input");
    check_tensor_shape(weights.weight, TensorShape{config.channels, 1, config.kernel_height, config.kernel_width},
                       "weight");
    if (config.use_bias && !weights.bias.has_value()) {
        throw std::runtime_error("bias is required when DepthwiseConv2dConfig.use_bias is true");
    }
    require_non_negative_padding("DepthwiseConv2dModule", {config.padding_height, config.padding_width});
    const int64_t h_out = checked_output_length("DepthwiseConv2dModule", height, config.kernel_height,
                                                config.stride_height, config.padding_height, config.dilation_height);
    const int64_t w_out = checked_output_length("DepthwiseConv2dModule", width, config.kernel_width,
                                                config.stride_width, config.padding_width, config.dilation_width);
    const LogicalTensor x = dense_f32_input(ctx, input);
    // Depthwise weights always reach the operator as F32.
    const LogicalTensor w = prepare_depthwise_weight(ctx, weights.weight);
    // Width comes first for stride, padding and dilation here as well.
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx.ggml, w.tensor, x.tensor, config.stride_width, config.stride_height,
                                            config.padding_width, config.padding_height, config.dilation_width,
                                            config.dilation_height);
    LogicalTensor out = wrap_ggml_tensor(y, TensorShape{batch, config.channels, h_out, w_out}, GGML_TYPE_F32);
    if (config.use_bias) {
        out = add_channel_bias_4d(ctx, out, config.channels, weights.bias);
    }
    return out;
}

LogicalTensor build_conv_transpose_1d_col2im(const ModuleBuildContext& ctx, const ConvTranspose1dConfig& config,
                                             const LogicalTensor& input, const WeightAndBias& weights,
                                             const TensorShape& expected_output) {
    require_ggml(ctx);
    if (!is_col2im_eligible(ctx, config)) {
        throw std::runtime_error("ConvTranspose1dModule CUDA col2im path was requested for an ineligible config");
    }
    ggml_context* g = ctx.ggml;
    const int64_t batch = input.shape.dims[0], frames = input.shape.dims[2];
    const int64_t in_ch = config.in_channels, out_ch = config.out_channels, kernel = config.kernel_size;
    // The matrix product below reads its second operand as F32.
    const LogicalTensor x = dense_f32_input(ctx, input);
    // The weight is cast to F32 here regardless of backend, unlike prepare_conv_transpose_weight.
    const LogicalTensor w = materialize_tensor(ctx, cast_to_f32(ctx, materialize_tensor(ctx, weights.weight)));
    // [in, out, kernel] -> ggml [in, kernel * out]: column o * kernel + k holds output channel o, tap k.
    ggml_tensor* arranged = ggml_cont(g, ggml_permute(g, w.tensor, 1, 2, 0, 3));
    // The reshape needs the contiguous copy made above. ggml_permute(1, 2, 0, 3) moved ggml axis 0
    // (kernel) to 1, axis 1 (out) to 2 and axis 2 (in) to 0.
    arranged = ggml_reshape_2d(g, arranged, in_ch, kernel * out_ch);
    ggml_tensor* bias = nullptr;
    if (config.use_bias) {
        if (!weights.bias.has_value()) {
            throw std::runtime_error("ConvTranspose1dModule col2im fast path requires bias when use_bias is true");
        }
        check_tensor_shape(*weights.bias, TensorShape{out_ch}, "bias");
        // The bias becomes ggml [1, out], one value per output row, and ggml_add broadcasts it
        // along each item's frame axis.
        bias = ggml_reshape_2d(g, materialize_tensor(ctx, cast_to_f32(ctx, *weights.bias)).tensor, 1, out_ch);
    }
    const int64_t expected_frames = expected_output.dims[2];
    LogicalTensor out;
    for (int64_t item = 0; item < batch; ++item) {
        const LogicalTensor view = batch_item_view(ctx, x, item, in_ch, frames);
        ggml_tensor* columns_in = ggml_cont(g, ggml_transpose(g, view.tensor));  // ggml [in, frames]
        ggml_tensor* columns = ggml_mul_mat(g, arranged, columns_in);            // ggml [kernel * out, frames]
        // Folds the per-tap columns back into frames using stride, the output channel count and
        // padding. The frame count that comes out is compared with the host-computed count below.
        ggml_tensor* y = ggml_col2im_1d(g, columns, config.stride, static_cast<int>(out_ch), config.padding);
        if (bias != nullptr) {
            y = ggml_add(g, y, bias);
        }
        // A mismatch throws instead of returning a tensor whose shape disagrees with expected.
        if (y->ne[0] != expected_frames) {
            throw std::runtime_error("ConvTranspose1dModule col2im fast path produced unexpected frame count");
        }
        const LogicalTensor item_out = wrap_ggml_tensor(ggml_reshape_3d(g, y, y->ne[0], out_ch, 1),
                                                        TensorShape{1, out_ch, y->ne[0]}, GGML_TYPE_F32);
        out = append_batch_item(ctx, out, item_out);
    }
    return out;
}

LogicalTensor ConvTranspose1dModule::build(const ConvTranspose1dConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 3, 3, "input");
    const int64_t batch = input.shape.dims[0], frames = input.shape.dims[2];
    check_tensor_shape(input, TensorShape{batch, config.in_channels, frames}, "input");
    check_tensor_shape(weights.weight, TensorShape{config.in_channels, config.out_channels, config.kernel_size},
                       "weight");
    require_non_negative_padding("ConvTranspose1dModule", {config.padding});
    // Example: length 1, kernel 1 and padding 1 give 0 + 0 - 2 + 1 = -1, which throws.
    const int64_t frames_out = conv_transpose_output_length(config, frames);
    if (frames_out < 1) {
        throw std::runtime_error("ConvTranspose1dModule input is too short for the padding");
    }
    const TensorShape expected{batch, config.out_channels, frames_out};
    // Eligible backends take the col2im path even when padding is 0 and dilation is 1.
    if (is_col2im_eligible(ctx, config)) {
        return build_conv_transpose_1d_col2im(ctx, config, input, weights, expected);
    }
    // The tensor library's transposed convolution has neither padding nor dilation.
    if (config.padding != 0 || config.dilation != 1) {
        throw std::runtime_error(
            "ConvTranspose1dModule supports padding and dilation other than 0 and 1 only on the col2im path");
    }
    const LogicalTensor x = dense_f32_input(ctx, input);
    // On the CPU backend, F16 weights stay F16 here; elsewhere they become F32.
    const LogicalTensor w = prepare_conv_transpose_weight(ctx, weights.weight);
    const TensorShape item_shape{1, config.out_channels, frames_out};
    LogicalTensor out;
    for (int64_t item = 0; item < batch; ++item) {
        const LogicalTensor view = batch_item_view(ctx, x, item, config.in_channels, frames);
        // This runs once per item, even for batch 1. The weight is ggml [kernel, out, in] and the
        // view is ggml [frames, in], so the two in counts line up.
        ggml_tensor* y =
            ggml_conv_transpose_1d(ctx.ggml, w.tensor, view.tensor, config.stride, config.padding, config.dilation);
        out = append_batch_item(ctx, out, wrap_ggml_tensor(y, item_shape, GGML_TYPE_F32));
    }
    if (config.use_bias) {
        // As in Conv1d, a missing bias leaves the output unchanged.
        out = add_channel_bias_3d(ctx, out, config.out_channels, weights.bias);
    }
    return out;
}

}  // namespace engine::nn
