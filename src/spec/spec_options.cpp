/*
 * Validates the options member of a model specification, and collects the names it declares for
 * the dependency checks. Both walks visit the request, session and load scopes in that order, and
 * both require all three arrays. Each entry is checked in a fixed sequence: its name and namespace
 * rule, its type against the vocabulary and any shared-name registration, then values or preset,
 * required, default, range and description. The default check relies on the values check having
 * run first. Request options keep their names as public keys, while options of the other scopes
 * are local and become "<family>.<name>".
 */
#include "spec/spec_options.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "spec/shared_options.h"
#include "spec/spec_vocabularies.h"

namespace engine::spec {

namespace {

// This order decides which scope's error is reported first when several scopes are wrong.
constexpr const char* kScopeOrder[] = {"request", "session", "load"};

bool contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Calls as_string without a type test, relying on check_option_values having already proved every
// item a string.
bool enum_values_contain(const JsonArray& values, const std::string& value) {
    for (const JsonValue& item : values) {
        if (item.as_string() == value) return true;
    }
    return false;
}

// The "preset" and "values" members; their checks depend on the type.
void check_option_values(const JsonValue& entry, const std::string& type, std::string_view location) {
    const std::string values_location = spec_member_location(location, "values");
    const JsonValue* preset = entry.find("preset");
    const JsonValue* values = entry.find("values");
    // A preset excludes values and is allowed only for enum; an enum without a preset needs a
    // non-empty values array; any other type may have neither.
    if (preset != nullptr) {
        const std::string preset_location = spec_member_location(location, "preset");
        const std::string name = require_spec_string(*preset, preset_location);
        if (type != "enum") raise_spec_error(preset_location, "presets are allowed only for enum options");
        const OptionPresets& presets = model_spec_option_presets();
        if (presets.find(name) == presets.end()) {
            raise_spec_error(preset_location, "unknown option preset '" + name + "'");
        }
        if (values != nullptr) {
            raise_spec_error(values_location, "enum options must use either preset or values, not both");
        }
    } else if (type == "enum") {
        if (values == nullptr) raise_spec_error(values_location, "enum option requires values or preset");
        check_spec_enum_array(*values, nullptr, values_location, "enum value");
        // Emptiness is tested after the element checks, which pass trivially on an empty array.
        if (values->as_array().empty()) {
            raise_spec_error(values_location, "enum option values must not be empty");
        }
    } else if (values != nullptr) {
        raise_spec_error(values_location, "values are allowed only for enum options");
    }
}

void check_option_default(const JsonValue& entry, const std::string& type, std::string_view location) {
    const JsonValue* value = entry.find("default");
    if (value == nullptr) return;
    const std::string default_location = spec_member_location(location, "default");
    // An explicit null is refused; an option without a default must leave the member out.
    if (value->is_null()) raise_spec_error(default_location, "use absent default instead of null");
    if (type == "bool") {
        if (!value->is_bool()) raise_spec_error(default_location, "expected bool default");
    } else if (type == "int" || type == "float") {
        if (!value->is_number()) raise_spec_error(default_location, "expected numeric default");
    } else if (type == "string" || type == "path" || type == "audio_path" || type == "enum") {
        if (!value->is_string()) raise_spec_error(default_location, "expected string default");
    } else if (type == "string_list" || type == "float_list" || type == "path_list" || type == "audio_path_list") {
        if (!value->is_array()) raise_spec_error(default_location, "expected array default");
    }
    // Only enum defaults go on to a membership check, and as_string is reached only after the
    // string test above has passed.
    if (type != "enum") return;
    const std::string& chosen = value->as_string();
    if (const JsonValue* preset = entry.find("preset")) {
        // For example, default "q8_0" passes with preset weight_type_full but fails with
        // weight_type_conv.
        if (!contains(find_model_spec_option_preset(preset->as_string()), chosen)) {
            raise_spec_error(default_location, "default is not in preset values");
        }
    } else if (!enum_values_contain(entry.at("values").as_array(), chosen)) {
        raise_spec_error(default_location, "default is not in enum values");
    }
}

void check_option_range(const JsonValue& entry, const std::string& type, std::string_view location) {
    const JsonValue* min = entry.find("min");
    const JsonValue* max = entry.find("max");
    if (min != nullptr || max != nullptr) {
        if (!is_range_option_type(type)) {
            raise_spec_error(location, "min/max are allowed only for int or float options");
        }
        const std::string min_location = spec_member_location(location, "min");
        if (min != nullptr && !min->is_number()) raise_spec_error(min_location, "expected numeric min");
        if (max != nullptr && !max->is_number()) {
            raise_spec_error(spec_member_location(location, "max"), "expected numeric max");
        }
        // Equal bounds pass; only a min strictly above max fails, e.g. min 2 with max 1.
        if (min != nullptr && max != nullptr && min->as_double() > max->as_double()) {
            raise_spec_error(min_location, "min must not exceed max");
        }
    }
    const JsonValue* value = entry.find("default");
    // Only a numeric default is compared with the bounds, which are inclusive: with min 0 and max
    // 1, a default of 1 passes and 1.5 fails.
    if (value == nullptr || !value->is_number()) return;
    const std::string default_location = spec_member_location(location, "default");
    if (min != nullptr && value->as_double() < min->as_double()) {
        raise_spec_error(default_location, "default is below min");
    }
    if (max != nullptr && value->as_double() > max->as_double()) {
        raise_spec_error(default_location, "default exceeds max");
    }
}

}  // namespace

// Only dotted names are constrained: for family "tts", "speed" and "tts.speed" pass, while "tts."
// and "other.speed" fail.
void check_option_namespace(std::string_view name, std::string_view family, std::string_view location) {
    if (name.empty() || name.find('.') == std::string_view::npos) return;
    const std::string prefix = std::string(family) + ".";
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return;
    std::string message = "dotted request option '";
    message.append(name).append("' must use namespace ").append(family).append(".<name>");
    raise_spec_error(location, message);
}

void check_local_option_name(std::string_view name, std::string_view family, std::string_view scope,
                             std::string_view location) {
    // Any dot makes a session or load name fail, because its public key is always built by
    // prefixing the family.
    if (name.find('.') == std::string_view::npos) return;
    std::string message(scope);
    message.append(" option must be local; the public key is derived as ").append(family).append(".<name>");
    raise_spec_error(location, message);
}

bool is_range_option_type(std::string_view type) { return type == "int" || type == "float" || type == "float_list"; }

void validate_model_option(const JsonValue& entry, std::string_view family, std::string_view scope,
                           std::string_view location) {
    require_spec_object(entry, location);

    const std::string name_location = spec_member_location(location, "name");
    const std::string name = require_spec_string_member(entry, "name", location);
    if (scope == "request") {
        check_option_namespace(name, family, name_location);
    } else {
        check_local_option_name(name, family, scope, name_location);
    }

    const std::string type_location = spec_member_location(location, "type");
    const std::string type = require_spec_string_member(entry, "type", location);
    check_spec_enum_value(type, spec_option_types(), type_location, "option type");
    const SharedOptionTypes& shared = shared_option_types();
    // A name in the shared table must use one of its registered types, e.g. temperature only as
    // float and duration_sec as float or float_list; unshared names may use any valid type.
    const auto shared_key = shared.find(name);
    if (shared_key != shared.end() && shared_key->second.find(type) == shared_key->second.end()) {
        raise_spec_error(type_location, "shared option '" + name + "' must use its registered type");
    }

    // Must run before check_option_default, which reads values or preset without checking them
    // again.
    check_option_values(entry, type, location);
    require_spec_bool(require_spec_field(entry, "required", location), spec_member_location(location, "required"));
    check_option_default(entry, type, location);
    check_option_range(entry, type, location);
    require_spec_string_member(entry, "description", location);
}

void validate_model_options(const JsonValue& options, std::string_view family, std::string_view location) {
    require_spec_object(options, location);
    for (const char* scope : kScopeOrder) {
        const std::string scope_location = spec_member_location(location, scope);
        // A missing scope member fails even when it would be empty, so every specification lists
        // all three scopes.
        const JsonArray& entries = require_spec_array(require_spec_field(options, scope, location), scope_location);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            validate_model_option(entries[i], family, scope, spec_index_location(scope_location, i));
        }
    }
}

DeclaredOptionNames collect_declared_option_names(const JsonValue& options, std::string_view family,
                                                  std::string_view location) {
    // Checks only what it reads, object entries with a non-empty name, and leaves the rest of each
    // entry to validate_model_options.
    DeclaredOptionNames declared;
    require_spec_object(options, location);
    for (const char* scope : kScopeOrder) {
        const std::string scope_location = spec_member_location(location, scope);
        const JsonArray& entries = require_spec_array(require_spec_field(options, scope, location), scope_location);
        // operator[] creates the scope's sets even when its array is empty, so every scope appears
        // in both maps.
        SpecNameSet& local = declared.local_names[scope];
        SpecNameSet& public_keys = declared.public_keys[scope];
        const bool request = std::string_view(scope) == "request";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string entry_location = spec_index_location(scope_location, i);
            require_spec_object(entries[i], entry_location);
            const std::string name = require_spec_string_member(entries[i], "name", entry_location);
            local.insert(name);
            // Repeated names collapse in the sets; e.g. family "tts" with load option "device"
            // gives local "device" and public "tts.device".
            public_keys.insert(request ? name : std::string(family) + "." + name);
        }
    }
    return declared;
}

}  // namespace engine::spec
