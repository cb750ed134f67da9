#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "assets/tensor_info.h"

namespace engine::assets {

// Layout: 8-byte little-endian header length N, N bytes of JSON header
// (possibly space padded), then the data section. Tensor offsets are relative
// to the data section.
struct SafetensorsTensorEntry {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

struct SafetensorsHeader {
    std::filesystem::path path;  // weakly canonical
    std::unordered_map<std::string, std::string> metadata;
    std::unordered_map<std::string, SafetensorsTensorEntry> tensors;
    std::uint64_t data_start = 0;  // 8 + N
};

// Largest header accepted by the reader.
inline constexpr std::uint64_t kMaxSafetensorsHeaderBytes = 100ull * 1024 * 1024;

// Reads and validates the header of a safetensors file; the data section is
// not read. Beyond parsing, every tensor name must be valid UTF-8 without a
// NUL byte and appear once, and every tensor must have a known dtype whose size
// agrees with its shape and byte range, its range must lie inside the file's
// data section, and no two ranges may overlap. A header that fails any of
// this reads "invalid safetensors header: <path> (<what is wrong>)", naming
// the tensor (and its field) or __metadata__ where the fault lies in one.
SafetensorsHeader read_safetensors_header(const std::filesystem::path& path);

// Writes a complete file holding the tensors in list order. The file is
// written beside the target and renamed over it only once fully written, so a
// failed write leaves an existing file untouched.
void write_safetensors_file(const std::filesystem::path& path, const std::vector<RawTensor>& tensors);
// The same, with a "__metadata__" object of string values written first.
void write_safetensors_file(const std::filesystem::path& path, const std::vector<RawTensor>& tensors,
                            const std::map<std::string, std::string>& metadata);

// Byte size of a tensor of a known stored dtype and shape; empty for an
// unknown dtype. Throws for negative dimensions, an element count that
// overflows, or a quantised row length that is not a whole number of blocks.
std::optional<std::uint64_t> stored_tensor_byte_size(std::string_view dtype, const std::vector<std::int64_t>& shape,
                                                     std::string_view name);

// JSON string body of a text (quotation mark, backslash and control bytes escaped).
std::string escape_json_string(std::string_view text);
// "[1,2,3]" without spaces; "[]" for an empty list.
std::string format_shape_json(const std::vector<std::int64_t>& shape);
std::ostream& write_u64_le(std::ostream& out, std::uint64_t value);

}  // namespace engine::assets
