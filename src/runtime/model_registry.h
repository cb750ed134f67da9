// The ordered list of model loaders through which every model is inspected
// and loaded, and how that list is built and configured.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/model_records.h"
#include "runtime/voice_model.h"

namespace engine::runtime {

using LoaderList = std::vector<std::shared_ptr<IVoiceModelLoader>>;

class ModelRegistry {
public:
    explicit ModelRegistry(LoaderList loaders);

    const LoaderList& loaders() const { return loaders_; }

    // Family names of every loader, sorted by bytes, without duplicates.
    std::vector<std::string> families() const;
    // A loader's family or one of its aliases equals `name` exactly.
    bool has_family(std::string_view name) const noexcept;
    // With a family hint: the first loader with that family or alias; without:
    // the first whose can_load answers true. Null when none.
    const IVoiceModelLoader* select_loader(const ModelLoadRequest& request) const;
    void validate_request(const ModelLoadRequest& request) const;

    ModelInspection inspect(const ModelLoadRequest& request) const;
    ModelInspection inspect_path(const std::filesystem::path& model_path) const;
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest& request) const;
    std::unique_ptr<ILoadedVoiceModel> load_path(const std::filesystem::path& model_path) const;

    // Descriptions of every loader, sorted by family name.
    std::vector<LoaderDescriptor> describe_loaders() const;

private:
    LoaderList loaders_;
};

// The built-in loaders, each made fresh, in registry order.
LoaderList make_builtin_loaders();

// The built-in loaders, or those a registry configuration file names (keys
// "families", else "loaders": comma-separated family names), in its order.
LoaderList load_registry_loaders(const std::optional<std::filesystem::path>& config_path);
LoaderList load_registry_loaders(const std::optional<std::filesystem::path>& config_path, const LoaderList& builtins);
std::vector<std::string> read_registry_config(const std::filesystem::path& path);
std::vector<std::string> split_comma_list(std::string_view value);
LoaderList select_configured_loaders(const std::vector<std::string>& names, const LoaderList& builtins);
void append_loader(LoaderList& loaders, std::shared_ptr<IVoiceModelLoader> loader);

// The "runtime.model." trace lines of a loaded model (only while tracing).
void trace_model_inspection(const ModelInspection& inspection, const ILoadedVoiceModel& model);

}  // namespace engine::runtime
