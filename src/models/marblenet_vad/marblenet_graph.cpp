#include "models/marblenet_vad/marblenet_graph.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "core/backend_selection.h"
#include "core/graph_compute.h"
#include "nn/activation_modules.h"
#include "nn/conv1d_variants.h"
#include "nn/fast_conv1d.h"
#include "nn/linear_modules.h"
#include "runtime/logging.h"

namespace engine::models::marblenet_vad {
namespace {

using Clock = std::chrono::steady_clock;
using nn::LogicalTensor;

constexpr std::size_t kGraphMetadataBytes = 128u * 1024u * 1024u;
// Stands for "no edge": the window shares the sequence's padding there.
constexpr std::int64_t kOpenEdge = std::int64_t{1} << 60;

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

std::int32_t narrow(std::int64_t value) { return static_cast<std::int32_t>(value); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out) || out > kOpenEdge / 4) {
        throw std::runtime_error("MarbleNet network reach is too large");
    }
    return out;
}

// Frames of one window at some layer, in that layer's global indices.
struct LayerWindow {
    std::int64_t start = 0;
    std::int64_t length = 0;
    std::int64_t exact_begin = 0;  // -kOpenEdge: the window begins the sequence
    std::int64_t exact_end = 0;    // kOpenEdge: the window ends the sequence
};

LayerWindow through_conv(const LayerWindow& in, const MarbleNetConvLayout& g) {
    if (in.start % g.stride != 0) throw std::runtime_error("MarbleNet window is not aligned to the network stride");
    const std::int64_t span = g.dilation * (g.kernel_size - 1);
    const std::int64_t reach = in.length + 2 * g.padding - span - 1;
    if (reach < 0) throw std::runtime_error("MarbleNet window is too short for the network");
    LayerWindow out;
    out.start = in.start / g.stride;
    out.length = reach / g.stride + 1;
    out.exact_begin = in.exact_begin <= -kOpenEdge ? -kOpenEdge : ceil_div(in.exact_begin + g.padding, g.stride);
    out.exact_end =
        in.exact_end >= kOpenEdge ? kOpenEdge : floor_div(in.exact_end - 1 + g.padding - span, g.stride) + 1;
    return out;
}

}  // namespace

LogicalTensor build_marblenet_conv(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                                   const MarbleNetBackendConv& conv) {
    if (conv.groups == conv.in_channels && conv.groups == conv.out_channels) {
        const nn::DepthwiseConv1dConfig config(conv.in_channels, conv.kernel_size, narrow(conv.stride),
                                               narrow(conv.padding), narrow(conv.dilation), conv.use_bias);
        return nn::DepthwiseConv1dModule::build(config, ctx, x, conv.params);
    }
    if (conv.groups == 1) {
        const nn::FastConv1dModule module(
            nn::Conv1dConfig(conv.in_channels, conv.out_channels, conv.kernel_size, narrow(conv.stride),
                             narrow(conv.padding), narrow(conv.dilation), conv.use_bias),
            nn::kFastConv1dIm2colFast1d);
        return module.build(ctx, x, conv.params);
    }
    throw std::runtime_error("MarbleNet only supports regular or depthwise Conv1d groups");
}

LogicalTensor build_marblenet_separable(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                                        const MarbleNetBackendSeparable& repeat) {
    return build_marblenet_conv(ctx, build_marblenet_conv(ctx, x, repeat.depthwise), repeat.pointwise);
}

LogicalTensor build_marblenet_block(const nn::ModuleBuildContext& ctx, const LogicalTensor& x,
                                    const MarbleNetBackendBlock& block) {
    LogicalTensor y = x;
    const std::size_t repeats = block.separable ? block.separable_repeats.size() : block.repeats.size();
    for (std::size_t i = 0; i < repeats; ++i) {
        y = block.separable ? build_marblenet_separable(ctx, y, block.separable_repeats[i])
                            : build_marblenet_conv(ctx, y, block.repeats[i]);
        if (i + 1 < repeats) y = nn::ReLUModule::build(ctx, y);
    }
    if (block.has_residual) y = nn::ResidualAddModule::build(ctx, y, build_marblenet_conv(ctx, x, block.residual));
    return nn::ReLUModule::build(ctx, y);
}

