/*
 * Builds the DeepFilterNet2 network layers as ggml graph operations: convolution blocks, depthwise
 * transposed convolutions, grouped linear layers, unrolled GRUs and the reshapes between them.
 * Weights are looked up by name in a DeepFilterNet2WeightMap, and each batch norm arrives as a
 * per-channel `__bn_scale`/`__bn_bias` pair. The convolution blocks first try a folded path: a
 * grouped convolution and its pointwise layer are composed into one weight, and the norm scale is
 * multiplied into the last weight's rows. When the shapes do not allow this, they fall back to a
 * layer-by-layer path that checks the shapes and throws on a mismatch. Four-axis maps are moved to
 * channels-last [C, F, T, B] so that per-channel parameters broadcast over whole rows, and
 * deepfilternet2_map_view turns the result back into a logical map.
 */
#include "enhance/deepfilternet2/deepfilternet2_blocks.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "enhance/deepfilternet2/deepfilternet2_channels_last.h"
#include "nn/activation_modules.h"
#include "nn/conv_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"

namespace engine::enhance {
namespace {

using nn::TensorShape;

// Hidden width of every GRU layer built here. gru_step slices each 768-float gate vector as reset,
// update and new, 256 floats apiece.
constexpr std::int64_t kGruHidden = 256;
constexpr std::int64_t kGruGates = 3 * kGruHidden;

// Gives only the graph tensor of a stored weight. The grouped linear also needs the stored shape,
// so it calls deepfilternet2_find_weight itself.
const LogicalTensor& weight_tensor(const DeepFilterNet2WeightMap& weights, const std::string& name) {
    return deepfilternet2_find_weight(weights, name).tensor;
}

// layer_name(b, 2) gives b + ".2": the position of a layer inside a sequential block's weight
// names.
std::string layer_name(const std::string& block, std::int64_t layer) { return block + "." + std::to_string(layer); }

// Gives a raw ggml result back its logical shape, always tagged as F32.
LogicalTensor wrap(ggml_tensor* tensor, const TensorShape& shape) {
    return nn::wrap_ggml_tensor(tensor, shape, GGML_TYPE_F32);
}

// The weight must be [out, in], one row per output feature, and the optional bias must be [out];
// either mismatch throws with the layer's name.
void check_linear_weights(const LogicalTensor& weight, const std::optional<LogicalTensor>& bias, std::int64_t in,
                          std::int64_t out, const std::string& name) {
    if (weight.shape != TensorShape{out, in}) {
        throw std::runtime_error("DeepFilterNet2 graph linear shape mismatch: " + name);
    }
    if (bias.has_value() && bias->shape != TensorShape{out}) {
        throw std::runtime_error("DeepFilterNet2 graph linear bias shape mismatch: " + name);
    }
}

// 1-D view of `count` floats from element `first`.
ggml_tensor* span(ggml_context* g, ggml_tensor* tensor, std::int64_t first, std::int64_t count) {
    // Offsets count floats, so the tensor must be contiguous F32. For example, first 512 with
    // count 256 views bytes 2048 to 3071.
    return ggml_view_1d(g, tensor, count, static_cast<std::size_t>(first) * sizeof(float));
}

// One GRU step from the input gates gi (768, bias included) and the previous
// state (null for the zero state); returns the new state (256).
ggml_tensor* gru_step(ggml_context* g, ggml_tensor* gi, ggml_tensor* previous, ggml_tensor* w_hh, ggml_tensor* b_hh) {
    // With a zero state the hidden projection is its bias alone.
    ggml_tensor* gh = previous == nullptr ? b_hh : ggml_add(g, ggml_mul_mat(g, w_hh, previous), b_hh);
    // The reset and update gates take one sigmoid over the first 512 floats of both projections.
    ggml_tensor* rz = ggml_sigmoid(g, ggml_add(g, span(g, gi, 0, 2 * kGruHidden), span(g, gh, 0, 2 * kGruHidden)));
    // Reset gate: floats 0 to 255 of the sigmoid.
    ggml_tensor* r = span(g, rz, 0, kGruHidden);
    // Update gate: floats 256 to 511 of the sigmoid.
    ggml_tensor* z = span(g, rz, kGruHidden, kGruHidden);
    // The reset gate multiplies the hidden projection of the new-gate part with its bias already
    // added, not the previous state.
    ggml_tensor* n = ggml_tanh(g, ggml_add(g, span(g, gi, 2 * kGruHidden, kGruHidden),
                                           ggml_mul(g, r, span(g, gh, 2 * kGruHidden, kGruHidden))));
    // Computes (1 - z) * n: scale_bias(z, -1, 1) turns z into 1 - z in a single op.
    ggml_tensor* kept = ggml_mul(g, ggml_scale_bias(g, z, -1.0f, 1.0f), n);
    // z x 0 adds nothing to (1 - z) n for a zero state.
    return previous == nullptr ? kept : ggml_add(g, kept, ggml_mul(g, z, previous));
}

// One GRU layer over [1, T, D] -> [1, T, 256].
LogicalTensor gru_layer(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                        const LogicalTensor& input, const std::string& name, std::int64_t layer) {
    // Layer 0 gives "_l0", so the names read `<name>.weight_ih_l0` and so on.
    const std::string suffix = "_l" + std::to_string(layer);
    const LogicalTensor& w_ih = weight_tensor(weights, name + ".weight_ih" + suffix);
    const LogicalTensor& w_hh = weight_tensor(weights, name + ".weight_hh" + suffix);
    const LogicalTensor& b_ih = weight_tensor(weights, name + ".bias_ih" + suffix);
    const LogicalTensor& b_hh = weight_tensor(weights, name + ".bias_hh" + suffix);
    // Only the hidden weights are checked here; deepfilternet2_linear checks the input weights
    // against the input's last dimension.
    check_linear_weights(w_hh, b_hh, kGruHidden, kGruGates, name + ".weight_hh" + suffix);
    // The input projection does not depend on the state: one product for all frames.
    const LogicalTensor gates = deepfilternet2_linear(ctx, input, w_ih, b_ih, kGruGates, name + ".weight_ih" + suffix);
    ggml_context* g = ctx.ggml;
    // The input is [1, T, D], so axis 1 counts the frames.
    const std::int64_t frames = input.shape.dims[1];
    // Materialized so that span can take float-offset views of a real contiguous tensor.
    ggml_tensor* gi = nn::materialize_tensor(ctx, gates).tensor;
    // Every frame's state is written into its row of the layer output.
    ggml_tensor* output = ggml_new_tensor_2d(g, GGML_TYPE_F32, kGruHidden, frames);
    // A null state stands for the zero start state and lets the first step skip the hidden matrix
    // product.
    ggml_tensor* state = nullptr;
    // The loop unrolls the recurrence into the graph: frame t's step depends on frame t-1's, so
    // the graph grows linearly with the number of frames.
    for (std::int64_t t = 0; t < frames; ++t) {
        // Row t of the gate projection starts t * 768 floats in; frame 2, for example, starts at
        // 1536.
        state = gru_step(g, span(g, gi, t * kGruGates, kGruGates), state, w_hh.tensor, b_hh.tensor);
        // Each set is chained onto the previous output, so every earlier row stays written. Row t
        // lands at byte t * 256 * 4.
        output = ggml_set_1d_inplace(g, output, state, static_cast<std::size_t>(t * kGruHidden) * sizeof(float));
    }
    // Wrapped as [1, T, 256] whatever the input width was.
    return wrap(output, TensorShape{1, frames, kGruHidden});
}

// The kernel [C, 1, 1, K] with its taps in reverse order.
ggml_tensor* reversed_taps(ggml_context* g, ggml_tensor* kernel) {
    // ne[0] is the innermost axis, which is the logical last axis K of [C, 1, 1, K].
    const std::int64_t taps = kernel->ne[0];
    auto tap = [&](std::int64_t k) {
        // A view one tap wide across all other axes, starting k strides of nb[0] into the kernel.
        return ggml_view_4d(g, kernel, 1, kernel->ne[1], kernel->ne[2], kernel->ne[3], kernel->nb[1], kernel->nb[2],
                            kernel->nb[3], static_cast<std::size_t>(k) * kernel->nb[0]);
    };
    // Starts from the last tap and appends earlier ones along axis 0. With 3 taps the order
    // becomes tap 2, tap 1, tap 0.
    ggml_tensor* reversed = tap(taps - 1);
    for (std::int64_t k = taps - 2; k >= 0; --k) reversed = ggml_concat(g, reversed, tap(k), 0);
    // Concatenated views are made contiguous before the kernel is reshaped by its caller.
    return ggml_cont(g, reversed);
}

// Per-channel shift (the folded batch-norm bias), then ReLU and/or sigmoid,
// on a contiguous [C, F, T, B] tensor.
LogicalTensor shift_and_activate(const ModuleBuildContext& ctx, ggml_tensor* y, const LogicalTensor& bias, bool relu,
                                 bool sigmoid) {
    ggml_context* g = ctx.ggml;
    // The [C] bias becomes [C, 1, 1, 1], which broadcasts over bins, frames and batch because
    // channels are the innermost axis.
    y = ggml_add(g, y, ggml_reshape_4d(g, nn::materialize_tensor(ctx, bias).tensor, y->ne[0], 1, 1, 1));
    // If both flags are set, ReLU runs before sigmoid; the blocks here pass exactly one of them.
    if (relu) y = ggml_relu_inplace(g, y);
    if (sigmoid) y = ggml_sigmoid_inplace(g, y);
    return deepfilternet2_map_view(g, y);
}

// A convolution weight with output o (its outermost axis) scaled by s[o]:
// the batch-norm scale that follows it, folded in.
LogicalTensor scaled_rows(const ModuleBuildContext& ctx, const LogicalTensor& weight, const LogicalTensor& scale) {
    ggml_context* g = ctx.ggml;
    // Folding the scale in works because the convolution is linear: scaling output channel o by
    // s[o] is the same as scaling that channel's filter.
    ggml_tensor* w = nn::materialize_tensor(ctx, weight).tensor;
    const std::int64_t out = weight.shape.dims[0];
    // Output channels are the outermost axis, so each of the `out` rows holds one channel's whole
    // filter. A [16, 8, 3, 3] weight, for example, gives 16 rows of 72.
    ggml_tensor* rows = ggml_reshape_2d(g, w, ggml_nelements(w) / out, out);
    // The scale becomes [1, out] and broadcasts along each row.
    rows = ggml_mul(g, rows, ggml_reshape_2d(g, nn::materialize_tensor(ctx, scale).tensor, 1, out));
    // The original ggml extents are restored, so the logical shape is unchanged.
    return wrap(ggml_reshape_4d(g, rows, w->ne[0], w->ne[1], w->ne[2], w->ne[3]), weight.shape);
}

// A grouped convolution [out, C / groups, kt, kf] followed by a pointwise
// layer [out2, out, 1, 1], composed into one dense convolution [out2, C, kt, kf].
LogicalTensor composed_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, std::int64_t groups,
                              const LogicalTensor& pointwise) {
    ggml_context* g = ctx.ggml;
    // weight.shape.dims[1] is the per-group input count; times groups it gives the block's full
    // input channels.
    const std::int64_t out = weight.shape.dims[0], kt = weight.shape.dims[2], kf = weight.shape.dims[3];
    const std::int64_t channels = weight.shape.dims[1] * groups, out2 = pointwise.shape.dims[0];
    // Spreads the grouped weight over all C input channels so that a single dense product can mix
    // it.
    ggml_tensor* w = deepfilternet2_dense_groups(g, nn::materialize_tensor(ctx, weight).tensor, 2, 3, groups);
    // Number of weights in one dense output channel's filter.
    const std::int64_t inner = kf * kt * channels;
    // Transposed so that ne0 is `out`, the axis the matrix product contracts.
    ggml_tensor* columns = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, w, inner, out)));  // [out, inner]
    // Each new channel o2 sums pointwise[o2, o] times dense filter o over all o. This composition
    // is exact because no bias or activation lies between the two layers. For example, [32, 8, 1,
    // 3] with 2 groups and a [32, 32, 1, 1] pointwise gives [32, 16, 1, 3].
    ggml_tensor* mixed =
        ggml_mul_mat(g, columns, ggml_reshape_2d(g, nn::materialize_tensor(ctx, pointwise).tensor, out, out2));
    return wrap(ggml_reshape_4d(g, mixed, kf, kt, channels, out2), TensorShape{out2, channels, kt, kf});
}

