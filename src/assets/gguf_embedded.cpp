/*
 * Reads a model specification and side files that a GGUF file carries in its own metadata keys,
 * after GgufMetadata has checked and parsed the header. The spec needs its version, family and
 * JSON keys all together, or none of them. Side files use one of two layouts: binary (names, an
 * offsets array one longer than the names, and a byte blob) or text (parallel name and content
 * string arrays). Names are normalised, and any unsafe name aborts the whole read. The listing
 * helpers reuse the same read without copying contents.
 */
#include "assets/gguf_embedded.h"

#include <gguf.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "assets/gguf_file.h"

namespace engine::assets {
namespace {

constexpr const char* kMetadataFailure = "failed to read GGUF metadata: ";

std::runtime_error error(const std::string& message) { return std::runtime_error(message); }

}  // namespace

// Absolute and drive-letter names are refused before normalising. Backslashes become slashes so
// that Windows-style names split into parts on any host.
std::optional<std::string> normalize_embedded_file_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return std::nullopt;
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::filesystem::path normal = std::filesystem::path(text).lexically_normal();
    // After normalising, a leading ".." means the name climbs above the root ("a/../../b" becomes
    // "../b"), and "." means it names the root. A name with no filename ends in a separator ("a/"
    // stays "a/").
    if (normal.empty() || *normal.begin() == ".." || normal == "." || !normal.has_filename()) return std::nullopt;
    return normal.generic_string();
}

std::optional<EmbeddedModelSpec> read_embedded_model_spec(const std::filesystem::path& gguf_path) {
    const GgufMetadata meta(gguf_path, kMetadataFailure);
    const std::int64_t version = meta.find(gguf_keys::kModelSpecVersion);
    const std::int64_t family = meta.find(gguf_keys::kModelSpecFamily);
    const std::int64_t json = meta.find(gguf_keys::kModelSpecJson);
    // With no version key, the absence of both other keys means there is no spec, but a partial
    // set without a version is an error.
    if (version < 0) {
        if (family < 0 && json < 0) return std::nullopt;
        throw error("GGUF embedded model spec metadata is invalid");
    }
    if (family < 0 || json < 0 || meta.type_of(version) != GgufValueType::uint32 ||
        meta.type_of(family) != GgufValueType::string || meta.type_of(json) != GgufValueType::string) {
        throw error("GGUF embedded model spec metadata is invalid");
    }
    // The type was checked above, so reading the value as u32 is valid; only version 1 is
    // accepted.
    const std::uint32_t number = gguf_get_val_u32(meta.gguf(), version);
    if (number != 1) {
        throw error("unsupported GGUF embedded model spec version: " + std::to_string(number));
    }
    EmbeddedModelSpec spec{gguf_get_val_str(meta.gguf(), family), gguf_get_val_str(meta.gguf(), json)};
    if (spec.family.empty() || spec.json.empty()) {
        throw error("GGUF embedded model spec is empty");
    }
    return spec;
}

std::vector<EmbeddedFile> read_embedded_files(const std::filesystem::path& gguf_path, bool with_contents) {
    const GgufMetadata meta(gguf_path, kMetadataFailure);
    const std::int64_t names = meta.find(gguf_keys::kEmbeddedNames);
    const std::int64_t offsets = meta.find(gguf_keys::kEmbeddedOffsets);
    const std::int64_t data = meta.find(gguf_keys::kEmbeddedData);
    const std::int64_t contents = meta.find(gguf_keys::kEmbeddedContents);
    // Either binary key selects the binary layout, even when the contents key is also present.
    const bool binary = offsets >= 0 || data >= 0;
    if (names < 0 && contents < 0) {
        if (binary) throw error("GGUF embedded binary sidecar metadata is invalid");
        return {};
    }
    std::size_t count = 0;
    if (binary) {
        if (!meta.is_array_of(names, GgufValueType::string) || !meta.is_array_of(offsets, GgufValueType::uint64) ||
            !meta.is_array_of(data, GgufValueType::uint8) || meta.array_size(offsets) != meta.array_size(names) + 1) {
            throw error("GGUF embedded binary sidecar metadata is invalid");
        }
        count = meta.array_size(names);
    } else {
        if (!meta.is_array_of(names, GgufValueType::string) || !meta.is_array_of(contents, GgufValueType::string) ||
            meta.array_size(names) != meta.array_size(contents)) {
            throw error("GGUF embedded sidecar metadata is invalid");
        }
        count = meta.array_size(names);
    }
    std::vector<EmbeddedFile> files;
    files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string stored = meta.array_string(names, i);
        std::optional<std::string> name = normalize_embedded_file_name(stored);
        if (!name) {
            throw error("GGUF contains an unsafe embedded sidecar name: " + stored);
        }
        EmbeddedFile file{std::move(*name), {}};
        if (binary) {
            const auto* bounds = static_cast<const std::uint64_t*>(meta.array_data(offsets));
            const std::uint64_t begin = bounds[i];
            const std::uint64_t end = bounds[i + 1];
            // Every range is checked even when contents are not wanted, so listing names also
            // rejects a malformed layout.
            if (end < begin || end > meta.array_size(data)) {
                throw error("GGUF embedded sidecar byte range is invalid");
            }
            // An empty range skips the copy, so the blob pointer is read only for files with
            // bytes.
            if (with_contents && begin != end) {
                const auto* bytes = static_cast<const char*>(meta.array_data(data));
                file.contents.assign(bytes + begin, bytes + end);
            }
        } else if (with_contents) {
            file.contents = meta.array_string(contents, i);
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<std::string> list_embedded_file_names(const std::filesystem::path& gguf_path) {
    std::vector<std::string> names;
    for (EmbeddedFile& file : read_embedded_files(gguf_path, false)) names.push_back(std::move(file.name));
    return names;
}

// The full read validates every name and range, so a malformed layout throws instead of returning
// false.
bool has_embedded_files(const std::filesystem::path& gguf_path) {
    return !read_embedded_files(gguf_path, false).empty();
}

}  // namespace engine::assets
