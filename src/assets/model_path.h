#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace engine::assets {

// Where a model's side files live and which GGUF file holds it.
struct ResolvedModelPath {
    std::filesystem::path root;                 // weakly canonical
    std::optional<std::filesystem::path> gguf;  // weakly canonical; empty without a GGUF
};

// Regular files directly inside `directory` whose extension is ".gguf" (any
// case), sorted; empty when it is not a directory.
std::vector<std::filesystem::path> list_gguf_files(const std::filesystem::path& directory);

// directory / "model.gguf" when it is a file, else the directory's only GGUF.
std::optional<std::filesystem::path> find_model_gguf(const std::filesystem::path& directory);

// Resolves a model path (a file or a directory) to its GGUF file and root.
// A directory's GGUF is `default_name`, else "model.gguf", else its only GGUF
// file. A GGUF that embeds side files has them unpacked and that directory is
// the root; otherwise the root is the model directory. Throws
// "model path does not exist: <path>".
ResolvedModelPath resolve_model_path(const std::filesystem::path& model_path,
                                     const std::filesystem::path& default_name);

}  // namespace engine::assets
