/*
 * Builds the ggml pieces that ZipEnhancer's layers are made of: linear and convolution calls,
 * BiasNorm and instance norm with PReLU, activations, layout changes, and the mixing of
 * neighbouring time steps used to shorten and restore sequences. Each function takes the graph
 * context and a LogicalTensor, looks up its weights by name in the weight map, and returns a new
 * LogicalTensor. That result pairs a ggml node with its logical shape. Logical dims are listed
 * outermost first, while ggml's ne lists them innermost first. This is why raw ggml calls here
 * pass dims[2], dims[1], dims[0] in reverse. Inputs go through nn::materialize_tensor before a raw
 * ggml op reads their node.
 */
#include "enhance/zipenhancer/zipenhancer_primitives.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "nn/activation_modules.h"
#include "nn/conv1d_variants.h"
#include "nn/conv_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"

namespace engine::enhance {
namespace {

using nn::TensorShape;

// Every node built directly with ggml here is tagged F32.
LogicalTensor wrap(ggml_tensor* tensor, const TensorShape& shape) {
    return nn::wrap_ggml_tensor(tensor, shape, GGML_TYPE_F32);
}

LogicalTensor dense(const ZipCtx& ctx, const LogicalTensor& x) { return nn::materialize_tensor(ctx, x); }

// A [C] weight as [1, .., 1, C] of `rank` dims.
LogicalTensor last_axis_vector(const ZipCtx& ctx, const LogicalTensor& weight, std::uint64_t rank) {
    // The wrapped tensors carry at most four dims.
    if (rank > 4) throw std::runtime_error("ZipEnhancer tensor rank exceeds GGML wrapper rank");
    std::vector<std::int64_t> dims(rank, 1);
    // For example, a [64] weight with rank 3 becomes [1, 1, 64] and broadcasts along the last
    // axis.
    dims.back() = weight.shape.dims[0];
    return nn::reshape_tensor(ctx, dense(ctx, weight), TensorShape(dims));
}

// A [C] weight as [1, C, 1, 1] for feature maps.
LogicalTensor channel_vector(const ZipCtx& ctx, const LogicalTensor& weight) {
    // Feature maps are [B, C, H, W], so the channel sits at axis 1 and the vector broadcasts over
    // batch, height and width.
    return nn::reshape_tensor(ctx, dense(ctx, weight), TensorShape{1, weight.shape.dims[0], 1, 1});
}

}  // namespace

LogicalTensor zipenhancer_weight_tensor(const ZipEnhancerWeightMap& weights, const std::string& name) {
    return zipenhancer_find_weight(weights, name).tensor;
}

nn::WeightAndBias zipenhancer_weight_and_bias(const ZipEnhancerWeightMap& weights, const std::string& weight_name,
                                              const std::string& bias_name) {
    nn::WeightAndBias out;
    out.weight = zipenhancer_weight_tensor(weights, weight_name);
    out.bias = zipenhancer_weight_tensor(weights, bias_name);
    return out;
}

LogicalTensor zipenhancer_linear(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                 const std::string& name, std::int64_t out_features) {
    const nn::WeightAndBias wb = zipenhancer_weight_and_bias(weights, name + ".weight", name + ".bias");
    // The input width comes from x's last dim, so only the output width has to be given.
    return nn::LinearModule::build(nn::LinearConfig(x.shape.last_dim(), out_features), ctx, x, wb);
}

LogicalTensor zipenhancer_conv2d(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                 const std::string& weight_name, const std::string& bias_name, int padding_h,
                                 int padding_w, int stride_h, int stride_w, int dilation_h, int dilation_w) {
    const ZipEnhancerWeight& weight = zipenhancer_find_weight(weights, weight_name);
    if (weight.shape.size() != 4) {
        throw std::runtime_error("ZipEnhancer graph conv2d weight shape mismatch: " + weight_name);
    }
    const ZipEnhancerWeight& bias = zipenhancer_find_weight(weights, bias_name);
    // The config takes stride before padding, the reverse of this function's parameters. Input
    // channels come from x's axis 1, output channels from weight dim 0, and the kernel size from
    // weight dims 2 and 3.
    const nn::Conv2dConfig config(x.shape.dims[1], weight.shape[0], weight.shape[2], weight.shape[3], stride_h,
                                  stride_w, padding_h, padding_w, dilation_h, dilation_w, true);
    return nn::Conv2dModule::build(config, ctx, x, nn::WeightAndBias{weight.tensor, bias.tensor});
}

LogicalTensor zipenhancer_transpose(const ZipCtx& ctx, const LogicalTensor& x, const std::vector<int>& axes,
                                    std::size_t rank) {
    if (rank != x.shape.rank || axes.size() != rank) throw std::runtime_error("ZipEnhancer transpose rank mismatch");
    std::array<bool, 4> seen{};
    std::array<std::int32_t, 4> permutation{0, 1, 2, 3};
    // axes must name each of 0..rank-1 exactly once. For example, {0, 0, 2} fails on the repeated
    // 0. Slots at or beyond rank keep their identity entries.
    for (std::size_t i = 0; i < rank; ++i) {
        const int axis = axes[i];
        if (axis < 0 || static_cast<std::size_t>(axis) >= rank || seen[static_cast<std::size_t>(axis)]) {
            throw std::runtime_error("ZipEnhancer transpose axes must be a permutation");
        }
        seen[static_cast<std::size_t>(axis)] = true;
        permutation[i] = axis;
    }
    return nn::TransposeModule::build(nn::TransposeConfig(permutation, static_cast<std::int64_t>(rank)), ctx,
                                      dense(ctx, x));
}

// Joins tensors pairwise from left to right along `axis`, and a single tensor is returned as it
// is.
LogicalTensor zipenhancer_concat(const ZipCtx& ctx, const std::vector<LogicalTensor>& tensors, int axis) {
    if (tensors.empty()) throw std::runtime_error("ZipEnhancer graph concat requires at least one tensor");
    LogicalTensor out = tensors.front();
    for (std::size_t i = 1; i < tensors.size(); ++i) {
        out = nn::ConcatModule::build(nn::ConcatConfig{axis}, ctx, out, tensors[i]);
    }
    return out;
}

LogicalTensor zipenhancer_reshape(const ZipCtx& ctx, const LogicalTensor& x, const TensorShape& shape) {
    return nn::reshape_tensor(ctx, dense(ctx, x), shape);
}

LogicalTensor zipenhancer_pad2d(const ZipCtx& ctx, const LogicalTensor& x, int left, int right, int top, int bottom) {
    if (x.shape.rank < 2 || left < 0 || right < 0 || top < 0 || bottom < 0) {
        throw std::runtime_error("ZipEnhancer pad2d requires rank >= 2 and non-negative padding");
    }
    TensorShape out = x.shape;
    // Left and right widen the last dim and top and bottom the one before it. For example, [1, 64,
    // T, F] padded by 1 and 1 on the left and right becomes [1, 64, T, F + 2].
    out.dims[x.shape.rank - 1] += left + right;
    out.dims[x.shape.rank - 2] += top + bottom;
    return wrap(ggml_pad_ext(ctx.ggml, dense(ctx, x).tensor, left, right, top, bottom, 0, 0, 0, 0), out);
}

LogicalTensor zipenhancer_add(const ZipCtx& ctx, const LogicalTensor& a, const LogicalTensor& b) {
    return nn::AddModule::build(ctx, a, b);
}

LogicalTensor zipenhancer_mul(const ZipCtx& ctx, const LogicalTensor& a, const LogicalTensor& b) {
    return nn::MulModule::build(ctx, a, b);
}

LogicalTensor zipenhancer_sub(const ZipCtx& ctx, const LogicalTensor& a, const LogicalTensor& b) {
    // b must have exactly a's shape, because this check rules out broadcasting.
    nn::check_tensor_shape(b, a.shape, "ZipEnhancer sub rhs");
    return wrap(ggml_sub(ctx.ggml, dense(ctx, a).tensor, dense(ctx, b).tensor), a.shape);
}

LogicalTensor zipenhancer_scale(const ZipCtx& ctx, const LogicalTensor& x, float scale) {
    return wrap(ggml_scale(ctx.ggml, dense(ctx, x).tensor, scale), x.shape);
}

LogicalTensor zipenhancer_scale_bias(const ZipCtx& ctx, const LogicalTensor& x, float scale, float bias) {
    return wrap(ggml_scale_bias(ctx.ggml, dense(ctx, x).tensor, scale, bias), x.shape);
}

// Returns the weight itself reshaped to [1, .., 1, C] at x's rank, with no multiplication. x only
// supplies the rank and is checked for C.
LogicalTensor zipenhancer_channel_scale(const ZipCtx& ctx, const LogicalTensor& weight, const LogicalTensor& x) {
    nn::check_tensor_shape(weight, TensorShape{x.shape.last_dim()}, "ZipEnhancer channel scale");
    return last_axis_vector(ctx, weight, x.shape.rank);
}

// Computes o + scale * (y - o) per channel, so a scale of 0 keeps o and a scale of 1 gives y. For
// example, o = 2, y = 6 and scale = 0.25 give 3.
LogicalTensor zipenhancer_bypass(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& o,
                                 const LogicalTensor& y, const std::string& scale_name) {
    const LogicalTensor scale = zipenhancer_channel_scale(ctx, zipenhancer_weight_tensor(weights, scale_name), o);
    const LogicalTensor d = zipenhancer_sub(ctx, y, o);
    // The [1, .., C] scale broadcasts over the rows of d.
    ggml_tensor* scaled = ggml_mul(ctx.ggml, d.tensor, scale.tensor);
    return wrap(ggml_add(ctx.ggml, dense(ctx, o).tensor, scaled), o.shape);
}

// Computes x / rms(x - bias) * exp(log_scale[0]) over each 64-wide row. The bias only enters the
// rms, and only the first log_scale value is read.
LogicalTensor zipenhancer_bias_norm(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                    const std::string& name) {
    const ZipEnhancerWeight& bias = zipenhancer_find_weight(weights, name + ".norm.bias");
    const ZipEnhancerWeight& log_scale = zipenhancer_find_weight(weights, name + ".norm.log_scale");
    if (log_scale.values.empty()) throw std::runtime_error("ZipEnhancer BiasNorm log_scale is empty");
    nn::check_tensor_last_dim(x, 64, "ZipEnhancer BiasNorm input");
    nn::check_tensor_shape(bias.tensor, TensorShape{64}, "ZipEnhancer BiasNorm bias");
    ggml_context* g = ctx.ggml;
    const std::int64_t rows = x.shape.row_count();
    ggml_tensor* xs = ggml_reshape_2d(g, dense(ctx, x).tensor, 64, rows);
    ggml_tensor* d = ggml_sub(g, xs, bias.tensor.tensor);
    // rms(d) = m * rms(d / m) with m the row's largest |d|: the squares stay
    // within [0, 1] however large the input is.
    ggml_tensor* m = ggml_pool_1d(g, ggml_abs(g, d), GGML_OP_POOL_MAX, 64, 64, 0);
    // The lower clamp keeps d / m finite on a row whose values all equal the bias.
    m = ggml_clamp(g, m, FLT_MIN, FLT_MAX);
    // The mean runs over each row's 64 values. For example, with d = (3, -4, 0, ...), m = 4 and q
    // = (0.5625 + 1) / 64.
    ggml_tensor* q = ggml_mean(g, ggml_sqr(g, ggml_div(g, d, m)));
    ggml_tensor* rms = ggml_mul(g, m, ggml_sqrt(g, q));
    ggml_tensor* y = ggml_scale(g, ggml_div(g, xs, rms), std::exp(log_scale.values.front()));
    return wrap(ggml_reshape(g, y, dense(ctx, x).tensor), x.shape);
}

// Normalizes each [H, W] plane of each channel, applies the per-channel affine weight and bias,
// then applies PReLU with a per-channel slope. All three weights must be [C].
LogicalTensor zipenhancer_instance_norm_prelu(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                              const LogicalTensor& x, const std::string& weight_name,
                                              const std::string& bias_name, const std::string& prelu_name) {
    nn::check_tensor_rank(x, 4, 4, "ZipEnhancer instance norm input");
    const TensorShape channels{x.shape.dims[1]};
    const LogicalTensor w = zipenhancer_weight_tensor(weights, weight_name);
    const LogicalTensor b = zipenhancer_weight_tensor(weights, bias_name);
    const LogicalTensor a = zipenhancer_weight_tensor(weights, prelu_name);
    nn::check_tensor_shape(w, channels, "ZipEnhancer instance norm weight");
    nn::check_tensor_shape(b, channels, "ZipEnhancer instance norm bias");
    nn::check_tensor_shape(a, channels, "ZipEnhancer PReLU weight");
    ggml_context* g = ctx.ggml;
    const auto ne = x.shape.to_ggml_ne();
    // (x - mean) / sqrt(var + eps) over each channel's H x W plane.
    ggml_tensor* planes = ggml_reshape_3d(g, dense(ctx, x).tensor, ne[0] * ne[1], ne[2], ne[3]);
    // After the reshape, ggml's innermost axis holds a whole H x W plane, so ggml_norm averages
    // over the plane.
    ggml_tensor* n = ggml_reshape_4d(g, ggml_norm(g, planes, 1e-5f), ne[0], ne[1], ne[2], ne[3]);
    ggml_tensor* y = ggml_add(g, ggml_mul(g, n, channel_vector(ctx, w).tensor), channel_vector(ctx, b).tensor);
    ggml_tensor* positive = ggml_relu(g, y);
    // y - relu(y) is min(y, 0), so negative values are scaled by the slope. For example, y = -2
    // with a slope of 0.25 gives -0.5.
    ggml_tensor* negative = ggml_sub(g, y, positive);
    return wrap(ggml_add(g, positive, ggml_mul(g, negative, channel_vector(ctx, a).tensor)), x.shape);
}

LogicalTensor zipenhancer_shifted_softplus(const ZipCtx& ctx, const LogicalTensor& x, float shift) {
    // Computes softplus(x - shift) elementwise.
    return wrap(ggml_softplus(ctx.ggml, ggml_scale_bias(ctx.ggml, dense(ctx, x).tensor, 1.0f, -shift)), x.shape);
}

LogicalTensor zipenhancer_swoosh_r(const ZipCtx& ctx, const LogicalTensor& x) {
    return nn::SwooshRModule::build(ctx, x);
}

LogicalTensor zipenhancer_swoosh_l(const ZipCtx& ctx, const LogicalTensor& x) {
    return nn::SwooshLModule::build(ctx, x);
}

// Computes the softmax on the host from the stored values, so the weight's host values must still
// be present. Subtracting the largest value keeps exp from overflowing. An empty weight gives an
// empty result.
std::vector<float> zipenhancer_weight_softmax(const ZipEnhancerWeight& weight) {
    std::vector<float> w = weight.values;
    if (w.empty()) return w;
    const float top = *std::max_element(w.begin(), w.end());
    float sum = 0.0f;
    for (float& v : w) {
        v = std::exp(v - top);
        sum += v;
    }
    for (float& v : w) v /= sum;
    return w;
}

// Shortens [S, B, C] by k = the number of bias values. Each output step is the
// softmax(bias)-weighted sum of k consecutive input steps. For example, S = 10 and k = 4 give 3
// output steps over padded steps 0..11.
LogicalTensor zipenhancer_downsample(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                     const std::string& bias_name) {
    const ZipEnhancerWeight& bias = zipenhancer_find_weight(weights, bias_name);
    if (bias.values.empty()) throw std::runtime_error("ZipEnhancer downsample bias is empty");
    nn::check_tensor_rank(x, 3, 3, "ZipEnhancer downsample input");
    const std::vector<float> w = zipenhancer_weight_softmax(bias);
    const std::int64_t k = static_cast<std::int64_t>(w.size());
    const std::int64_t steps = x.shape.dims[0], row = x.shape.dims[1] * x.shape.dims[2];
    const std::int64_t out_steps = (steps + k - 1) / k;
    ggml_context* g = ctx.ggml;
    ggml_tensor* src = dense(ctx, x).tensor;
    if (out_steps * k > steps) {
        // Steps past the end repeat the last one.
        ggml_tensor* last = ggml_view_3d(g, src, x.shape.dims[2], x.shape.dims[1], 1, src->nb[1], src->nb[2],
                                         static_cast<std::size_t>(steps - 1) * src->nb[2]);
        // With S = 10 and k = 4, two copies of step 9 are appended.
        ggml_tensor* tail =
            ggml_repeat_4d(g, ggml_cont(g, last), x.shape.dims[2], x.shape.dims[1], out_steps * k - steps, 1);
        src = ggml_concat(g, src, tail, 2);
    }
    const std::size_t row_bytes = static_cast<std::size_t>(row) * sizeof(float);
    ggml_tensor* sum = nullptr;
    // View j picks steps j, j + k, j + 2k, and so on, by striding k rows at a time. Summing the k
    // scaled views gives each group's weighted sum.
    for (std::int64_t j = 0; j < k; ++j) {
        ggml_tensor* part = ggml_view_2d(g, src, row, out_steps, row_bytes * static_cast<std::size_t>(k),
                                         row_bytes * static_cast<std::size_t>(j));
        ggml_tensor* term = ggml_scale(g, ggml_cont(g, part), w[static_cast<std::size_t>(j)]);
        sum = sum == nullptr ? term : ggml_add(g, sum, term);
    }
    const TensorShape out{out_steps, x.shape.dims[1], x.shape.dims[2]};
    // ggml's ne lists C, B and steps in reverse of the logical [steps, B, C].
    return wrap(ggml_reshape_3d(g, ggml_cont(g, sum), x.shape.dims[2], x.shape.dims[1], out_steps), out);
}

// Lengthens [S, B, C] by repeating each step `factor` times, then keeps the first `target` steps.
// For example, 3 steps with a factor of 4 give 12 steps, and a target of 10 drops the last 2.
LogicalTensor zipenhancer_upsample(const ZipCtx& ctx, const LogicalTensor& x, std::int64_t factor,
                                   std::int64_t target) {
    nn::check_tensor_rank(x, 3, 3, "ZipEnhancer upsample input");
    if (factor < 1) throw std::runtime_error("ZipEnhancer upsample factor must be positive");
    const std::int64_t steps = x.shape.dims[0], batch = x.shape.dims[1], channels = x.shape.dims[2];
    ggml_context* g = ctx.ggml;
    ggml_tensor* rows = ggml_reshape_3d(g, dense(ctx, x).tensor, batch * channels, 1, steps);
    // The copies sit on an axis inside the step axis, so the repeats of one step end up adjacent
    // once the axes are merged.
    ggml_tensor* repeated = ggml_repeat_4d(g, rows, batch * channels, factor, steps, 1);
    const LogicalTensor up = wrap(ggml_reshape_3d(g, repeated, channels, batch, steps * factor),
                                  TensorShape{steps * factor, batch, channels});
    if (target == steps * factor) return up;
    return nn::SliceModule::build(nn::SliceConfig{0, 0, target}, ctx, up);
}

LogicalTensor zipenhancer_depthwise_conv(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                         const std::string& name) {
    const ZipEnhancerWeight& weight = zipenhancer_find_weight(weights, name + ".weight");
    // Exactly one 15-tap filter per channel of 64 is accepted.
    zipenhancer_check_weight_shape(weight, {64, 1, 15}, name + ".weight");
    const ZipEnhancerWeight& bias = zipenhancer_find_weight(weights, name + ".bias");
    zipenhancer_check_weight_shape(bias, {64}, name + ".bias");
    const nn::DepthwiseConv1dConfig config(64, 15, 1, 7, 1, true);
    return nn::DepthwiseConv1dModule::build(config, ctx, x, nn::WeightAndBias{weight.tensor, bias.tensor});
}

LogicalTensor zipenhancer_subpixel_conv(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                        const std::string& weight_name, const std::string& bias_name) {
    // Pads only the width by 1, with unit stride and dilation.
    const LogicalTensor y = zipenhancer_conv2d(ctx, weights, x, weight_name, bias_name, 0, 1, 1, 1, 1, 1);
    // The 128 output channels are taken as 64 pairs. Channel 2c + s becomes half s of output
    // channel c.
    if (y.shape.dims[1] != 128) {
        throw std::runtime_error("ZipEnhancer graph subpixel conv channel mismatch: " + weight_name);
    }
    const std::int64_t batch = y.shape.dims[0], height = y.shape.dims[2], width = y.shape.dims[3];
    const LogicalTensor pairs = zipenhancer_reshape(ctx, y, TensorShape{batch, 64, 2, height * width});
    const LogicalTensor columns = zipenhancer_transpose(ctx, pairs, {0, 1, 3, 2}, 4);
    // Interleaves each pair along the width. Output channel c at column 2w + s takes conv channel
    // 2c + s at column w, so W columns become 2W.
    return zipenhancer_reshape(ctx, columns, TensorShape{batch, 64, height, 2 * width});
}

}  // namespace engine::enhance
