/*
 * Maps a model path, either a file or a directory, to the GGUF file that holds the model and the
 * folder its side files live in. A directory is searched in a fixed order for its GGUF. When the
 * chosen GGUF embeds side files, they are unpacked and that folder becomes the root in place of
 * the model directory.
 */
#include "assets/model_path.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "assets/gguf_embedded.h"
#include "assets/gguf_sidecars.h"
#include "spec/file_helpers.h"
#include "spec/model_spec_context.h"

namespace engine::assets {

namespace fs = std::filesystem;

std::vector<fs::path> list_gguf_files(const fs::path& directory) {
    std::vector<fs::path> out;
    if (!spec::is_directory_path(directory)) return out;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        const fs::path path = directory / entry.path().filename();
        if (spec::is_gguf_file(path)) out.push_back(path);
    }
    // Directory iteration order is unspecified; sorting makes the returned list the same on every
    // run.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<fs::path> find_model_gguf(const fs::path& directory) {
    const fs::path preferred = directory / "model.gguf";
    if (spec::is_regular_file_path(preferred)) return preferred;
    const std::vector<fs::path> files = list_gguf_files(directory);
    // With two or more GGUF files and no "model.gguf", nothing is chosen, rather than picking one
    // arbitrarily.
    if (files.size() == 1) return files.front();
    return std::nullopt;
}

ResolvedModelPath resolve_model_path(const fs::path& model_path, const fs::path& default_name) {
    const bool is_directory = spec::is_directory_path(model_path);
    fs::path candidate;
    if (is_directory) {
        candidate = model_path / default_name;
        if (!spec::is_regular_file_path(candidate)) {
            // If nothing is found, candidate stays directory / default_name. It is not a GGUF
            // file, so gguf is left empty and the root is the directory.
            if (const auto found = find_model_gguf(model_path)) candidate = *found;
        }
    } else {
        if (!spec::is_regular_file_path(model_path)) {
            throw std::runtime_error("model path does not exist: " + model_path.string());
        }
        candidate = model_path;
    }
    // For a file, the parent is taken from its absolute path, so a bare "model.gguf" gets the
    // current directory as its root.
    const fs::path model_dir = fs::weakly_canonical(is_directory ? model_path : fs::absolute(model_path).parent_path());
    ResolvedModelPath resolved{model_dir, std::nullopt};
    if (spec::is_gguf_file(candidate)) {
        resolved.gguf = fs::weakly_canonical(candidate);
        if (has_embedded_files(candidate)) {
            resolved.root = materialize_gguf_sidecars(candidate);
        }
    }
    return resolved;
}

}  // namespace engine::assets
