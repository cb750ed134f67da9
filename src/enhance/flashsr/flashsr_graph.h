// The FlashSR generator as one ggml graph for a fixed input length: T samples
// at 16 kHz in, 3T samples at 48 kHz out.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "core/graph_compute.h"
#include "enhance/flashsr/flashsr_weights.h"
#include "nn/logical_tensor.h"

namespace engine::enhance {

inline constexpr std::size_t kFlashSrGraphContextBytes = 67108864;
inline constexpr std::size_t kFlashSrGraphNodes = 65536;

// Repeats the first frame `left` times in front and the last frame `right`
// times behind, along the last axis.
nn::LogicalTensor replicate_pad(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& input, std::int64_t left,
                                std::int64_t right);
// One stride-1 convolution of `conv` with the given padding and dilation.
nn::LogicalTensor build_flashsr_conv1d(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& input,
                                       const FlashSrConv1dWeights& conv, std::int32_t padding, std::int32_t dilation);
// The whole network on [1, 1, T]; returns [1, 1, 3T].
nn::LogicalTensor build_flashsr_network(const nn::ModuleBuildContext& ctx, const FlashSrWeights& weights,
                                        const nn::LogicalTensor& input);

class FlashSrGraph {
public:
    // `weights` must outlive the graph.
    FlashSrGraph(const FlashSrWeights& weights, std::int64_t input_length);
    ~FlashSrGraph();
    FlashSrGraph(const FlashSrGraph&) = delete;
    FlashSrGraph& operator=(const FlashSrGraph&) = delete;

    std::int64_t input_length() const { return input_length_; }
    std::int32_t node_count() const { return ggml_graph_n_nodes(graph_); }
    std::vector<float> run(const std::vector<float>& samples);

private:
    const FlashSrWeights* weights_ = nullptr;
    std::int64_t input_length_ = 0;
    ggml_context* context_ = nullptr;
    nn::LogicalTensor input_;
    nn::LogicalTensor output_;
    ggml_cgraph* graph_ = nullptr;
    ggml_gallocr_t allocator_ = nullptr;
    core::GraphPlanHandle plan_;
};

}  // namespace engine::enhance
