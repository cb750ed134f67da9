#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "assets/tensor_source.h"

namespace engine::assets {

// Opens a weights file as the source its name calls for (ASCII
// case-insensitive): "*.safetensors.index.json" a sharded set, ".safetensors"
// one safetensors file, ".gguf" a GGUF file. Anything else throws
// "unsupported tensor source format: <path>".
std::shared_ptr<TensorSource> open_tensor_source(const std::filesystem::path& path);

// One opening of a weights file and of everything it leads to: an index, the
// indexes it names and their shards. Each file is opened once per walk.
struct TensorSourceWalk {
    // Every file opened, in the order of opening, as the path it was named by.
    std::vector<std::filesystem::path> files;
    // The indexes being opened (weakly canonical), outermost first.
    std::vector<std::filesystem::path> open_indexes;
    // The sources opened so far, by weakly canonical path.
    std::map<std::filesystem::path, std::shared_ptr<TensorSource>> opened;
};

// open_tensor_source as one step of `walk`: a file the walk opened before is
// shared, and every file newly opened is added to `walk.files`, so a caller
// learns exactly which files the source reads.
std::shared_ptr<TensorSource> open_tensor_source(const std::filesystem::path& path, TensorSourceWalk& walk);

// open_tensor_source, seen through the name space `prefix` (none when empty).
std::shared_ptr<TensorSource> open_prefixed_tensor_source(const std::filesystem::path& path, std::string_view prefix);

}  // namespace engine::assets
