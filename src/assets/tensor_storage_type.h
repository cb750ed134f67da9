#pragma once

#include <ggml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::assets {

// The element type in which a weight is kept once uploaded to a backend.
// `native` keeps the type the file stores and must be resolved against the
// stored dtype before a ggml tensor is created.
enum class TensorStorageType : std::int32_t {
    native = 0,
    f32 = 1,
    f16 = 2,
    bf16 = 3,
    i8 = 4,
    q4_0 = 5,
    q4_1 = 6,
    q5_0 = 7,
    q5_1 = 8,
    q2_k = 9,
    q3_k = 10,
    q4_k = 11,
    q5_k = 12,
    q6_k = 13,
    q8_0 = 14,
};

// Canonical lower-case name of a storage type ("native", "f32", ..., "q8_0");
// "unknown" for a value outside the enumeration.
const char* tensor_storage_type_name(TensorStorageType type);

// ASCII letters lower-cased, other bytes unchanged.
std::string ascii_lower(std::string_view text);

// The canonical names of every storage type, in enumeration order.
const std::vector<std::string>& tensor_storage_type_names();

// Parses a user-supplied storage type (ASCII case-insensitive, with aliases such
// as "float16" or "original"). Throws std::runtime_error
// "unsupported tensor storage type: <text>" for anything else.
TensorStorageType parse_tensor_storage_type(std::string_view text);

// Storage type of a stored dtype name ("F32", "bf16", "q4_k", ...). Throws
// "unsupported native tensor dtype: <dtype>" when the dtype has no storage type.
TensorStorageType native_tensor_storage_type(std::string_view dtype);

// ggml type of a resolved storage type.
ggml_type tensor_storage_ggml_type(TensorStorageType type);

// Whether the stored dtype name is the short name of exactly that ggml type,
// so its bytes can be used unchanged.
bool dtype_matches_ggml_type(std::string_view dtype, ggml_type type);

// ggml type used to decode a stored dtype (wider than the storage types:
// integers and booleans included). Throws "unsupported tensor dtype for GGUF: <dtype>".
ggml_type ggml_type_of_dtype(std::string_view dtype);

// One rule overriding the storage type of tensors whose names match `pattern`.
struct TensorStorageOverride {
    std::string pattern;
    TensorStorageType storage = TensorStorageType::native;
};

// Empty pattern matches nothing; "prefix*" matches names beginning with prefix;
// otherwise only the equal name matches.
bool tensor_name_matches_pattern(std::string_view name, std::string_view pattern);

// Storage of the first rule whose pattern matches the name.
std::optional<TensorStorageType> find_tensor_storage_override(std::string_view name,
                                                              const std::vector<TensorStorageOverride>& rules);

}  // namespace engine::assets
