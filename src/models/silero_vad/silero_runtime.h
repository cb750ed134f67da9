// The numeric core of a Silero VAD session: the checkpoint tensors on the
// session's backend, a cached graph that turns one 512-sample chunk (plus 64
// samples of context) and the recurrent state into a speech probability, and
// the per-chunk state carried between chunks.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "assets/tensor_storage_type.h"
#include "core/backend_weight_store.h"
#include "models/silero_vad/silero_options.h"
#include "models/silero_vad/silero_timestamps.h"
#include "models/silero_vad/silero_weights.h"
#include "nn/logical_tensor.h"
#include "runtime/audio_buffer.h"
#include "runtime/task_records.h"

namespace engine::models::silero_vad {

inline constexpr std::int32_t kSileroSampleRate = 16000;
inline constexpr std::int64_t kSileroContextSamples = 64;
inline constexpr std::int64_t kSileroHiddenSize = 128;

struct SileroBackendWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    nn::LogicalTensor stft_conv_weight;
    nn::LogicalTensor conv1_weight;
    nn::LogicalTensor conv1_bias;
    nn::LogicalTensor conv2_weight;
    nn::LogicalTensor conv2_bias;
    nn::LogicalTensor conv3_weight;
    nn::LogicalTensor conv3_bias;
    nn::LogicalTensor conv4_weight;
    nn::LogicalTensor conv4_bias;
    nn::LogicalTensor lstm_weight_ih;
    nn::LogicalTensor lstm_weight_hh;
    nn::LogicalTensor lstm_bias_ih;
    nn::LogicalTensor lstm_bias_hh;
    nn::LogicalTensor final_conv_weight;
    nn::LogicalTensor final_conv_bias;
};

// Reads the fifteen checkpoint tensors (exact names and shapes) into one
// backend buffer, then releases the source's open file.
std::shared_ptr<SileroBackendWeights> upload_silero_weights(const SileroWeights& weights, ggml_backend_t backend,
                                                            std::int32_t backend_kind,
                                                            assets::TensorStorageType weight_type);

struct SileroChunkGraph {
    ggml_context* context = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;
    std::int64_t batch = 0;
    nn::LogicalTensor input;        // [batch, 1, 576]
    nn::LogicalTensor hidden_in;    // [batch, 128]
    nn::LogicalTensor cell_in;      // [batch, 128]
    nn::LogicalTensor magnitude;    // [batch, 129, 4]
    nn::LogicalTensor conv1;        // [batch, 128, 4]
    nn::LogicalTensor conv2;        // [batch, 64, 2]
    nn::LogicalTensor conv3;        // [batch, 64, 1]
    nn::LogicalTensor lstm_input;   // [batch, 128]
    nn::LogicalTensor hidden_out;   // [batch, 128]
    nn::LogicalTensor cell_out;     // [batch, 128]
    nn::LogicalTensor probability;  // [batch, 1]

    SileroChunkGraph() = default;
    ~SileroChunkGraph();
    SileroChunkGraph(const SileroChunkGraph&) = delete;
    SileroChunkGraph& operator=(const SileroChunkGraph&) = delete;
};

struct SileroBlockGraph;

class SileroVADRuntime {
public:
    // `backend` is the session's and must outlive the runtime.
    SileroVADRuntime(std::shared_ptr<const SileroWeights> weights, ggml_backend_t backend, std::int32_t backend_kind,
                     assets::TensorStorageType weight_type);
    ~SileroVADRuntime();
    SileroVADRuntime(const SileroVADRuntime&) = delete;
    SileroVADRuntime& operator=(const SileroVADRuntime&) = delete;

    void reset_state(std::uint64_t batch);
    // Zero state for one stream and a cleared tracker; the graph stays.
    void reset();
    void ensure_state(std::uint64_t batch, std::int32_t sample_rate);
    // Ready for 16 kHz chunks: state for one stream and the one-chunk graph.
    void prepare(std::int32_t sample_rate);
    void build_chunk_graph(std::int64_t batch);

    // `count` chunks of 512 samples side by side -> one probability each.
    std::vector<float> infer_chunks(const std::vector<float>& samples, std::int64_t count, std::int32_t sample_rate);
    // One probability per 512-sample window of each stream (last window
    // zero-padded), from a zero state; streams x windows values. Computed
    // block by block by the cached offline graph; afterwards the state is
    // that of the last window of each stream, as chunk by chunk.
    std::vector<float> window_probabilities(const std::vector<float>& samples, std::int64_t streams,
                                            std::int64_t length, std::int32_t sample_rate);

    runtime::VoiceTaskResult run_offline(const runtime::AudioBuffer& audio, const SileroVADOptions& options);
    runtime::VoiceTaskResult detect(const std::vector<float>& mono, std::int32_t sample_rate,
                                    const SileroVADOptions& options);
    runtime::VoiceTaskStreamEvent process_chunk(const runtime::StreamAudioChunk& chunk,
                                                const SileroVADOptions& options);
    runtime::VoiceTaskResult finalize(const SileroVADOptions& options) const;

    const SileroBackendWeights& backend_weights() const { return *backend_weights_; }
    const SileroChunkGraph* chunk_graph() const { return chunk_graph_.get(); }
    const SileroStreamTracker& tracker() const { return tracker_; }
    const std::vector<float>& hidden() const { return hidden_; }
    const std::vector<float>& cell() const { return cell_; }
    const std::vector<float>& context() const { return context_; }

private:
    // infer_chunks writing into `out` (count values), with no allocation once
    // the graph and buffers exist.
    void infer_into(const float* samples, std::int64_t count, std::int32_t sample_rate, float* out);
    // The windows of one stream through the offline graph, from a zero
    // state; leaves the stream's final state in slot `stream`.
    void stream_windows(const float* samples, std::int64_t length, std::int64_t stream, float* out);

    ggml_backend_t backend_ = nullptr;
    std::shared_ptr<const SileroWeights> weights_;
    std::shared_ptr<SileroBackendWeights> backend_weights_;
    std::unique_ptr<SileroChunkGraph> chunk_graph_;
    std::unique_ptr<SileroBlockGraph> block_graph_;
    std::vector<float> hidden_;
    std::vector<float> cell_;
    std::vector<float> context_;
    std::uint64_t batch_ = 0;
    std::int32_t state_rate_ = 0;
    SileroStreamTracker tracker_;
    std::vector<float> input_staging_;
    std::vector<float> output_staging_;
    std::vector<float> block_input_staging_;
};

// Mono samples of `audio` (channels averaged), with "<label> requires a
// positive sample rate" / "... channel count" for a bad format.
std::vector<float> prepare_silero_mono_audio(const runtime::AudioBuffer& audio, const char* label);

}  // namespace engine::models::silero_vad