// A pointwise weight is rank 4, takes all `in` channels and has a 1x1 kernel.
bool is_pointwise_weight(const LogicalTensor& weight, std::int64_t in) {
    return weight.shape.rank == 4 && weight.shape.dims[1] == in && weight.shape.dims[2] == 1 &&
           weight.shape.dims[3] == 1;
}

// A pointwise layer with the batch-norm scale folded in, or nothing when the
// shapes disagree (the layer-by-layer path reports them).
std::optional<LogicalTensor> scaled_pointwise(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                              const LogicalTensor& pointwise, const LogicalTensor& scale,
                                              const LogicalTensor& bias) {
    // Also returns nothing when deepfilternet2_causal_conv declines the lowered 1x1 convolution.
    if (input.shape.rank != 4 || !is_pointwise_weight(pointwise, input.shape.dims[1])) return std::nullopt;
    const TensorShape per_channel{pointwise.shape.dims[0]};
    if (scale.shape != per_channel || bias.shape != per_channel) return std::nullopt;
    // A 1x1 dense convolution: one group, stride 1, no frequency padding.
    return deepfilternet2_causal_conv(ctx, input, scaled_rows(ctx, pointwise, scale), 1, 1, 0);
}

// A block's linear layers as few convolutions: a dense convolution and its
// pointwise layer composed into one, the batch-norm scale folded into the
// last. Nothing when the shapes leave the block to the layer-by-layer path,
// which reports them.
std::optional<LogicalTensor> folded_convolutions(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                 const LogicalTensor& weight, const LogicalTensor* pointwise,
                                                 const LogicalTensor& scale, const LogicalTensor& bias,
                                                 std::int64_t groups, const DeepFilterNet2ConvBlockConfig& config) {
    const auto& d = weight.shape.dims;
    // The kernel must match the config, and the input channels must equal per-group inputs times
    // groups. Otherwise the layer-by-layer path handles the block and reports the mismatch.
    if (input.shape.rank != 4 || weight.shape.rank != 4 || d[2] != config.kernel_time || d[3] != config.kernel_freq ||
        d[1] * groups != input.shape.dims[1] || d[0] % groups != 0) {
        return std::nullopt;
    }
    // Frequency padding comes from the kernel width; kernel_freq 3 gives 1.
    const std::int64_t freq_pad = config.kernel_freq / 2;
    // Depthwise means one input channel per group, one group per input channel, and one filter per
    // group.
    if (d[1] == 1 && groups == input.shape.dims[1] && d[0] == groups) {
        // Depthwise: nothing to compose; the scale goes to the last layer.
        if (pointwise == nullptr) {
            // Without a pointwise layer, the depthwise weight itself takes the scale.
            if (scale.shape != TensorShape{d[0]} || bias.shape != TensorShape{d[0]}) return std::nullopt;
            return deepfilternet2_causal_conv(ctx, input, scaled_rows(ctx, weight, scale), groups, config.freq_stride,
                                              freq_pad);
        }
        // With a pointwise layer, the depthwise convolution runs unscaled and the scale is folded
        // into the pointwise weight instead.
        const std::optional<LogicalTensor> x =
            deepfilternet2_causal_conv(ctx, input, weight, groups, config.freq_stride, freq_pad);
        if (!x.has_value()) return std::nullopt;
        return scaled_pointwise(ctx, *x, *pointwise, scale, bias);
    }
    // For a non-depthwise weight, the pointwise layer must read exactly the `out` channels the
    // convolution makes.
    if (pointwise != nullptr && !is_pointwise_weight(*pointwise, d[0])) return std::nullopt;
    // Composition yields a dense weight, which is why the convolution below runs with one group
    // when a pointwise layer was composed.
    const LogicalTensor dense = pointwise != nullptr ? composed_weight(ctx, weight, groups, *pointwise) : weight;
    const TensorShape per_channel{dense.shape.dims[0]};
    if (scale.shape != per_channel || bias.shape != per_channel) return std::nullopt;
    return deepfilternet2_causal_conv(ctx, input, scaled_rows(ctx, dense, scale), pointwise != nullptr ? 1 : groups,
                                      config.freq_stride, freq_pad);
}

}  // namespace

