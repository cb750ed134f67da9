// Moving host values into and out of tensors that live in backend buffers,
// with type and size checks. Reads go by the ggml tensor's own type and
// always return values dense in logical order, also for strided views; writes
// check the logical tensor's recorded type and element count.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn/logical_tensor.h"

namespace engine::core {

// True when the tensor (or the tensor it views) lives in a backend buffer.
bool has_backend_data(const ggml_tensor* tensor);

// T is float, int32_t, ggml_fp16_t or ggml_bf16_t.
template <typename T>
void read_tensor_typed_into(const ggml_tensor* tensor, ggml_type expected, std::vector<T>& out);
template <typename T>
std::vector<T> read_tensor_typed(const ggml_tensor* tensor, ggml_type expected);

std::vector<float> read_tensor_f32(const ggml_tensor* tensor);
void read_tensor_f32_into(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_f16_as_f32(const ggml_tensor* tensor);
void read_tensor_f16_as_f32_into(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<float> read_tensor_bf16_as_f32(const ggml_tensor* tensor);
void read_tensor_bf16_as_f32_into(const ggml_tensor* tensor, std::vector<float>& out);
// F32, F16 or BF16 by the tensor's type.
std::vector<float> read_tensor_float(const ggml_tensor* tensor);
void read_tensor_float_into(const ggml_tensor* tensor, std::vector<float>& out);
std::vector<std::int32_t> read_tensor_i32(const ggml_tensor* tensor);
void read_tensor_i32_into(const ggml_tensor* tensor, std::vector<std::int32_t>& out);
// All ggml_nbytes bytes.
std::vector<std::uint8_t> read_tensor_bytes(const ggml_tensor* tensor);
void read_tensor_bytes_into(const ggml_tensor* tensor, std::vector<std::uint8_t>& out);

void write_tensor_f32(const nn::LogicalTensor& tensor, const float* values, std::size_t count);
void write_tensor_f32_vector(const nn::LogicalTensor& tensor, const std::vector<float>& values);
void write_tensor_f16(const nn::LogicalTensor& tensor, const float* values, std::size_t count);
void write_tensor_f16_vector(const nn::LogicalTensor& tensor, const std::vector<float>& values);
// Rounds to nearest even.
void write_tensor_bf16(const nn::LogicalTensor& tensor, const float* values, std::size_t count);
void write_tensor_bf16_vector(const nn::LogicalTensor& tensor, const std::vector<float>& values);
// F32, F16 or BF16 by the logical type.
void write_tensor_float(const nn::LogicalTensor& tensor, const float* values, std::size_t count);
void write_tensor_float_vector(const nn::LogicalTensor& tensor, const std::vector<float>& values);
// `count` floats starting at element `offset`.
void write_tensor_f32_slice(const nn::LogicalTensor& tensor, std::size_t offset, const float* values,
                            std::size_t count);
void write_tensor_i32(const nn::LogicalTensor& tensor, const std::int32_t* values, std::size_t count);
void write_tensor_i32_vector(const nn::LogicalTensor& tensor, const std::vector<std::int32_t>& values);
// Exactly ggml_nbytes of the tensor.
void write_tensor_bytes(const nn::LogicalTensor& tensor, const std::vector<std::uint8_t>& bytes);

void round_to_bf16_in_place(std::vector<float>& values);
void round_to_bf16_in_place(float* values, std::size_t count);

}  // namespace engine::core
