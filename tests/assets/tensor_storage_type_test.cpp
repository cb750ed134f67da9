/*
 * Checks the mapping between storage-type names, the TensorStorageType enum, stored dtype strings
 * and ggml types. Parsing accepts several case-insensitive spellings per type, the canonical name
 * table is indexed by enum value, and dtype strings map two ways: to a native storage type, which
 * accepts fewer dtypes, and to a GGUF ggml type. Override rules map tensor name patterns to
 * storage types.
 */
#include "assets/tensor_storage_type.h"
#include "support/error_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace engine::assets {
namespace {

using engine::test::error_of;

TEST(TensorStorageType, ParsesTextFormsCaseInsensitively) {
    const struct {
        const char* text;
        TensorStorageType type;
    } cases[] = {
        {"Q8_0", TensorStorageType::q8_0},       {"BFloat16", TensorStorageType::bf16},
        {"Original", TensorStorageType::native}, {"auto", TensorStorageType::native},
        {"fp16", TensorStorageType::f16},        {"FLOAT32", TensorStorageType::f32},
        {"q4_k", TensorStorageType::q4_k},       {"Q2_K", TensorStorageType::q2_k},
        {"q5_1", TensorStorageType::q5_1},
    };
    // Case is ignored but spelling is not: native has the aliases Original and auto, f16 accepts
    // fp16 and bf16 accepts BFloat16.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_tensor_storage_type(c.text), c.type) << c.text;
    }
    // i8 exists only as the native type of a stored I8 tensor.
    for (const char* bad : {"i8", "int8", "", "q8_1", " f32"}) {
        EXPECT_EQ(error_of([&] { parse_tensor_storage_type(bad); }),
                  std::string("unsupported tensor storage type: ") + bad);
    }
}

TEST(TensorStorageType, EveryCanonicalNameMapsBackExceptI8) {
    const auto& names = tensor_storage_type_names();
    // The table holds 15 names, one per enum value 0 through 14 in order, so the loop can cast the
    // index straight to the enum.
    ASSERT_EQ(names.size(), 15u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto type = static_cast<TensorStorageType>(i);
        EXPECT_EQ(names[i], tensor_storage_type_name(type));
        // i8 has a name but no parse entry, as the earlier loop shows.
        if (type != TensorStorageType::i8) {
            EXPECT_EQ(parse_tensor_storage_type(names[i]), type);
        }
    }
    // One past the last value prints as unknown instead of failing.
    EXPECT_STREQ(tensor_storage_type_name(static_cast<TensorStorageType>(15)), "unknown");
}

TEST(TensorStorageType, MapsToGgmlTypes) {
    EXPECT_EQ(tensor_storage_ggml_type(TensorStorageType::f32), GGML_TYPE_F32);
    EXPECT_EQ(tensor_storage_ggml_type(TensorStorageType::bf16), GGML_TYPE_BF16);
    EXPECT_EQ(tensor_storage_ggml_type(TensorStorageType::i8), GGML_TYPE_I8);
    EXPECT_EQ(tensor_storage_ggml_type(TensorStorageType::q4_k), GGML_TYPE_Q4_K);
    EXPECT_EQ(tensor_storage_ggml_type(TensorStorageType::q8_0), GGML_TYPE_Q8_0);
    // native stands for whatever the stored tensor holds, so it has no ggml type until resolved;
    // out-of-range values on both sides, 15 and -1, are refused alike.
    EXPECT_EQ(error_of([] { tensor_storage_ggml_type(TensorStorageType::native); }),
              "native tensor storage type must be resolved before creating a ggml tensor");
    EXPECT_EQ(error_of([] { tensor_storage_ggml_type(static_cast<TensorStorageType>(15)); }),
              "unknown tensor storage type");
    EXPECT_EQ(error_of([] { tensor_storage_ggml_type(static_cast<TensorStorageType>(-1)); }),
              "unknown tensor storage type");
}

TEST(TensorStorageType, StoredDtypes) {
    EXPECT_EQ(native_tensor_storage_type("F32"), TensorStorageType::f32);
    EXPECT_EQ(native_tensor_storage_type("Q4_K"), TensorStorageType::q4_k);
    EXPECT_EQ(native_tensor_storage_type("int8"), TensorStorageType::i8);
    EXPECT_EQ(native_tensor_storage_type("bfloat16"), TensorStorageType::bf16);
    // Native storage types reject I64, bool, F64 and I32 dtypes, while ggml_type_of_dtype below
    // still maps BOOL and I64.
    for (const char* bad : {"I64", "bool", "F64", "I32"}) {
        EXPECT_EQ(error_of([&] { native_tensor_storage_type(bad); }),
                  std::string("unsupported native tensor dtype: ") + bad);
    }

    EXPECT_TRUE(dtype_matches_ggml_type("F16", GGML_TYPE_F16));
    EXPECT_TRUE(dtype_matches_ggml_type("q4_k", GGML_TYPE_Q4_K));
    // Aliases decode losslessly but are never copied unchanged.
    EXPECT_FALSE(dtype_matches_ggml_type("float16", GGML_TYPE_F16));
    EXPECT_FALSE(dtype_matches_ggml_type("F16", GGML_TYPE_BF16));
    EXPECT_FALSE(dtype_matches_ggml_type("I32", GGML_TYPE_I32));

    // BOOL is carried as one-byte I8, the integer and fp16 spellings map directly, and F64 has no
    // GGUF ggml type.
    EXPECT_EQ(ggml_type_of_dtype("BOOL"), GGML_TYPE_I8);
    EXPECT_EQ(ggml_type_of_dtype("int16"), GGML_TYPE_I16);
    EXPECT_EQ(ggml_type_of_dtype("I64"), GGML_TYPE_I64);
    EXPECT_EQ(ggml_type_of_dtype("fp16"), GGML_TYPE_F16);
    EXPECT_EQ(error_of([] { ggml_type_of_dtype("F64"); }), "unsupported tensor dtype for GGUF: F64");
}

TEST(TensorStorageType, OverridePatterns) {
    // An empty pattern matches nothing, a trailing * matches any name with that prefix including
    // the bare prefix ending in its dot, and a pattern without * must equal the whole name.
    EXPECT_FALSE(tensor_name_matches_pattern("a", ""));
    EXPECT_TRUE(tensor_name_matches_pattern("anything", "*"));
    EXPECT_TRUE(tensor_name_matches_pattern("encoder.x", "encoder.*"));
    EXPECT_TRUE(tensor_name_matches_pattern("encoder.", "encoder.*"));
    EXPECT_FALSE(tensor_name_matches_pattern("encoder", "encoder.*"));
    EXPECT_FALSE(tensor_name_matches_pattern("encoder.x.y", "encoder.x"));

    const std::vector<TensorStorageOverride> rules = {
        {"encoder.*", TensorStorageType::q8_0},
        {"encoder.conv.weight", TensorStorageType::f16},
    };
    // Rules are searched in order and the first match wins, so the broad encoder.* rule shadows
    // the exact f16 rule listed after it; no match gives nullopt.
    EXPECT_EQ(find_tensor_storage_override("encoder.conv.weight", rules), TensorStorageType::q8_0);
    EXPECT_EQ(find_tensor_storage_override("decoder.w", rules), std::nullopt);
}

}  // namespace
}  // namespace engine::assets