// Builds one encoder-style block: convolution, optional pointwise, then norm and activation. It
// takes the folded path when folded_convolutions accepts the shapes.
LogicalTensor deepfilternet2_conv_block(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                        const LogicalTensor& input, const std::string& block,
                                        const DeepFilterNet2ConvBlockConfig& config) {
    const std::int64_t channels = input.shape.dims[1];
    // Only separable blocks are grouped, by the greatest common divisor of input and output
    // channels. For example, 16 in and 16 out gives 16 groups, and 1 in and 16 out gives 1.
    const std::int64_t groups = config.separable ? std::gcd(channels, config.out_channels) : 1;
    // A pointwise layer follows only when there are at least two groups and the kernel is larger
    // than 1x1 along some axis.
    const bool pointwise = config.separable && groups >= 2 && std::max(config.kernel_time, config.kernel_freq) >= 2;
    // A causal block's first layer is its time padding.
    std::int64_t layer = config.kernel_time > 1 ? 1 : 0;
    // The convolution weight sits at index 1 behind a padding layer and at 0 otherwise.
    const LogicalTensor& weight = weight_tensor(weights, layer_name(block, layer) + ".weight");
    const LogicalTensor* pointwise_weight =
        pointwise ? &weight_tensor(weights, layer_name(block, layer + 1) + ".weight") : nullptr;
    // The norm follows at the next free index. For example, kernel_time 3 with a pointwise layer
    // puts the convolution at .1, the pointwise at .2 and the norm at .3.
    const std::string norm = layer_name(block, layer + (pointwise ? 2 : 1));
    const LogicalTensor& scale = weight_tensor(weights, norm + ".__bn_scale");
    const LogicalTensor& bias = weight_tensor(weights, norm + ".__bn_bias");
    const std::optional<LogicalTensor> folded =
        folded_convolutions(ctx, input, weight, pointwise_weight, scale, bias, groups, config);
    // On the folded path only the bias shift and the activation remain; a sigmoid block drops
    // ReLU.
    if (folded.has_value()) {
        return shift_and_activate(ctx, deepfilternet2_channels_last(ctx, *folded), bias, !config.sigmoid,
                                  config.sigmoid);
    }
    const std::int64_t freq_pad = config.kernel_freq / 2;
    std::optional<LogicalTensor> x;
    // The unfolded weight is still tried through the lowered causal convolution first.
    if (weight.shape.rank == 4 && weight.shape.dims[2] == config.kernel_time &&
        weight.shape.dims[3] == config.kernel_freq) {
        x = deepfilternet2_causal_conv(ctx, input, weight, groups, config.freq_stride, freq_pad);
    }
    if (!x.has_value()) {
        // Fallback: kernel_time - 1 zero frames are padded before the input and none after, with
        // no time padding inside the convolution. Output frame t therefore sees only frames up to
        // t.
        x = deepfilternet2_conv2d(ctx, deepfilternet2_pad_time_freq(ctx, input, config.kernel_time - 1, 0, 0, 0),
                                  weight, std::nullopt, 1, static_cast<std::int32_t>(config.freq_stride), 0,
                                  static_cast<std::int32_t>(freq_pad), groups, layer_name(block, layer));
    }
    if (pointwise) {
        // The pointwise layer runs as its own dense 1x1 convolution.
        x = deepfilternet2_conv2d(ctx, *x, *pointwise_weight, std::nullopt, 1, 1, 0, 0, 1,
                                  layer_name(block, layer + 1));
    }
    // This call checks the norm parameters against the channels and throws with the norm's name.
    return deepfilternet2_batch_norm_act(ctx, *x, scale, bias, !config.sigmoid, config.sigmoid, norm);
}

