// The RNNoise network as ggml graphs: one step with the state passed in and
// read back (streaming), and up to T steps unrolled in one graph (whole
// signals). Both keep every tensor in one backend buffer.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph_compute.h"
#include "enhance/rnnoise/rnnoise_weights.h"
#include "nn/logical_tensor.h"

namespace engine::enhance {

inline constexpr std::size_t kRnnoiseFrameGraphContextBytes = 8388608;
inline constexpr std::size_t kRnnoiseFrameGraphNodes = 4096;
inline constexpr std::size_t kRnnoiseSequenceGraphContextBytes = 33554432;
inline constexpr std::size_t kRnnoiseSequenceGraphNodes = 65536;
// Steps one sequence graph may unroll: about 64 nodes each, so the largest
// graph stays well inside its node budget (and its tensors inside the context).
inline constexpr std::int64_t kRnnoiseSequenceGraphMaxCapacity = 512;

// Conv histories (two frames each, oldest first) and the three hidden states.
struct RnnoiseRecurrentState {
    std::vector<float> conv1_history;
    std::vector<float> conv2_history;
    std::vector<float> gru1;
    std::vector<float> gru2;
    std::vector<float> gru3;

    explicit RnnoiseRecurrentState(const RnnoiseConfig& config);
};

struct RnnoiseSequenceResult {
    std::vector<float> gains;  // count x 32, frame-major
    std::vector<float> vad;    // count
};

// The session's state vectors the frame graph reads and writes.
struct RnnoiseFrameStep {
    const float* features = nullptr;
    const std::vector<float>* conv1_history = nullptr;
    const std::vector<float>* conv2_history = nullptr;
    std::vector<float>* gru1 = nullptr;
    std::vector<float>* gru2 = nullptr;
    std::vector<float>* gru3 = nullptr;
    std::vector<float>* conv1_output = nullptr;
    std::vector<float>* conv2_output = nullptr;
    std::vector<float>* gains = nullptr;
};

class RnnoiseFrameGraph {
public:
    explicit RnnoiseFrameGraph(const RnnoiseWeights& weights);
    ~RnnoiseFrameGraph();
    RnnoiseFrameGraph(const RnnoiseFrameGraph&) = delete;
    RnnoiseFrameGraph& operator=(const RnnoiseFrameGraph&) = delete;

    // Replaces the hidden states, stores both conv outputs and the gains and
    // returns the VAD probability. The histories are not touched. Nothing is
    // written back when the compute fails.
    float compute(const RnnoiseFrameStep& step);

private:
    const RnnoiseWeights& weights_;
    ggml_context* context_ = nullptr;
    ggml_tensor* features_ = nullptr;
    ggml_tensor* conv1_history_ = nullptr;
    ggml_tensor* conv2_history_ = nullptr;
    ggml_tensor* states_in_[3] = {};
    ggml_tensor* ones_ = nullptr;
    ggml_tensor* conv1_out_ = nullptr;
    ggml_tensor* conv2_out_ = nullptr;
    ggml_tensor* states_out_[3] = {};
    ggml_tensor* gains_ = nullptr;
    ggml_tensor* vad_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    core::GraphPlanHandle plan_;
};

class RnnoiseSequenceGraph {
public:
    RnnoiseSequenceGraph(const RnnoiseWeights& weights, std::int64_t capacity);
    ~RnnoiseSequenceGraph();
    RnnoiseSequenceGraph(const RnnoiseSequenceGraph&) = delete;
    RnnoiseSequenceGraph& operator=(const RnnoiseSequenceGraph&) = delete;

    std::int64_t capacity() const { return capacity_; }
    int node_count() const;
    // `features` holds count x 65 floats. The state is read as the start and
    // replaced by the state after all `capacity` steps (zero rows included).
    RnnoiseSequenceResult compute(const float* features, std::int64_t count, RnnoiseRecurrentState& state);

private:
    const RnnoiseWeights& weights_;
    std::int64_t capacity_ = 0;
    ggml_context* context_ = nullptr;
    ggml_tensor* features_ = nullptr;
    ggml_tensor* conv1_history_ = nullptr;
    ggml_tensor* conv2_history_ = nullptr;
    ggml_tensor* states_in_[3] = {};
    ggml_tensor* ones_ = nullptr;
    ggml_tensor* gains_ = nullptr;
    ggml_tensor* vad_ = nullptr;
    ggml_tensor* conv1_history_out_ = nullptr;
    ggml_tensor* conv2_history_out_ = nullptr;
    ggml_tensor* states_out_[3] = {};
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    core::GraphPlanHandle plan_;
};

// Drops the oldest frame of a (kernel - 1) x width history and appends `values`.
void rnnoise_push_history(std::vector<float>& history, const std::vector<float>& values, std::int64_t width,
                          std::int64_t kernel);
void rnnoise_push_history(std::vector<float>& history, const float* values, std::size_t count, std::int64_t width,
                          std::int64_t kernel);
void rnnoise_read_tensor(const ggml_tensor* tensor, std::vector<float>& out);
void rnnoise_check_size(const std::vector<float>& values, std::size_t count, const std::string& name);
bool rnnoise_graph_fits(std::int64_t frames, std::int64_t capacity);

}  // namespace engine::enhance
