// Whether the CPU operators a weight feeds accept its element type. Families
// check every weight once its type is known and before any graph is built: a
// type without a kernel would otherwise reach ggml and end the process.
#pragma once

#include <ggml.h>

#include <string_view>

#include "nn/logical_tensor.h"

namespace engine::nn {

// The operator a weight feeds.
enum class WeightUse {
    // ggml_mul_mat with F32 activations (linear, recurrent and projection layers).
    matrix_product,
    // The convolution modules (kernels kept as F32/F16, others cast first).
    convolution,
};

bool weight_type_supported(WeightUse use, ggml_type type);

// Throws "weight type <type> of <name> is not supported by the <operator>"
// when `weight_type_supported` is false.
void require_weight_type(WeightUse use, ggml_type type, std::string_view name);
void require_weight_type(WeightUse use, const LogicalTensor& weight, std::string_view name);

}  // namespace engine::nn
