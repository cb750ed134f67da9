/*
 * Converts between tensor storage types, their canonical names, user-typed spellings, dtype names
 * stored in weight files and ggml types, using three constant tables that are scanned in order
 * after ASCII lower-casing. kStorageRows is read by enumeration value, so its row order must
 * follow the enumeration. kTextForms serves user input, while kDtypeRows serves stored dtypes and
 * also lists integer and boolean dtypes that ggml can decode but that have no storage type. Name
 * patterns then let a first-matching rule override the storage type of a tensor.
 */
#include "assets/tensor_storage_type.h"

#include <stdexcept>

namespace engine::assets {

// Only the bytes 'A' to 'Z' are shifted, so the result does not depend on the C locale and bytes
// of multi-byte UTF-8 text are left as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

namespace {

// One row per storage type. tensor_storage_ggml_type throws for native before it reads a row, so
// the ggml field of the native row is never returned.
struct StorageRow {
    TensorStorageType type;
    const char* name;
    ggml_type ggml;
};

// Indexed by the enumeration value; `native` has no ggml type.
constexpr StorageRow kStorageRows[] = {
    {TensorStorageType::native, "native", GGML_TYPE_COUNT},
    {TensorStorageType::f32, "f32", GGML_TYPE_F32},
    {TensorStorageType::f16, "f16", GGML_TYPE_F16},
    {TensorStorageType::bf16, "bf16", GGML_TYPE_BF16},
    {TensorStorageType::i8, "i8", GGML_TYPE_I8},
    {TensorStorageType::q4_0, "q4_0", GGML_TYPE_Q4_0},
    {TensorStorageType::q4_1, "q4_1", GGML_TYPE_Q4_1},
    {TensorStorageType::q5_0, "q5_0", GGML_TYPE_Q5_0},
    {TensorStorageType::q5_1, "q5_1", GGML_TYPE_Q5_1},
    {TensorStorageType::q2_k, "q2_k", GGML_TYPE_Q2_K},
    {TensorStorageType::q3_k, "q3_k", GGML_TYPE_Q3_K},
    {TensorStorageType::q4_k, "q4_k", GGML_TYPE_Q4_K},
    {TensorStorageType::q5_k, "q5_k", GGML_TYPE_Q5_K},
    {TensorStorageType::q6_k, "q6_k", GGML_TYPE_Q6_K},
    {TensorStorageType::q8_0, "q8_0", GGML_TYPE_Q8_0},
};
// Bounds the index checks in tensor_storage_type_name and tensor_storage_ggml_type. An enumeration
// value cast from an out-of-range integer then yields "unknown" or a throw instead of a read past
// the 15 rows.
constexpr std::size_t kStorageCount = sizeof(kStorageRows) / sizeof(kStorageRows[0]);

// Accepted user spellings. Several of them, such as "auto" and "original", select native.
struct TextForm {
    const char* text;
    TensorStorageType type;
};

// Compared against lower-cased input, so every entry must be written in lower case. The first
// equal entry wins.
constexpr TextForm kTextForms[] = {
    {"native", TensorStorageType::native},   {"source", TensorStorageType::native},
    {"auto", TensorStorageType::native},     {"orig", TensorStorageType::native},
    {"original", TensorStorageType::native}, {"f32", TensorStorageType::f32},
    {"float32", TensorStorageType::f32},     {"f16", TensorStorageType::f16},
    {"float16", TensorStorageType::f16},     {"fp16", TensorStorageType::f16},
    {"bf16", TensorStorageType::bf16},       {"bfloat16", TensorStorageType::bf16},
    {"q4_0", TensorStorageType::q4_0},       {"q4_1", TensorStorageType::q4_1},
    {"q5_0", TensorStorageType::q5_0},       {"q5_1", TensorStorageType::q5_1},
    {"q2_k", TensorStorageType::q2_k},       {"q3_k", TensorStorageType::q3_k},
    {"q4_k", TensorStorageType::q4_k},       {"q5_k", TensorStorageType::q5_k},
    {"q6_k", TensorStorageType::q6_k},       {"q8_0", TensorStorageType::q8_0},
};

// Stored dtype names: `storage` is native when the dtype has no storage type,
// `exact` tells whether the name is the ggml type's own short name.
struct DtypeRow {
    const char* dtype;
    ggml_type ggml;
    TensorStorageType storage;
    // False for aliases such as "float32". dtype_matches_ggml_type then reports no match even
    // though the ggml type is the same.
    bool exact;
};

// "bool" decodes as I8 but has native storage. ggml_type_of_dtype therefore accepts it while
// native_tensor_storage_type rejects it.
constexpr DtypeRow kDtypeRows[] = {
    {"f32", GGML_TYPE_F32, TensorStorageType::f32, true},
    {"float32", GGML_TYPE_F32, TensorStorageType::f32, false},
    {"f16", GGML_TYPE_F16, TensorStorageType::f16, true},
    {"float16", GGML_TYPE_F16, TensorStorageType::f16, false},
    {"fp16", GGML_TYPE_F16, TensorStorageType::f16, false},
    {"bf16", GGML_TYPE_BF16, TensorStorageType::bf16, true},
    {"bfloat16", GGML_TYPE_BF16, TensorStorageType::bf16, false},
    {"i8", GGML_TYPE_I8, TensorStorageType::i8, true},
    {"int8", GGML_TYPE_I8, TensorStorageType::i8, false},
    {"bool", GGML_TYPE_I8, TensorStorageType::native, false},
    {"boolean", GGML_TYPE_I8, TensorStorageType::native, false},
    {"i16", GGML_TYPE_I16, TensorStorageType::native, false},
    {"int16", GGML_TYPE_I16, TensorStorageType::native, false},
    {"i32", GGML_TYPE_I32, TensorStorageType::native, false},
    {"int32", GGML_TYPE_I32, TensorStorageType::native, false},
    {"i64", GGML_TYPE_I64, TensorStorageType::native, false},
    {"int64", GGML_TYPE_I64, TensorStorageType::native, false},
    {"q4_0", GGML_TYPE_Q4_0, TensorStorageType::q4_0, true},
    {"q4_1", GGML_TYPE_Q4_1, TensorStorageType::q4_1, true},
    {"q5_0", GGML_TYPE_Q5_0, TensorStorageType::q5_0, true},
    {"q5_1", GGML_TYPE_Q5_1, TensorStorageType::q5_1, true},
    {"q2_k", GGML_TYPE_Q2_K, TensorStorageType::q2_k, true},
    {"q3_k", GGML_TYPE_Q3_K, TensorStorageType::q3_k, true},
    {"q4_k", GGML_TYPE_Q4_K, TensorStorageType::q4_k, true},
    {"q5_k", GGML_TYPE_Q5_K, TensorStorageType::q5_k, true},
    {"q6_k", GGML_TYPE_Q6_K, TensorStorageType::q6_k, true},
    {"q8_0", GGML_TYPE_Q8_0, TensorStorageType::q8_0, true},
};

// Linear, case-insensitive scan that returns the first equal row or nullptr. For example, "F32" is
// lower-cased to "f32" and finds the first row.
const DtypeRow* find_dtype(std::string_view dtype) {
    const std::string lower = ascii_lower(dtype);
    for (const DtypeRow& row : kDtypeRows) {
        if (lower == row.dtype) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Casting to int32 lets negative values and values past the table fail the same range check.
const char* tensor_storage_type_name(TensorStorageType type) {
    const auto index = static_cast<std::int32_t>(type);
    if (index < 0 || static_cast<std::size_t>(index) >= kStorageCount) {
        return "unknown";
    }
    return kStorageRows[index].name;
}

// The list is built once, on the first call, as a function-local static, and it follows the row
// order of kStorageRows.
const std::vector<std::string>& tensor_storage_type_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const StorageRow& row : kStorageRows) {
            out.emplace_back(row.name);
        }
        return out;
    }();
    return names;
}

// Matching uses the lower-cased copy, while the error message quotes the text exactly as it was
// given.
TensorStorageType parse_tensor_storage_type(std::string_view text) {
    const std::string lower = ascii_lower(text);
    for (const TextForm& form : kTextForms) {
        if (lower == form.text) {
            return form.type;
        }
    }
    throw std::runtime_error("unsupported tensor storage type: " + std::string(text));
}

// "BF16" yields bf16. "BOOL" finds a row whose storage is native and so throws, as does a dtype
// not in the table.
TensorStorageType native_tensor_storage_type(std::string_view dtype) {
    const DtypeRow* row = find_dtype(dtype);
    if (row == nullptr || row->storage == TensorStorageType::native) {
        throw std::runtime_error("unsupported native tensor dtype: " + std::string(dtype));
    }
    return row->storage;
}

// native is tested before the range check, so it gets its own message instead of "unknown tensor
// storage type".
ggml_type tensor_storage_ggml_type(TensorStorageType type) {
    const auto index = static_cast<std::int32_t>(type);
    if (type == TensorStorageType::native) {
        throw std::runtime_error("native tensor storage type must be resolved before creating a ggml tensor");
    }
    if (index < 0 || static_cast<std::size_t>(index) >= kStorageCount) {
        throw std::runtime_error("unknown tensor storage type");
    }
    return kStorageRows[index].ggml;
}

// Three conditions must all hold: the dtype is known, it is the exact short name, and its ggml
// type is equal. "F32" with GGML_TYPE_F32 gives true; "float32" gives false because its row is not
// exact; an unknown dtype gives false.
bool dtype_matches_ggml_type(std::string_view dtype, ggml_type type) {
    const DtypeRow* row = find_dtype(dtype);
    return row != nullptr && row->exact && row->ggml == type;
}

// Unlike native_tensor_storage_type, rows with native storage are accepted here. For example,
// "int64" yields GGML_TYPE_I64.
ggml_type ggml_type_of_dtype(std::string_view dtype) {
    const DtypeRow* row = find_dtype(dtype);
    if (row == nullptr) {
        throw std::runtime_error("unsupported tensor dtype for GGUF: " + std::string(dtype));
    }
    return row->ggml;
}

// Only a trailing '*' is a wildcard; a '*' anywhere else must match literally. A lone "*" leaves
// an empty prefix and so matches every name, including the empty name.
bool tensor_name_matches_pattern(std::string_view name, std::string_view pattern) {
    if (pattern.empty()) {
        return false;
    }
    if (pattern.back() == '*') {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        // substr clamps to the name's length, so a name shorter than the prefix compares unequal
        // instead of throwing.
        return name.substr(0, prefix.size()) == prefix;
    }
    return name == pattern;
}

// Rules are tried in vector order and the first match wins, so a more specific pattern must come
// before a broader one. An empty rule list yields nullopt.
std::optional<TensorStorageType> find_tensor_storage_override(std::string_view name,
                                                              const std::vector<TensorStorageOverride>& rules) {
    for (const TensorStorageOverride& rule : rules) {
        if (tensor_name_matches_pattern(name, rule.pattern)) {
            return rule.storage;
        }
    }
    return std::nullopt;
}

}  // namespace engine::assets
