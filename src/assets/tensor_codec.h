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
// <name>"); magnitudes below 1e-20 are quantised as zero. A block whose
// encoding would not be finite (its half-precision scale overflows) is
// refused as check_encoded_values says.
std::vector<std::uint8_t> quantize_tensor_f32(std::string_view name, const std::vector<float>& values,
                                              const nn::TensorShape& shape, ggml_type type);

// Refuses the encoding (`count` values as `type`, whole blocks) of finite
// values that holds a value that is not finite, or a quantised block of zeros
// for values of magnitude 1 or more (what some quantisers write when their
// sums overflow): "tensor holds a value too large for <type> (<value>):
// <name>", with the value itself for F16 and BF16 (one that rounds to
// infinity) and the block's largest for a quantised type. Values that were
// not finite before encoding are not this check's concern.
void check_encoded_values(std::string_view name, const float* values, std::int64_t count, const std::uint8_t* encoded,
                          ggml_type type);

// The bytes of a tensor in another type (F32, F16, BF16 or quantised, with
// the same shape): the result of decode_tensor_f32 then encode_tensor_f32,
// with the same refusals, but only a chunk of floats is held at a time, and
// the chunks run on up to `threads` threads of the shared pool (0: all).
std::vector<std::uint8_t> convert_tensor(std::string_view name, const EncodedTensor& tensor, ggml_type type,
                                         std::size_t threads);

// Stored bytes held elsewhere (a mapped file), for conversion in place.
struct EncodedTensorView {
    nn::TensorShape shape;
    std::int32_t type = 0;
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
};

// convert_tensor into `out`, resized to the result; a buffer reused from
// tensor to tensor keeps its memory.
void convert_tensor(std::string_view name, const EncodedTensorView& tensor, ggml_type type, std::size_t threads,
                    std::vector<std::uint8_t>& out);

// F32 bytes, F16, BF16 or quantised, by type; an F16, BF16 or quantised
// encoding is checked by check_encoded_values.
std::vector<std::uint8_t> encode_tensor_f32(std::string_view name, const std::vector<float>& values,
                                            const nn::TensorShape& shape, ggml_type type);

std::vector<std::uint8_t> f32_to_f16_bytes(const std::vector<float>& values);
// Rounds to nearest even.
std::vector<std::uint8_t> f32_to_bf16_bytes(const std::vector<float>& values);
std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values);

}  // namespace engine::assets
