#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nn/tensor_shape.h"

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

// A tensor read as floats, row-major with the last logical dimension contiguous.
struct ShapedF32Tensor {
    nn::TensorShape shape;
    std::vector<float> values;
};

// One tensor's data in one ggml type, laid out as ggml lays out a contiguous
// tensor of `shape` (rows along the last logical dimension).
struct EncodedTensor {
    nn::TensorShape shape;
    std::int32_t type = 0;
    std::vector<std::uint8_t> bytes;
};

}  // namespace engine::assets
