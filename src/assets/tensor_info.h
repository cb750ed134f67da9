#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine::assets {

// A stored tensor's name, element type name exactly as the container stores it
// ("F32", "BF16", "q4_k", ...) and shape in logical order, outermost first
// (empty for a scalar).
struct TensorInfo {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
};

// A stored tensor with its bytes copied out unchanged.
struct RawTensor {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> bytes;
};

}  // namespace engine::assets
