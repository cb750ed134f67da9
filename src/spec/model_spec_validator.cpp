/*
 * Checks a parsed model spec document and throws at the first rule that fails. validate_model_spec
 * requires an object root, then chooses the form by whether "schema_version" is present. Without
 * it, only "family" and "sources" are checked. With it, the version must be 1 and every member is
 * checked in turn. Some members depend on results from others: task names go to the capabilities
 * check, declared option names to the dependencies check, and package ids to the ui check.
 */
#include "spec/model_spec_validator.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "spec/spec_dependencies.h"
#include "spec/spec_options.h"
#include "spec/spec_packages.h"
#include "spec/spec_sources.h"
#include "spec/spec_vocabularies.h"

namespace engine::spec {

namespace {

// Both forms share this check. "sources" must be present and an array. Each element is checked
// under a location that names its index, so the first bad source stops the loop.
void validate_sources(const JsonValue& document, std::string_view label) {
    const std::string location = spec_member_location(label, "sources");
    const JsonArray& sources = require_spec_array(require_spec_field(document, "sources", label), location);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        validate_model_spec_source(sources[i], spec_index_location(location, i));
    }
}

}  // namespace

void validate_model_spec(const JsonValue& document, std::string_view label) {
    require_spec_object(document, label);
    const JsonValue* version = document.find("schema_version");
    if (version == nullptr) {
        validate_legacy_model_spec(document, label);
        return;
    }
    // A fractional or infinite number fails inside as_int64 with the JSON
    // layer's own message; any other number but 1, however large, is "expected 1".
    bool is_one = false;
    // A non-number such as the string "1" or true leaves is_one false and fails with "expected 1".
    if (version->is_number()) {
        const double number = version->as_double();
        // Traces: 1.0 is finite and whole, so it passes. 2.0 or 1e300 are compared as doubles,
        // never converted, and fail. 1.5 is not whole and throws inside as_int64.
        is_one = std::isfinite(number) && number == std::floor(number) ? number == 1.0 : version->as_int64() == 1;
    }
    if (!is_one) raise_spec_error(spec_member_location(label, "schema_version"), "expected 1");
    validate_model_spec_document(document, label);
}

void validate_legacy_model_spec(const JsonValue& document, std::string_view label) {
    require_spec_string_member(document, "family", label);
    validate_sources(document, label);
}

void validate_model_spec_document(const JsonValue& document, std::string_view label) {
    const std::string family = require_spec_string_member(document, "family", label);
    require_spec_string_member(document, "display_name", label);

    const std::string category = require_spec_string_member(document, "category", label);
    check_spec_enum_value(category, spec_categories(), spec_member_location(label, "category"), "category");
    const std::string status = require_spec_string_member(document, "status", label);
    check_spec_enum_value(status, spec_statuses(), spec_member_location(label, "status"), "status");

    // The task set is kept because capabilities may only refer to tasks listed here.
    const SpecNameSet tasks = check_unique_string_array(
        require_spec_field(document, "tasks", label), &spec_task_names(), spec_member_location(label, "tasks"), "task");
    check_unique_string_array(require_spec_field(document, "modes", label), &spec_run_modes(),
                              spec_member_location(label, "modes"), "mode");
    check_unique_string_array(require_spec_field(document, "languages", label), nullptr,
                              spec_member_location(label, "languages"), "language");

    validate_model_runtime(require_spec_field(document, "runtime", label), spec_member_location(label, "runtime"));
    validate_model_capabilities(require_spec_field(document, "capabilities", label), tasks,
                                spec_member_location(label, "capabilities"));

    const std::string options_location = spec_member_location(label, "options");
    const JsonValue& options = require_spec_field(document, "options", label);
    // Options are checked before their names are collected, so collection only ever sees a
    // well-formed "options" member.
    validate_model_options(options, family, options_location);
    const DeclaredOptionNames declared = collect_declared_option_names(options, family, options_location);

    const JsonValue* defaults = document.find("package_defaults");
    // This is read before the defaults are validated. Packages are then checked knowing whether
    // the defaults carry a "download" and whether the status is "experimental".
    const bool defaults_download = defaults != nullptr && has_spec_field(*defaults, "download");
    if (defaults != nullptr) {
        validate_package_defaults(*defaults, spec_member_location(label, "package_defaults"));
    }
    const SpecNameSet package_ids =
        validate_model_packages(require_spec_field(document, "packages", label),
                                spec_member_location(label, "packages"), defaults_download, status == "experimental");

    // The dependencies check needs the option names declared above, so it must run after the
    // options.
    validate_model_dependencies(require_spec_field(document, "dependencies", label), family, declared,
                                spec_member_location(label, "dependencies"));
    // The ui check needs the ids returned by the packages check, so it must run after it.
    validate_model_ui(require_spec_field(document, "ui", label), package_ids, spec_member_location(label, "ui"));
    validate_sources(document, label);
}

void validate_model_runtime(const JsonValue& runtime, std::string_view location) {
    require_spec_object(runtime, location);
    check_spec_enum_array(require_spec_field(runtime, "tags", location), &spec_runtime_tags(),
                          spec_member_location(location, "tags"), "runtime tag");
}

void validate_model_ui(const JsonValue& ui, const SpecNameSet& package_ids, std::string_view location) {
    require_spec_object(ui, location);

    const std::string recommended_location = spec_member_location(location, "recommended_package");
    // "recommended_package" may be left out only when no package ids exist. When present, it must
    // match an id. For example, with packages {"q4"}, a value of "q8" fails with "unknown package
    // 'q8'".
    if (const JsonValue* recommended = ui.find("recommended_package")) {
        const std::string id = require_spec_string(*recommended, recommended_location);
        if (package_ids.find(id) == package_ids.end()) {
            raise_spec_error(recommended_location, "unknown package '" + id + "'");
        }
    } else if (!package_ids.empty()) {
        raise_spec_error(recommended_location, "missing required field");
    }

    // This member is optional. When present, any number is accepted and no range is checked here.
    if (const JsonValue* vram = ui.find("min_vram_gb")) {
        require_spec_number(*vram, spec_member_location(location, "min_vram_gb"));
    }
    check_spec_enum_array(require_spec_field(ui, "tags", location), &spec_ui_tags(),
                          spec_member_location(location, "tags"), "UI tag");
    check_spec_enum_array(require_spec_field(ui, "docs", location), nullptr, spec_member_location(location, "docs"),
                          "doc path");
    check_optional_spec_string_member(ui, "summary", location);
}

}  // namespace engine::spec
