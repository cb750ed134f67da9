// The DeepFilterNet2 network as one compute graph for a fixed frame count:
// ERB and complex features in; band mask, deep-filter coefficients, lsnr and
// the deep-filter blend weight out.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

#include "core/graph_compute.h"
#include "enhance/deepfilternet2/deepfilternet2_tensors.h"
#include "enhance/deepfilternet2/deepfilternet2_weights.h"
#include "nn/logical_tensor.h"

namespace engine::enhance {

inline constexpr std::size_t kDeepFilterNet2GraphNodes = 65536;
inline constexpr std::size_t kDeepFilterNet2GraphContextBytes = 134217728;

struct DeepFilterNet2EncoderOutputs {
    nn::LogicalTensor e0, e1, e2, e3, emb, c0, lsnr;
};

struct DeepFilterNet2DfDecoderOutputs {
    nn::LogicalTensor coefficients;  // [1, T, 960]
    nn::LogicalTensor alpha;         // [1, T, 1]
};

DeepFilterNet2EncoderOutputs deepfilternet2_build_encoder(const nn::ModuleBuildContext& ctx,
                                                          const DeepFilterNet2WeightMap& weights,
                                                          const nn::LogicalTensor& erb,
                                                          const nn::LogicalTensor& complex);
// The band mask [1, 1, T, 32].
nn::LogicalTensor deepfilternet2_build_erb_decoder(const nn::ModuleBuildContext& ctx,
                                                   const DeepFilterNet2WeightMap& weights,
                                                   const DeepFilterNet2EncoderOutputs& encoder);
DeepFilterNet2DfDecoderOutputs deepfilternet2_build_df_decoder(const nn::ModuleBuildContext& ctx,
                                                               const DeepFilterNet2WeightMap& weights,
                                                               const DeepFilterNet2EncoderOutputs& encoder);

// Every weight must be an F32 tensor: the graph's operators read F32 weights.
void deepfilternet2_check_weight_types(const DeepFilterNet2WeightMap& weights);

DeepFilterNet2OutputTensor deepfilternet2_read_output(const ggml_tensor* tensor, const nn::TensorShape& shape);

class DeepFilterNet2ForwardGraph {
public:
    // `backend` is not owned and must outlive the graph. Throws when the
    // frame count needs more nodes than the graph holds.
    DeepFilterNet2ForwardGraph(const DeepFilterNet2WeightMap& weights, ggml_backend_t backend,
                               std::int32_t backend_kind, std::int64_t frames);
    ~DeepFilterNet2ForwardGraph();
    DeepFilterNet2ForwardGraph(const DeepFilterNet2ForwardGraph&) = delete;
    DeepFilterNet2ForwardGraph& operator=(const DeepFilterNet2ForwardGraph&) = delete;

    std::int64_t frames() const { return frames_; }
    std::int32_t node_count() const;
    DeepFilterNet2ForwardOutputs compute(const DeepFilterNet2HostTensor& erb, const DeepFilterNet2HostTensor& complex);

private:
    ggml_backend_t backend_ = nullptr;
    std::int64_t frames_ = 0;
    ggml_context* context_ = nullptr;
    nn::LogicalTensor erb_input_;
    nn::LogicalTensor complex_input_;
    nn::LogicalTensor mask_;
    nn::LogicalTensor coefficients_;
    nn::LogicalTensor lsnr_;
    nn::LogicalTensor alpha_;
    nn::TensorShape mask_shape_, coefficients_shape_, lsnr_shape_, alpha_shape_;
    ggml_cgraph* graph_ = nullptr;
    ggml_gallocr_t allocator_ = nullptr;
    core::GraphPlanHandle plan_;
};

}  // namespace engine::enhance
