/*
 * Decides whether a ggml weight type is usable by the CPU matrix product or by the convolution
 * modules, and turns a refusal into a runtime_error naming the type, the weight and the operator.
 * Matrix products are judged from ggml's CPU type traits; convolutions take f32, f16, bf16, or a
 * quantized type that is_f32_convertible_type accepts.
 */
#include "nn/weight_type_support.h"

#include <ggml-cpu.h>

#include <stdexcept>
#include <string>

namespace engine::nn {
namespace {

// The CPU matrix product takes dot products of the weight's rows with the
// activations converted to the weight type's partner type.
bool matrix_product_supported(ggml_type type) {
    // Range and size are checked before the traits are looked up.
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_type_size(type) == 0) return false;
    const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(type);
    if (traits == nullptr || traits->vec_dot == nullptr) return false;
    const ggml_type partner = traits->vec_dot_type;
    // F32 activations need no conversion; any other partner type needs from_float to convert them.
    if (partner == GGML_TYPE_F32) return true;
    const ggml_type_traits_cpu* partner_traits = ggml_get_type_traits_cpu(partner);
    return partner_traits != nullptr && partner_traits->from_float != nullptr;
}

const char* operator_name(WeightUse use) {
    switch (use) {
        case WeightUse::matrix_product:
            return "matrix product";
        case WeightUse::convolution:
            return "convolution";
    }
    return "operator";
}

}  // namespace

bool weight_type_supported(WeightUse use, ggml_type type) {
    switch (use) {
        case WeightUse::matrix_product:
            return matrix_product_supported(type);
        case WeightUse::convolution:
            return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 ||
                   (ggml_is_quantized(type) && is_f32_convertible_type(type));
    }
    return false;
}

void require_weight_type(WeightUse use, ggml_type type, std::string_view name) {
    if (weight_type_supported(use, type)) return;
    // Values outside the type range print as unknown instead of being passed to ggml_type_name.
    const char* type_name = type >= 0 && type < GGML_TYPE_COUNT ? ggml_type_name(type) : nullptr;
    throw std::runtime_error("weight type " + std::string(type_name != nullptr ? type_name : "unknown") + " of " +
                             std::string(name) + " is not supported by the " + operator_name(use));
}

void require_weight_type(WeightUse use, const LogicalTensor& weight, std::string_view name) {
    // A null tensor is reported as missing before its type is read.
    if (weight.tensor == nullptr) throw std::runtime_error("weight is missing: " + std::string(name));
    require_weight_type(use, weight.tensor->type, name);
}

}  // namespace engine::nn
