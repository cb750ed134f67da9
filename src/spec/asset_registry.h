// A model's files by resource id: registered once while the model loads,
// then handed out as paths, parsed documents or opened tensor containers.
// Each container file is opened at most once per registry.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "assets/tensor_source.h"
#include "spec/json_value.h"
#include "spec/yaml_config.h"

namespace engine::spec {

struct AssetTensorResource {
    std::filesystem::path canonical_path;
    std::string prefix;  // tensor-name prefix inside the container; empty: all of it
};

struct ModelFileEntry {
    std::string id;
    std::filesystem::path relative_path;
    bool required = true;
};

class AssetRegistry {
public:
    explicit AssetRegistry(std::filesystem::path model_root);
    AssetRegistry(AssetRegistry&&) = default;
    AssetRegistry& operator=(AssetRegistry&&) = default;
    AssetRegistry(const AssetRegistry&) = delete;
    AssetRegistry& operator=(const AssetRegistry&) = delete;

    // Registers an existing regular file under a new, non-empty id.
    void add_file(std::string id, const std::filesystem::path& path);
    void add_model_file(std::string id, const std::filesystem::path& relative_path);
    void add_model_files(const std::vector<ModelFileEntry>& entries);
    bool try_add_model_file(std::string id, const std::filesystem::path& relative_path);
    // Registers a container file, whose tensors under `prefix` the id names.
    void add_tensor(std::string id, const std::filesystem::path& path, std::string prefix);

    const std::filesystem::path* find_file(std::string_view id) const noexcept;
    bool has_file(std::string_view id) const noexcept;
    const std::filesystem::path& file_path(std::string_view id) const;
    std::vector<std::pair<std::string, std::filesystem::path>> list_files() const;

    const std::filesystem::path& model_root() const { return model_root_; }
    std::filesystem::path require_model_root() const;
    std::filesystem::path model_relative_path(const std::filesystem::path& relative_path) const;

    // The same shared source on every call for an id.
    std::shared_ptr<assets::TensorSource> tensor_source(std::string_view id);
    std::string read_text(std::string_view id) const;
    JsonValue read_json(std::string_view id) const;
    JsonValue read_json_relaxed(std::string_view id) const;
    YamlConfig read_yaml(std::string_view id) const;

private:
    std::filesystem::path model_root_;
    std::unordered_map<std::string, std::filesystem::path> files_;
    std::unordered_map<std::string, AssetTensorResource> tensors_;
    std::unordered_map<std::string, std::shared_ptr<assets::TensorSource>> sources_by_id_;
    std::unordered_map<std::string, std::shared_ptr<assets::TensorSource>> sources_by_path_;
};

}  // namespace engine::spec
