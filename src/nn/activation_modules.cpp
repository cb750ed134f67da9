/*
 * Builds ggml graph nodes for activation functions over logical tensors. Every element-wise
 * activation goes through build_unary_activation: a dense F32 copy of the input, one ggml
 * operator, and the input's shape kept. GLU splits the last axis into two strided views, and the
 * Snake modules broadcast per-channel parameters through channel_broadcast_shape. The alias-free
 * activation chains two-phase upsampling, a Snake-style activation and strided filtered
 * downsampling through the exported helper functions. Configs validate when constructed and again
 * inside each build.
 */
#include "nn/activation_modules.h"

#include <stdexcept>
#include <string>

namespace engine::nn {

namespace {

// The standard SELU alpha and output scale constants.
constexpr float kSeluAlpha = 1.6732632f;
constexpr float kSeluLambda = 1.050701f;
// Added to beta in the SnakeBeta denominator, so a beta of exactly 0 does not divide by zero.
constexpr float kSnakeBetaEps = 1e-9f;

// Dense F32 copy of an activation input: the operators below compute in F32.
LogicalTensor dense_f32(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return materialize_tensor(ctx, cast_to_f32(ctx, input));
}

// Casts a [channels] parameter to dense F32 and reshapes it to ones except at the channel axis, so
// ggml broadcasting applies one value per channel across all frames. For rank 3 and 64 channels
// the shape becomes [1, 64, 1].
LogicalTensor channel_param(const ModuleBuildContext& ctx, const LogicalTensor& param, uint64_t rank,
                            int64_t channels) {
    const LogicalTensor f32 = materialize_tensor(ctx, cast_to_f32(ctx, param));
    return reshape_tensor(ctx, f32, channel_broadcast_shape(rank, channels));
}

}  // namespace

Snake1dConfig::Snake1dConfig(int64_t hidden) : hidden_size(hidden) { validate(); }

void Snake1dConfig::validate() const {
    if (hidden_size <= 0) {
        throw std::runtime_error("Snake1dConfig.hidden_size must be positive");
    }
}

SnakeBeta1dConfig::SnakeBeta1dConfig(int64_t hidden, bool log_scale_params)
    : hidden_size(hidden), log_scale(log_scale_params) {
    validate();
}

void SnakeBeta1dConfig::validate() const {
    if (hidden_size <= 0) {
        throw std::runtime_error("SnakeBeta1dConfig.hidden_size must be positive");
    }
}

AliasFreeActivationConfig::AliasFreeActivationConfig(int64_t channel_count, int64_t kernel, int64_t ratio,
                                                     int32_t activation_kind)
    : channels(channel_count), kernel_size(kernel), upsample_ratio(ratio), activation(activation_kind) {
    validate();
}

void AliasFreeActivationConfig::validate() const {
    if (channels <= 0) {
        throw std::runtime_error("AliasFreeActivationConfig.channels must be positive");
    }
    if (kernel_size <= 0) {
        throw std::runtime_error("AliasFreeActivationConfig.kernel_size must be positive");
    }
    // Each upsampling phase uses kernel_size / upsample_ratio taps, so the ratio must divide
    // evenly. For example, kernel 12 with ratio 2 gives 6 taps.
    if (upsample_ratio <= 0 || kernel_size % upsample_ratio != 0) {
        throw std::runtime_error("AliasFreeActivationConfig.upsample_ratio must divide kernel_size");
    }
}

// Only ranks 2 to 4 pass. For rank 4 with 8 channels the shape is [1, 1, 8, 1], with channels
// second from last, where the [.., channels, frames] layout keeps them.
TensorShape channel_broadcast_shape(uint64_t rank, int64_t channels) {
    if (rank < 2 || rank > 4) {
        throw std::runtime_error("Tensor rank must be between 1 and 4");
    }
    std::vector<int64_t> dims(rank, 1);
    dims[rank - 2] = channels;
    return TensorShape(dims);
}

// The result is always F32 with the input's logical shape, whatever the input's stored type. A
// rank outside 1 to 4 throws before any node is made.
LogicalTensor build_unary_activation(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                     const UnaryOperator& op) {
    require_ggml(ctx);
    check_tensor_rank(input, 1, 4, "input");
    const LogicalTensor x = dense_f32(ctx, input);
    return wrap_ggml_tensor(op(ctx.ggml, x.tensor), input.shape, GGML_TYPE_F32);
}

// scale_bias(x, 1, -offset) forms x - offset before the softplus. For SwooshL (offset 4, bias
// -0.035) at x = 4 this gives ln 2 - 0.32 - 0.035, about 0.338.
LogicalTensor build_swoosh(const ModuleBuildContext& ctx, const LogicalTensor& input, float offset, float bias) {
    return build_unary_activation(ctx, input, [offset, bias](ggml_context* g, ggml_tensor* x) {
        ggml_tensor* soft = ggml_softplus(g, ggml_scale_bias(g, x, 1.0f, -offset));
        ggml_tensor* sum = ggml_add(g, soft, ggml_scale(g, x, -0.08f));
        return ggml_scale_bias(g, sum, 1.0f, bias);
    });
}

LogicalTensor ReLUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_unary_activation(ctx, input, ggml_relu);
}
LogicalTensor SigmoidModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_unary_activation(ctx, input, ggml_sigmoid);
}
LogicalTensor TanhModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_unary_activation(ctx, input, ggml_tanh);
}
LogicalTensor SqrtModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_unary_activation(ctx, input, ggml_sqrt);
}
LogicalTensor SiLUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_unary_activation(ctx, input, ggml_silu);
}
LogicalTensor ELUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_unary_activation(ctx, input, ggml_elu);
}
LogicalTensor SoftmaxModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_unary_activation(ctx, input, ggml_soft_max);
}

