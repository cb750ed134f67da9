/*
 * Helpers over the name-keyed weight map: lookups and shape checks that throw naming the tensor,
 * conversion of stored dims to a graph shape of rank at most four, and freeing of host copies.
 * Freeing spares any tensor whose name ends in one of four suffixes, so the builders can still
 * read those values afterwards.
 */
#include "enhance/zipenhancer/zipenhancer_weights.h"

#include <stdexcept>

namespace engine::enhance {

const ZipEnhancerWeight& zipenhancer_find_weight(const ZipEnhancerWeightMap& weights, const std::string& name) {
    const auto found = weights.find(name);
    if (found == weights.end()) throw std::runtime_error("missing ZipEnhancer tensor: " + name);
    return found->second;
}

void zipenhancer_check_weight_shape(const ZipEnhancerWeight& weight, const std::vector<std::int64_t>& expected,
                                    const std::string& name) {
    if (weight.shape != expected) throw std::runtime_error("ZipEnhancer tensor shape mismatch: " + name);
}

nn::TensorShape zipenhancer_tensor_shape(const std::vector<std::int64_t>& dims) {
    // A scalar with no dims becomes a one-element tensor.
    if (dims.empty()) return nn::TensorShape{1};
    if (dims.size() > 4) throw std::runtime_error("ZipEnhancer tensor rank exceeds GGML wrapper rank");
    return nn::TensorShape(dims);
}

bool zipenhancer_ends_with(const std::string& text, const std::string& suffix) {
    // The size test comes first, so a suffix longer than the text gives false rather than an
    // out-of-range offset.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::int64_t zipenhancer_element_count(const std::vector<std::int64_t>& dims) {
    // Empty dims give 1, matching the scalar shape above.
    std::int64_t count = 1;
    for (const std::int64_t dim : dims) count *= dim;
    return count;
}

bool zipenhancer_keeps_host_values(const std::string& name) {
    static const char* const kKept[] = {".self_attn_weights.linear_pos.weight", ".norm.log_scale", ".downsample_t.bias",
                                        ".downsample_f.bias"};
    for (const char* suffix : kKept) {
        if (zipenhancer_ends_with(name, suffix)) return true;
    }
    return false;
}

void zipenhancer_release_host_values(ZipEnhancerWeightMap& weights) {
    for (auto& [name, weight] : weights) {
        // Swapping with an empty vector releases the buffer's capacity, which clear() alone need
        // not do.
        if (!zipenhancer_keeps_host_values(name)) std::vector<float>().swap(weight.values);
    }
}

}  // namespace engine::enhance