LogicalTensor build_marblenet_network(const nn::ModuleBuildContext& ctx, const LogicalTensor& input,
                                      const MarbleNetBackendWeights& weights) {
    LogicalTensor x = input;
    for (const MarbleNetBackendBlock& block : weights.blocks) x = build_marblenet_block(ctx, x, block);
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
    threads_ = std::max(backend.options().threads, 1);
    ggml_init_params params{kGraphMetadataBytes, nullptr, true};
    ggml_ = ggml_init(params);
    if (ggml_ == nullptr) throw std::runtime_error("failed to initialize ggml context");
    try {
        const nn::ModuleBuildContext ctx{ggml_, "marblenet_vad", static_cast<std::int32_t>(backend.kind())};
        const LogicalTensor input =
            nn::new_graph_tensor(ctx, GGML_TYPE_F32, nn::TensorShape{1, weights_->config.n_mels, frames_});
        input_ = input.tensor;
        const LogicalTensor logits = build_marblenet_network(ctx, input, *backend_weights_);
        output_ = ggml_cont(ggml_, ggml_permute(ggml_, logits.tensor, 1, 0, 2, 3));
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
    std::vector<float>().swap(input_staging_);
    std::vector<float>().swap(output_staging_);
    if (ggml_ != nullptr) ggml_free(ggml_);
    ggml_ = nullptr;
}

bool MarbleNetExecutionContext::matches(const MarbleNetWeights* weights, std::int64_t frames, ggml_backend_t backend,
                                        std::int32_t threads) const {
    return weights_.get() == weights && frames_ == frames && backend_ == backend && threads_ == std::max(threads, 1);
}

void MarbleNetExecutionContext::compute(const float* features, std::size_t count) {
    const std::int64_t n_mels = weights_->config.n_mels;
    if (static_cast<std::int64_t>(count) != n_mels * frames_) throw std::runtime_error("feature tensor size mismatch");
    // Frame-major in, mel-major on the graph's input.
    input_staging_.resize(count);
    for (std::int64_t t = 0; t < frames_; ++t) {
        const float* frame = features + t * n_mels;
        for (std::int64_t m = 0; m < n_mels; ++m) input_staging_[static_cast<std::size_t>(m * frames_ + t)] = frame[m];
    }
    ggml_backend_tensor_set(input_, input_staging_.data(), 0, ggml_nbytes(input_));
    core::set_cpu_backend_threads(backend_, threads_);
    const auto started = Clock::now();
    const std::int32_t status = core::compute_backend_graph(backend_, graph_, plan_);
    ggml_backend_synchronize(backend_);
    const double compute_ms = ms_since(started);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("MarbleNet graph compute failed");
    output_staging_.resize(static_cast<std::size_t>(ggml_nelements(output_)));
    ggml_backend_tensor_get(output_, output_staging_.data(), 0, ggml_nbytes(output_));
    if (runtime::timing_enabled()) runtime::log_timing_f64("marblenet.graph.compute_ms", compute_ms);
}

MarbleNetFrameLogits MarbleNetExecutionContext::compute(const std::vector<float>& features) {
    compute(features.data(), features.size());
    return {output_frames(), classes(), output_staging_};
}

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
            out.left_reach += checked_mul(std::max<std::int64_t>(g.padding, 0), out.stride);
            out.right_reach += checked_mul(std::max<std::int64_t>(span - g.padding, 0), out.stride);
            out.stride = checked_mul(out.stride, g.stride);
            if (out.left_reach > kOpenEdge / 4 || out.right_reach > kOpenEdge / 4) {
                throw std::runtime_error("MarbleNet network reach is too large");
            }
        }
    }
    return out;
}

MarbleNetWindowOutput marblenet_window_output(const MarbleNetNetworkGeometry& geometry, std::int64_t total,
                                              std::int64_t start, std::int64_t length) {
    if (start < 0 || length < 1 || start > total - length) throw std::runtime_error("MarbleNet window is out of range");
    LayerWindow x{start, length, start == 0 ? -kOpenEdge : start, start + length == total ? kOpenEdge : start + length};
    for (const MarbleNetBlockGeometry& block : geometry.blocks) {
        LayerWindow y = x;
        for (const MarbleNetConvLayout& g : block.convs) y = through_conv(y, g);
        if (block.residual) {
            // The residual branch maps frames one to one; the sum is exact
            // where both operands are.
            if (y.start != x.start || y.length != x.length) {
                throw std::runtime_error("MarbleNet residual branch does not match its block");
            }
            y.exact_begin = std::max(y.exact_begin, x.exact_begin);
            y.exact_end = std::min(y.exact_end, x.exact_end);
        }
        x = y;
    }
    MarbleNetWindowOutput out;
    out.first = x.start;
    out.count = x.length;
    out.exact_begin = std::clamp(x.exact_begin, x.start, x.start + x.length);
    out.exact_end = std::clamp(x.exact_end, out.exact_begin, x.start + x.length);
    return out;
}

}  // namespace engine::models::marblenet_vad
