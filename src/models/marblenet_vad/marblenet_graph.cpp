/*
 * Builds and runs a ggml graph of the MarbleNet encoder and decoder over a fixed frame count, with
 * activations kept channels-last as [frames, channels]. Each convolution is routed to a path: the
 * direct channels-last depthwise kernel, a single matrix product for pointwise layers, or the
 * channels-first modules run on a transposed copy. MarbleNetExecutionContext owns the ggml
 * context, backend buffer and optional CPU plan. It is built once per weights, frame count,
 * backend and thread count, `matches` tells a caller whether it can be reused, and `compute`
 * copies features in and stages the output. marblenet_network_geometry and marblenet_window_output
 * describe the same convolutions as arithmetic, giving how far a window of frames reaches and
 * which of its outputs equal those of the full sequence.
 */
#include "models/marblenet_vad/marblenet_graph.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "core/backend_selection.h"
#include "core/graph_compute.h"
#include "nn/activation_modules.h"
#include "nn/conv1d_variants.h"
#include "nn/conv_modules.h"
#include "nn/fast_conv1d.h"
#include "nn/linear_modules.h"
#include "runtime/logging.h"

namespace engine::models::marblenet_vad {
namespace {

using Clock = std::chrono::steady_clock;
using nn::LogicalTensor;

// The context is created with no_alloc, so this holds only tensor and graph descriptors; tensor
// data lives in the backend buffer.
constexpr std::size_t kGraphMetadataBytes = 128u * 1024u * 1024u;
// Stands for "no edge": the window shares the sequence's padding there.
constexpr std::int64_t kOpenEdge = std::int64_t{1} << 60;

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::int32_t narrow(std::int64_t value) { return static_cast<std::int32_t>(value); }

// Rounds toward negative infinity, unlike C++ division: floor_div(-3, 2) is -1 - 1 = -2, and
// ceil_div(3, 2) = -floor_div(-3, 2) = 2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

// The cap at kOpenEdge / 4 keeps every reach and edge sum far below the kOpenEdge sentinels, so
// the later additions cannot overflow or be mistaken for an open edge.
std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out) || out > kOpenEdge / 4) {
        throw std::runtime_error("MarbleNet network reach is too large");
    }
    return out;
}

// Frames of one window at some layer, in that layer's global indices.
struct LayerWindow {
    // Global index of the window's first frame at this layer.
    std::int64_t start = 0;
    std::int64_t length = 0;
    // Together with exact_end this is a half-open range of frames whose values equal those of a
    // run over the whole sequence, meaning they never read zeros that the window's cut edges
    // introduce.
    std::int64_t exact_begin = 0;  // -kOpenEdge: the window begins the sequence
    std::int64_t exact_end = 0;    // kOpenEdge: the window ends the sequence
};

// Output frame j reads input frames j x stride - padding up to that plus span, which gives both
// the output length and the exact range.
LayerWindow through_conv(const LayerWindow& in, const MarbleNetConvLayout& g) {
    // A start that is not a multiple of the stride would make the window's output frames fall
    // between the sequence's output frames.
    if (in.start % g.stride != 0) throw std::runtime_error("MarbleNet window is not aligned to the network stride");
    const std::int64_t span = g.dilation * (g.kernel_size - 1);
    // Standard output size: for example length 100, padding 5, kernel 11 (span 10) and stride 1
    // give reach 99, so 100 output frames.
    const std::int64_t reach = in.length + 2 * g.padding - span - 1;
    if (reach < 0) throw std::runtime_error("MarbleNet window is too short for the network");
    LayerWindow out;
    out.start = in.start / g.stride;
    out.length = reach / g.stride + 1;
    // An open edge stays open, because the window's zero padding there is the sequence's own.
    // Otherwise, with padding 5 and stride 1, exact_begin 50 becomes 55, and exact_end 150 becomes
    // 149 + 5 - 10 + 1 = 145.
    out.exact_begin = in.exact_begin <= -kOpenEdge ? -kOpenEdge : ceil_div(in.exact_begin + g.padding, g.stride);
    out.exact_end =
        in.exact_end >= kOpenEdge ? kOpenEdge : floor_div(in.exact_end - 1 + g.padding - span, g.stride) + 1;
    return out;
}

}  // namespace

