// The ZipEnhancer network for one frame count as a ggml graph: built and
// allocated once, computed for every window of that length.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

#include "core/graph_compute.h"
#include "enhance/zipenhancer/zipenhancer_layers.h"
#include "enhance/zipenhancer/zipenhancer_tensors.h"
#include "enhance/zipenhancer/zipenhancer_weights.h"

namespace engine::enhance {

inline constexpr std::size_t kZipEnhancerGraphNodes = 65536;
inline constexpr std::size_t kZipEnhancerGraphContextBytes = 100663296;
inline constexpr std::int64_t kZipEnhancerBins = 201;

class ZipEnhancerForwardGraph {
public:
    // `backend` is not owned and must outlive the graph.
    ZipEnhancerForwardGraph(const ZipEnhancerWeightMap& weights, ggml_backend_t backend, std::int32_t backend_kind,
                            std::int64_t frames);
    ~ZipEnhancerForwardGraph();
    ZipEnhancerForwardGraph(const ZipEnhancerForwardGraph&) = delete;
    ZipEnhancerForwardGraph& operator=(const ZipEnhancerForwardGraph&) = delete;

    std::int64_t frames() const { return frames_; }
    std::int32_t node_count() const { return ggml_graph_n_nodes(graph_); }
    ggml_cgraph* graph() const { return graph_; }
    // Bytes of the intermediate results and of the relative-position constants.
    std::size_t compute_buffer_bytes() const;
    std::size_t constant_buffer_bytes() const;
    // Input [1, 2, T, 201]: compressed magnitude, then phase.
    ZipEnhancerForwardOutputs compute(const ZipEnhancerHostTensor& input);

private:
    void release();

    ggml_backend_t backend_ = nullptr;
    std::int64_t frames_ = 0;
    ggml_context* context_ = nullptr;
    ZipEnhancerRelPosConstants constants_;
    ggml_backend_buffer_t constant_buffer_ = nullptr;
    nn::LogicalTensor input_;
    nn::LogicalTensor magnitude_;
    nn::LogicalTensor phase_real_;
    nn::LogicalTensor phase_imag_;
    nn::TensorShape magnitude_shape_;
    nn::TensorShape phase_shape_;
    ggml_cgraph* graph_ = nullptr;
    ggml_gallocr_t allocator_ = nullptr;
    core::GraphPlanHandle plan_;
};

}  // namespace engine::enhance