// relu(x) keeps the positive part, and -relu(-x) equals min(x, 0). For positive x, expm1 of that
// is 0, so only negative inputs get the alpha tail. At x = -1 the tail is 1.6733 * (e^-1 - 1),
// about -1.058, and the output is about -1.111 after the lambda scale.
LogicalTensor SELUModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_unary_activation(ctx, input, [](ggml_context* g, ggml_tensor* x) {
        ggml_tensor* positive = ggml_relu(g, x);
        ggml_tensor* negative = ggml_scale(g, ggml_relu(g, ggml_scale(g, x, -1.0f)), -1.0f);
        ggml_tensor* tail = ggml_scale(g, ggml_expm1(g, negative), kSeluAlpha);
        return ggml_scale(g, ggml_add(g, positive, tail), kSeluLambda);
    });
}

LogicalTensor SwooshLModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_swoosh(ctx, input, 4.0f, -0.035f);
}

LogicalTensor SwooshRModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return build_swoosh(ctx, input, 1.0f, -0.31326169f);
}

// The final false makes ggml_leaky_relu build a new node rather than work in place.
LogicalTensor LeakyReLUModule::build(const LeakyReLUConfig& config, const ModuleBuildContext& ctx,
                                     const LogicalTensor& input) {
    const float slope = config.negative_slope;
    return build_unary_activation(
        ctx, input, [slope](ggml_context* g, ggml_tensor* x) { return ggml_leaky_relu(g, x, slope, false); });
}

// Exact uses the erf form, tanh uses ggml_gelu's tanh approximation, and quick uses
// ggml_gelu_quick. Any other mode value throws.
LogicalTensor GELUModule::build(const GELUConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input) {
    switch (config.approximation) {
        case kGeluExact:
            return build_unary_activation(ctx, input, ggml_gelu_erf);
        case kGeluTanh:
            return build_unary_activation(ctx, input, ggml_gelu);
        case kGeluQuick:
            return build_unary_activation(ctx, input, ggml_gelu_quick);
        default:
            throw std::runtime_error("Unsupported GELU approximation mode");
    }
}