LogicalTensor deepfilternet2_conv2d(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                    const LogicalTensor& weight, const std::optional<LogicalTensor>& bias,
                                    std::int32_t stride_t, std::int32_t stride_f, std::int32_t pad_t,
                                    std::int32_t pad_f, std::int64_t groups, const std::string& layer) {
    // A convolution is built as one of: lowered causal convolution, dense module, depthwise
    // module, or one dense module per group.
    if (weight.shape.rank != 4) throw std::runtime_error("DeepFilterNet2 graph conv weight rank mismatch: " + layer);
    const std::int64_t channels = input.shape.dims[1];
    const std::int64_t out = weight.shape.dims[0], group_in = weight.shape.dims[1];
    const std::int64_t kh = weight.shape.dims[2], kw = weight.shape.dims[3];
    // Groups must be positive, split the input channels exactly, and divide the output channels.
    if (groups <= 0 || channels != groups * group_in || out % groups != 0) {
        throw std::runtime_error("DeepFilterNet2 graph conv group shape mismatch: " + layer);
    }
    // A kernel one frame tall with no time stride, no time padding and no bias is first offered to
    // the lowered convolution; if that declines, the modules below build it.
    if (kh == 1 && stride_t == 1 && pad_t == 0 && !bias.has_value()) {
        std::optional<LogicalTensor> lowered = deepfilternet2_causal_conv(ctx, input, weight, groups, stride_f, pad_f);
        if (lowered.has_value()) return *lowered;
    }
    const bool depthwise = groups > 1 && group_in == 1 && out == channels;
    if (groups == 1) {
        const nn::Conv2dConfig config(channels, out, kh, kw, stride_t, stride_f, pad_t, pad_f, 1, 1, bias.has_value());
        return nn::Conv2dModule::build(config, ctx, input, {weight, bias});
    }
    if (depthwise) {
        // One filter per channel: a single depthwise operator.
        const nn::DepthwiseConv2dConfig config(channels, kh, kw, stride_t, stride_f, pad_t, pad_f, 1, 1,
                                               bias.has_value());
        return nn::DepthwiseConv2dModule::build(config, ctx, input, {weight, bias});
    }
    // General grouped case. For example, 16 channels, 2 groups and 32 outputs: group k reads input
    // channels 8k to 8k+7 with weight rows 16k to 16k+15.
    const std::int64_t group_out = out / groups;
    const nn::Conv2dConfig config(group_in, group_out, kh, kw, stride_t, stride_f, pad_t, pad_f, 1, 1,
                                  bias.has_value());
    LogicalTensor joined;
    for (std::int64_t k = 0; k < groups; ++k) {
        std::optional<LogicalTensor> group_bias;
        if (bias.has_value()) group_bias = nn::slice(ctx, *bias, 0, k * group_out, group_out);
        const LogicalTensor part =
            nn::Conv2dModule::build(config, ctx, nn::slice(ctx, input, 1, k * group_in, group_in),
                                    {nn::slice(ctx, weight, 0, k * group_out, group_out), group_bias});
        // Group outputs are joined in order along the channel axis; group 0 starts the result.
        joined = k == 0 ? part : nn::concat(ctx, joined, part, 1);
    }
    return joined;
}

