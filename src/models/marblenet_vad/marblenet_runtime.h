// The MarbleNet inference state of one session: the uploaded weights, the
// cached graphs and the run from request audio to speech segments. Long
// feature sequences run window by window through one graph whose windows
// overlap by the network's reach, so every output frame is the one a single
// pass would give.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "assets/tensor_storage_type.h"
#include "models/marblenet_vad/marblenet_backend_weights.h"
#include "models/marblenet_vad/marblenet_graph.h"
#include "models/marblenet_vad/marblenet_weights.h"
#include "runtime/audio_buffer.h"
#include "runtime/session_base.h"
#include "runtime/task_records.h"

namespace engine::models::marblenet_vad {

class MarbleNetRuntime {
public:
    // Uploads the weights; `backend` is the session's and outlives the runtime.
    MarbleNetRuntime(std::shared_ptr<const MarbleNetWeights> weights, const runtime::ExecutionBackend& backend,
                     assets::TensorStorageType weight_type);
    MarbleNetRuntime(const MarbleNetRuntime&) = delete;
    MarbleNetRuntime& operator=(const MarbleNetRuntime&) = delete;

    std::vector<runtime::TextSegment> detect(const runtime::AudioBuffer& audio, float threshold);
    MarbleNetFrameLogits infer(const runtime::AudioBuffer& audio);
    // The audio as one channel at the model's rate, then its features. Audio
    // shorter than least_samples() is refused.
    std::vector<float> features(const runtime::AudioBuffer& audio);
    MarbleNetFrameLogits infer_features(const std::vector<float>& features, std::int64_t frames);
    // The graph of a frame count, built on first use and kept.
    MarbleNetExecutionContext& context_for(std::int64_t frames);

    // The longest sequence one graph covers (at least the network's stride).
    void set_window_frames(std::int64_t frames);
    std::int64_t window_frames() const { return window_frames_; }
    const MarbleNetBackendWeights& backend_weights() const { return *backend_weights_; }
    const MarbleNetNetworkGeometry& geometry() const { return geometry_; }
    // The fewest samples at the model's rate that fill the network's kernels.
    std::int64_t least_samples() const { return least_samples_; }
    // Graphs built so far by this runtime.
    std::int64_t graph_builds() const { return graph_builds_; }

private:
    // Refuses audio whose `samples` at the model's rate are fewer than the
    // least (no audio is left to the front end's own check).
    void check_length(const runtime::AudioBuffer& audio, std::size_t samples) const;
    MarbleNetFrameLogits infer_windows(const std::vector<float>& features, std::int64_t frames);

    std::shared_ptr<const MarbleNetWeights> weights_;
    std::shared_ptr<MarbleNetBackendWeights> backend_weights_;
    const runtime::ExecutionBackend* backend_ = nullptr;
    MarbleNetNetworkGeometry geometry_;
    std::int64_t least_samples_ = 1;
    // The window graph and the graph of the last other length.
    std::vector<std::unique_ptr<MarbleNetExecutionContext>> contexts_;
    std::int64_t window_frames_ = kMarbleNetWindowFrames;
    std::int64_t graph_builds_ = 0;
};

}  // namespace engine::models::marblenet_vad