// The input is flattened to [rows, last], so value and gate are two half-width views of each row.
// For input [2, 3, 8] there are 6 rows, value is floats 0 to 3 and gate floats 4 to 7 of each row,
// and the result reshapes to [2, 3, 4]. An odd last dimension throws.
LogicalTensor GLUModule::build(const GLUConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input) {
    require_ggml(ctx);
    check_tensor_rank(input, 1, 4, "input");
    const int64_t last = input.shape.last_dim();
    if (last % 2 != 0) {
        throw std::runtime_error("GLU input last dimension must be even");
    }
    const int64_t half = last / 2;
    const int64_t rows = input.shape.element_count() / last;
    const LogicalTensor x = reshape_tensor(ctx, dense_f32(ctx, input), TensorShape{rows, last});
    // This is the byte stride between rows of the dense F32 copy. Both views step by it, so each
    // value element pairs with the gate from the same row.
    const size_t row_stride = x.tensor->nb[1];
    ggml_tensor* value = ggml_view_2d(ctx.ggml, x.tensor, half, rows, row_stride, 0);
    ggml_tensor* gate = ggml_view_2d(ctx.ggml, x.tensor, half, rows, row_stride, sizeof(float) * half);
    // When enabled, the gate view is copied to contiguous memory before the sigmoid.
    if (config.materialize_gate) {
        gate = ggml_cont(ctx.ggml, gate);
    }
    ggml_tensor* gated = ggml_mul(ctx.ggml, value, ggml_sigmoid(ctx.ggml, gate));
    const LogicalTensor out = wrap_ggml_tensor(gated, TensorShape{rows, half}, GGML_TYPE_F32);
    return reshape_tensor(ctx, out, input.shape.with_last_dim(half));
}

// Alpha may match the input's full shape, in which case it is applied element by element.
// Otherwise it must be [hidden_size] and is broadcast per channel, and any other shape fails the
// check.
LogicalTensor Snake1dModule::build(const Snake1dConfig& config, const ModuleBuildContext& ctx,
                                   const LogicalTensor& input, const LogicalTensor& alpha) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 2, 4, "input");
    const uint64_t rank = input.shape.rank;
    if (input.shape.dims[rank - 2] != config.hidden_size) {
        throw std::runtime_error("Snake1d input hidden dimension mismatch");
    }
    const LogicalTensor x = dense_f32(ctx, input);
    LogicalTensor a;
    if (alpha.is_valid() && alpha.shape == input.shape) {
        a = materialize_tensor(ctx, cast_to_f32(ctx, alpha));
    } else {
        check_tensor_shape(alpha, TensorShape{config.hidden_size}, "alpha");
        a = channel_param(ctx, alpha, rank, config.hidden_size);
    }
    ggml_tensor* s = ggml_sin(ctx.ggml, ggml_mul(ctx.ggml, x.tensor, a.tensor));
    ggml_tensor* out = ggml_add(ctx.ggml, x.tensor, ggml_div(ctx.ggml, ggml_mul(ctx.ggml, s, s), a.tensor));
    return wrap_ggml_tensor(out, input.shape, GGML_TYPE_F32);
}

// Unlike Snake1d, alpha and beta must both be [hidden_size]. The exponential under log_scale is
// taken after the broadcast reshape, one value per channel.
LogicalTensor SnakeBeta1dModule::build(const SnakeBeta1dConfig& config, const ModuleBuildContext& ctx,
                                       const LogicalTensor& input, const LogicalTensor& alpha,
                                       const LogicalTensor& beta) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 2, 4, "input");
    const uint64_t rank = input.shape.rank;
    if (input.shape.dims[rank - 2] != config.hidden_size) {
        throw std::runtime_error("SnakeBeta1d input hidden dimension mismatch");
    }
    check_tensor_shape(alpha, TensorShape{config.hidden_size}, "alpha");
    check_tensor_shape(beta, TensorShape{config.hidden_size}, "beta");
    const LogicalTensor x = dense_f32(ctx, input);
    ggml_tensor* a = channel_param(ctx, alpha, rank, config.hidden_size).tensor;
    ggml_tensor* b = channel_param(ctx, beta, rank, config.hidden_size).tensor;
    if (config.log_scale) {
        a = ggml_exp(ctx.ggml, a);
        b = ggml_exp(ctx.ggml, b);
    }
    ggml_tensor* s = ggml_sin(ctx.ggml, ggml_mul(ctx.ggml, x.tensor, a));
    ggml_tensor* denom = ggml_scale_bias(ctx.ggml, b, 1.0f, kSnakeBetaEps);
    ggml_tensor* out = ggml_add(ctx.ggml, x.tensor, ggml_div(ctx.ggml, ggml_mul(ctx.ggml, s, s), denom));
    return wrap_ggml_tensor(out, input.shape, GGML_TYPE_F32);
}

