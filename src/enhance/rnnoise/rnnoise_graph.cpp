#include "enhance/rnnoise/rnnoise_graph.h"

#include <ggml-alloc.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "nn/layout_modules.h"
#include "nn/linear_modules.h"

namespace engine::enhance {
namespace {

using nn::LogicalTensor;
using nn::TensorShape;

constexpr char kFrameLabel[] = "rnnoise.frame";
constexpr char kSequenceLabel[] = "rnnoise.sequence";

LogicalTensor linear(const nn::ModuleBuildContext& ctx, const RnnoiseDenseLayer& layer, const LogicalTensor& input) {
    return nn::LinearModule::build(nn::LinearConfig(layer.in_features, layer.out_features), ctx, input, layer.params);
}

LogicalTensor conv_linear(const nn::ModuleBuildContext& ctx, const RnnoiseConvLayer& layer,
                          const LogicalTensor& input) {
    return nn::LinearModule::build(nn::LinearConfig(layer.cols, layer.rows), ctx, input, layer.params);
}

LogicalTensor join(const nn::ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs,
                   std::int32_t axis = 0) {
    return nn::ConcatModule::build(nn::ConcatConfig{axis}, ctx, lhs, rhs);
}

LogicalTensor unary(const nn::ModuleBuildContext& ctx, const LogicalTensor& input, ggml_unary_op op) {
    return nn::wrap_ggml_tensor(ggml_unary(ctx.ggml, input.tensor, op), input.shape, GGML_TYPE_F32);
}

LogicalTensor input_tensor(const nn::ModuleBuildContext& ctx, const TensorShape& shape) {
    LogicalTensor tensor = nn::new_graph_tensor(ctx, GGML_TYPE_F32, shape);
    ggml_set_input(tensor.tensor);
    return tensor;
}

// tanh(x) = 2 sigmoid(2x) - 1: the tensor library's tanh calls the C
// library's tanhf element by element, several times the cost of its sigmoid;
// in the per-step recurrence that shows.
ggml_tensor* tanh_via_sigmoid(ggml_context* g, ggml_tensor* x) {
    return ggml_scale_bias(g, ggml_sigmoid(g, ggml_scale(g, x, 2.0f)), 2.0f, -1.0f);
}

// One recurrent step from the input projection gi [3H] (bias included) and state h [H]:
// r, z = sigmoid(gi + gh) over the first two blocks; n = tanh(gi_n + r * gh_n);
// h' = (1 - z) * n + z * h.
ggml_tensor* gru_step(const nn::ModuleBuildContext& ctx, ggml_tensor* gi, ggml_tensor* h, ggml_tensor* ones,
                      const RnnoiseGruLayer& layer) {
    ggml_context* g = ctx.ggml;
    const std::int64_t hidden = layer.hidden_size;
    const std::size_t block = static_cast<std::size_t>(hidden) * sizeof(float);
    const LogicalTensor state = nn::wrap_ggml_tensor(h, TensorShape{hidden}, GGML_TYPE_F32);
    ggml_tensor* gh = linear(ctx, layer.hidden_projection, state).tensor;
    ggml_tensor* rz =
        ggml_sigmoid(g, ggml_add(g, ggml_view_1d(g, gi, 2 * hidden, 0), ggml_view_1d(g, gh, 2 * hidden, 0)));
    ggml_tensor* r = ggml_view_1d(g, rz, hidden, 0);
    ggml_tensor* z = ggml_view_1d(g, rz, hidden, block);
    ggml_tensor* n = tanh_via_sigmoid(
        g, ggml_add(g, ggml_view_1d(g, gi, hidden, 2 * block), ggml_mul(g, r, ggml_view_1d(g, gh, hidden, 2 * block))));
    return ggml_add(g, ggml_mul(g, ggml_sub(g, ones, z), n), ggml_mul(g, z, h));
}

ggml_tensor* gru_frame(const nn::ModuleBuildContext& ctx, const LogicalTensor& x, ggml_tensor* h, ggml_tensor* ones,
                       const RnnoiseGruLayer& layer) {
    return gru_step(ctx, linear(ctx, layer.input_projection, x).tensor, h, ones, layer);
}

// Rows t ... t + kernel - 1 of a [frames + kernel - 1, width] matrix side by
// side, oldest first: the [frames, kernel * width] inputs of a convolution
// over frames.
LogicalTensor frame_windows(const nn::ModuleBuildContext& ctx, const LogicalTensor& padded, std::int64_t frames,
                            std::int64_t width, std::int64_t kernel) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * sizeof(float);
    LogicalTensor windows;
    for (std::int64_t k = 0; k < kernel; ++k) {
        ggml_tensor* rows =
            ggml_view_2d(ctx.ggml, padded.tensor, width, frames, row_bytes, static_cast<std::size_t>(k) * row_bytes);
        const LogicalTensor tap = nn::wrap_ggml_tensor(rows, TensorShape{frames, width}, GGML_TYPE_F32);
        windows = k == 0 ? tap : join(ctx, windows, tap, 1);
    }
    return windows;
}

// The last `rows` rows of a [total, width] matrix, flattened.
LogicalTensor last_rows(const nn::ModuleBuildContext& ctx, const LogicalTensor& matrix, std::int64_t total,
                        std::int64_t rows, std::int64_t width) {
    ggml_tensor* view = ggml_view_1d(ctx.ggml, matrix.tensor, rows * width,
                                     static_cast<std::size_t>((total - rows) * width) * sizeof(float));
    return nn::wrap_ggml_tensor(ggml_cont(ctx.ggml, view), TensorShape{rows * width}, GGML_TYPE_F32);
}

// Gains and VAD probability of the concatenated features [.., 1536].
std::pair<ggml_tensor*, ggml_tensor*> output_heads(const nn::ModuleBuildContext& ctx, const RnnoiseWeights& weights,
                                                   const LogicalTensor& cat) {
    return {unary(ctx, linear(ctx, weights.dense_out, cat), GGML_UNARY_OP_SIGMOID).tensor,
            unary(ctx, linear(ctx, weights.vad_dense, cat), GGML_UNARY_OP_SIGMOID).tensor};
}

const RnnoiseWeights& checked_capacity(const RnnoiseWeights& weights, std::int64_t capacity) {
    if (capacity < 1) throw std::runtime_error("RNNoise sequence graph capacity must be positive");
    if (capacity > kRnnoiseSequenceGraphMaxCapacity) {
        throw std::runtime_error("RNNoise sequence graph capacity exceeds " +
                                 std::to_string(kRnnoiseSequenceGraphMaxCapacity) + " frames");
    }
    return weights;
}

void upload_values(ggml_tensor* tensor, const std::vector<float>& values, const char* name) {
    rnnoise_check_size(values, static_cast<std::size_t>(ggml_nelements(tensor)), name);
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

}  // namespace

RnnoiseRecurrentState::RnnoiseRecurrentState(const RnnoiseConfig& config)
    : conv1_history(static_cast<std::size_t>(2 * config.input_size), 0.0f),
      conv2_history(static_cast<std::size_t>(2 * config.conv1_channels), 0.0f),
      gru1(static_cast<std::size_t>(config.gru_size), 0.0f),
      gru2(static_cast<std::size_t>(config.gru_size), 0.0f),
      gru3(static_cast<std::size_t>(config.gru_size), 0.0f) {}

void RnnoiseRecurrentState::zero() {
    for (std::vector<float>* v : {&conv1_history, &conv2_history, &gru1, &gru2, &gru3}) {
        std::fill(v->begin(), v->end(), 0.0f);
    }
}

RnnoiseGraphHolder::RnnoiseGraphHolder(const RnnoiseWeights& weights, std::size_t context_bytes,
                                       const char* context_failure)
    : weights(weights) {
    if (weights.backend == nullptr || weights.store == nullptr || !weights.store->uploaded()) {
        throw std::runtime_error("RNNoise model is not initialized");
    }
    const ggml_init_params params{context_bytes, nullptr, true};
    context = ggml_init(params);
    if (context == nullptr) throw std::runtime_error(context_failure);
}

RnnoiseGraphHolder::~RnnoiseGraphHolder() {
    // The plan is freed through the weights' backend, then the buffer and the context.
    plan.reset();
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    ggml_free(context);
}

nn::ModuleBuildContext RnnoiseGraphHolder::build_context(const char* label) const {
    return nn::ModuleBuildContext{context, label, static_cast<std::int32_t>(weights.backend_kind)};
}

void RnnoiseGraphHolder::create_inputs(const nn::ModuleBuildContext& ctx, const TensorShape& feature_shape) {
    const RnnoiseConfig& c = weights.config;
    features = input_tensor(ctx, feature_shape).tensor;
    conv1_history = input_tensor(ctx, TensorShape{2 * c.input_size}).tensor;
    conv2_history = input_tensor(ctx, TensorShape{2 * c.conv1_channels}).tensor;
    for (ggml_tensor*& state : states) state = input_tensor(ctx, TensorShape{c.gru_size}).tensor;
    ones = input_tensor(ctx, TensorShape{c.gru_size}).tensor;
}

void RnnoiseGraphHolder::finish(std::size_t nodes, std::initializer_list<ggml_tensor*> outputs,
                                const char* buffer_failure) {
    graph = ggml_new_graph_custom(context, nodes, false);
    for (ggml_tensor* out : outputs) {
        ggml_set_output(out);
        ggml_build_forward_expand(graph, out);
    }
    buffer = ggml_backend_alloc_ctx_tensors(context, weights.backend);
    if (buffer == nullptr) throw std::runtime_error(buffer_failure);
    const std::vector<float> values(static_cast<std::size_t>(ggml_nelements(ones)), 1.0f);
    ggml_backend_tensor_set(ones, values.data(), 0, values.size() * sizeof(float));
    core::rebuild_cpu_graph_plan(weights.backend, graph, plan);
}

void RnnoiseGraphHolder::upload(const float* values, std::size_t count, const RnnoiseRecurrentState& state) {
    if (values == nullptr || count != static_cast<std::size_t>(ggml_nelements(features))) {
        throw std::runtime_error("RNNoise tensor size mismatch: features");
    }
    ggml_backend_tensor_set(features, values, 0, count * sizeof(float));
    upload_values(conv1_history, state.conv1_history, "conv1 history");
    upload_values(conv2_history, state.conv2_history, "conv2 history");
    const std::vector<float>* hidden[3] = {&state.gru1, &state.gru2, &state.gru3};
    for (int i = 0; i < 3; ++i) upload_values(states[i], *hidden[i], "gru state");
}

void RnnoiseGraphHolder::compute(const char* failure) {
    const std::int32_t status = core::compute_graph_with_plan(weights.backend, graph, plan);
    ggml_backend_synchronize(weights.backend);
    if (status != 0) throw std::runtime_error(failure);
}

RnnoiseFrameGraph::RnnoiseFrameGraph(const RnnoiseWeights& weights)
    : holder_(weights, kRnnoiseFrameGraphContextBytes, "failed to create RNNoise graph context") {
    const RnnoiseConfig& c = weights.config;
    const nn::ModuleBuildContext ctx = holder_.build_context(kFrameLabel);
    holder_.create_inputs(ctx, TensorShape{c.input_size});
    const auto wrap = [&](ggml_tensor* t) { return nn::wrap_ggml_tensor(t, TensorShape{t->ne[0]}, GGML_TYPE_F32); };

    const LogicalTensor c1 =
        unary(ctx, conv_linear(ctx, weights.conv1, join(ctx, wrap(holder_.conv1_history), wrap(holder_.features))),
              GGML_UNARY_OP_TANH);
    const LogicalTensor c2 =
        unary(ctx, conv_linear(ctx, weights.conv2, join(ctx, wrap(holder_.conv2_history), c1)), GGML_UNARY_OP_TANH);
    const RnnoiseGruLayer* layers[3] = {&weights.gru1, &weights.gru2, &weights.gru3};
    LogicalTensor x = c2;
    LogicalTensor cat = c2;
    for (int i = 0; i < 3; ++i) {
        states_out_[i] = gru_frame(ctx, x, holder_.states[i], holder_.ones, *layers[i]);
        x = wrap(states_out_[i]);
        cat = join(ctx, cat, x);
    }
    std::tie(gains_, vad_) = output_heads(ctx, weights, cat);
    conv1_out_ = c1.tensor;
    conv2_out_ = c2.tensor;
    holder_.finish(kRnnoiseFrameGraphNodes,
                   {gains_, vad_, conv1_out_, conv2_out_, states_out_[0], states_out_[1], states_out_[2]},
                   "failed to allocate RNNoise graph buffer");
}

float RnnoiseFrameGraph::compute(const float* features, RnnoiseRecurrentState& state, std::vector<float>& conv1_output,
                                 std::vector<float>& conv2_output, std::vector<float>& gains) {
    holder_.upload(features, static_cast<std::size_t>(holder_.weights.config.input_size), state);
    holder_.compute("RNNoise GGML graph compute failed");
    rnnoise_read_tensor(conv1_out_, conv1_output);
    rnnoise_read_tensor(conv2_out_, conv2_output);
    std::vector<float>* hidden[3] = {&state.gru1, &state.gru2, &state.gru3};
    for (int i = 0; i < 3; ++i) rnnoise_read_tensor(states_out_[i], *hidden[i]);
    rnnoise_read_tensor(gains_, gains);
    float vad = 0.0f;
    ggml_backend_tensor_get(vad_, &vad, 0, sizeof(float));
    return vad;
}

RnnoiseSequenceGraph::RnnoiseSequenceGraph(const RnnoiseWeights& weights, std::int64_t capacity)
    : holder_(checked_capacity(weights, capacity), kRnnoiseSequenceGraphContextBytes,
              "failed to create RNNoise sequence graph context"),
      capacity_(capacity) {
    const RnnoiseConfig& c = weights.config;
    const std::int64_t t_count = capacity;
    const nn::ModuleBuildContext ctx = holder_.build_context(kSequenceLabel);
    holder_.create_inputs(ctx, TensorShape{t_count, c.input_size});
    const auto wrap = [](ggml_tensor* t, const TensorShape& shape) {
        return nn::wrap_ggml_tensor(t, shape, GGML_TYPE_F32);
    };
    // A history of two frames as a [2, width] matrix.
    const auto frames_of = [&](ggml_tensor* history, std::int64_t width) {
        return nn::reshape_tensor(ctx, wrap(history, TensorShape{2 * width}), TensorShape{2, width});
    };

    // The convolutions see no recurrence: all frames at once, each over
    // its two predecessors (from the history for the first two).
    const LogicalTensor x1 = join(ctx, frames_of(holder_.conv1_history, c.input_size),
                                  wrap(holder_.features, TensorShape{t_count, c.input_size}));
    const LogicalTensor c1 = unary(
        ctx, conv_linear(ctx, weights.conv1, frame_windows(ctx, x1, t_count, c.input_size, 3)), GGML_UNARY_OP_TANH);
    const LogicalTensor x2 = join(ctx, frames_of(holder_.conv2_history, c.conv1_channels), c1);
    const LogicalTensor c2 = unary(
        ctx, conv_linear(ctx, weights.conv2, frame_windows(ctx, x2, t_count, c.conv1_channels, 3)), GGML_UNARY_OP_TANH);
    conv1_history_out_ = last_rows(ctx, x1, t_count + 2, 2, c.input_size).tensor;
    conv2_history_out_ = last_rows(ctx, x2, t_count + 2, 2, c.conv1_channels).tensor;

    // Layer by layer: one matrix product gives every frame's input
    // projection, then the recurrence runs frame by frame.
    const RnnoiseGruLayer* layers[3] = {&weights.gru1, &weights.gru2, &weights.gru3};
    const std::size_t row_bytes = static_cast<std::size_t>(c.gru_size) * sizeof(float);
    LogicalTensor layer_input = c2;
    LogicalTensor cat = c2;
    for (int i = 0; i < 3; ++i) {
        const LogicalTensor projected = linear(ctx, layers[i]->input_projection, layer_input);
        ggml_tensor* rows = ggml_new_tensor_2d(holder_.context, GGML_TYPE_F32, c.gru_size, t_count);
        ggml_tensor* h = holder_.states[i];
        for (std::int64_t t = 0; t < t_count; ++t) {
            ggml_tensor* gi = ggml_view_1d(holder_.context, projected.tensor, 3 * c.gru_size,
                                           static_cast<std::size_t>(t) * 3 * row_bytes);
            h = gru_step(ctx, gi, h, holder_.ones, *layers[i]);
            rows = ggml_set_1d_inplace(holder_.context, rows, h, static_cast<std::size_t>(t) * row_bytes);
        }
        states_out_[i] = h;
        layer_input = wrap(rows, TensorShape{t_count, c.gru_size});
        cat = join(ctx, cat, layer_input, 1);
    }
    std::tie(gains_, vad_) = output_heads(ctx, weights, cat);
    holder_.finish(
        kRnnoiseSequenceGraphNodes,
        {gains_, vad_, conv1_history_out_, conv2_history_out_, states_out_[0], states_out_[1], states_out_[2]},
        "failed to allocate RNNoise sequence graph buffer");
}

int RnnoiseSequenceGraph::node_count() const { return ggml_graph_n_nodes(holder_.graph); }

RnnoiseSequenceResult RnnoiseSequenceGraph::compute(const float* features, std::int64_t count,
                                                    RnnoiseRecurrentState& state) {
    if (features == nullptr || count < 1 || count > capacity_) {
        throw std::runtime_error("RNNoise sequence graph input shape mismatch");
    }
    const RnnoiseConfig& c = holder_.weights.config;
    const auto width = static_cast<std::size_t>(c.input_size);
    std::vector<float> matrix(static_cast<std::size_t>(capacity_) * width, 0.0f);
    std::copy(features, features + static_cast<std::size_t>(count) * width, matrix.begin());
    holder_.upload(matrix.data(), matrix.size(), state);
    holder_.compute("RNNoise sequence GGML graph compute failed");

    RnnoiseSequenceResult result;
    rnnoise_read_tensor(gains_, result.gains);
    rnnoise_read_tensor(vad_, result.vad);
    result.gains.resize(static_cast<std::size_t>(count * c.band_count));
    result.vad.resize(static_cast<std::size_t>(count));
    rnnoise_read_tensor(conv1_history_out_, state.conv1_history);
    rnnoise_read_tensor(conv2_history_out_, state.conv2_history);
    std::vector<float>* hidden[3] = {&state.gru1, &state.gru2, &state.gru3};
    for (int i = 0; i < 3; ++i) rnnoise_read_tensor(states_out_[i], *hidden[i]);
    return result;
}

void rnnoise_push_history(std::vector<float>& history, const float* values, std::size_t count, std::int64_t width,
                          std::int64_t kernel) {
    if (width < 1 || kernel < 2) throw std::runtime_error("RNNoise tensor size mismatch: conv memory");
    const auto w = static_cast<std::size_t>(width);
    rnnoise_check_size(history, w * static_cast<std::size_t>(kernel - 1), "conv memory");
    if (values == nullptr || count != w) throw std::runtime_error("RNNoise tensor size mismatch: conv values");
    std::copy(history.begin() + static_cast<std::ptrdiff_t>(w), history.end(), history.begin());
    std::copy(values, values + w, history.end() - static_cast<std::ptrdiff_t>(w));
}

void rnnoise_push_history(std::vector<float>& history, const std::vector<float>& values, std::int64_t width,
                          std::int64_t kernel) {
    rnnoise_push_history(history, values.data(), values.size(), width, kernel);
}

void rnnoise_read_tensor(const ggml_tensor* tensor, std::vector<float>& out) {
    out.resize(static_cast<std::size_t>(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
}

void rnnoise_check_size(const std::vector<float>& values, std::size_t count, const std::string& name) {
    if (values.size() != count) throw std::runtime_error("RNNoise tensor size mismatch: " + name);
}

bool rnnoise_graph_fits(std::int64_t frames, std::int64_t capacity) { return frames > 0 && frames <= capacity; }

}  // namespace engine::enhance
