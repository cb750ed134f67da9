// The GTCRN network for one STFT frame as one static compute graph: the
// spectrum frame and the fourteen history tensors in, the enhanced frame and
// the advanced history out. Built and allocated once, reused for every frame.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <array>
#include <cstddef>
#include <vector>

#include "core/graph_compute.h"
#include "enhance/gtcrn/gtcrn_model.h"
#include "enhance/gtcrn/gtcrn_weights.h"

namespace engine::enhance {

inline constexpr std::size_t kGTCRNGraphContextBytes = 100663296;
inline constexpr std::size_t kGTCRNGraphNodes = 65536;
inline constexpr std::size_t kGTCRNSetupNodes = 4096;

class GTCRNFrameGraph {
public:
    // Throws "failed to create GTCRN frame graph context" or "failed to
    // allocate GTCRN frame graph tensors"; nothing survives a failed build.
    explicit GTCRNFrameGraph(const GTCRNModelState& model);
    ~GTCRNFrameGraph();
    GTCRNFrameGraph(const GTCRNFrameGraph&) = delete;
    GTCRNFrameGraph& operator=(const GTCRNFrameGraph&) = delete;

    // One frame: `input` and `output` hold kGTCRNFrameFloats floats; the
    // history vectors are read before and overwritten after the computation
    // (left untouched when it fails: "GTCRN frame GGML graph compute failed").
    void run(const float* input, float* output, GTCRNStreamState& history);

    // Nodes that compute (views and reshapes excluded).
    int compute_node_count() const;

private:
    void release();

    const GTCRNModelState& model_;
    ggml_context* context_ = nullptr;
    ggml_tensor* input_ = nullptr;          // [2, 257]
    ggml_tensor* zeros_ = nullptr;          // [4, 4] start state of the intra GRUs
    ggml_tensor* reverse_index_ = nullptr;  // I32 [33]: 32 .. 0
    std::array<ggml_tensor*, kGTCRNConvCacheSlots> conv_cache_in_{};
    std::array<ggml_tensor*, kGTCRNConvCacheSlots> tra_state_in_{};
    std::array<ggml_tensor*, kGTCRNInterStates> inter_state_in_{};
    std::array<ggml_tensor*, kGTCRNConvCacheSlots> conv_cache_out_{};
    std::array<ggml_tensor*, kGTCRNConvCacheSlots> tra_state_out_{};
    std::array<ggml_tensor*, kGTCRNInterStates> inter_state_out_{};
    ggml_tensor* output_ = nullptr;  // [2, 257]
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    core::GraphPlanHandle plan_;
};

std::unique_ptr<GTCRNFrameGraph> build_gtcrn_frame_graph(const GTCRNModelState& model);

}  // namespace engine::enhance