// Computes x * scale + bias per channel, then the requested activation.
LogicalTensor deepfilternet2_batch_norm_act(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                            const LogicalTensor& scale, const LogicalTensor& bias, bool relu,
                                            bool sigmoid, const std::string& layer) {
    const std::int64_t channels = input.shape.dims[1];
    if (input.shape.rank != 4 || scale.shape != TensorShape{channels} || bias.shape != TensorShape{channels}) {
        throw std::runtime_error("DeepFilterNet2 graph batch norm fused shape mismatch: " + layer);
    }
    ggml_context* g = ctx.ggml;
    // Channels-last, the [C] parameters broadcast over whole rows.
    ggml_tensor* y = deepfilternet2_channels_last(ctx, input);
    // The scale becomes [C, 1, 1, 1], which broadcasts like the bias in shift_and_activate.
    y = ggml_mul(g, y, ggml_reshape_4d(g, nn::materialize_tensor(ctx, scale).tensor, channels, 1, 1, 1));
    return shift_and_activate(ctx, y, bias, relu, sigmoid);
}

LogicalTensor deepfilternet2_conv_transpose_depthwise(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                      const LogicalTensor& weight, std::int64_t stride,
                                                      std::int64_t padding, std::int64_t output_padding,
                                                      const std::string& layer) {
    const std::int64_t batch = input.shape.dims[0], channels = input.shape.dims[1];
    const std::int64_t frames = input.shape.dims[2], freq = input.shape.dims[3];
    // The kernel's taps run along its last axis; the weight must be [C, 1, 1, taps].
    const std::int64_t taps = weight.shape.dims[3];
    if (input.shape.rank != 4 || weight.shape != TensorShape{channels, 1, 1, taps} || stride < 1 || padding < 0 ||
        output_padding < 0) {
        throw std::runtime_error("DeepFilterNet2 graph conv transpose depthwise shape mismatch: " + layer);
    }
    // The transposed-convolution length. For example, 32 bins, stride 2, 3 taps, padding 1 and
    // output padding 1 give 2 * 31 + 3 - 2 + 1 = 64.
    const std::int64_t freq_out = stride * (freq - 1) + taps - 2 * padding + output_padding;
    if (freq_out < 1)
        throw std::runtime_error("DeepFilterNet2 graph conv transpose depthwise shape mismatch: " + layer);
    ggml_context* g = ctx.ggml;
    ggml_tensor* x = deepfilternet2_channels_last(ctx, input);  // [C, F, T, B]
    std::int64_t length = freq;
    if (stride > 1) {
        // Zero insertion: input bin k lands at k * stride, stride - 1 zero
        // bins after it: every bin repeated, the copies after the first
        // multiplied by zero.
        ggml_tensor* spread = ggml_repeat_4d(g, ggml_reshape_4d(g, x, channels, 1, freq, frames * batch), channels,
                                             stride, freq, frames * batch);
        // Positions 0 to C * stride - 1 number the flattened (channel, copy) plane of one bin.
        ggml_tensor* position = ggml_arange(g, 0.0f, static_cast<float>(channels * stride), 1.0f);
        // step(C - 0.5 - p) is 1 only for the first C positions, which are copy 0. With C 4 and
        // stride 2, positions 0 to 3 get 1 and positions 4 to 7 get 0.
        ggml_tensor* first = ggml_step(g, ggml_scale_bias(g, position, -1.0f, static_cast<float>(channels) - 0.5f));
        x = ggml_mul(g, spread, ggml_reshape_4d(g, first, channels, stride, 1, 1));
        // For example, 32 bins at stride 2 become 64, the last real bin followed by one zero.
        length = stride * freq;
        x = ggml_reshape_4d(g, x, channels, length, frames, batch);
    }
    // y[j] = sum over l of w[l] u[j + padding - l]: a correlation with the
    // reversed kernel over u shifted by taps - 1 - padding.
    const std::int64_t before = taps - 1 - padding;
    // The input length a valid correlation with `taps` taps needs to yield freq_out bins.
    const std::int64_t needed = freq_out + taps - 1;
    // With 3 taps, padding 1, 64 output bins and a length of 64: before is 1, needed is 66 and
    // after is 1.
    const std::int64_t after = needed - before - length;
    // When both sides are equal and non-negative, the depthwise call pads them itself.
    std::int64_t edge = before;
    // Otherwise the padding is done here, and the depthwise call gets none.
    if (before != after || before < 0) {
        edge = 0;
        if (before > 0 || after > 0) {
            x = ggml_pad_ext(g, x, 0, 0, static_cast<int>(std::max<std::int64_t>(before, 0)),
                             static_cast<int>(std::max<std::int64_t>(after, 0)), 0, 0, 0, 0);
        }
        // A negative side is removed by viewing exactly `needed` bins starting -before bins in,
        // which crops the front and/or the end.
        if (before < 0 || after < 0) {
            x = ggml_cont(g, ggml_view_4d(g, x, channels, needed, frames, batch, x->nb[1], x->nb[2], x->nb[3],
                                          static_cast<std::size_t>(std::max<std::int64_t>(-before, 0)) * x->nb[1]));
        }
    }
    // The reversed kernel turns the correlation the depthwise operator performs into the
    // transposed convolution's sum.
    ggml_tensor* kernel =
        deepfilternet2_channels_last_kernel(g, reversed_taps(g, nn::materialize_tensor(ctx, weight).tensor));
    // Stride 1 here: any upsampling was already done by the zero insertion above.
    return deepfilternet2_map_view(g, deepfilternet2_depthwise_channels_last(g, x, kernel, 1, edge, 0));
}

