/*
 * Builds the FlashSR generator as one ggml graph for a fixed input length and runs it.
 * build_flashsr_network chains a pre-convolution, linear upsampling by three, two residual blocks
 * fed the same upsampled signal and then averaged, an anti-aliased snake, a post-convolution and
 * tanh. FlashSrGraph builds that network once in its constructor, allocates it on the weights'
 * backend and, on a CPU backend, prepares a compute plan. run then only copies T samples in and 3T
 * samples out, and it throws for any other length. The stored weights pointer is read again by run
 * and the destructor for the backend and thread count.
 */
#include "enhance/flashsr/flashsr_graph.h"

#include <stdexcept>

#include "core/backend_selection.h"
#include "nn/conv_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"

namespace engine::enhance {
namespace {

using nn::LogicalTensor;
using nn::TensorShape;

// Each snake replicates 5 frames on both sides of its input; the upsampled row is then cropped
// from its 15th frame.
constexpr char kGraphLabel[] = "flashsr";
constexpr std::int64_t kSnakePad = 5;
constexpr std::int64_t kUpsampledCrop = 15;

// The per-channel taps of the two anti-aliasing filters as depthwise kernels
// [32, 1, 1, 12]. The filters are diagonal, so a depthwise convolution gives
// the same values as the dense one at 1/32 of the work; the upsampling
// transposed convolution becomes a correlation of the zero-stuffed signal
// with its reversed taps, which are twice the downsampling taps.
struct SnakeKernels {
    LogicalTensor upsample;
    LogicalTensor downsample;
};

// The view's rows are (32 + 1) * 12 floats apart, so row c starts at float 396c. That is where the
// dense [32, 32, 12] filter keeps the taps linking channel c to itself.
SnakeKernels build_snake_kernels(const nn::ModuleBuildContext& ctx, const FlashSrWeights& weights) {
    ggml_tensor* dense = weights.downsample_filter.tensor;
    const std::size_t row_bytes = static_cast<std::size_t>(kFlashSrFilterTaps) * sizeof(float);
    ggml_tensor* diagonal = ggml_view_2d(ctx.ggml, dense, kFlashSrFilterTaps, kFlashSrChannels,
                                         row_bytes * static_cast<std::size_t>(kFlashSrChannels + 1), 0);
    // The strided view is copied into a contiguous [12, 1, 1, 32] tensor, the layout of a
    // depthwise kernel.
    ggml_tensor* taps = ggml_cont_4d(ctx.ggml, diagonal, kFlashSrFilterTaps, 1, 1, kFlashSrChannels);
    const TensorShape shape{kFlashSrChannels, 1, 1, kFlashSrFilterTaps};
    return SnakeKernels{nn::wrap_ggml_tensor(ggml_scale(ctx.ggml, taps, 2.0f), shape, GGML_TYPE_F32),
                        nn::wrap_ggml_tensor(taps, shape, GGML_TYPE_F32)};
}

// Correlates each channel with its own 12 taps along time, with no padding and no bias. Stride 1
// serves the upsampling and stride 2 the decimation.
LogicalTensor depthwise(const nn::ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& kernel,
                        std::int32_t stride) {
    const nn::DepthwiseConv2dConfig config(kFlashSrChannels, 1, kFlashSrFilterTaps, 1, stride, 0, 0, 1, 1, false);
    return nn::DepthwiseConv2dModule::build(config, ctx, input, nn::WeightAndBias{kernel, std::nullopt});
}

// Anti-aliased SnakeBeta of [1, 32, L].
LogicalTensor snake(const nn::ModuleBuildContext& ctx, const SnakeKernels& kernels, const FlashSrSnakeWeights& act,
                    const LogicalTensor& x) {
    const std::int64_t frames = x.shape.dims[2];
    // After replicate padding the row has L + 10 frames.
    const std::int64_t padded = frames + 2 * kSnakePad;
    // Zero-stuffing: [1, 32, L + 10] -> [1, 32, 1, 2 (L + 10)] with every odd frame zero.
    const LogicalTensor p = replicate_pad(ctx, x, kSnakePad, kSnakePad);
    // Each padded frame becomes a row of one element. Padding dim 0 by one then appends a zero
    // after every frame, so a, b becomes a, 0, b, 0 once reshaped back.
    ggml_tensor* column =
        ggml_reshape_4d(ctx.ggml, nn::materialize_tensor(ctx, p).tensor, 1, padded, kFlashSrChannels, 1);
    ggml_tensor* stuffed = ggml_pad(ctx.ggml, column, 1, 0, 0, 0);
    const LogicalTensor z = nn::wrap_ggml_tensor(ggml_reshape_4d(ctx.ggml, stuffed, 2 * padded, 1, kFlashSrChannels, 1),
                                                 TensorShape{1, kFlashSrChannels, 1, 2 * padded}, GGML_TYPE_F32);
    // The transposed convolution's frames 15 .. 2L + 14 read stuffed frames 4 .. 2L + 14.
    LogicalTensor up = depthwise(ctx, z, kernels.upsample, 1);
    // For L = 100 the stuffed row has 220 frames and the 12-tap correlation gives 209; the slice
    // keeps frames 4 to 203.
    up = nn::materialize_tensor(ctx, nn::slice(ctx, up, 3, kUpsampledCrop - (kFlashSrFilterTaps - 1), 2 * frames));

    ggml_tensor* alpha = ggml_reshape_4d(ctx.ggml, act.alpha.tensor, 1, 1, kFlashSrChannels, 1);
    ggml_tensor* inv_beta = ggml_reshape_4d(ctx.ggml, act.inv_beta.tensor, 1, 1, kFlashSrChannels, 1);
    // SnakeBeta per channel: y = x + inv_beta * sin²(alpha * x), with alpha and inv_beta broadcast
    // over frames.
    ggml_tensor* s = ggml_sqr(ctx.ggml, ggml_sin(ctx.ggml, ggml_mul(ctx.ggml, up.tensor, alpha)));
    ggml_tensor* y = ggml_add(ctx.ggml, up.tensor, ggml_mul(ctx.ggml, s, inv_beta));
    const LogicalTensor activated = nn::wrap_ggml_tensor(y, up.shape, GGML_TYPE_F32);

    // Padding 5 in front and 6 behind gives 2L + 11 frames. A stride-2 correlation with 12 taps
    // then yields floor((2L - 1) / 2) + 1 = L frames, the input length again.
    const LogicalTensor q = replicate_pad(ctx, activated, kSnakePad, kSnakePad + 1);
    const LogicalTensor down = depthwise(ctx, q, kernels.downsample, 2);
    return nn::reshape_tensor(ctx, down, TensorShape{1, kFlashSrChannels, frames});
}

// Linear upsampling by 3 at half-pixel centres. Output frame 3i + p reads the
// source position i + (p - 1) / 3, so every phase has fixed weights: h[i]
// moved a third of the way toward h[i - 1] (p = 0), h[i] itself (p = 1), or
// a third of the way toward h[i + 1] (p = 2), with the neighbours past either
// end clamped to the end frames. Positions computed in floats instead would
// drift by thousandths of a frame over long inputs.
LogicalTensor upsample_by_three(const nn::ModuleBuildContext& ctx, const LogicalTensor& h) {
    const std::int64_t frames = h.shape.dims[2];
    // One clamped frame on each side makes the left and right neighbours of every source frame
    // plain offsets into the padded row.
    ggml_tensor* padded = nn::materialize_tensor(ctx, replicate_pad(ctx, h, 1, 1)).tensor;
    // [1, frames, 32] views: the padded rows from frame `first` on, one frame per row.
    const auto shifted = [&](std::int64_t first) {
        return ggml_view_3d(ctx.ggml, padded, 1, frames, kFlashSrChannels, sizeof(float), padded->nb[1],
                            static_cast<std::size_t>(first) * sizeof(float));
    };
    // The centre is made contiguous once and shared by all three phases.
    ggml_tensor* centre = ggml_cont(ctx.ggml, shifted(1));
    const auto toward = [&](ggml_tensor* neighbour) {
        ggml_tensor* step = ggml_scale(ctx.ggml, ggml_sub(ctx.ggml, neighbour, centre), 1.0f / 3.0f);
        return ggml_add(ctx.ggml, centre, step);
    };
    // [3, frames, 32]: the three phases of each source frame side by side.
    ggml_tensor* phases =
        ggml_concat(ctx.ggml, ggml_concat(ctx.ggml, toward(shifted(0)), centre, 0), toward(shifted(2)), 0);
    // The reshape interleaves the phases as frame 3i + p. For h = [0, 3] it gives 0, 0, 1, 2, 3,
    // 3, with the outer neighbours clamped.
    return nn::wrap_ggml_tensor(ggml_reshape_3d(ctx.ggml, phases, 3 * frames, kFlashSrChannels, 1),
                                TensorShape{1, kFlashSrChannels, 3 * frames}, GGML_TYPE_F32);
}

LogicalTensor resblock(const nn::ModuleBuildContext& ctx, const SnakeKernels& kernels,
                       const FlashSrResblockWeights& block, LogicalTensor x) {
    // Padding of d * (K - 1) / 2 keeps the length: for K = 11 at dilation 5, 25 frames on each
    // side.
    constexpr std::int32_t kDilations[3] = {1, 3, 5};
    for (int i = 0; i < 3; ++i) {
        const std::int32_t kernel = static_cast<std::int32_t>(block.convs1[i].kernel_size);
        const std::int32_t d = kDilations[i];
        LogicalTensor t = snake(ctx, kernels, block.activations[2 * i], x);
        t = build_flashsr_conv1d(ctx, t, block.convs1[i], d * (kernel - 1) / 2, d);
        t = snake(ctx, kernels, block.activations[2 * i + 1], t);
        t = build_flashsr_conv1d(ctx, t, block.convs2[i], (kernel - 1) / 2, 1);
        // The three stages build on each other: each adds its output to the running x that the
        // next stage reads.
        x = nn::AddModule::build(ctx, x, t);
    }
    return x;
}

}  // namespace

LogicalTensor replicate_pad(const nn::ModuleBuildContext& ctx, const LogicalTensor& input, std::int64_t left,
                            std::int64_t right) {
    if (left < 0 || right < 0) throw std::runtime_error("FlashSR replicate padding must be non-negative");
    // Padding always runs along the last axis. For frames a, b, c with left 2 and right 1 the
    // result is a, a, a, b, c, c.
    const std::int32_t axis = static_cast<std::int32_t>(input.shape.rank) - 1;
    const std::int64_t frames = input.shape.dims[static_cast<std::size_t>(axis)];
    LogicalTensor out = input;
    if (left > 0) {
        const LogicalTensor first = nn::slice(ctx, input, axis, 0, 1);
        TensorShape shape = first.shape;
        shape.dims[static_cast<std::size_t>(axis)] = left;
        out = nn::concat(ctx, nn::repeat_to(ctx, first, shape), out, axis);
    }
    if (right > 0) {
        const LogicalTensor last = nn::slice(ctx, input, axis, frames - 1, 1);
        TensorShape shape = last.shape;
        shape.dims[static_cast<std::size_t>(axis)] = right;
        out = nn::concat(ctx, out, nn::repeat_to(ctx, last, shape), axis);
    }
    return out;
}

LogicalTensor build_flashsr_conv1d(const nn::ModuleBuildContext& ctx, const LogicalTensor& input,
                                   const FlashSrConv1dWeights& conv, std::int32_t padding, std::int32_t dilation) {
    // Stride is fixed at 1; a bias is applied only when the weights carry one.
    const nn::Conv1dConfig config(conv.in_channels, conv.out_channels, conv.kernel_size, 1, padding, dilation,
                                  conv.bias.has_value());
    return nn::Conv1dModule::build(config, ctx, input, nn::WeightAndBias{conv.weight, conv.bias});
}

LogicalTensor build_flashsr_network(const nn::ModuleBuildContext& ctx, const FlashSrWeights& weights,
                                    const LogicalTensor& input) {
    // The filter kernels are built once and shared by every snake in the graph.
    const SnakeKernels kernels = build_snake_kernels(ctx, weights);
    LogicalTensor h = build_flashsr_conv1d(ctx, input, weights.conv_pre, 3, 1);
    h = upsample_by_three(ctx, h);
    const LogicalTensor a = resblock(ctx, kernels, weights.resblock_a, h);
    // Both residual blocks read the same upsampled h, and their outputs are averaged below.
    const LogicalTensor b = resblock(ctx, kernels, weights.resblock_b, h);
    h = nn::wrap_ggml_tensor(ggml_scale(ctx.ggml, nn::AddModule::build(ctx, a, b).tensor, 0.5f), a.shape,
                             GGML_TYPE_F32);
    h = snake(ctx, kernels, weights.activation_post, h);
    h = build_flashsr_conv1d(ctx, h, weights.conv_post, 3, 1);
    // tanh bounds every output sample to (-1, 1).
    return nn::wrap_ggml_tensor(ggml_tanh(ctx.ggml, h.tensor), h.shape, GGML_TYPE_F32);
}

FlashSrGraph::FlashSrGraph(const FlashSrWeights& weights, std::int64_t input_length)
    : weights_(&weights), input_length_(input_length) {
    if (input_length <= 0) throw std::runtime_error("FlashSR graph input length must be positive");
    // With no_alloc set, the context holds only tensor metadata; the graph allocator places the
    // data in the backend's buffer.
    const ggml_init_params params{kFlashSrGraphContextBytes, nullptr, true};
    context_ = ggml_init(params);
    if (context_ == nullptr) throw std::runtime_error("failed to initialize FlashSR GGML context");
    try {
        const nn::ModuleBuildContext ctx{context_, kGraphLabel, weights.backend_kind};
        input_ = nn::new_graph_tensor(ctx, GGML_TYPE_F32, TensorShape{1, 1, input_length});
        ggml_set_input(input_.tensor);
        output_ = build_flashsr_network(ctx, weights, input_);
        // The output must be exactly 3T frames, which run relies on when it sizes the result.
        if (output_.shape != TensorShape{1, 1, 3 * input_length}) {
            throw std::runtime_error("FlashSR graph output shape mismatch: " + nn::format_tensor_shape(output_.shape));
        }
        ggml_set_output(output_.tensor);
        graph_ = ggml_new_graph_custom(context_, kFlashSrGraphNodes, false);
        ggml_build_forward_expand(graph_, output_.tensor);
        allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(weights.backend));
        // reserve sizes the buffer for the graph, then alloc_graph assigns each tensor its place
        // in it.
        if (allocator_ == nullptr || !ggml_gallocr_reserve(allocator_, graph_) ||
            !ggml_gallocr_alloc_graph(allocator_, graph_)) {
            throw std::runtime_error("failed to allocate FlashSR GGML graph");
        }
        if (core::is_cpu_backend(weights.backend) && !core::rebuild_cpu_graph_plan(weights.backend, graph_, plan_)) {
            throw std::runtime_error("failed to create FlashSR graph plan");
        }
    } catch (...) {
        plan_.reset();
        if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
        ggml_free(context_);
        throw;
    }
}

