#include "assets/tensor_source_factory.h"

#include <cctype>
#include <stdexcept>
#include <string>

#include "assets/gguf_source.h"
#include "assets/indexed_source.h"
#include "assets/packed_sources.h"
#include "assets/safetensors_source.h"

namespace engine::assets {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_index_path(const std::filesystem::path& path) {
    return ends_with(ascii_lower(path.filename().string()), ".safetensors.index.json");
}

}  // namespace

std::shared_ptr<TensorSource> open_tensor_source(const std::filesystem::path& path) {
    if (is_index_path(path)) return open_indexed_tensor_source(path, path.parent_path());
    const std::string extension = ascii_lower(path.extension().string());
    if (extension == ".safetensors") {
        return std::make_shared<SafeTensorSource>(path);
    }
    if (extension == ".gguf") {
        return std::make_shared<GgufTensorSource>(path);
    }
    throw std::runtime_error("unsupported tensor source format: " + path.string());
}

std::shared_ptr<TensorSource> open_prefixed_tensor_source(const std::filesystem::path& path, std::string_view prefix) {
    return make_prefixed_tensor_source(open_tensor_source(path), prefix);
}

std::vector<std::filesystem::path> tensor_source_files(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> files = {path};
    if (is_index_path(path)) {
        const std::vector<std::filesystem::path> shards = list_index_shards(path, path.parent_path());
        files.insert(files.end(), shards.begin(), shards.end());
    }
    return files;
}

}  // namespace engine::assets