// Builds a decoder-style block: a depthwise transposed convolution with padding 1 and output
// padding 1, then a pointwise layer, norm and ReLU. With 3 taps and stride 2, F bins become 2F.
LogicalTensor deepfilternet2_conv_transpose_block(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                                  const LogicalTensor& input, const std::string& block,
                                                  std::int64_t stride) {
    LogicalTensor x = deepfilternet2_conv_transpose_depthwise(ctx, input, weight_tensor(weights, block + ".0.weight"),
                                                              stride, 1, 1, block + ".0");
    const LogicalTensor& pointwise = weight_tensor(weights, block + ".1.weight");
    const LogicalTensor& scale = weight_tensor(weights, block + ".2.__bn_scale");
    const LogicalTensor& bias = weight_tensor(weights, block + ".2.__bn_bias");
    // Folding the norm scale into the pointwise weight is tried first.
    const std::optional<LogicalTensor> folded = scaled_pointwise(ctx, x, pointwise, scale, bias);
    if (folded.has_value())
        return shift_and_activate(ctx, deepfilternet2_channels_last(ctx, *folded), bias, true, false);
    x = deepfilternet2_conv2d(ctx, x, pointwise, std::nullopt, 1, 1, 0, 0, 1, block + ".1");
    return deepfilternet2_batch_norm_act(ctx, x, scale, bias, true, false, block + ".2");
}

LogicalTensor deepfilternet2_grouped_linear(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                            const LogicalTensor& input, const std::string& weight_name, bool relu) {
    const DeepFilterNet2Weight& stored = deepfilternet2_find_weight(weights, weight_name);
    const LogicalTensor& linear = weight_tensor(weights, weight_name + ".__linear");
    if (stored.shape.size() != 3) {
        throw std::runtime_error("DeepFilterNet2 graph grouped linear weight rank mismatch: " + weight_name);
    }
    // The stored weight is [groups, in, out]; its `.__linear` companion holds each group's matrix
    // as [out, in].
    const std::int64_t groups = stored.shape[0], in = stored.shape[1], out = stored.shape[2];
    if (input.shape.rank != 3 || input.shape.last_dim() != groups * in ||
        linear.shape != TensorShape{groups, out, in}) {
        throw std::runtime_error("DeepFilterNet2 graph grouped linear input shape mismatch: " + weight_name);
    }
    ggml_context* g = ctx.ggml;
    // Batch and frames are merged into rows, since every row is transformed alike.
    const std::int64_t rows = input.shape.dims[0] * input.shape.dims[1];
    // Features [G][I] of every row -> one [I, rows] matrix per group, so that
    // one batched product applies each group's [O, I] matrix.
    ggml_tensor* x = ggml_reshape_3d(g, nn::materialize_tensor(ctx, input).tensor, in, groups, rows);
    // Reordered to [in, rows, groups] so the product batches over groups.
    x = ggml_cont(g, ggml_permute(g, x, 0, 2, 1, 3));
    ggml_tensor* y = ggml_mul_mat(g, linear.tensor, x);  // [O, rows, G]
    // Back to [out, groups, rows], so group g's outputs fill features g * O to g * O + O - 1. For
    // example, 8 groups of 32 in and 32 out map 256 features to 256.
    y = ggml_cont(g, ggml_permute(g, y, 0, 2, 1, 3));    // [O, G, rows]
    if (relu) y = ggml_relu_inplace(g, y);
    return wrap(ggml_reshape_3d(g, y, groups * out, input.shape.dims[1], input.shape.dims[0]),
                input.shape.with_last_dim(groups * out));
}