namespace {

// ggml's ne[0] is the innermost dimension, so channels innermost with one row per frame is
// presented as a logical [frames, channels] tensor.
LogicalTensor frames_by_channels(ggml_tensor* t) {
    return nn::wrap_ggml_tensor(t, nn::TensorShape{t->ne[1], t->ne[0]}, GGML_TYPE_F32);
}

LogicalTensor add_conv_bias(const nn::ModuleBuildContext& ctx, const LogicalTensor& y,
                            const MarbleNetBackendConv& conv) {
    // Convolutions without a bias pass through unchanged.
    if (!conv.params.bias.has_value()) return y;
    nn::check_tensor_shape(*conv.params.bias, nn::TensorShape{conv.out_channels}, "bias");
    // A [out] bias broadcasts over the frames of a [out, frames] ggml tensor.
    const LogicalTensor bias = nn::materialize_tensor(ctx, nn::cast_to_f32(ctx, *conv.params.bias));
    return frames_by_channels(ggml_add(ctx.ggml, y.tensor, bias.tensor));
}

// The channels-first modules on a transposed copy, for the layouts the
// channels-last kernels do not take.
LogicalTensor channels_first_conv(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                                  const MarbleNetBackendConv& conv) {
    const std::int64_t frames = x.shape.dims[0], channels = x.shape.dims[1];
    // The modules take [batch, channels, frames], so the frames-by-channels input is transposed
    // into a contiguous copy.
    ggml_tensor* first = ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, x.tensor));
    const LogicalTensor in = nn::wrap_ggml_tensor(ggml_reshape_3d(ctx.ggml, first, frames, channels, 1),
                                                  nn::TensorShape{1, channels, frames}, GGML_TYPE_F32);
    LogicalTensor y;
    // Groups equal to both channel counts means one filter per channel.
    if (conv.groups == conv.in_channels && conv.groups == conv.out_channels) {
        const nn::DepthwiseConv1dConfig config(conv.in_channels, conv.kernel_size, narrow(conv.stride),
                                               narrow(conv.padding), narrow(conv.dilation), conv.use_bias);
        y = nn::DepthwiseConv1dModule::build(config, ctx, in, conv.params);
    } else {
        const nn::FastConv1dModule module(
            nn::Conv1dConfig(conv.in_channels, conv.out_channels, conv.kernel_size, narrow(conv.stride),
                             narrow(conv.padding), narrow(conv.dilation), conv.use_bias),
            nn::kFastConv1dIm2colFast1d);
        y = module.build(ctx, in, conv.params);
    }
    const LogicalTensor dense = nn::materialize_tensor(ctx, y);
    // The module output is [1, out_channels, frames_out]; dropping the batch and transposing back
    // restores frames-by-channels.
    ggml_tensor* rows = ggml_reshape_2d(ctx.ggml, dense.tensor, dense.shape.dims[2], dense.shape.dims[1]);
    return frames_by_channels(ggml_cont(ctx.ggml, ggml_transpose(ctx.ggml, rows)));
}

