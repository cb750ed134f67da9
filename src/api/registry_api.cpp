// Registry and options handles.
#include <new>
#include <optional>
#include <string>

#include "api/frame.h"
#include "api/handles.h"

namespace engine::api {

// The family names are copied once here, so the strings korvel_registry_family hands out point
// into the handle and last until it is freed.
korvel_registry* make_registry_handle(runtime::LoaderList loaders) {
    auto handle = std::make_unique<korvel_registry>();
    // The registry is shared and const so model handles can keep using it after the registry
    // handle is freed.
    handle->registry = std::make_shared<const runtime::ModelRegistry>(std::move(loaders));
    handle->families = handle->registry->families();
    return handle.release();
}

}  // namespace engine::api

using engine::api::run_guarded;
using engine::api::set_last_error;

extern "C" {

// A null config_path passes an empty optional to load_registry_loaders; out_registry is reset
// first so any failure leaves it null.
KORVEL_API int korvel_registry_create(const char* config_path, korvel_registry** out_registry) {
    if (out_registry == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "out_registry must be non-null");
    *out_registry = nullptr;
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        std::optional<std::filesystem::path> path;
        if (config_path != nullptr) path = std::filesystem::path(config_path);
        *out_registry = engine::api::make_registry_handle(engine::runtime::load_registry_loaders(path));
        return KORVEL_OK;
    });
}

KORVEL_API void korvel_registry_free(korvel_registry* registry) { delete registry; }

KORVEL_API size_t korvel_registry_family_count(const korvel_registry* registry) {
    return registry != nullptr ? registry->families.size() : 0;
}

KORVEL_API int korvel_registry_family(const korvel_registry* registry, size_t index, const char** out_family) {
    if (registry == nullptr || out_family == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "registry and out_family must be non-null");
    }
    if (index >= registry->families.size())
        return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "family index out of range");
    *out_family = registry->families[index].c_str();
    return KORVEL_OK;
}

// nothrow new gives null on allocation failure instead of throwing across the C boundary, and no
// last error is recorded.
KORVEL_API korvel_options* korvel_options_create(void) { return new (std::nothrow) korvel_options(); }

KORVEL_API int korvel_options_set(korvel_options* options, const char* key, const char* value) {
    if (options == nullptr || key == nullptr || value == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "options, key and value must be non-null");
    }
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        // A repeated key replaces the earlier value; both strings are built before the map
        // changes.
        options->values.insert_or_assign(std::string(key), std::string(value));
        return KORVEL_OK;
    });
}

KORVEL_API void korvel_options_free(korvel_options* options) { delete options; }

}  // extern "C"
