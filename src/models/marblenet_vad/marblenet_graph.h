// The MarbleNet encoder and decoder as one ggml graph over a fixed number of
// feature frames, and the frame geometry that says which output frames of a
// window of features equal those of one pass over the whole sequence.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "models/marblenet_vad/marblenet_backend_weights.h"
#include "models/marblenet_vad/marblenet_weights.h"
#include "nn/logical_tensor.h"
#include "runtime/session_base.h"

namespace engine::models::marblenet_vad {

inline constexpr std::size_t kMarbleNetGraphNodes = 4096;

// Class logits frame-major: class c of frame t at t x classes + c.
struct MarbleNetFrameLogits {
    std::int64_t frames = 0;
    std::int64_t classes = 0;
    std::vector<float> values;
};

nn::LogicalTensor build_marblenet_conv(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x,
                                       const MarbleNetBackendConv& conv);
// Depthwise then pointwise, no activation.
nn::LogicalTensor build_marblenet_separable(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x,
                                            const MarbleNetBackendSeparable& repeat);
nn::LogicalTensor build_marblenet_block(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& x,
                                        const MarbleNetBackendBlock& block);
// Every block, then the decoder, channels-last: [frames, n_mels] -> [output frames, classes]
// (ggml [n_mels, frames] -> [classes, output frames]).
nn::LogicalTensor build_marblenet_network(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& input,
                                          const MarbleNetBackendWeights& weights);

// The graph of one frame count with its own backend buffer (every tensor of
// the graph placed once) and, on the CPU, a reusable plan.
class MarbleNetExecutionContext {
public:
    MarbleNetExecutionContext(std::shared_ptr<const MarbleNetWeights> weights,
                              std::shared_ptr<MarbleNetBackendWeights> backend_weights, std::int64_t frames,
                              const runtime::ExecutionBackend& backend);
    ~MarbleNetExecutionContext();
    MarbleNetExecutionContext(const MarbleNetExecutionContext&) = delete;
    MarbleNetExecutionContext& operator=(const MarbleNetExecutionContext&) = delete;

    // Logits of `frames` frame-major feature frames, into output_staging().
    void compute(const float* features, std::size_t count);
    MarbleNetFrameLogits compute(const std::vector<float>& features);

    bool matches(const MarbleNetWeights* weights, std::int64_t frames, ggml_backend_t backend,
                 std::int32_t threads) const;
    std::int64_t frames() const { return frames_; }
    std::int64_t output_frames() const { return output_->ne[1]; }
    std::int64_t classes() const { return output_->ne[0]; }
    const std::vector<float>& output_staging() const { return output_staging_; }
    const ggml_cgraph* graph() const { return graph_; }

private:
    void release() noexcept;

    std::shared_ptr<const MarbleNetWeights> weights_;
    std::shared_ptr<MarbleNetBackendWeights> backend_weights_;
    std::int64_t frames_ = 0;
    ggml_context* ggml_ = nullptr;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* output_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    std::int32_t threads_ = 1;
    ggml_backend_buffer_t buffer_ = nullptr;
    ggml_backend_graph_plan_t plan_ = nullptr;
    double plan_create_ms_ = 0.0;
    std::vector<float> output_staging_;
};

// The convolutions along the main path of each block (the decoder last, as a
// block of its own); a residual branch is one frame to one frame.
struct MarbleNetBlockGeometry {
    std::vector<MarbleNetConvLayout> convs;
    bool residual = false;
};

struct MarbleNetNetworkGeometry {
    std::vector<MarbleNetBlockGeometry> blocks;
    std::int64_t stride = 1;        // input frames per output frame
    std::int64_t left_reach = 0;    // input frames before j x stride that output frame j reads
    std::int64_t right_reach = 0;   // input frames after j x stride that output frame j reads
    std::int64_t least_frames = 1;  // the fewest input frames every convolution takes
};

MarbleNetNetworkGeometry marblenet_network_geometry(const MarbleNetBackendWeights& weights);

// Output frames of a window [start, start + length) of a sequence of `total`
// input frames (start a multiple of the network stride): the window's first
// output frame and its count, and the output frames [exact_begin, exact_end)
// that equal those of one pass over the whole sequence (global indices).
struct MarbleNetWindowOutput {
    std::int64_t first = 0;
    std::int64_t count = 0;
    std::int64_t exact_begin = 0;
    std::int64_t exact_end = 0;
};

MarbleNetWindowOutput marblenet_window_output(const MarbleNetNetworkGeometry& geometry, std::int64_t total,
                                              std::int64_t start, std::int64_t length);

}  // namespace engine::models::marblenet_vad