// ggml's channels-last depthwise kernel: the input viewed as [frames, 1,
// channels] with the channels innermost, the kernel likewise.
LogicalTensor depthwise_conv(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                             const MarbleNetBackendConv& conv) {
    const std::int64_t frames = x.shape.dims[0], channels = x.shape.dims[1], kernel = conv.kernel_size;
    const nn::DepthwiseConv1dConfig config(channels, kernel, narrow(conv.stride), narrow(conv.padding),
                                           narrow(conv.dilation), conv.use_bias);
    config.validate();
    nn::check_tensor_shape(conv.params.weight, nn::TensorShape{channels, 1, kernel}, "weight");
    // The same output-length test as through_conv; a negative result would mean no output frame
    // fits.
    if (conv.padding < 0 || frames + 2 * conv.padding - conv.dilation * (kernel - 1) - 1 < 0) {
        throw std::runtime_error("DepthwiseConv1dModule input is too short for the kernel");
    }
    ggml_context* g = ctx.ggml;
    // Views the channels-last data in the layout the direct depthwise kernel takes, without
    // copying.
    ggml_tensor* in = ggml_permute(g, ggml_reshape_4d(g, x.tensor, channels, frames, 1, 1), 2, 0, 1, 3);
    // If that view does not keep channels contiguous, the transposing path is used instead.
    if (!ggml_is_contiguous_channels(in)) return channels_first_conv(ctx, x, conv);
    const LogicalTensor w =
        nn::prepare_depthwise_weight(ctx, nn::prepare_conv_weight(ctx, conv.params.weight, "DepthwiseConv1dModule"));
    // The [channels, 1, kernel] weight is rearranged so that, for each tap, all channels'
    // coefficients are adjacent, matching the input's channels-innermost order.
    ggml_tensor* taps = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, w.tensor, kernel, channels)));
    ggml_tensor* w4 = ggml_permute(g, ggml_reshape_4d(g, taps, channels, 1, kernel, 1), 3, 2, 0, 1);
    ggml_tensor* y =
        ggml_conv_2d_dw_direct(g, w4, in, narrow(conv.stride), 1, narrow(conv.padding), 0, narrow(conv.dilation), 1);
    // The result holds [frames_out][channels] densely.
    ggml_tensor* rows = ggml_view_2d(g, y, channels, y->ne[0], static_cast<std::size_t>(channels) * sizeof(float), 0);
    return add_conv_bias(ctx, frames_by_channels(rows), conv);
}

// A kernel-1 convolution (stride 1, no padding) is one matrix product over the channels.
LogicalTensor pointwise_conv(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                             const MarbleNetBackendConv& conv) {
    ggml_context* g = ctx.ggml;
    // Only the channel count is checked; any frame count passes.
    nn::check_tensor_shape(x, nn::TensorShape{x.shape.dims[0], conv.in_channels}, "input");
    nn::check_tensor_shape(conv.params.weight, nn::TensorShape{conv.out_channels, conv.in_channels, 1}, "weight");
    const LogicalTensor w = nn::prepare_fast_conv_weight(ctx, conv.params.weight);
    // With weight [out, in, 1] as an in x out matrix, ggml_mul_mat gives a result with
    // out_channels innermost and one row per frame, which is already frames-by-channels.
    ggml_tensor* matrix = ggml_reshape_2d(g, w.tensor, conv.in_channels, conv.out_channels);
    return add_conv_bias(ctx, frames_by_channels(ggml_mul_mat(g, matrix, x.tensor)), conv);
}

}  // namespace

LogicalTensor build_marblenet_conv(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                                   const MarbleNetBackendConv& conv) {
    // Depthwise is tested first; only then must groups be 1 for the remaining paths.
    if (conv.groups == conv.in_channels && conv.groups == conv.out_channels) return depthwise_conv(ctx, x, conv);
    // Loading makes every convolution regular or depthwise (each depthwise
    // weight is checked to hold one input channel per group); this guards
    // records made by other means.
    if (conv.groups != 1) throw std::runtime_error("MarbleNet only supports regular or depthwise Conv1d groups");
    // Only stride 1 and no padding reduce to a matrix product; any other regular convolution goes
    // through the transposing path.
    if (conv.kernel_size == 1 && conv.stride == 1 && conv.padding == 0) return pointwise_conv(ctx, x, conv);
    return channels_first_conv(ctx, x, conv);
}