// In ggml order ne[0] is frames, so a view one element wide, with the row stride and an offset of
// frame * nb[0], picks that frame across all channels. Repeating it gives [count, channels].
ggml_tensor* replicate_frame(const ModuleBuildContext& ctx, ggml_tensor* frames_by_channels, int64_t frame,
                             int64_t count) {
    require_ggml(ctx);
    ggml_tensor* one = ggml_view_2d(ctx.ggml, frames_by_channels, 1, frames_by_channels->ne[1],
                                    frames_by_channels->nb[1], static_cast<size_t>(frame) * frames_by_channels->nb[0]);
    return ggml_repeat_4d(ctx.ggml, one, count, frames_by_channels->ne[1], 1, 1);
}

// The concatenation is along ggml dim 0, the frame axis. With 3 frames and count 2 the result has
// 5 frames, and the first two copy frame 0.
ggml_tensor* replicate_first_frame_left(const ModuleBuildContext& ctx, ggml_tensor* frames_by_channels, int64_t count) {
    if (count <= 0) {
        return frames_by_channels;
    }
    return ggml_concat(ctx.ggml, replicate_frame(ctx, frames_by_channels, 0, count), frames_by_channels, 0);
}

// Reshaping to [frames, 1, channels, 1] lets the depthwise 2-D convolution filter each channel
// along frames alone. Padding taps - 1 on the frame axis yields frames + taps - 1 outputs (15 for
// 10 frames and 6 taps), and the view keeps the first `frames`. Each phase becomes [1, frames,
// channels]. Concatenating them on dim 0 and reshaping interleaves even and odd outputs frame by
// frame, which only gives ratio * frames when there are exactly two phases.
ggml_tensor* alias_free_upsample(const ModuleBuildContext& ctx, ggml_tensor* frames_by_channels,
                                 ggml_tensor* even_filter, ggml_tensor* odd_filter, int64_t taps, int64_t ratio) {
    require_ggml(ctx);
    ggml_context* g = ctx.ggml;
    const int64_t frames = frames_by_channels->ne[0];
    const int64_t channels = frames_by_channels->ne[1];
    ggml_tensor* x4 = ggml_reshape_4d(g, frames_by_channels, frames, 1, channels, 1);
    auto phase = [&](ggml_tensor* filter) {
        ggml_tensor* y = ggml_cont(g, ggml_conv_2d_dw_direct(g, filter, x4, 1, 1, static_cast<int>(taps - 1), 0, 1, 1));
        ggml_tensor* head = ggml_cont(g, ggml_view_2d(g, y, frames, channels, y->nb[2], 0));
        return ggml_reshape_3d(g, head, 1, frames, channels);
    };
    ggml_tensor* interleaved = ggml_concat(g, phase(even_filter), phase(odd_filter), 0);
    interleaved = ggml_reshape_2d(g, interleaved, ratio * frames, channels);
    return ggml_scale(g, interleaved, static_cast<float>(ratio));
}

