#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/binary_file.h"

struct gguf_context;
struct ggml_context;

namespace engine::assets {

// Keys of the system's own GGUF metadata.
namespace gguf_keys {
inline constexpr const char* kTensorNames = "korvel.tensor_names";
inline constexpr const char* kTensorRanks = "korvel.tensor_ranks";
inline constexpr const char* kTensorShapes = "korvel.tensor_shapes";
inline constexpr const char* kModelSpecVersion = "korvel.model_spec.version";
inline constexpr const char* kModelSpecFamily = "korvel.model_spec.family";
inline constexpr const char* kModelSpecJson = "korvel.model_spec.json";
inline constexpr const char* kEmbeddedNames = "korvel.embedded_files.names";
inline constexpr const char* kEmbeddedOffsets = "korvel.embedded_files.offsets";
inline constexpr const char* kEmbeddedData = "korvel.embedded_files.data";
inline constexpr const char* kEmbeddedContents = "korvel.embedded_files.contents";
}  // namespace gguf_keys

// GGUF value type numbers as the format defines them.
enum class GgufValueType : int {
    uint8 = 0,
    int8 = 1,
    uint16 = 2,
    int16 = 3,
    uint32 = 4,
    int32 = 5,
    float32 = 6,
    boolean = 7,
    string = 8,
    array = 9,
    uint64 = 10,
    int64 = 11,
    float64 = 12,
};

// Walks the header of a GGUF image (magic, version, key/value pairs and tensor
// infos) and checks every count, length, type and shape against the bytes
// actually present, so that the image can be handed to ggml's reader without
// anything in it triggering one of ggml's fatal assertions. Returns an empty
// optional when the header is sound, else the reason it is not.
std::optional<std::string> check_gguf_header(const std::uint8_t* data, std::uint64_t size);

// The metadata of one GGUF file: the file mapped read-only, its header checked
// and parsed by ggml's reader (metadata only), with the tensor context ggml
// builds for the tensor shapes. Both contexts are freed with the object.
class GgufMetadata {
public:
    // Failures throw `failure_prefix` followed by the path (and, for a header
    // that is not sound, the reason in parentheses).
    GgufMetadata(const std::filesystem::path& path, std::string_view failure_prefix);
    ~GgufMetadata();
    GgufMetadata(const GgufMetadata&) = delete;
    GgufMetadata& operator=(const GgufMetadata&) = delete;

    gguf_context* gguf() const { return gguf_; }
    ggml_context* tensors() const { return tensors_; }
    // Hands the mapped file over (the metadata stays usable).
    BinaryFile take_file() { return std::move(file_); }

    // Key lookups; -1 when absent.
    std::int64_t find(const char* key) const;
    GgufValueType type_of(std::int64_t key) const;
    // Whether the key is an array whose elements have the given type.
    bool is_array_of(std::int64_t key, GgufValueType element) const;
    std::size_t array_size(std::int64_t key) const;
    // Element i of a string array, as a C string (ends at its first NUL byte).
    std::string array_string(std::int64_t key, std::size_t i) const;
    const void* array_data(std::int64_t key) const;

private:
    BinaryFile file_;
    gguf_context* gguf_ = nullptr;
    ggml_context* tensors_ = nullptr;
};

}  // namespace engine::assets
