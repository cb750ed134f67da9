// ZipEnhancer weights: every tensor of the weight file as an F32 weight on the
// model's backend, looked up by its stored name. A few small tensors keep a
// host copy because the graph builders read their values.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nn/logical_tensor.h"

namespace engine::enhance {

struct ZipEnhancerWeight {
    std::vector<std::int64_t> shape;  // outermost first, as stored
    std::vector<float> values;        // host copy; emptied after upload unless kept
    nn::LogicalTensor tensor;         // F32 weight tensor in the store
};

using ZipEnhancerWeightMap = std::unordered_map<std::string, ZipEnhancerWeight>;

// Throws "missing ZipEnhancer tensor: <name>".
const ZipEnhancerWeight& zipenhancer_find_weight(const ZipEnhancerWeightMap& weights, const std::string& name);
// Throws "ZipEnhancer tensor shape mismatch: <name>" unless the stored shape is `expected`.
void zipenhancer_check_weight_shape(const ZipEnhancerWeight& weight, const std::vector<std::int64_t>& expected,
                                    const std::string& name);
// No dims gives [1]; more than four throws.
nn::TensorShape zipenhancer_tensor_shape(const std::vector<std::int64_t>& dims);

bool zipenhancer_ends_with(const std::string& text, const std::string& suffix);
std::int64_t zipenhancer_element_count(const std::vector<std::int64_t>& dims);
// Relative-position weights, BiasNorm scales and resampling biases keep their host values.
bool zipenhancer_keeps_host_values(const std::string& name);
void zipenhancer_release_host_values(ZipEnhancerWeightMap& weights);

}  // namespace engine::enhance