LogicalTensor build_marblenet_separable(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                                        const MarbleNetBackendSeparable& repeat) {
    // No activation sits between the depthwise and pointwise halves.
    return build_marblenet_conv(ctx, build_marblenet_conv(ctx, x, repeat.depthwise), repeat.pointwise);
}

LogicalTensor build_marblenet_block(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                                    const MarbleNetBackendBlock& block) {
    LogicalTensor y = x;
    // A block uses either its separable repeats or its plain repeats, never both.
    const std::size_t repeats = block.separable ? block.separable_repeats.size() : block.repeats.size();
    for (std::size_t i = 0; i < repeats; ++i) {
        y = block.separable ? build_marblenet_separable(ctx, y, block.separable_repeats[i])
                            : build_marblenet_conv(ctx, y, block.repeats[i]);
        // ReLU goes between repeats but not after the last one, so that the final ReLU follows the
        // residual sum.
        if (i + 1 < repeats) y = nn::ReLUModule::build(ctx, y);
    }
    // The residual convolution reads the block's input x, not y, and its output is added to the
    // main branch before the activation.
    if (block.has_residual) y = nn::ResidualAddModule::build(ctx, y, build_marblenet_conv(ctx, x, block.residual));
    return nn::ReLUModule::build(ctx, y);
}

LogicalTensor build_marblenet_network(const nn::ModuleBuildContext& ctx, const LogicalTensor& input,
                                      const MarbleNetBackendWeights& weights) {
    LogicalTensor x = input;
    for (const MarbleNetBackendBlock& block : weights.blocks) x = build_marblenet_block(ctx, x, block);
    // The decoder convolution gives the graph output directly, with no activation after it.
    return build_marblenet_conv(ctx, x, weights.decoder);
}

MarbleNetExecutionContext::MarbleNetExecutionContext(std::shared_ptr<const MarbleNetWeights> weights,
                                                     std::shared_ptr<MarbleNetBackendWeights> backend_weights,
                                                     std::int64_t frames, const runtime::ExecutionBackend& backend)
    : weights_(std::move(weights)), backend_weights_(std::move(backend_weights)), frames_(frames) {
    const auto started = Clock::now();
    if (!weights_ || !backend_weights_) throw std::runtime_error("MarbleNet runtime requires weights");
    if (frames_ < 1) throw std::runtime_error("invalid MarbleNet graph shape");
    backend_ = backend.handle();
    if (backend_ == nullptr) throw std::runtime_error("MarbleNet execution backend is not initialized");
    // Thread counts below 1 are stored as 1, the same normalization `matches` applies.
    threads_ = std::max(backend.options().threads, 1);
    // no_alloc is set so that this context holds only descriptors; data is allocated on the
    // backend once the graph exists.
    ggml_init_params params{kGraphMetadataBytes, nullptr, true};
    ggml_ = ggml_init(params);
    if (ggml_ == nullptr) throw std::runtime_error("failed to initialize ggml context");
    try {
        const nn::ModuleBuildContext ctx{ggml_, "marblenet_vad", static_cast<std::int32_t>(backend.kind())};
        const LogicalTensor input =
            nn::new_graph_tensor(ctx, GGML_TYPE_F32, nn::TensorShape{frames_, weights_->config.n_mels});
        input_ = input.tensor;
        output_ = build_marblenet_network(ctx, input, *backend_weights_).tensor;
        ggml_set_output(output_);
        // Every node is a tensor of this context; more of them than the
        // graph holds would end in an assertion while the graph is formed.
        std::size_t tensors = 0;
        for (ggml_tensor* t = ggml_get_first_tensor(ggml_); t != nullptr; t = ggml_get_next_tensor(ggml_, t)) {
            ++tensors;
        }
        if (tensors > kMarbleNetGraphNodes) throw std::runtime_error("MarbleNet graph exceeds its node budget");
        graph_ = ggml_new_graph_custom(ggml_, kMarbleNetGraphNodes, false);
        ggml_build_forward_expand(graph_, output_);
        buffer_ = ggml_backend_alloc_ctx_tensors(ggml_, backend_);
        if (buffer_ == nullptr) throw std::runtime_error("failed to allocate graph");
        // Only the CPU backend uses a prebuilt plan; on other backends plan_ stays as it was.
        if (core::is_cpu_backend(backend_)) {
            const auto plan_started = Clock::now();
            plan_ = core::create_cpu_graph_plan(backend_, graph_);
            plan_create_ms_ = ms_since(plan_started);
            if (plan_ == nullptr) throw std::runtime_error("failed to create MarbleNet graph plan");
        }
    } catch (...) {
        release();
        throw;
    }
    if (runtime::timing_enabled()) {
        runtime::log_timing_f64("marblenet.graph.build_ms", ms_since(started));
        runtime::log_timing_f64("marblenet.graph.plan_create_ms", plan_create_ms_);
    }
}