FlashSrGraph::~FlashSrGraph() {
    // Backend state tied to the graph is cleared before the plan, allocator and context that it
    // refers to are released.
    core::clear_cuda_graph(weights_->backend, graph_, true);
    plan_.reset();
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
    if (context_ != nullptr) ggml_free(context_);
}

std::vector<float> FlashSrGraph::run(const std::vector<float>& samples) {
    // The graph's shapes are fixed at construction, so any other length needs a new FlashSrGraph.
    if (static_cast<std::int64_t>(samples.size()) != input_length_) {
        throw std::runtime_error("FlashSR input size changed without rebuilding graph");
    }
    ggml_backend_tensor_set(input_.tensor, samples.data(), 0, samples.size() * sizeof(float));
    // The thread count is applied on every call, because the backend is shared and its setting may
    // have changed in between.
    core::set_cpu_backend_threads(weights_->backend, weights_->threads);
    const std::int32_t status = core::compute_graph_with_plan(weights_->backend, graph_, plan_);
    // The backend is synchronized before the status is checked and the output read, so the output
    // tensor holds finished values.
    ggml_backend_synchronize(weights_->backend);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("FlashSR GGML graph compute failed");
    std::vector<float> output(static_cast<std::size_t>(3 * input_length_));
    ggml_backend_tensor_get(output_.tensor, output.data(), 0, output.size() * sizeof(float));
    return output;
}

}  // namespace engine::enhance
