// DeepFilterNet2 weights: every tensor of the weight file as an F32 weight on
// the model's backend, plus the derived forms the graph builders read (grouped
// linear matrices in [out, in] layout, folded batch-norm scale and bias).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/backend_weight_store.h"
#include "nn/logical_tensor.h"

namespace engine::enhance {

struct DeepFilterNet2Weight {
    std::vector<std::int64_t> shape;  // outermost first, as stored
    std::vector<float> values;        // host copy; emptied once uploaded
    nn::LogicalTensor tensor;         // F32 weight tensor in the store
};

using DeepFilterNet2WeightMap = std::unordered_map<std::string, DeepFilterNet2Weight>;

// The weight stored under exactly `name`; throws "DeepFilterNet2 missing weight: <name>".
const DeepFilterNet2Weight& deepfilternet2_find_weight(const DeepFilterNet2WeightMap& weights, const std::string& name);

struct DeepFilterNet2RequiredWeight {
    const char* name;
    std::vector<std::int64_t> shape;
};

// The weights that fix the model's dimensions, with their exact shapes, in checking order.
const std::vector<DeepFilterNet2RequiredWeight>& deepfilternet2_required_weights();

void deepfilternet2_check_required_weight(const DeepFilterNet2WeightMap& weights, const std::string& name,
                                          const std::vector<std::int64_t>& expected);
void deepfilternet2_check_required_weights(const DeepFilterNet2WeightMap& weights);

// Adds "<name>.__linear" for every rank-3 weight and "<prefix>.__bn_scale" /
// "<prefix>.__bn_bias" for every complete batch-norm layer of the map.
void deepfilternet2_create_derived_weights(DeepFilterNet2WeightMap& weights, core::BackendWeightStore& store);
// Declares an F32 weight with these values and inserts it (an existing entry is kept).
void deepfilternet2_add_derived_weight(DeepFilterNet2WeightMap& weights, core::BackendWeightStore& store,
                                       const std::string& name, const std::vector<std::int64_t>& shape,
                                       std::vector<float> values);

nn::TensorShape deepfilternet2_weight_shape(const std::vector<std::int64_t>& dims);
std::int64_t deepfilternet2_element_count(const std::vector<std::int64_t>& dims);
void deepfilternet2_release_host_values(DeepFilterNet2WeightMap& weights);

}  // namespace engine::enhance