// With kernel_size - 1 replicated frames and no padding, the output has floor((frames - 1) /
// stride) + 1 frames. For 20 upsampled frames, kernel 12 and stride 2: 31 padded frames give 10
// outputs.
ggml_tensor* alias_free_downsample(const ModuleBuildContext& ctx, ggml_tensor* frames_by_channels, ggml_tensor* filter,
                                   int64_t kernel_size, int64_t stride) {
    require_ggml(ctx);
    ggml_context* g = ctx.ggml;
    ggml_tensor* padded =
        kernel_size >= 2 ? replicate_first_frame_left(ctx, frames_by_channels, kernel_size - 1) : frames_by_channels;
    // ggml reshape requires contiguous data, which the unpadded input is not guaranteed to be.
    padded = ggml_cont(g, padded);
    ggml_tensor* x4 = ggml_reshape_4d(g, padded, padded->ne[0], 1, padded->ne[1], 1);
    return ggml_conv_2d_dw_direct(g, filter, x4, static_cast<int>(stride), 1, 0, 0, 1, 1);
}

// Logical [1, channels, frames] becomes ggml [frames, channels], is upsampled to twice the frames,
// then activated. The activation is up + inv_beta * sin^2(alpha * up), with alpha and inv_beta
// reshaped to [1, channels] so they broadcast over every upsampled frame. It is then filtered back
// down with stride 2. With channels 4, kernel 12 and 10 frames: taps is 6, there are 20 upsampled
// frames and 10 output frames.
LogicalTensor AliasFreeActivationModule::build(const AliasFreeActivationConfig& config, const ModuleBuildContext& ctx,
                                               const LogicalTensor& input, const AliasFreeActivationParams& params) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 3, 3, "input");
    const int64_t channels = config.channels;
    if (input.shape.dims[1] != channels) {
        throw std::runtime_error("AliasFreeActivation input channel mismatch");
    }
    const int64_t taps = config.kernel_size / config.upsample_ratio;
    check_tensor_shape(params.alpha, TensorShape{channels}, "alpha");
    check_tensor_shape(params.inv_beta, TensorShape{channels}, "inv_beta");
    check_tensor_shape(params.up_filter_even, TensorShape{channels, 1, 1, taps}, "up_filter_even");
    check_tensor_shape(params.up_filter_odd, TensorShape{channels, 1, 1, taps}, "up_filter_odd");
    check_tensor_shape(params.down_filter, TensorShape{channels, 1, 1, config.kernel_size}, "down_filter");
    // The two-phase interleave fills exactly twice the frames of one sequence.
    if (input.shape.dims[0] != 1) {
        throw std::runtime_error("AliasFreeActivation requires a batch of 1");
    }
    if (config.upsample_ratio != 2) {
        throw std::runtime_error("AliasFreeActivation requires upsample_ratio 2");
    }
    if (config.activation != 0) {
        throw std::runtime_error("Unsupported alias-free activation kind");
    }
    ggml_context* g = ctx.ggml;
    auto f32 = [&](const LogicalTensor& t) { return materialize_tensor(ctx, cast_to_f32(ctx, t)).tensor; };
    const int64_t frames = input.shape.dims[2];
    ggml_tensor* x = ggml_reshape_2d(g, f32(input), frames, channels);
    ggml_tensor* up =
        alias_free_upsample(ctx, x, f32(params.up_filter_even), f32(params.up_filter_odd), taps, config.upsample_ratio);
    ggml_tensor* alpha = ggml_reshape_2d(g, f32(params.alpha), 1, channels);
    ggml_tensor* inv_beta = ggml_reshape_2d(g, f32(params.inv_beta), 1, channels);
    ggml_tensor* s = ggml_sqr(g, ggml_sin(g, ggml_mul(g, up, alpha)));
    ggml_tensor* act = ggml_add(g, up, ggml_mul(g, s, inv_beta));
    ggml_tensor* down = ggml_cont(
        g, alias_free_downsample(ctx, act, f32(params.down_filter), config.kernel_size, config.upsample_ratio));
    // The output length is read from the downsampled node rather than assumed equal to the input's
    // frames.
    const int64_t frames_out = down->ne[0];
    ggml_tensor* out = ggml_reshape_3d(g, down, frames_out, channels, 1);
    return wrap_ggml_tensor(out, TensorShape{1, channels, frames_out}, GGML_TYPE_F32);
}

}  // namespace engine::nn
