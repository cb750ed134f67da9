/*
 * Checks which ggml weight types the matrix product and the convolution accept, across every
 * storage type plus wider integer and double types, and the exact error text require_weight_type
 * throws on a refused type.
 */
#include "nn/weight_type_support.h"

#include <gtest/gtest.h>

#include "assets/tensor_storage_type.h"
#include "support/error_text.h"

namespace {

using engine::assets::TensorStorageType;
using engine::nn::WeightUse;

// Every storage type a weight can be uploaded in, against both operators:
// only the plain integer type has no kernel.
TEST(WeightTypeSupport, StorageTypesAgainstOperators) {
    // Walks the enum values 1 through q8_0 as storage types, so value 0 is not visited.
    for (int value = 1; value <= static_cast<int>(TensorStorageType::q8_0); ++value) {
        const auto storage = static_cast<TensorStorageType>(value);
        SCOPED_TRACE(engine::assets::tensor_storage_type_name(storage));
        const ggml_type type = engine::assets::tensor_storage_ggml_type(storage);
        const bool expected = storage != TensorStorageType::i8;
        EXPECT_EQ(weight_type_supported(WeightUse::matrix_product, type), expected);
        EXPECT_EQ(weight_type_supported(WeightUse::convolution, type), expected);
    }
    // Wider integer types and f64 must be refused by both uses.
    for (const ggml_type type : {GGML_TYPE_I16, GGML_TYPE_I32, GGML_TYPE_I64, GGML_TYPE_F64}) {
        EXPECT_FALSE(weight_type_supported(WeightUse::matrix_product, type)) << ggml_type_name(type);
        EXPECT_FALSE(weight_type_supported(WeightUse::convolution, type)) << ggml_type_name(type);
    }
    // GGML_TYPE_COUNT, one past the last ggml type, is refused too.
    EXPECT_FALSE(weight_type_supported(WeightUse::matrix_product, GGML_TYPE_COUNT));
    // The message gives the type's ggml name, then the tensor name passed in, then the operator.
    EXPECT_EQ(engine::test::error_of([] { require_weight_type(WeightUse::matrix_product, GGML_TYPE_I8, "w.hh"); }),
              "weight type i8 of w.hh is not supported by the matrix product");
    EXPECT_EQ(engine::test::error_of([] { require_weight_type(WeightUse::convolution, GGML_TYPE_I32, "conv.weight"); }),
              "weight type i32 of conv.weight is not supported by the convolution");
    EXPECT_NO_THROW(require_weight_type(WeightUse::matrix_product, GGML_TYPE_Q4_K, "w"));
}

}  // namespace