MarbleNetExecutionContext::~MarbleNetExecutionContext() { release(); }

void MarbleNetExecutionContext::release() noexcept {
    core::free_graph_plan(backend_, plan_);
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    buffer_ = nullptr;
    // Swapping with an empty vector releases the staging memory, which clear() would keep.
    std::vector<float>().swap(output_staging_);
    if (ggml_ != nullptr) ggml_free(ggml_);
    ggml_ = nullptr;
}

bool MarbleNetExecutionContext::matches(const MarbleNetWeights* weights, std::int64_t frames, ggml_backend_t backend,
                                        std::int32_t threads) const {
    // A context is reusable only for the very same weights object (compared by pointer), frame
    // count, backend and normalized thread count.
    return weights_.get() == weights && frames_ == frames && backend_ == backend && threads_ == std::max(threads, 1);
}

void MarbleNetExecutionContext::compute(const float* features, std::size_t count) {
    const std::int64_t n_mels = weights_->config.n_mels;
    // The graph's input shape is fixed when the context is built, so for example 64 mels x 4096
    // frames needs exactly 262144 values.
    if (static_cast<std::int64_t>(count) != n_mels * frames_) throw std::runtime_error("feature tensor size mismatch");
    // The graph runs channels-last: frame-major features are its input as they are.
    ggml_backend_tensor_set(input_, features, 0, ggml_nbytes(input_));
    // Threads are set on every call because the backend may be shared with contexts that use other
    // counts.
    core::set_cpu_backend_threads(backend_, threads_);
    const auto started = Clock::now();
    const std::int32_t status = core::compute_backend_graph(backend_, graph_, plan_);
    // Waiting for the backend before stopping the clock makes compute_ms cover the actual work,
    // and ensures the output is ready to read.
    ggml_backend_synchronize(backend_);
    const double compute_ms = ms_since(started);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("MarbleNet graph compute failed");
    // The staging vector is reused across calls and only resized to the output's element count.
    output_staging_.resize(static_cast<std::size_t>(ggml_nelements(output_)));
    ggml_backend_tensor_get(output_, output_staging_.data(), 0, ggml_nbytes(output_));
    if (runtime::timing_enabled()) runtime::log_timing_f64("marblenet.graph.compute_ms", compute_ms);
}

MarbleNetFrameLogits MarbleNetExecutionContext::compute(const std::vector<float>& features) {
    compute(features.data(), features.size());
    return {output_frames(), classes(), output_staging_};
}

