/*
 * Turns a ModelSource's four JSON lists into an AssetRegistry or into (id, path) entries. Entry
 * points first pick the source with select_model_source. They then run make_asset_registry or
 * collect_model_resources inside a try that rewraps any std::exception with the verb and the
 * source's label and format. The family loader resolves the spec while a ModelSpecContextScope
 * holds a copy of the thread's override.
 */
#include "spec/model_resources.h"

#include <optional>
#include <stdexcept>

#include "spec/file_helpers.h"
#include "spec/model_spec_context.h"
#include "spec/model_spec_resolution.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

// An absent member and JSON null both count as an empty list.
const JsonObject* resource_list(const JsonValue* list) {
    // Any other kind makes as_object throw "json value is not an object", which the callers wrap.
    if (list == nullptr || list->is_null()) return nullptr;
    return &list->as_object();
}

// Null when the source document is not an object or has no such member.
const JsonValue* source_list(const ModelSource& source, const char* name) { return source.source.find(name); }

// Registers the list's entries: files are read from string references only,
// tensor containers also from {"source", "prefix"} objects.
void add_model_entries(AssetRegistry& registry, const ModelSource& source, const JsonValue* list, bool tensors,
                       bool required) {
    const JsonObject* members = resource_list(list);
    if (members == nullptr) return;
    // Iteration follows the hash map, so the missing entry reported first depends on that order,
    // not on file order.
    for (const auto& [id, reference] : *members) {
        std::string prefix;
        const fs::path path = tensors ? resolve_tensor_reference(source.roots, reference, prefix, source.scope)
                                      : resolve_resource_reference(source.roots, reference.as_string(), source.scope);
        if (!is_regular_file_path(path)) {
            // A missing optional entry is skipped without any record.
            if (!required) continue;
            throw std::runtime_error(
                std::string(tensors ? "missing model tensor source '" : "missing model package file '") + id +
                "': " + path.string());
        }
        if (tensors) {
            registry.add_tensor(id, path, std::move(prefix));
        } else {
            registry.add_file(id, path);
        }
    }
}

// The original exception type is lost and becomes std::runtime_error. It is called only from catch
// blocks.
[[noreturn]] void rethrow_wrapped(const char* what, const ModelSource& source, const std::exception& error) {
    throw std::runtime_error(std::string("failed to ") + what + " model resources using " + source.spec_label +
                             " source '" + source.format + "': " + error.what());
}

}  // namespace

void add_required_model_files(AssetRegistry& registry, const ModelSource& source, const JsonValue* list) {
    add_model_entries(registry, source, list, false, true);
}

void add_optional_model_files(AssetRegistry& registry, const ModelSource& source, const JsonValue* list) {
    add_model_entries(registry, source, list, false, false);
}

void add_model_tensor_entries(AssetRegistry& registry, const ModelSource& source, const JsonValue* list) {
    add_model_entries(registry, source, list, true, true);
}

void add_optional_model_tensors(AssetRegistry& registry, const ModelSource& source, const JsonValue* list) {
    add_model_entries(registry, source, list, true, false);
}

AssetRegistry make_asset_registry(const ModelSource& source) {
    AssetRegistry registry(source.root);
    // Lists are registered in this fixed order: files, optional files, tensors, then optional
    // tensors.
    add_required_model_files(registry, source, source_list(source, "files"));
    add_optional_model_files(registry, source, source_list(source, "optional_files"));
    add_model_tensor_entries(registry, source, source_list(source, "tensors"));
    add_optional_model_tensors(registry, source, source_list(source, "optional_tensors"));
    return registry;
}

std::vector<ModelResourceEntry> list_model_resource_entries(const ModelSource& source, const JsonValue* list,
                                                            bool required) {
    std::vector<ModelResourceEntry> entries;
    const JsonObject* members = resource_list(list);
    if (members == nullptr) return entries;
    entries.reserve(members->size());
    for (const auto& [id, reference] : *members) {
        std::string prefix;
        // Every list, the files lists included, is resolved as a tensor reference, and the prefix
        // is discarded.
        const fs::path path = resolve_tensor_reference(source.roots, reference, prefix, source.scope);
        // weakly_canonical accepts paths that do not exist, so missing required entries can still
        // be listed.
        if (required || is_regular_file_path(path)) entries.emplace_back(id, fs::weakly_canonical(path));
    }
    return entries;
}

std::vector<ModelResourceEntry> collect_model_resources(const ModelSource& source, std::int32_t which) {
    // Only kModelResourceFiles selects files; any other value, such as 7, selects tensors.
    const bool tensors = which != kModelResourceFiles;
    std::vector<ModelResourceEntry> entries =
        list_model_resource_entries(source, source_list(source, tensors ? "tensors" : "files"), true);
    std::vector<ModelResourceEntry> optional = list_model_resource_entries(
        source, source_list(source, tensors ? "optional_tensors" : "optional_files"), false);
    // Required entries come before optional ones, and within each group the order is the hash
    // map's.
    entries.insert(entries.end(), std::make_move_iterator(optional.begin()), std::make_move_iterator(optional.end()));
    return entries;
}

AssetRegistry load_model_resources(const fs::path& model_path, const fs::path& spec_reference) {
    const ModelSource source = select_model_source(model_path, spec_reference);
    try {
        return make_asset_registry(source);
    } catch (const std::exception& error) {
        // select_model_source runs before the try, so its failures escape unwrapped.
        rethrow_wrapped("load", source, error);
    }
}

AssetRegistry load_model_resources_for_family(const fs::path& model_path, std::string_view family) {
    // Copied first: the scope replaces the thread's override with this copy,
    // which leaves it as it was.
    const std::optional<fs::path> spec_override = model_spec_context().spec_override;
    ModelSpecContextScope scope(spec_override, model_path);
    // find_model_spec runs while the scope is active and outside any try, so its failures are not
    // wrapped.
    return load_model_resources(model_path, find_model_spec(family));
}

std::vector<ModelResourceEntry> discover_model_resources(const fs::path& model_path, const fs::path& spec_reference,
                                                         std::int32_t which) {
    const ModelSource source = select_model_source(model_path, spec_reference);
    try {
        return collect_model_resources(source, which);
    } catch (const std::exception& error) {
        rethrow_wrapped("discover", source, error);
    }
}

}  // namespace engine::spec
