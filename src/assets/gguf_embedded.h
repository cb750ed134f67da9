#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::assets {

// A model specification carried inside a GGUF file.
struct EmbeddedModelSpec {
    std::string family;
    std::string json;
};

// A side file carried inside a GGUF file: its name relative to the package
// root ('/' separated, normalised) and its bytes.
struct EmbeddedFile {
    std::string name;
    std::string contents;
};

// The normalised form of a side-file name ("a\\b" and "a/./x/../b" become
// "a/b"), or empty when the name is unsafe: empty, absolute, with a drive
// prefix, climbing out with "..", or not naming a file.
std::optional<std::string> normalize_embedded_file_name(std::string_view name);

// The embedded specification; empty when the file has none.
std::optional<EmbeddedModelSpec> read_embedded_model_spec(const std::filesystem::path& gguf_path);

// The embedded side files in stored order; contents are left empty unless
// asked for.
std::vector<EmbeddedFile> read_embedded_files(const std::filesystem::path& gguf_path, bool with_contents);
std::vector<std::string> list_embedded_file_names(const std::filesystem::path& gguf_path);
bool has_embedded_files(const std::filesystem::path& gguf_path);

}  // namespace engine::assets