// Flattens the network into layouts: a separable repeat becomes depthwise then pointwise, and the
// decoder is added as a final block with no residual. The residual convolutions are not listed.
MarbleNetNetworkGeometry marblenet_network_geometry(const MarbleNetBackendWeights& weights) {
    MarbleNetNetworkGeometry out;
    for (const MarbleNetBackendBlock& block : weights.blocks) {
        MarbleNetBlockGeometry& g = out.blocks.emplace_back();
        g.residual = block.has_residual;
        for (const MarbleNetBackendSeparable& repeat : block.separable_repeats) {
            g.convs.push_back(repeat.depthwise);
            g.convs.push_back(repeat.pointwise);
        }
        for (const MarbleNetBackendConv& repeat : block.repeats) g.convs.push_back(repeat);
    }
    out.blocks.push_back({{weights.decoder}, false});
    for (const MarbleNetBlockGeometry& block : out.blocks) {
        for (const MarbleNetConvLayout& g : block.convs) {
            const std::int64_t span = checked_mul(g.dilation, g.kernel_size - 1);
            // Reaches are counted in input frames, so each layer's padding is scaled by the stride
            // of all layers before it. For example two kernel-3, padding-1 layers, the first with
            // stride 2, give left reach 1 + 1 x 2 = 3.
            out.left_reach += checked_mul(std::max<std::int64_t>(g.padding, 0), out.stride);
            // The right reach is the part of the kernel span that padding does not cover, and is
            // never negative.
            out.right_reach += checked_mul(std::max<std::int64_t>(span - g.padding, 0), out.stride);
            out.stride = checked_mul(out.stride, g.stride);
            if (out.left_reach > kOpenEdge / 4 || out.right_reach > kOpenEdge / 4) {
                throw std::runtime_error("MarbleNet network reach is too large");
            }
        }
    }
    // From one output frame back to the input: each convolution asks of its
    // input the frames that make the output the next one needs.
    for (auto block = out.blocks.rbegin(); block != out.blocks.rend(); ++block) {
        for (auto g = block->convs.rbegin(); g != block->convs.rend(); ++g) {
            const std::int64_t span = checked_mul(g->dilation, g->kernel_size - 1);
            out.least_frames = std::max<std::int64_t>(
                checked_mul(out.least_frames - 1, g->stride) + span + 1 - 2 * std::max<std::int64_t>(g->padding, 0), 1);
        }
    }
    return out;
}

MarbleNetWindowOutput marblenet_window_output(const MarbleNetNetworkGeometry& geometry, std::int64_t total,
                                              std::int64_t start, std::int64_t length) {
    // The window must lie within [0, total) and hold at least one frame.
    if (start < 0 || length < 1 || start > total - length) throw std::runtime_error("MarbleNet window is out of range");
    // Only a window edge that coincides with a sequence end starts as open; an inner edge starts
    // exact only at the window's own bounds.
    LayerWindow x{start, length, start == 0 ? -kOpenEdge : start, start + length == total ? kOpenEdge : start + length};
    for (const MarbleNetBlockGeometry& block : geometry.blocks) {
        LayerWindow y = x;
        for (const MarbleNetConvLayout& g : block.convs) y = through_conv(y, g);
        // Because the geometry leaves out the residual convolution, the block is treated as
        // frame-preserving here: its output must cover exactly the input's frames.
        if (block.residual) {
            // The residual branch maps frames one to one; the sum is exact
            // where both operands are.
            if (y.start != x.start || y.length != x.length) {
                throw std::runtime_error("MarbleNet residual branch does not match its block");
            }
            // A sum is exact only where both operands are, so the range becomes the intersection
            // of the two ranges.
            y.exact_begin = std::max(y.exact_begin, x.exact_begin);
            y.exact_end = std::min(y.exact_end, x.exact_end);
        }
        x = y;
    }
    MarbleNetWindowOutput out;
    out.first = x.start;
    out.count = x.length;
    // The open-edge sentinels are clamped into the window's output frames, so both bounds become
    // real frame indices with exact_begin <= exact_end.
    out.exact_begin = std::clamp(x.exact_begin, x.start, x.start + x.length);
    out.exact_end = std::clamp(x.exact_end, out.exact_begin, x.start + x.length);
    return out;
}

}  // namespace engine::models::marblenet_vad
