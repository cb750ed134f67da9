/*
 * Opens a tensor source by file name and shares sources through a TensorSourceWalk.
 * open_tensor_source keys each path by its weakly canonical form and returns the earlier source
 * for a key it has seen; otherwise it records the path in walk.files, picks a reader by suffix,
 * compared in lower case (shard index, .safetensors or .gguf), and remembers the result. Index
 * files receive the same walk, so shards they open are shared as well.
 */
#include "assets/tensor_source_factory.h"

#include <cctype>
#include <stdexcept>
#include <string>
#include <system_error>

#include "assets/gguf_source.h"
#include "assets/indexed_source.h"
#include "assets/packed_sources.h"
#include "assets/safetensors_source.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_index_path(const fs::path& path) {
    // The whole filename is compared because extension() would give only ".json".
    return ends_with(ascii_lower(path.filename().string()), ".safetensors.index.json");
}

std::shared_ptr<TensorSource> open_by_name(const fs::path& path, TensorSourceWalk& walk) {
    if (is_index_path(path)) return open_indexed_tensor_source(path, path.parent_path(), walk);
    const std::string extension = ascii_lower(path.extension().string());
    if (extension == ".safetensors") {
        return std::make_shared<SafeTensorSource>(path);
    }
    if (extension == ".gguf") {
        return std::make_shared<GgufTensorSource>(path);
    }
    throw std::runtime_error("unsupported tensor source format: " + path.string());
}

}  // namespace

std::shared_ptr<TensorSource> open_tensor_source(const fs::path& path) {
    TensorSourceWalk walk;
    return open_tensor_source(path, walk);
}

std::shared_ptr<TensorSource> open_tensor_source(const fs::path& path, TensorSourceWalk& walk) {
    std::error_code error;
    fs::path key = fs::weakly_canonical(path, error);
    // When canonicalisation fails the path as given is the key, so two spellings of one file may
    // then open it twice.
    if (error) key = path;
    if (const auto found = walk.opened.find(key); found != walk.opened.end()) return found->second;
    // The path is recorded before opening, so walk.files lists it even when opening throws; only a
    // successful open is cached.
    walk.files.push_back(path);
    std::shared_ptr<TensorSource> source = open_by_name(path, walk);
    walk.opened.emplace(key, source);
    return source;
}

// A fresh walk is used, so nothing is shared with sources opened elsewhere.
std::shared_ptr<TensorSource> open_prefixed_tensor_source(const fs::path& path, std::string_view prefix) {
    return make_prefixed_tensor_source(open_tensor_source(path), prefix);
}

}  // namespace engine::assets
