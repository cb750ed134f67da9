/*
 * Runs the Silero VAD network on a ggml backend in two ways that share the uploaded weights and
 * the host-side state of each stream: hidden and cell vectors of 128 values and the last 64
 * samples of context. The streaming path (infer_into) advances several parallel streams by one
 * 512-sample window each through a per-chunk graph. That graph is cached by batch size and is
 * rebuilt only when the batch changes. The offline path (window_probabilities) zeroes the state
 * and then feeds each whole stream through a cached block graph 32 windows at a time, carrying the
 * state of the last valid window into the next block. Both paths accept only 16 kHz input.
 */
#include <ggml-alloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>

#include "core/backend_tensor_io.h"
#include "core/graph_compute.h"
#include "models/silero_vad/silero_block_graph.h"
#include "models/silero_vad/silero_runtime.h"
#include "nn/activation_modules.h"
#include "nn/conv_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"
#include "nn/padding_modules.h"
#include "nn/recurrent_modules.h"
#include "nn/weight_type_support.h"
#include "runtime/logging.h"

namespace engine::models::silero_vad {
namespace {

using Clock = std::chrono::steady_clock;
using nn::LogicalTensor;
using nn::TensorShape;

// The chunk graph's context is created with no_alloc set, so these bytes hold tensor and graph
// metadata only; tensor data lives in the backend buffer allocated after the graph is built.
constexpr std::size_t kGraphMetadataBytes = 16u * 1024u * 1024u;
constexpr std::size_t kWeightMetadataBytes = 16u * 1024u * 1024u;
// Node capacity of the per-chunk graph; the graph's size does not depend on the batch, because
// every operator works on the batch dimension at once.
constexpr std::size_t kGraphNodes = 4096;
constexpr std::int64_t kChunkInput = kSileroWindowSamples + kSileroContextSamples;  // 576
// The STFT convolution yields 258 channels: the first 129 are read as real parts and the next 129
// as imaginary parts.
constexpr std::int64_t kFrequencyBins = 129;
// Windows computed together by the offline graph; the last block of a
// stream is padded with silent windows whose results are dropped.
constexpr std::int64_t kBlockWindows = 32;

// Shared by prepare, ensure_state and window_probabilities, which reject any rate other than
// kSileroSampleRate before touching state.
[[noreturn]] void throw_rate() { throw std::runtime_error("Silero VAD 16k model only supports sample_rate=16000"); }

// Writes a timing line; the key is only turned into a string while timing is
// on, so the per-chunk path allocates nothing otherwise.
void log_ms(const char* key, Clock::time_point since) {
    // Checked first so that, with timing off, no clock difference is converted and nothing is
    // logged.
    if (!runtime::timing_enabled()) return;
    runtime::log_timing_f64(key, std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

void log_flag(const char* key) {
    if (runtime::timing_enabled()) runtime::log_timing_bool(key, true);
}

// A graph output that the caller reads back must own contiguous memory.
LogicalTensor contiguous(const nn::ModuleBuildContext& ctx, const LogicalTensor& t) {
    // Returns the tensor unchanged when it is already contiguous. Otherwise it adds a ggml_cont
    // copy with the same logical shape, marked as F32.
    if (ggml_is_contiguous(t.tensor)) return t;
    return nn::wrap_ggml_tensor(ggml_cont(ctx.ggml, t.tensor), t.shape, GGML_TYPE_F32);
}

// Samples [start, start + count) of a stream of `length` samples into `dst`,
// zeros outside the stream.
void copy_stream_samples(const float* stream, std::int64_t length, std::int64_t start, std::int64_t count, float* dst) {
    // The stream is clipped to [lo, hi), and the rest of dst is zero-filled. With length 1000 and
    // start -64, count 576: 64 zeros, then samples 0..511. With start 960: samples 960..999, then
    // 536 zeros. A range lying wholly outside the stream gives all zeros.
    const std::int64_t lo = std::max<std::int64_t>(start, 0);
    const std::int64_t hi = std::min(start + count, length);
    if (lo >= hi) {
        std::fill(dst, dst + count, 0.0f);
        return;
    }
    std::fill(dst, dst + (lo - start), 0.0f);
    std::copy(stream + lo, stream + hi, dst + (lo - start));
    std::fill(dst + (hi - start), dst + count, 0.0f);
}

void check_compute(std::int32_t status) {
    if (status != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("Silero VAD graph computation failed: " +
                                 std::string(ggml_status_to_string(static_cast<ggml_status>(status))));
    }
}

// A bias-carrying Conv1d followed by ReLU; every hidden convolution of the chunk graph uses it.
LogicalTensor conv_relu(const nn::ModuleBuildContext& ctx, const LogicalTensor& x, const nn::Conv1dConfig& config,
                        const LogicalTensor& weight, const LogicalTensor& bias) {
    return nn::ReLUModule::build(ctx, nn::Conv1dModule::build(config, ctx, x, nn::WeightAndBias{weight, bias}));
}

}  // namespace

// Shapes are given as [out][in][kernel] or [out][in]. Convolution and matrix weights are stored as
// weight_type, while every bias is stored as F32.
std::shared_ptr<SileroBackendWeights> upload_silero_weights(const SileroWeights& weights, ggml_backend_t backend,
                                                            std::int32_t backend_kind,
                                                            assets::TensorStorageType weight_type) {
    auto out = std::make_shared<SileroBackendWeights>();
    out->store =
        std::make_shared<core::BackendWeightStore>(backend, backend_kind, "silero_vad.weights", kWeightMetadataBytes);
    // The store object already exists at this point, but no weight has been registered; a missing
    // source fails here.
    if (!weights.source) throw std::runtime_error("Silero VAD weights require a tensor source");
    assets::TensorSource* src = weights.source.get();
    core::BackendWeightStore& store = *out->store;
    out->stft_conv_weight = store.add_source_weight(src, "stft_conv.weight", weight_type, {258, 1, 256});
    out->conv1_weight = store.add_source_weight(src, "conv1.weight", weight_type, {128, 129, 3});
    out->conv1_bias = store.add_source_weight_f32(src, "conv1.bias", {128});
    out->conv2_weight = store.add_source_weight(src, "conv2.weight", weight_type, {64, 128, 3});
    out->conv2_bias = store.add_source_weight_f32(src, "conv2.bias", {64});
    out->conv3_weight = store.add_source_weight(src, "conv3.weight", weight_type, {64, 64, 3});
    out->conv3_bias = store.add_source_weight_f32(src, "conv3.bias", {64});
    out->conv4_weight = store.add_source_weight(src, "conv4.weight", weight_type, {128, 64, 3});
    out->conv4_bias = store.add_source_weight_f32(src, "conv4.bias", {128});
    out->lstm_weight_ih = store.add_source_weight(src, "lstm_cell.weight_ih", weight_type, {512, 128});
    out->lstm_weight_hh = store.add_source_weight(src, "lstm_cell.weight_hh", weight_type, {512, 128});
    out->lstm_bias_ih = store.add_source_weight_f32(src, "lstm_cell.bias_ih", {512});
    out->lstm_bias_hh = store.add_source_weight_f32(src, "lstm_cell.bias_hh", {512});
    out->final_conv_weight = store.add_source_weight(src, "final_conv.weight", weight_type, {1, 128, 1});
    out->final_conv_bias = store.add_source_weight_f32(src, "final_conv.bias", {1});
    // Every weight's type is known now: refuse a type its operators cannot
    // take before anything is read or any graph is built.
    using nn::WeightUse;
    // Only the eight weight tensors are checked, because the biases are always F32. Each check
    // states whether the tensor feeds a convolution or a matrix product.
    for (const auto& [use, weight, name] :
         {std::tuple{WeightUse::convolution, &out->stft_conv_weight, "stft_conv.weight"},
          std::tuple{WeightUse::convolution, &out->conv1_weight, "conv1.weight"},
          std::tuple{WeightUse::convolution, &out->conv2_weight, "conv2.weight"},
          std::tuple{WeightUse::convolution, &out->conv3_weight, "conv3.weight"},
          std::tuple{WeightUse::convolution, &out->conv4_weight, "conv4.weight"},
          std::tuple{WeightUse::matrix_product, &out->lstm_weight_ih, "lstm_cell.weight_ih"},
          std::tuple{WeightUse::matrix_product, &out->lstm_weight_hh, "lstm_cell.weight_hh"},
          std::tuple{WeightUse::convolution, &out->final_conv_weight, "final_conv.weight"}}) {
        nn::require_weight_type(use, *weight, name);
    }
    // The upload happens only after every type check has passed. After that, the source is
    // released, so its tensors are no longer needed by this runtime.
    store.upload();
    weights.source->release();
    return out;
}

// The backend buffer is freed before the context that describes its tensors.
SileroChunkGraph::~SileroChunkGraph() {
    if (buffer != nullptr) ggml_backend_buffer_free(buffer);
    if (context != nullptr) ggml_free(context);
}

SileroVADRuntime::~SileroVADRuntime() = default;

SileroVADRuntime::SileroVADRuntime(std::shared_ptr<const SileroWeights> weights, ggml_backend_t backend,
                                   std::int32_t backend_kind, assets::TensorStorageType weight_type)
    : backend_(backend), weights_(std::move(weights)) {
    if (!weights_) throw std::runtime_error("Silero VAD runtime requires weights");
    backend_weights_ = upload_silero_weights(*weights_, backend_, backend_kind, weight_type);
    // reset_state leaves state_rate_ at 0, which marks the state as not yet bound to a rate. The
    // first ensure_state or prepare therefore resets it once more before setting the rate.
    reset_state(1);
    tracker_.clear();
}

// Sizes each state vector to `batch` streams: 128 hidden values, 128 cell values and 64 context
// samples per stream, all zero.
void SileroVADRuntime::reset_state(std::uint64_t batch) {
    hidden_.assign(kSileroHiddenSize * batch, 0.0f);
    cell_.assign(kSileroHiddenSize * batch, 0.0f);
    context_.assign(kSileroContextSamples * batch, 0.0f);
    batch_ = batch;
    state_rate_ = 0;
}

// Unlike reset_state, this also clears tracker_, so it starts the runtime over as a single fresh
// stream.
void SileroVADRuntime::reset() {
    reset_state(1);
    tracker_.clear();
}

void SileroVADRuntime::ensure_state(std::uint64_t batch, std::int32_t sample_rate) {
    if (sample_rate != kSileroSampleRate) throw_rate();
    // State survives only when the batch size and the rate both match. A call with 2 streams after
    // calls with 1 discards the old stream and starts both from zeros.
    if (batch_ != batch || state_rate_ != sample_rate || hidden_.empty()) reset_state(batch);
    state_rate_ = kSileroSampleRate;
}

// Builds the batch-1 chunk graph ahead of time, so that the first single-stream chunk does not pay
// the build cost.
void SileroVADRuntime::prepare(std::int32_t sample_rate) {
    const auto started = Clock::now();
    if (sample_rate != kSileroSampleRate) throw_rate();
    if (batch_ != 1 || state_rate_ != kSileroSampleRate || hidden_.empty()) reset_state(1);
    state_rate_ = kSileroSampleRate;
    build_chunk_graph(1);
    log_ms("silero_vad.prepare.total_ms", started);
}

void SileroVADRuntime::build_chunk_graph(std::int64_t batch) {
    if (batch < 1) throw std::runtime_error("Silero VAD chunk graph requires a positive batch size");
    // The cache key is the batch size alone. Alternating batch sizes rebuild the graph on every
    // switch, and the previous graph is destroyed when chunk_graph_ is replaced.
    if (chunk_graph_ && chunk_graph_->batch == batch) {
        log_flag("silero_vad.chunk.graph.reused");
        return;
    }
    const auto started = Clock::now();
    auto graph = std::make_unique<SileroChunkGraph>();
    graph->batch = batch;
    ggml_init_params params{kGraphMetadataBytes, nullptr, true};
    graph->context = ggml_init(params);
    if (graph->context == nullptr) throw std::runtime_error("Failed to initialize Silero VAD ggml context");

    const nn::ModuleBuildContext ctx{graph->context, "silero_vad", 0};
    const SileroBackendWeights& w = *backend_weights_;
    const std::int64_t b = batch;
    // The input is [b][1][576] (64 context samples, then the window). The state inputs are
    // [b][128].
    graph->input = nn::new_graph_tensor(ctx, GGML_TYPE_F32, TensorShape{b, 1, kChunkInput});
    graph->hidden_in = nn::new_graph_tensor(ctx, GGML_TYPE_F32, TensorShape{b, kSileroHiddenSize});
    graph->cell_in = nn::new_graph_tensor(ctx, GGML_TYPE_F32, TensorShape{b, kSileroHiddenSize});

    // STFT as a strided convolution over the right-reflected chunk.
    const LogicalTensor padded = nn::ReflectPad1dModule::build(nn::ReflectPad1dConfig(0, 64), ctx, graph->input);
    const LogicalTensor spectrum = nn::Conv1dModule::build(nn::Conv1dConfig(1, 258, 256, 128, 0, 1, false), ctx, padded,
                                                           nn::WeightAndBias{w.stft_conv_weight, {}});
    const LogicalTensor re = nn::SliceModule::build({1, 0, kFrequencyBins}, ctx, spectrum);
    const LogicalTensor im = nn::SliceModule::build({1, kFrequencyBins, kFrequencyBins}, ctx, spectrum);
    // Magnitude sqrt(re² + im²) per bin per frame: [b][129][4].
    graph->magnitude = nn::SqrtModule::build(
        ctx, nn::AddModule::build(ctx, nn::MulModule::build(ctx, re, re), nn::MulModule::build(ctx, im, im)));

    // Frame counts through the chain, with kernel 3 and padding 1: conv1 keeps 4. Stride 2 takes
    // conv2 to (4 + 2 - 3) / 2 + 1 = 2, then conv3 to 1, and conv4 keeps that single frame.
    graph->conv1 =
        conv_relu(ctx, graph->magnitude, nn::Conv1dConfig(129, 128, 3, 1, 1, 1, true), w.conv1_weight, w.conv1_bias);
    graph->conv2 =
        conv_relu(ctx, graph->conv1, nn::Conv1dConfig(128, 64, 3, 2, 1, 1, true), w.conv2_weight, w.conv2_bias);
    graph->conv3 =
        conv_relu(ctx, graph->conv2, nn::Conv1dConfig(64, 64, 3, 2, 1, 1, true), w.conv3_weight, w.conv3_bias);
    const LogicalTensor conv4 =
        conv_relu(ctx, graph->conv3, nn::Conv1dConfig(64, 128, 3, 1, 1, 1, true), w.conv4_weight, w.conv4_bias);
    // Frame 0 along dimension 2 is conv4's only frame; the reshape drops that axis to feed the
    // LSTM cell as [b][128].
    graph->lstm_input = nn::ReshapeModule::build({TensorShape{b, kSileroHiddenSize}}, ctx,
                                                 nn::SliceModule::build({2, 0, 1}, ctx, conv4));

    const nn::LSTMState state = nn::LSTMCellModule::build(
        nn::LSTMCellConfig(kSileroHiddenSize, kSileroHiddenSize), ctx, graph->lstm_input, graph->hidden_in,
        graph->cell_in, nn::LSTMWeights{w.lstm_weight_ih, w.lstm_weight_hh, w.lstm_bias_ih, w.lstm_bias_hh});
    // Both new states are read back to the host after compute, so they must own contiguous memory.
    graph->hidden_out = contiguous(ctx, state.hidden);
    graph->cell_out = contiguous(ctx, state.cell);

    // Decoder: ReLU of the new hidden state, a 1x1 convolution 128 → 1, then a sigmoid, reshaped
    // to [b][1].
    const LogicalTensor decoder_in = nn::ReshapeModule::build({TensorShape{b, kSileroHiddenSize, 1}}, ctx,
                                                              nn::ReLUModule::build(ctx, graph->hidden_out));
    const LogicalTensor logit = nn::Conv1dModule::build(nn::Conv1dConfig(128, 1, 1, 1, 0, 1, true), ctx, decoder_in,
                                                        nn::WeightAndBias{w.final_conv_weight, w.final_conv_bias});
    graph->probability =
        contiguous(ctx, nn::ReshapeModule::build({TensorShape{b, 1}}, ctx, nn::SigmoidModule::build(ctx, logit)));

    graph->graph = ggml_new_graph_custom(graph->context, kGraphNodes, false);
    ggml_build_forward_expand(graph->graph, graph->probability.tensor);
    // The probability already depends on hidden_out, but cell_out feeds no other output. Without
    // this expansion, its node would never be computed.
    ggml_build_forward_expand(graph->graph, graph->hidden_out.tensor);
    ggml_build_forward_expand(graph->graph, graph->cell_out.tensor);

    // Every tensor of the context, intermediates included, gets its own memory in one buffer. No
    // graph allocator is used to reuse space.
    graph->buffer = ggml_backend_alloc_ctx_tensors(graph->context, backend_);
    if (graph->buffer == nullptr) throw std::runtime_error("Failed to allocate Silero VAD backend tensors");
    // A failed build throws before this line, which leaves any previous graph in place.
    chunk_graph_ = std::move(graph);
    log_ms("silero_vad.chunk.graph.build_ms", started);
    log_flag("silero_vad.chunk.graph.rebuilt");
}

std::vector<float> SileroVADRuntime::infer_chunks(const std::vector<float>& samples, std::int64_t count,
                                                  std::int32_t sample_rate) {
    // The input must be exactly count windows of 512 samples, one window per stream in stream
    // order.
    if (count < 0 || static_cast<std::int64_t>(samples.size()) != count * kSileroWindowSamples) {
        throw std::runtime_error("Silero VAD chunk input size mismatch");
    }
    std::vector<float> out(static_cast<std::size_t>(count));
    infer_into(samples.data(), count, sample_rate, out.data());
    return out;
}

void SileroVADRuntime::infer_into(const float* samples, std::int64_t count, std::int32_t sample_rate, float* out) {
    const auto started = Clock::now();
    auto step = started;
    ensure_state(static_cast<std::uint64_t>(count), sample_rate);
    log_ms("silero_vad.chunk.state_ms", step);

    step = Clock::now();
    // Row i is stream i's 64 carried context samples followed by its new 512-sample window.
    input_staging_.resize(static_cast<std::size_t>(count * kChunkInput));
    for (std::int64_t i = 0; i < count; ++i) {
        float* row = input_staging_.data() + i * kChunkInput;
        std::memcpy(row, context_.data() + i * kSileroContextSamples, kSileroContextSamples * sizeof(float));
        std::memcpy(row + kSileroContextSamples, samples + i * kSileroWindowSamples,
                    kSileroWindowSamples * sizeof(float));
    }
    log_ms("silero_vad.chunk.input_prepare_ms", step);

    build_chunk_graph(count);
    SileroChunkGraph& g = *chunk_graph_;

    step = Clock::now();
    core::write_tensor_f32_vector(g.input, input_staging_);
    core::write_tensor_f32_vector(g.hidden_in, hidden_);
    core::write_tensor_f32_vector(g.cell_in, cell_);
    log_ms("silero_vad.chunk.input_upload_ms", step);

    step = Clock::now();
    // A failed computation throws before anything is read back: the
    // recurrent state and context stay as they were before the chunk.
    check_compute(core::compute_backend_graph(backend_, g.graph, nullptr));
    log_ms("silero_vad.chunk.graph.compute_ms", step);

    step = Clock::now();
    core::read_tensor_f32_into(g.probability.tensor, output_staging_);
    // The new states overwrite hidden_ and cell_ only after a successful compute.
    core::read_tensor_f32_into(g.hidden_out.tensor, hidden_);
    core::read_tensor_f32_into(g.cell_out.tensor, cell_);
    std::copy_n(output_staging_.data(), count, out);
    log_ms("silero_vad.chunk.output_read_ms", step);

    step = Clock::now();
    // Each stream's next context is the last 64 samples of the window it just processed, at offset
    // 512 - 64 = 448.
    for (std::int64_t i = 0; i < count; ++i) {
        std::memcpy(context_.data() + i * kSileroContextSamples,
                    samples + i * kSileroWindowSamples + (kSileroWindowSamples - kSileroContextSamples),
                    kSileroContextSamples * sizeof(float));
    }
    log_ms("silero_vad.chunk.context_update_ms", step);
    log_ms("silero_vad.chunk.total_ms", started);
}

std::vector<float> SileroVADRuntime::window_probabilities(const std::vector<float>& samples, std::int64_t streams,
                                                          std::int64_t length, std::int32_t sample_rate) {
    if (sample_rate != kSileroSampleRate) throw_rate();
    // Samples are laid out stream after stream, each `length` long.
    if (streams < 0 || length < 0 || static_cast<std::int64_t>(samples.size()) != streams * length) {
        throw std::runtime_error("Silero VAD waveform size mismatch");
    }
    // Every call starts each stream from zero state.
    reset_state(static_cast<std::uint64_t>(streams));
    state_rate_ = kSileroSampleRate;
    // Rounds up, so length 1000 gives 2 windows, and the second window is completed with zeros.
    const std::int64_t windows = (length + kSileroWindowSamples - 1) / kSileroWindowSamples;
    std::vector<float> out(static_cast<std::size_t>(streams * windows));
    // Output is [streams][windows]; when either count is zero, the empty vector is returned before
    // any graph is built.
    if (windows == 0 || streams == 0) return out;
    for (std::int64_t s = 0; s < streams; ++s) {
        stream_windows(samples.data() + s * length, length, s, out.data() + s * windows);
    }
    return out;
}

void SileroVADRuntime::stream_windows(const float* samples, std::int64_t length, std::int64_t stream, float* out) {
    // The block graph is built lazily on first use, then reused for every stream and call.
    if (!block_graph_) block_graph_ = build_silero_block_graph(*backend_weights_, backend_, kBlockWindows);
    const SileroBlockGraph& g = *block_graph_;
    const std::int64_t block = g.windows;
    const std::int64_t windows = (length + kSileroWindowSamples - 1) / kSileroWindowSamples;
    constexpr std::size_t kStateBytes = kSileroHiddenSize * sizeof(float);
    // These pointers address this stream's slice of hidden_ and cell_, which carries the state
    // from one block to the next.
    float* hidden = hidden_.data() + stream * kSileroHiddenSize;
    float* cell = cell_.data() + stream * kSileroHiddenSize;
    block_input_staging_.resize(static_cast<std::size_t>(block * kChunkInput));

    for (std::int64_t first = 0; first < windows; first += block) {
        // With 40 windows, the first block has valid = 32 and the second valid = 8. The other 24
        // slots of the second block are computed, but their results are never read.
        const std::int64_t valid = std::min(block, windows - first);
        // Each window with the 64 samples before it (zeros before the
        // stream's start and after its end).
        for (std::int64_t i = 0; i < block; ++i) {
            // Window w's input starts 64 samples before it, so window 0 gets 64 zeros and then
            // samples 0..511. Context here comes straight from the stream, not from context_.
            copy_stream_samples(samples, length, (first + i) * kSileroWindowSamples - kSileroContextSamples,
                                kChunkInput, block_input_staging_.data() + i * kChunkInput);
        }
        ggml_backend_tensor_set(g.input, block_input_staging_.data(), 0, ggml_nbytes(g.input));
        ggml_backend_tensor_set(g.hidden_in, hidden, 0, kStateBytes);
        ggml_backend_tensor_set(g.cell_in, cell, 0, kStateBytes);
        check_compute(core::compute_backend_graph(backend_, g.graph, nullptr));
        ggml_backend_tensor_get(g.probability, out + first, 0, static_cast<std::size_t>(valid) * sizeof(float));
        // State after the last valid window, at byte offset (valid - 1) × 512. Taking valid - 1
        // rather than block - 1 keeps the padding windows' states out of the next block.
        ggml_backend_tensor_get(g.hidden_all, hidden, (valid - 1) * kStateBytes, kStateBytes);
        ggml_backend_tensor_get(g.cell_all, cell, (valid - 1) * kStateBytes, kStateBytes);
    }
    // The final context is the last 64 samples of the padded final window, with zeros past the
    // stream's end. For length 1000 that is samples 960..999 followed by 24 zeros. An infer_into
    // whose count equals `streams` keeps this state and continues from it.
    copy_stream_samples(samples, length, windows * kSileroWindowSamples - kSileroContextSamples, kSileroContextSamples,
                        context_.data() + stream * kSileroContextSamples);
}

}  // namespace engine::models::silero_vad
