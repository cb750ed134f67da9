/*
 * Routes every model inspection and load through an ordered list of loaders. inspect and load each
 * open a spec context scope for the request, validate it, then take the first loader that matches
 * the family hint or, without a hint, claims the request through can_load, so list order decides
 * which loader wins. While tracing, load also inspects first, only to write the runtime.model
 * trace lines after loading. The free functions build the list, either from the built-ins as given
 * or from the subset a flat config file names, and append_loader rejects null entries on the way
 * in.
 */
#include "runtime/model_registry.h"

#include <algorithm>
#include <stdexcept>

#include "enhance/audio_utilities.h"
#include "runtime/logging.h"
#include "spec/file_helpers.h"
#include "spec/flat_config.h"
#include "spec/model_spec_context.h"

namespace engine::runtime {
namespace {

bool exists_as_file_or_directory(const std::filesystem::path& path) {
    return spec::is_regular_file_path(path) || spec::is_directory_path(path);
}

// Exact, case-sensitive comparison against the family, then against each alias; aliases() is
// called once per check and its result held in a local vector.
bool matches_family(const IVoiceModelLoader& loader, std::string_view name) {
    if (loader.family() == name) return true;
    const std::vector<std::string> aliases = loader.aliases();
    return std::find(aliases.begin(), aliases.end(), name) != aliases.end();
}

ModelLoadRequest request_for_path(const std::filesystem::path& model_path) {
    ModelLoadRequest request;
    request.model_path = model_path;
    return request;
}

// The six C-locale white-space characters, tested directly so the result does not depend on the
// process locale.
bool is_list_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

ModelRegistry::ModelRegistry(LoaderList loaders) : loaders_(std::move(loaders)) {}

// Null loaders are skipped and aliases are not listed. Sorting before std::unique is required
// because unique only removes adjacent duplicates.
std::vector<std::string> ModelRegistry::families() const {
    std::vector<std::string> names;
    for (const auto& loader : loaders_) {
        if (loader) names.push_back(loader->family());
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Being noexcept, any exception from a loader's family() or aliases() is caught here and reported
// as false instead of terminating the process.
bool ModelRegistry::has_family(std::string_view name) const noexcept {
    try {
        return std::any_of(loaders_.begin(), loaders_.end(),
                           [&](const auto& loader) { return loader && matches_family(*loader, name); });
    } catch (...) {
        return false;
    }
}

// A family hint bypasses can_load entirely: the first loader whose name matches wins even if it
// could not load the path. Without a hint each loader's can_load is asked in list order.
const IVoiceModelLoader* ModelRegistry::select_loader(const ModelLoadRequest& request) const {
    for (const auto& loader : loaders_) {
        if (!loader) continue;
        const bool chosen =
            request.family_hint ? matches_family(*loader, *request.family_hint) : loader->can_load(request);
        if (chosen) return loader.get();
    }
    return nullptr;
}

// Checks run in this order, so a missing path is reported before an unknown hint. The
// builtin_audio_utils hint lets model_path be a utility name that find_audio_utility recognises
// instead of an existing file or directory; any other hint, or an unrecognised name, requires the
// path to exist.
void ModelRegistry::validate_request(const ModelLoadRequest& request) const {
    bool utility_name = false;
    if (request.family_hint && *request.family_hint == "builtin_audio_utils") {
        utility_name = enhance::find_audio_utility(request.model_path.string()).has_value();
    }
    if (!utility_name && !exists_as_file_or_directory(request.model_path)) {
        throw std::runtime_error("model path does not exist: " + request.model_path.string());
    }
    if (request.family_hint && !has_family(*request.family_hint)) {
        throw std::runtime_error("unsupported model family hint: " + *request.family_hint);
    }
    if (request.model_spec_path && !exists_as_file_or_directory(*request.model_spec_path)) {
        throw std::runtime_error("model spec override path does not exist: " + request.model_spec_path->string());
    }
}

ModelInspection ModelRegistry::inspect(const ModelLoadRequest& request) const {
    // The scope is opened before validation and lives until return or throw, so it covers
    // validation, loader selection and the loader's own inspect.
    spec::ModelSpecContextScope scope(request.model_spec_path, request.model_path);
    validate_request(request);
    const IVoiceModelLoader* loader = select_loader(request);
    if (loader == nullptr) {
        throw std::runtime_error("no registered model loader can inspect: " + request.model_path.string());
    }
    return loader->inspect(request);
}

// The request carries only the path, with no hint, spec override, ids or options, so selection
// always falls to can_load.
ModelInspection ModelRegistry::inspect_path(const std::filesystem::path& model_path) const {
    return inspect(request_for_path(model_path));
}

std::unique_ptr<ILoadedVoiceModel> ModelRegistry::load(const ModelLoadRequest& request) const {
    spec::ModelSpecContextScope scope(request.model_spec_path, request.model_path);
    validate_request(request);
    const IVoiceModelLoader* loader = select_loader(request);
    if (loader == nullptr) {
        throw std::runtime_error("no registered model loader can load: " + request.model_path.string());
    }
    // The inspection only feeds trace lines: when it fails, the load goes on
    // without them rather than failing where it would succeed untraced.
    std::optional<ModelInspection> inspection;
    if (trace_enabled()) {
        try {
            inspection = loader->inspect(request);
        } catch (const std::exception& e) {
            write_log(LogLevel::Warning, "runtime", std::string("model inspection for trace failed: ") + e.what());
        }
    }
    // The load is outside the try, so its exceptions reach the caller unchanged.
    std::unique_ptr<ILoadedVoiceModel> model = loader->load(request);
    // A null model from the loader is returned as is, and no trace lines are written for it.
    if (inspection && model) trace_model_inspection(*inspection, *model);
    return model;
}

std::unique_ptr<ILoadedVoiceModel> ModelRegistry::load_path(const std::filesystem::path& model_path) const {
    return load(request_for_path(model_path));
}

// std::sort is not stable, so descriptors with equal family names may come out in any relative
// order.
std::vector<LoaderDescriptor> ModelRegistry::describe_loaders() const {
    std::vector<LoaderDescriptor> descriptors;
    for (const auto& loader : loaders_) {
        if (loader) descriptors.push_back(loader->describe());
    }
    std::sort(descriptors.begin(), descriptors.end(),
              [](const LoaderDescriptor& a, const LoaderDescriptor& b) { return a.family < b.family; });
    return descriptors;
}

LoaderList load_registry_loaders(const std::optional<std::filesystem::path>& config_path) {
    return load_registry_loaders(config_path, make_builtin_loaders());
}

// Without a config path every builtin goes through append_loader, so a null builtin throws
// invalid_argument. A config path must name a regular file; a directory is rejected with the "does
// not exist" message.
LoaderList load_registry_loaders(const std::optional<std::filesystem::path>& config_path, const LoaderList& builtins) {
    if (!config_path) {
        LoaderList loaders;
        for (const auto& loader : builtins) append_loader(loaders, loader);
        return loaders;
    }
    if (!spec::is_regular_file_path(*config_path)) {
        throw std::runtime_error("registry config path does not exist: " + config_path->string());
    }
    return select_configured_loaders(read_registry_config(*config_path), builtins);
}

// "families" takes precedence: when both keys exist, "loaders" is ignored. A file with neither key
// yields an empty name list, which select_configured_loaders turns into an empty loader list.
std::vector<std::string> read_registry_config(const std::filesystem::path& path) {
    const spec::FlatConfig config = spec::read_flat_config(path);
    if (auto it = config.find("families"); it != config.end()) return split_comma_list(it->second);
    if (auto it = config.find("loaders"); it != config.end()) return split_comma_list(it->second);
    return {};
}

// The <= condition makes the piece after the last comma visited too; that piece sets begin to
// size()+1 and ends the loop. Example: " a, ,b," gives "a" and "b", because the blank middle piece
// and the empty final piece are dropped after trimming. An empty input gives no items.
std::vector<std::string> split_comma_list(std::string_view value) {
    std::vector<std::string> items;
    std::size_t begin = 0;
    while (begin <= value.size()) {
        std::size_t end = value.find(',', begin);
        if (end == std::string_view::npos) end = value.size();
        std::string_view item = value.substr(begin, end - begin);
        while (!item.empty() && is_list_space(item.front())) item.remove_prefix(1);
        while (!item.empty() && is_list_space(item.back())) item.remove_suffix(1);
        if (!item.empty()) items.emplace_back(item);
        begin = end + 1;
    }
    return items;
}

// Names are matched exactly against family() only, not aliases, and the first builtin with that
// family is taken. A repeated name appends the same shared loader again; an unknown name throws
// with that name.
LoaderList select_configured_loaders(const std::vector<std::string>& names, const LoaderList& builtins) {
    LoaderList loaders;
    for (const std::string& name : names) {
        auto found = std::find_if(builtins.begin(), builtins.end(),
                                  [&](const auto& loader) { return loader && loader->family() == name; });
        if (found == builtins.end()) {
            throw std::runtime_error("registry config requested unknown loader family: " + name);
        }
        append_loader(loaders, *found);
    }
    return loaders;
}

// The only null check on list entries: the ModelRegistry constructor accepts null pointers, which
// its queries then skip.
void append_loader(LoaderList& loaders, std::shared_ptr<IVoiceModelLoader> loader) {
    if (!loader) throw std::invalid_argument("model loader must not be null");
    loaders.push_back(std::move(loader));
}

// Family, variant and capabilities are read from the loaded model, while the root and the
// discovered config and weight counts come from the inspection taken before loading.
void trace_model_inspection(const ModelInspection& inspection, const ILoadedVoiceModel& model) {
    if (!trace_enabled()) return;
    const ModelInfo& info = model.info();
    const ModelCapabilities& caps = model.capabilities();
    log_trace("runtime.model.family", info.family);
    log_trace("runtime.model.variant", info.variant);
    log_trace("runtime.model.root", inspection.model_root.string());
    log_trace_u64("runtime.model.discovered_config_count", inspection.discovered_configs.size());
    log_trace_u64("runtime.model.discovered_weight_count", inspection.discovered_weights.size());
    log_trace_u64("runtime.model.task_count", caps.tasks.size());
    log_trace_u64("runtime.model.language_count", caps.languages.size());
    log_trace_bool("runtime.model.supports_speaker_reference", caps.speaker_reference);
    log_trace_bool("runtime.model.supports_style_condition", caps.style_condition);
    log_trace_bool("runtime.model.supports_timestamps", caps.timestamps);
}

}  // namespace engine::runtime