LogicalTensor deepfilternet2_linear(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                    const LogicalTensor& weight, const std::optional<LogicalTensor>& bias,
                                    std::int64_t out_features, const std::string& name) {
    // The input width is its last dimension; check_linear_weights then demands weight
    // [out_features, in].
    const std::int64_t in = input.shape.last_dim();
    check_linear_weights(weight, bias, in, out_features, name);
    return nn::LinearModule::build(nn::LinearConfig(in, out_features, bias.has_value()), ctx, input, {weight, bias});
}

// A one-feature linear layer, then sigmoid, then y * scale + offset. With scale 1 and offset 0 the
// head lies in (0, 1).
LogicalTensor deepfilternet2_linear_head(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                         const LogicalTensor& input, const std::string& block, float scale,
                                         float offset) {
    const LogicalTensor y = deepfilternet2_linear(ctx, input, weight_tensor(weights, block + ".0.weight"),
                                                  weight_tensor(weights, block + ".0.bias"), 1, block + ".0");
    ggml_tensor* head = ggml_sigmoid(ctx.ggml, nn::materialize_tensor(ctx, y).tensor);
    return wrap(ggml_scale_bias(ctx.ggml, head, scale, offset), y.shape);
}

// Grouped linear in, then `layers` stacked GRU layers, then an optional grouped linear out with
// ReLU; an empty output_linear skips the last step.
LogicalTensor deepfilternet2_squeezed_gru(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                          const LogicalTensor& input, const std::string& block, std::int64_t layers,
                                          bool relu_in, bool skip, const std::string& output_linear) {
    LogicalTensor x = deepfilternet2_grouped_linear(ctx, weights, input, block + ".linear_in.0.weight", relu_in);
    x = deepfilternet2_gru(ctx, weights, x, block + ".gru", layers, skip);
    if (!output_linear.empty()) x = deepfilternet2_grouped_linear(ctx, weights, x, output_linear, true);
    return x;
}

LogicalTensor deepfilternet2_gru(const ModuleBuildContext& ctx, const DeepFilterNet2WeightMap& weights,
                                 const LogicalTensor& input, const std::string& name, std::int64_t layers, bool skip) {
    // Only a batch of one is accepted: gru_layer walks axis 1 as frames over flat rows.
    if (input.shape.rank != 3 || input.shape.dims[0] != 1) {
        throw std::runtime_error("DeepFilterNet2 graph GRU input must be [1, T, D]: " + name);
    }
    LogicalTensor x = input;
    for (std::int64_t layer = 0; layer < layers; ++layer) x = gru_layer(ctx, weights, x, name, layer);
    // The skip adds the block's input to the last layer's output.
    return skip ? deepfilternet2_add(ctx, x, input) : x;
}

LogicalTensor deepfilternet2_transpose(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                       const std::vector<std::int32_t>& axes) {
    if (axes.size() != input.shape.rank) throw std::runtime_error("DeepFilterNet2 transpose rank mismatch");
    // The axes must be a permutation of 0 to rank - 1; for example, {0, 2, 1} sorts to {0, 1, 2}.
    std::vector<std::int32_t> sorted = axes;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != static_cast<std::int32_t>(i)) {
            throw std::runtime_error("DeepFilterNet2 transpose axes must be a permutation");
        }
    }
    // Slots past the tensor's rank keep their identity entries.
    std::array<std::int32_t, 4> permutation{0, 1, 2, 3};
    std::copy(axes.begin(), axes.end(), permutation.begin());
    return nn::TransposeModule::build(nn::TransposeConfig(permutation, static_cast<std::int64_t>(axes.size())), ctx,
                                      nn::materialize_tensor(ctx, input));
}

// [B, C, T, F] becomes [B, T, F * C] with channels innermost, so feature f * C + c is channel c at
// bin f. For example, with 64 channels, feature 70 is bin 1, channel 6.
LogicalTensor deepfilternet2_flatten_channels(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    ggml_tensor* x = deepfilternet2_channels_last(ctx, input);  // [C, F, T, B]
    const auto& d = input.shape.dims;
    return wrap(ggml_reshape_3d(ctx.ggml, x, d[1] * d[3], d[2], d[0]), TensorShape{d[0], d[2], d[3] * d[1]});
}

