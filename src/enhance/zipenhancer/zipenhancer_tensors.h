// Host tensors exchanged with the ZipEnhancer forward graph.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace engine::enhance {

// Four dims, row-major with d3 fastest.
struct ZipEnhancerHostTensor {
    std::int64_t d0 = 0, d1 = 0, d2 = 0, d3 = 0;
    std::vector<float> values;

    ZipEnhancerHostTensor() = default;
    // All values zero; throws on a non-positive or overflowing size.
    ZipEnhancerHostTensor(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d);
    float& at(std::int64_t i0, std::int64_t i1, std::int64_t i2, std::int64_t i3) {
        return values[static_cast<std::size_t>(((i0 * d1 + i1) * d2 + i2) * d3 + i3)];
    }
    float at(std::int64_t i0, std::int64_t i1, std::int64_t i2, std::int64_t i3) const {
        return values[static_cast<std::size_t>(((i0 * d1 + i1) * d2 + i2) * d3 + i3)];
    }
};

struct ZipEnhancerForwardOutputs {
    ZipEnhancerHostTensor magnitude;
    ZipEnhancerHostTensor phase_real;
    ZipEnhancerHostTensor phase_imag;
};

// The relative-position constants of one attention head: a graph tensor of
// ggml shape [4, S, S] (element [d, j, i] is the head's positional channel d
// for query i and key j), filled from the layer's linear_pos weight once the
// graph is allocated. It lives in a buffer of its own, so intermediate
// results never overwrite it.
struct ZipEnhancerWeight;
struct ZipEnhancerRelPosConstant {
    ggml_tensor* tensor = nullptr;
    std::int64_t sequence_length = 0;
    std::int64_t head = 0;
    const ZipEnhancerWeight* weight = nullptr;  // not owned
};

}  // namespace engine::enhance
