/*
 * Builds and runs the ggml graphs of the RNNoise network on the CPU backend. The network has two
 * tanh convolutions over the current input and the two previous frames, then three recurrent
 * layers, each one dense input projection followed by a recurrence node. Two sigmoid heads read
 * [c2, s1, s2, s3] to give the band gains and the VAD value. RnnoiseFrameGraph handles one frame
 * and RnnoiseSequenceGraph a fixed capacity of frames; both use RnnoiseGraphHolder, which owns the
 * context, buffer, graph, plan and input tensors. Setup runs constructor, create_inputs, layers,
 * finish; each call then uploads features and the caller's RnnoiseRecurrentState, computes, and
 * reads the new state back.
 */
#include "enhance/rnnoise/rnnoise_graph.h"

#include <ggml-alloc.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "enhance/rnnoise/rnnoise_dense.h"
#include "enhance/rnnoise/rnnoise_gru.h"
#include "nn/layout_modules.h"

namespace engine::enhance {
namespace {

using nn::LogicalTensor;
using nn::TensorShape;

constexpr char kFrameLabel[] = "rnnoise.frame";
constexpr char kSequenceLabel[] = "rnnoise.sequence";

LogicalTensor join(const nn::ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs,
                   std::int32_t axis = 0) {
    return nn::ConcatModule::build(nn::ConcatConfig{axis}, ctx, lhs, rhs);
}

LogicalTensor input_tensor(const nn::ModuleBuildContext& ctx, const TensorShape& shape) {
    // The tensor is flagged as a graph input, so its values are written by upload or finish rather
    // than computed.
    LogicalTensor tensor = nn::new_graph_tensor(ctx, GGML_TYPE_F32, shape);
    ggml_set_input(tensor.tensor);
    return tensor;
}

// A layer's packed weights must be the layer's own shape.
const RnnoiseDensePack& packed_of(const RnnoiseDensePack& pack, std::int64_t rows, std::int64_t cols) {
    // A default-constructed pack, or one of another shape, is rejected before any node is made.
    // Rows are the layer's outputs and cols its inputs.
    if (pack.empty() || pack.rows() != rows || pack.cols() != cols) {
        throw std::runtime_error("RNNoise tensor size mismatch: dense layer");
    }
    return pack;
}

// tanh of the convolution over `taps` ([T, in] each, oldest first): [T, out].
ggml_tensor* conv(ggml_context* g, const RnnoiseConvLayer& layer, const std::vector<ggml_tensor*>& taps) {
    // The taps become the dense operator's parts and are read in place, so their widths must add
    // up to the layer's cols.
    return rnnoise_dense(g, packed_of(layer.packed, layer.rows, layer.cols), taps, RnnoiseActivation::Tanh);
}

// One layer over every row of `input` [T, I]: one product for all input
// projections, then the recurrence from `state`; [T, H] states.
ggml_tensor* gru_layer(ggml_context* g, ggml_tensor* input, ggml_tensor* state, ggml_tensor* ones,
                       const RnnoiseGruLayer& layer) {
    const RnnoiseDenseLayer& projection = layer.input_projection;
    // The projection has no activation, and its raw values for every frame go straight into the
    // recurrence node.
    ggml_tensor* gi = rnnoise_dense(g, packed_of(projection.packed, projection.out_features, projection.in_features),
                                    {input}, RnnoiseActivation::None);
    return rnnoise_gru_recurrence(g, gi, state, ones, layer);
}

// Rows t ... t + kernel - 1 of a [frames + kernel - 1, width] matrix, one
// view per tap, oldest first: the inputs of a convolution over frames.
std::vector<ggml_tensor*> frame_windows(ggml_context* g, ggml_tensor* padded, std::int64_t frames, std::int64_t width,
                                        std::int64_t kernel) {
    const std::size_t row_bytes = static_cast<std::size_t>(width) * sizeof(float);
    std::vector<ggml_tensor*> taps;
    for (std::int64_t k = 0; k < kernel; ++k) {
        // Tap k views rows k to k + frames - 1, so frame t's window is rows t, t + 1 and t + 2 for
        // kernel 3. Example with frames 4: the taps start at rows 0, 1 and 2, and each spans four
        // rows.
        taps.push_back(ggml_view_2d(g, padded, width, frames, row_bytes, static_cast<std::size_t>(k) * row_bytes));
    }
    return taps;
}

// The last `rows` rows of a [total, width] matrix, flattened.
LogicalTensor last_rows(const nn::ModuleBuildContext& ctx, const LogicalTensor& matrix, std::int64_t total,
                        std::int64_t rows, std::int64_t width) {
    // The view starts (total - rows) * width floats in. ggml_cont turns it into its own node,
    // which can then be marked as an output.
    ggml_tensor* view = ggml_view_1d(ctx.ggml, matrix.tensor, rows * width,
                                     static_cast<std::size_t>((total - rows) * width) * sizeof(float));
    return nn::wrap_ggml_tensor(ggml_cont(ctx.ggml, view), TensorShape{rows * width}, GGML_TYPE_F32);
}

// One output layer over the concatenation of `parts` (each [T, width],
// together its inputs in order), read in place: sigmoid(W [parts] + b).
ggml_tensor* output_head(ggml_context* g, const RnnoiseDenseLayer& layer, const std::vector<ggml_tensor*>& parts) {
    const RnnoiseDensePack& pack = packed_of(layer.packed, layer.out_features, layer.in_features);
    return rnnoise_dense(g, pack, parts, RnnoiseActivation::Sigmoid);
}

// Gains and VAD probability of [c2, s1, s2, s3].
std::pair<ggml_tensor*, ggml_tensor*> output_heads(ggml_context* g, const RnnoiseWeights& weights,
                                                   const std::vector<ggml_tensor*>& parts) {
    // Both heads read the same parts, so each head's in_features must equal the combined width of
    // c2 and the three state sequences.
    return {output_head(g, weights.dense_out, parts), output_head(g, weights.vad_dense, parts)};
}

// This runs in the mem-initializer ahead of the holder, so a bad capacity throws before any ggml
// context is created.
const RnnoiseWeights& checked_capacity(const RnnoiseWeights& weights, std::int64_t capacity) {
    if (capacity < 1) throw std::runtime_error("RNNoise sequence graph capacity must be positive");
    if (capacity > kRnnoiseSequenceGraphMaxCapacity) {
        throw std::runtime_error("RNNoise sequence graph capacity exceeds " +
                                 std::to_string(kRnnoiseSequenceGraphMaxCapacity) + " frames");
    }
    return weights;
}

void upload_values(ggml_tensor* tensor, const std::vector<float>& values, const char* name) {
    // Each state vector must match its tensor's element count exactly.
    rnnoise_check_size(values, static_cast<std::size_t>(ggml_nelements(tensor)), name);
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
}

}  // namespace

// Each convolution history holds two frames, which is the kernel of 3 minus the current frame. The
// recurrent states start at zero.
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
    // The dense layers and the recurrence are CPU operators, computed in the backend's own memory.
    if (weights.backend_kind != runtime::BackendKind::Cpu) {
        throw std::runtime_error("RNNoise graphs run on the CPU backend only");
    }
    // no_alloc is true, so the context holds tensor metadata only, and finish allocates all the
    // data on the backend in one buffer.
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
    // Expanding each output pulls every node it depends on into the graph, within the node count
    // the caller passes.
    graph = ggml_new_graph_custom(context, nodes, false);
    for (ggml_tensor* out : outputs) {
        ggml_set_output(out);
        ggml_build_forward_expand(graph, out);
    }
    buffer = ggml_backend_alloc_ctx_tensors(context, weights.backend);
    if (buffer == nullptr) throw std::runtime_error(buffer_failure);
    // ones can be filled only once the buffer exists, and it is the one input that upload never
    // rewrites.
    const std::vector<float> values(static_cast<std::size_t>(ggml_nelements(ones)), 1.0f);
    ggml_backend_tensor_set(ones, values.data(), 0, values.size() * sizeof(float));
    // The plan is built once here and then passed to every compute call.
    core::rebuild_cpu_graph_plan(weights.backend, graph, plan);
}