// Inverse of deepfilternet2_flatten_channels: width / freq channels at each bin. For example, a
// width of 512 with 8 bins gives 64 channels.
LogicalTensor deepfilternet2_embedding_to_map(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                              std::int64_t freq) {
    const std::int64_t width = input.shape.last_dim();
    // Throws unless the input is rank 3, freq is at least 1 and the width divides evenly into freq
    // bins.
    if (input.shape.rank != 3 || freq < 1 || width % freq != 0) {
        throw std::runtime_error("DeepFilterNet2 graph embedding reshape mismatch");
    }
    const auto& d = input.shape.dims;
    // Feature f (E / F) + c of frame t is channel c at bin f: the embedding
    // is the channels-last map as it stands.
    ggml_tensor* x = nn::materialize_tensor(ctx, input).tensor;
    return deepfilternet2_map_view(ctx.ggml, ggml_reshape_4d(ctx.ggml, x, width / freq, freq, d[1], d[0]));
}

LogicalTensor deepfilternet2_add(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) {
    // Two equal four-axis maps are added channels-last and returned as a map view; every other
    // case goes through the generic add module.
    if (lhs.shape.rank == 4 && lhs.shape == rhs.shape) {
        ggml_tensor* sum =
            ggml_add(ctx.ggml, deepfilternet2_channels_last(ctx, lhs), deepfilternet2_channels_last(ctx, rhs));
        return deepfilternet2_map_view(ctx.ggml, sum);
    }
    return nn::AddModule::build(ctx, lhs, rhs);
}

LogicalTensor deepfilternet2_mul(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) {
    return nn::MulModule::build(ctx, lhs, rhs);
}

LogicalTensor deepfilternet2_materialize(const ModuleBuildContext& ctx, const LogicalTensor& input) {
    return nn::materialize_tensor(ctx, input);
}

LogicalTensor deepfilternet2_reshape(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                     const TensorShape& shape) {
    // Only the element count is checked; the order of elements is taken as it stands.
    if (shape.element_count() != input.shape.element_count()) {
        throw std::runtime_error("DeepFilterNet2 graph reshape mismatch: " + nn::format_tensor_shape(input.shape) +
                                 " to " + nn::format_tensor_shape(shape));
    }
    return nn::reshape_tensor(ctx, nn::materialize_tensor(ctx, input), shape);
}

LogicalTensor deepfilternet2_scale(const ModuleBuildContext& ctx, const LogicalTensor& input, float scale) {
    const LogicalTensor x = nn::materialize_tensor(ctx, input);
    // Keeps the materialized tensor's type and shape; only values change.
    return nn::wrap_ggml_tensor(ggml_scale(ctx.ggml, x.tensor, scale), x.shape, x.type);
}

LogicalTensor deepfilternet2_scale_bias(const ModuleBuildContext& ctx, const LogicalTensor& input, float scale,
                                        float bias) {
    // Computes x * scale + bias elementwise, keeping type and shape.
    const LogicalTensor x = nn::materialize_tensor(ctx, input);
    return nn::wrap_ggml_tensor(ggml_scale_bias(ctx.ggml, x.tensor, scale, bias), x.shape, x.type);
}

LogicalTensor deepfilternet2_repeat_like(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                         const LogicalTensor& like) {
    return nn::repeat_to(ctx, input, like.shape);
}

LogicalTensor deepfilternet2_broadcast_scalar(const ModuleBuildContext& ctx, const LogicalTensor& scalar,
                                              const LogicalTensor& like) {
    // Exactly one element is required, whatever its shape.
    if (scalar.shape.element_count() != 1) {
        throw std::runtime_error("DeepFilterNet2 graph scalar broadcast requires one element, got " +
                                 nn::format_tensor_shape(scalar.shape));
    }
    // [1, 1, 1, 1] for the usual four-axis map; all ones of like's rank otherwise.
    const TensorShape ones(std::vector<std::int64_t>(like.shape.rank, 1));
    return nn::repeat_to(ctx, deepfilternet2_reshape(ctx, scalar, ones), like.shape);
}

LogicalTensor deepfilternet2_concat_last(const ModuleBuildContext& ctx, const LogicalTensor& lhs,
                                         const LogicalTensor& rhs) {
    return nn::concat(ctx, lhs, rhs, 2);
}

// Zero-pads the time and frequency axes of a [B, C, T, F] map. Any negative amount, or an input
// that is not rank 4, throws.
LogicalTensor deepfilternet2_pad_time_freq(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                           std::int64_t time_before, std::int64_t time_after, std::int64_t freq_before,
                                           std::int64_t freq_after) {
    if (input.shape.rank != 4 || time_before < 0 || time_after < 0 || freq_before < 0 || freq_after < 0) {
        throw std::runtime_error("DeepFilterNet2 graph padding mismatch");
    }
    // In ggml order frequency is ne0 and time is ne1, so the frequency amounts come first.
    ggml_tensor* x = ggml_pad_ext(ctx.ggml, nn::materialize_tensor(ctx, input).tensor, static_cast<int>(freq_before),
                                  static_cast<int>(freq_after), static_cast<int>(time_before),
                                  static_cast<int>(time_after), 0, 0, 0, 0);
    const auto& d = input.shape.dims;
    // For example, 2 frames before on 100 frames gives 102 frames, the first two zero.
    return wrap(x, TensorShape{d[0], d[1], d[2] + time_before + time_after, d[3] + freq_before + freq_after});
}

}  // namespace engine::enhance
