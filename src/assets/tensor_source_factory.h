#pragma once

#include <filesystem>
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

// The files open_tensor_source reads for a path: the path itself, and for an
// index the shards it names (with the index's own messages).
std::vector<std::filesystem::path> tensor_source_files(const std::filesystem::path& path);

// open_tensor_source, seen through the name space `prefix` (none when empty).
std::shared_ptr<TensorSource> open_prefixed_tensor_source(const std::filesystem::path& path, std::string_view prefix);

}  // namespace engine::assets