void RnnoiseGraphHolder::upload(const float* values, std::size_t count, const RnnoiseRecurrentState& state) {
    // The count must cover the whole input tensor: one frame for the frame graph, or capacity
    // frames for the sequence graph.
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
    // The backend is synchronised before the status is checked, so it is idle even when the
    // exception follows.
    ggml_backend_synchronize(weights.backend);
    if (status != 0) throw std::runtime_error(failure);
}

RnnoiseFrameGraph::RnnoiseFrameGraph(const RnnoiseWeights& weights)
    : holder_(weights, kRnnoiseFrameGraphContextBytes, "failed to create RNNoise graph context") {
    const RnnoiseConfig& c = weights.config;
    const nn::ModuleBuildContext ctx = holder_.build_context(kFrameLabel);
    holder_.create_inputs(ctx, TensorShape{c.input_size});
    // Each convolution reads the two-frame history and the newest frame as separate parts, which
    // forms a window of three frames without copying them together.
    ggml_tensor* c1 = conv(holder_.context, weights.conv1, {holder_.conv1_history, holder_.features});
    ggml_tensor* c2 = conv(holder_.context, weights.conv2, {holder_.conv2_history, c1});
    const RnnoiseGruLayer* layers[3] = {&weights.gru1, &weights.gru2, &weights.gru3};
    ggml_tensor* x = c2;
    std::vector<ggml_tensor*> parts{c2};
    for (int i = 0; i < 3; ++i) {
        // The single-frame recurrence result is reshaped to gru_size values, so it matches the
        // state inputs and the next layer's projection.
        states_out_[i] = ggml_reshape_1d(
            holder_.context, gru_layer(holder_.context, x, holder_.states[i], holder_.ones, *layers[i]), c.gru_size);
        x = states_out_[i];
        parts.push_back(states_out_[i]);
    }
    std::tie(gains_, vad_) = output_heads(holder_.context, weights, parts);
    // The convolution outputs are graph outputs. compute hands them back without writing state's
    // convolution histories, and those can be advanced with rnnoise_push_history.
    conv1_out_ = c1;
    conv2_out_ = c2;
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
    // Only the first VAD value is read.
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
    // The feature input is [capacity, input_size]. compute pads shorter runs with zero rows.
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
    ggml_context* g = holder_.context;
    // x1 is [capacity + 2, input_size]: the two history frames first, then every feature row.
    const LogicalTensor x1 = join(ctx, frames_of(holder_.conv1_history, c.input_size),
                                  wrap(holder_.features, TensorShape{t_count, c.input_size}));
    ggml_tensor* c1 = conv(g, weights.conv1, frame_windows(g, x1.tensor, t_count, c.input_size, 3));
    const LogicalTensor x2 =
        join(ctx, frames_of(holder_.conv2_history, c.conv1_channels), wrap(c1, TensorShape{t_count, c.conv1_channels}));
    ggml_tensor* c2 = conv(g, weights.conv2, frame_windows(g, x2.tensor, t_count, c.conv1_channels, 3));
    // The new histories are rows capacity and capacity + 1 of x1 and x2. Example: capacity 4 gives
    // a total of 6 rows and keeps rows 4 and 5.
    conv1_history_out_ = last_rows(ctx, x1, t_count + 2, 2, c.input_size).tensor;
    conv2_history_out_ = last_rows(ctx, x2, t_count + 2, 2, c.conv1_channels).tensor;

    // Layer by layer: one product gives every frame's input projection, then
    // the recurrence runs frame by frame in one node.
    const RnnoiseGruLayer* layers[3] = {&weights.gru1, &weights.gru2, &weights.gru3};
    const std::size_t row_bytes = static_cast<std::size_t>(c.gru_size) * sizeof(float);
    ggml_tensor* layer_input = c2;
    std::vector<ggml_tensor*> parts{c2};
    for (int i = 0; i < 3; ++i) {
        ggml_tensor* rows = gru_layer(g, layer_input, holder_.states[i], holder_.ones, *layers[i]);
        // Each layer's state output is row capacity - 1 of its [capacity, gru_size] result.
        states_out_[i] = ggml_view_1d(g, rows, c.gru_size, static_cast<std::size_t>(t_count - 1) * row_bytes);
        // The whole sequence of states feeds the next layer's projection and is also one part of
        // the heads.
        layer_input = rows;
        parts.push_back(rows);
    }
    std::tie(gains_, vad_) = output_heads(g, weights, parts);
    holder_.finish(
        kRnnoiseSequenceGraphNodes,
        {gains_, vad_, conv1_history_out_, conv2_history_out_, states_out_[0], states_out_[1], states_out_[2]},
        "failed to allocate RNNoise sequence graph buffer");
}

