/*
 * Implements AssetRegistry. Each id maps to a weakly canonical path in files_, and tensor ids also
 * keep a name prefix in tensors_. Model-relative adds join onto model_root_ and throw when it is
 * empty. tensor_source opens each container once, shared by path, and memoizes the result per id.
 * The readers resolve ids through file_path, so unknown ids throw before any reading.
 */
#include "spec/asset_registry.h"

#include <algorithm>
#include <stdexcept>

#include "assets/packed_sources.h"
#include "assets/tensor_source_factory.h"
#include "spec/file_helpers.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_root_required() {
    throw std::runtime_error("asset model_root is required for model-relative resources");
}

}  // namespace

AssetRegistry::AssetRegistry(fs::path model_root) : model_root_(std::move(model_root)) {}

void AssetRegistry::add_file(std::string id, const fs::path& path) {
    if (id.empty()) throw std::runtime_error("asset resource id must not be empty");
    // Existence is checked first and the duplicate id last. A duplicate throws and leaves files_
    // unchanged.
    if (!is_regular_file_path(path)) throw std::runtime_error("asset resource file does not exist: " + path.string());
    fs::path canonical = fs::weakly_canonical(path);
    if (files_.count(id) != 0) throw std::runtime_error("duplicate asset resource id: " + id);
    files_.emplace(std::move(id), std::move(canonical));
}

void AssetRegistry::add_model_file(std::string id, const fs::path& relative_path) {
    if (model_root_.empty()) throw_root_required();
    add_file(std::move(id), model_root_ / relative_path);
}

// The file is checked before the id, so a missing file returns false even for an empty or
// duplicate id. Otherwise the throws in add_file apply.
bool AssetRegistry::try_add_model_file(std::string id, const fs::path& relative_path) {
    if (model_root_.empty()) throw_root_required();
    const fs::path path = model_root_ / relative_path;
    if (!is_regular_file_path(path)) return false;
    add_file(std::move(id), path);
    return true;
}

void AssetRegistry::add_model_files(const std::vector<ModelFileEntry>& entries) {
    for (const ModelFileEntry& entry : entries) {
        // The root check sits inside the loop: an empty list never throws, and entries added
        // before a throw stay registered.
        if (model_root_.empty()) throw_root_required();
        const fs::path path = model_root_ / entry.relative_path;
        // Optional entries whose file is absent are skipped. Required ones go to add_file, which
        // throws when the file is missing.
        if (entry.required || is_regular_file_path(path)) add_file(entry.id, path);
    }
}

void AssetRegistry::add_tensor(std::string id, const fs::path& path, std::string prefix) {
    // Validate everything before the first table changes, so a failure leaves
    // both tables as they were.
    if (id.empty()) throw std::runtime_error("asset resource id must not be empty");
    if (!is_regular_file_path(path)) throw std::runtime_error("asset resource file does not exist: " + path.string());
    fs::path canonical = fs::weakly_canonical(path);
    if (files_.count(id) != 0) throw std::runtime_error("duplicate asset resource id: " + id);
    AssetTensorResource resource{canonical, std::move(prefix)};
    // The id enters files_ too, so file_path and has_file also work for tensor ids.
    auto inserted = files_.emplace(id, std::move(canonical)).first;
    try {
        tensors_.emplace(std::move(id), std::move(resource));
    } catch (...) {
        files_.erase(inserted);
        throw;
    }
}

const fs::path* AssetRegistry::find_file(std::string_view id) const noexcept {
    // Building the std::string may throw. Catching that keeps the noexcept promise by answering
    // nullptr.
    try {
        auto it = files_.find(std::string(id));
        return it != files_.end() ? &it->second : nullptr;
    } catch (...) {
        return nullptr;
    }
}

bool AssetRegistry::has_file(std::string_view id) const noexcept { return find_file(id) != nullptr; }

const fs::path& AssetRegistry::file_path(std::string_view id) const {
    const fs::path* path = find_file(id);
    if (path == nullptr) throw std::runtime_error("missing asset resource: " + std::string(id));
    return *path;
}

std::vector<std::pair<std::string, fs::path>> AssetRegistry::list_files() const {
    std::vector<std::pair<std::string, fs::path>> list(files_.begin(), files_.end());
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return list;
}

fs::path AssetRegistry::require_model_root() const {
    if (model_root_.empty()) throw_root_required();
    return model_root_;
}

fs::path AssetRegistry::model_relative_path(const fs::path& relative_path) const {
    if (model_root_.empty()) throw_root_required();
    return model_root_ / relative_path;
}

std::shared_ptr<assets::TensorSource> AssetRegistry::tensor_source(std::string_view id) {
    const std::string key(id);
    // A repeated id returns the memoized pointer without touching the file system.
    if (auto it = sources_by_id_.find(key); it != sources_by_id_.end()) return it->second;

    const AssetTensorResource* resource = nullptr;
    if (auto it = tensors_.find(key); it != tensors_.end()) resource = &it->second;
    // Plain file ids resolve through file_path, which throws for unknown ids. The resulting path
    // string keys sources_by_path_.
    const fs::path container = fs::weakly_canonical(resource != nullptr ? resource->canonical_path : file_path(id));
    const std::string path_key = container.string();

    std::shared_ptr<assets::TensorSource> opened;
    // For example, ids "enc" and "dec" on one file, with prefixes "encoder." and "decoder.", open
    // it once and get two prefixed views.
    if (auto it = sources_by_path_.find(path_key); it != sources_by_path_.end()) {
        opened = it->second;
    } else {
        opened = assets::open_tensor_source(container);
        sources_by_path_.emplace(path_key, opened);
    }
    std::shared_ptr<assets::TensorSource> result =
        resource != nullptr ? assets::make_prefixed_tensor_source(opened, resource->prefix) : opened;
    // If open_tensor_source throws, neither map changes, so a later call tries again.
    sources_by_id_.emplace(key, result);
    return result;
}

std::string AssetRegistry::read_text(std::string_view id) const { return read_text_file(file_path(id)); }

JsonValue AssetRegistry::read_json(std::string_view id) const { return read_json_file(file_path(id)); }

JsonValue AssetRegistry::read_json_relaxed(std::string_view id) const { return read_json_file_relaxed(file_path(id)); }

YamlConfig AssetRegistry::read_yaml(std::string_view id) const {
    return parse_yaml_config(read_text_file(file_path(id)));
}

}  // namespace engine::spec
