// The RNNoise network as ggml graphs: one step with the state passed in and
// read back (streaming), and up to T steps unrolled in one graph (whole
// signals). Both keep every tensor in one backend buffer.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <initializer_list>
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
// Frames one sequence graph may take: its one buffer holds every frame's
// intermediate values (the node count no longer grows with the frames).
inline constexpr std::int64_t kRnnoiseSequenceGraphMaxCapacity = 512;

// Conv histories (two frames each, oldest first) and the three hidden states.
struct RnnoiseRecurrentState {
    std::vector<float> conv1_history;
    std::vector<float> conv2_history;
    std::vector<float> gru1;
    std::vector<float> gru2;
    std::vector<float> gru3;

    explicit RnnoiseRecurrentState(const RnnoiseConfig& config);
    void zero();
};

struct RnnoiseSequenceResult {
    std::vector<float> gains;  // count x 32, frame-major
    std::vector<float> vad;    // count
};

// What both graphs hold: the context, the seven inputs (features, the two
// conv histories, the three hidden states, a vector of ones), the graph, the
// one buffer of all its tensors and the CPU plan.
class RnnoiseGraphHolder {
public:
    RnnoiseGraphHolder(const RnnoiseWeights& weights, std::size_t context_bytes, const char* context_failure);
    ~RnnoiseGraphHolder();
    RnnoiseGraphHolder(const RnnoiseGraphHolder&) = delete;
    RnnoiseGraphHolder& operator=(const RnnoiseGraphHolder&) = delete;

    nn::ModuleBuildContext build_context(const char* label) const;
    void create_inputs(const nn::ModuleBuildContext& ctx, const nn::TensorShape& feature_shape);
    // Expands the outputs in order, allocates the buffer, writes the ones and
    // makes the CPU plan.
    void finish(std::size_t nodes, std::initializer_list<ggml_tensor*> outputs, const char* buffer_failure);
    void upload(const float* features, std::size_t count, const RnnoiseRecurrentState& state);
    void compute(const char* failure);

    const RnnoiseWeights& weights;
    ggml_context* context = nullptr;
    ggml_tensor* features = nullptr;
    ggml_tensor* conv1_history = nullptr;
    ggml_tensor* conv2_history = nullptr;
    ggml_tensor* states[3] = {};
    ggml_tensor* ones = nullptr;
    ggml_cgraph* graph = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    core::GraphPlanHandle plan;
};

class RnnoiseFrameGraph {
public:
    explicit RnnoiseFrameGraph(const RnnoiseWeights& weights);

    // Replaces the hidden states of `state`, stores both conv outputs and the
    // gains and returns the VAD probability. The histories are not touched.
    // Nothing is written back when the compute fails.
    float compute(const float* features, RnnoiseRecurrentState& state, std::vector<float>& conv1_output,
                  std::vector<float>& conv2_output, std::vector<float>& gains);

private:
    RnnoiseGraphHolder holder_;
    ggml_tensor* conv1_out_ = nullptr;
    ggml_tensor* conv2_out_ = nullptr;
    ggml_tensor* states_out_[3] = {};
    ggml_tensor* gains_ = nullptr;
    ggml_tensor* vad_ = nullptr;
};

class RnnoiseSequenceGraph {
public:
    RnnoiseSequenceGraph(const RnnoiseWeights& weights, std::int64_t capacity);

    std::int64_t capacity() const { return capacity_; }
    int node_count() const;
    // `features` holds count x 65 floats. The state is read as the start and
    // replaced by the state after all `capacity` steps (zero rows included).
    RnnoiseSequenceResult compute(const float* features, std::int64_t count, RnnoiseRecurrentState& state);

private:
    RnnoiseGraphHolder holder_;
    std::int64_t capacity_ = 0;
    ggml_tensor* gains_ = nullptr;
    ggml_tensor* vad_ = nullptr;
    ggml_tensor* conv1_history_out_ = nullptr;
    ggml_tensor* conv2_history_out_ = nullptr;
    ggml_tensor* states_out_[3] = {};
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
