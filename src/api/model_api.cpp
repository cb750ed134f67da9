// Model handles: loading through a registry and the queries of a loaded model.
#include <memory>
#include <string>

#include "api/frame.h"
#include "api/handles.h"

namespace engine::api {
namespace {

using runtime::OptionDescriptor;

// The descriptors of one scope, from the handle's inspection (taken on the
// first query and kept; a failed inspection is tried again next time).
const std::vector<OptionDescriptor>& model_options_by_scope(korvel_model& model, int scope) {
    // On success the inspection is stored and reused by every later query on this handle; if
    // inspect throws, the optional stays empty and the next query calls it again.
    if (!model.inspection) model.inspection = model.registry->inspect(model.load_request);
    // The int scope is cast unchecked; a null from descriptors_of_scope is what turns an unknown
    // value into invalid_argument.
    const auto* list =
        runtime::descriptors_of_scope(model.inspection->options, static_cast<runtime::OptionScope>(scope));
    if (list == nullptr) throw std::invalid_argument("unknown option scope");
    return *list;
}

// Absent values read as an empty string, so a caller cannot tell an unset value from an empty one.
const char* text_or_empty(const std::optional<std::string>& value) { return value ? value->c_str() : ""; }

}  // namespace
}  // namespace engine::api

using engine::api::run_guarded;
using engine::api::set_last_error;

extern "C" {

KORVEL_API int korvel_model_load(korvel_registry* registry, const char* model_path,
                                 const korvel_model_load_params* params, const korvel_options* options,
                                 korvel_model** out_model) {
    // Null arguments are rejected before run_guarded; set_last_error overwrites the thread's
    // message, so nothing stale remains.
    if (registry == nullptr || model_path == nullptr || out_model == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "registry, model_path and out_model must be non-null");
    }
    *out_model = nullptr;
    // An explicit family is checked up front so an unknown name gets KORVEL_UNSUPPORTED_FAMILY
    // instead of the load-failed status a loader exception would give.
    if (params != nullptr && params->family != nullptr && !registry->registry->has_family(params->family)) {
        return set_last_error(KORVEL_UNSUPPORTED_FAMILY, std::string("unsupported family: ") + params->family);
    }
    // From here any exception other than bad_alloc or invalid_argument reports KORVEL_LOAD_FAILED.
    return run_guarded(KORVEL_LOAD_FAILED, [&] {
        // The handle stays in a unique_ptr until the model is in place, so a throwing load frees
        // it and out_model stays null.
        auto handle = std::make_unique<korvel_model>();
        // The handle shares the registry, so the registry outlives korvel_registry_free for as
        // long as this model needs it for loading and inspection.
        handle->registry = registry->registry;
        // The request is kept on the handle because later option queries inspect with exactly this
        // request.
        engine::runtime::ModelLoadRequest& request = handle->load_request;
        request.model_path = std::filesystem::path(model_path);
        if (params != nullptr) {
            if (params->family != nullptr) request.family_hint = std::string(params->family);
            if (params->config != nullptr) request.config_id = std::string(params->config);
            if (params->weights != nullptr) request.weights_id = std::string(params->weights);
            if (params->model_spec != nullptr) request.model_spec_path = std::filesystem::path(params->model_spec);
        }
        // The options map is copied, so the caller may change or free its options handle once
        // loading returns.
        if (options != nullptr) request.options = options->values;
        std::unique_ptr<engine::runtime::ILoadedVoiceModel> model = handle->registry->load(request);
        // A loader that returns no model counts as failure: the runtime_error becomes
        // KORVEL_LOAD_FAILED with the path in the message.
        if (!model) throw std::runtime_error("model loader returned no model for: " + request.model_path.string());
        handle->model = std::move(model);
        *out_model = handle.release();
        return KORVEL_OK;
    });
}

KORVEL_API void korvel_model_free(korvel_model* model) { delete model; }

// A null handle gives an empty string rather than null, like the description query below.
KORVEL_API const char* korvel_model_family(const korvel_model* model) {
    return model != nullptr ? model->model->info().family.c_str() : "";
}

KORVEL_API const char* korvel_model_description(const korvel_model* model) {
    return model != nullptr ? model->model->info().description.c_str() : "";
}

KORVEL_API size_t korvel_model_language_count(const korvel_model* model) {
    return model != nullptr ? model->model->capabilities().languages.size() : 0;
}

KORVEL_API int korvel_model_language(const korvel_model* model, size_t index, const char** out_language) {
    if (model == nullptr || out_language == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "model and out_language must be non-null");
    }
    const auto& languages = model->model->capabilities().languages;
    // The index is checked against the model's language list, the same count
    // korvel_model_language_count reports.
    if (index >= languages.size()) return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "language index out of range");
    *out_language = languages[index].c_str();
    return KORVEL_OK;
}

// Unknown task or mode names make the parsers throw; that is caught and answered 0, the same as a
// null argument, with no last error set.
KORVEL_API int korvel_model_supports(const korvel_model* model, const char* task, const char* mode) {
    if (model == nullptr || task == nullptr || mode == nullptr) return 0;
    try {
        const auto kind = engine::runtime::parse_voice_task_kind(task);
        const auto run_mode = engine::runtime::parse_run_mode(mode);
        return engine::runtime::supports_task_mode(model->model->capabilities(), kind, run_mode) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

KORVEL_API int korvel_model_supports_speaker_reference(const korvel_model* model) {
    return model != nullptr && model->model->capabilities().speaker_reference ? 1 : 0;
}

KORVEL_API int korvel_model_supports_style_condition(const korvel_model* model) {
    return model != nullptr && model->model->capabilities().style_condition ? 1 : 0;
}

KORVEL_API int korvel_model_supports_timestamps(const korvel_model* model) {
    return model != nullptr && model->model->capabilities().timestamps ? 1 : 0;
}

// Any failure, an unknown scope or a failed inspection included, reads as zero options with no
// error recorded; korvel_model_option with the same scope reports the reason.
KORVEL_API size_t korvel_model_option_count(korvel_model* model, int scope) {
    if (model == nullptr) return 0;
    try {
        return engine::api::model_options_by_scope(*model, scope).size();
    } catch (...) {
        return 0;
    }
}

// String outputs point into the handle's cached inspection, which is filled once and then kept, or
// at static empty text, so they remain usable until the model handle is freed; every output
// pointer is optional.
KORVEL_API int korvel_model_option(korvel_model* model, int scope, size_t index, const char** out_name,
                                   const char** out_type, const char** out_text, const char** out_value1,
                                   const char** out_value2, const char** out_value3, int* out_flag) {
    if (model == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "model must be non-null");
    return run_guarded(KORVEL_RUNTIME_ERROR, [&]() -> int {
        const auto& list = engine::api::model_options_by_scope(*model, scope);
        // The range error is returned, not thrown, so the caller gets KORVEL_INDEX_OUT_OF_RANGE
        // instead of the guard's default status.
        if (index >= list.size()) return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "option index out of range");
        const auto& option = list[index];
        if (out_name) *out_name = option.name.c_str();
        if (out_type) *out_type = option.type.c_str();
        if (out_text) *out_text = option.text.c_str();
        if (out_value1) *out_value1 = engine::api::text_or_empty(option.value1);
        if (out_value2) *out_value2 = engine::api::text_or_empty(option.value2);
        if (out_value3) *out_value3 = engine::api::text_or_empty(option.value3);
        if (out_flag) *out_flag = option.flag ? 1 : 0;
        return KORVEL_OK;
    });
}

}  // extern "C"
