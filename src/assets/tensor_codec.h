#pragma once

#include <ggml.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "assets/tensor_info.h"
#include "nn/tensor_shape.h"

namespace engine::assets {

// Decodes F32, F16, BF16 or any type with a ggml dequantiser to floats. The
// byte count must agree with the shape and type; quantised tensors need rank >= 2.
std::vector<float> decode_tensor_f32(std::string_view name, const EncodedTensor& tensor);

// Block-quantises floats to a quantised ggml type, one row per last dimension.
// NaN or infinity is refused ("tensor holds a value that is not finite:
// <name>"); magnitudes below 1e-20 are quantised as zero.
std::vector<std::uint8_t> quantize_tensor_f32(std::string_view name, const std::vector<float>& values,
                                              const nn::TensorShape& shape, ggml_type type);

// F32 bytes, F16, BF16 or quantised, by type.
std::vector<std::uint8_t> encode_tensor_f32(std::string_view name, const std::vector<float>& values,
                                            const nn::TensorShape& shape, ggml_type type);

std::vector<std::uint8_t> f32_to_f16_bytes(const std::vector<float>& values);
// Rounds to nearest even.
std::vector<std::uint8_t> f32_to_bf16_bytes(const std::vector<float>& values);
std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values);

}  // namespace engine::assets
