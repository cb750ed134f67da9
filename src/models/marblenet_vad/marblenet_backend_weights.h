// The MarbleNet weights on a session's backend. Every convolution that a
// batch norm follows is folded with it on the host (so the graph has no
// batch-norm node); depthwise convolutions and the decoder are uploaded from
// the checkpoint as stored. All tensors live in one weight store.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "assets/tensor_storage_type.h"
#include "core/backend_weight_store.h"
#include "models/marblenet_vad/marblenet_weights.h"
#include "nn/logical_tensor.h"

namespace engine::models::marblenet_vad {

struct MarbleNetBackendConv : MarbleNetConvLayout {
    nn::WeightAndBias params;  // weight [out, in / groups, kernel], optional F32 bias [out]
};

struct MarbleNetBackendSeparable {
    MarbleNetBackendConv depthwise;
    MarbleNetBackendConv pointwise;  // batch norm folded in
};

struct MarbleNetBackendBlock {
    bool separable = false;
    std::vector<MarbleNetBackendSeparable> separable_repeats;
    std::vector<MarbleNetBackendConv> repeats;  // batch norm folded in
    bool has_residual = false;
    MarbleNetBackendConv residual;  // batch norm folded in
};

struct MarbleNetBackendWeights {
    std::shared_ptr<core::BackendWeightStore> store;
    std::vector<MarbleNetBackendBlock> blocks;
    MarbleNetBackendConv decoder;
};

// Declares, folds and uploads every weight in `weight_type` (native keeps the
// stored type of unfolded weights and makes folded ones F32), then releases
// the source's open file.
std::shared_ptr<MarbleNetBackendWeights> upload_marblenet_weights(const MarbleNetWeights& weights,
                                                                  ggml_backend_t backend, std::int32_t backend_kind,
                                                                  assets::TensorStorageType weight_type);

MarbleNetBackendConv upload_marblenet_conv(core::BackendWeightStore& store, assets::TensorSource& source,
                                           const MarbleNetConvWeights& conv, assets::TensorStorageType weight_type);
MarbleNetBackendConv fold_marblenet_conv_batch_norm(core::BackendWeightStore& store, assets::TensorSource& source,
                                                    const MarbleNetConvWeights& conv,
                                                    const MarbleNetBatchNormWeights& batch_norm,
                                                    assets::TensorStorageType weight_type);

// The ggml type of a weight computed on the host: F32 for native, else the
// weight type fitted to the shape.
ggml_type marblenet_derived_storage_type(assets::TensorStorageType weight_type, const nn::TensorShape& shape);

}  // namespace engine::models::marblenet_vad