int RnnoiseSequenceGraph::node_count() const { return ggml_graph_n_nodes(holder_.graph); }

RnnoiseSequenceResult RnnoiseSequenceGraph::compute(const float* features, std::int64_t count,
                                                    RnnoiseRecurrentState& state) {
    // count may be below capacity, but the graph still runs over all capacity rows, and rows past
    // count are zero.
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
    // The heads are computed for every capacity row, and only the first count frames are kept:
    // count * band_count gains and count VAD values.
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
    // The history holds kernel - 1 frames of width values. The oldest frame is dropped and the new
    // one appended. Example with width 2 and kernel 3: [a0 a1 b0 b1] with [c0 c1] becomes [b0 b1
    // c0 c1].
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
    // out is resized to the tensor's element count, so callers need not size it first. The data is
    // read as floats.
    out.resize(static_cast<std::size_t>(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, out.data(), 0, out.size() * sizeof(float));
}

void rnnoise_check_size(const std::vector<float>& values, std::size_t count, const std::string& name) {
    if (values.size() != count) throw std::runtime_error("RNNoise tensor size mismatch: " + name);
}

// This is true only for 1 to capacity frames, which is the range RnnoiseSequenceGraph::compute
// accepts.
bool rnnoise_graph_fits(std::int64_t frames, std::int64_t capacity) { return frames > 0 && frames <= capacity; }

}  // namespace engine::enhance
