/*
 * Validates each entry of a model's dependencies array against the option names already collected
 * from its options, so a dependency can point only at a declared option. Each entry names a kind,
 * family, scope and local option. A required entry must have no conditions, while an optional one
 * must list typed required_when conditions, each naming a public option key in a scope and a
 * scalar value it must equal. Every failure throws at the most specific location reached.
 */
#include "spec/spec_dependencies.h"

#include <cstddef>
#include <string>

#include "spec/spec_vocabularies.h"

namespace engine::spec {

namespace {

bool is_declared(const std::map<std::string, SpecNameSet, std::less<>>& names, const std::string& scope,
                 const std::string& name) {
    // A scope absent from the map counts as declaring nothing, and find does not insert it.
    const auto found = names.find(scope);
    return found != names.end() && found->second.count(name) != 0;
}

// Shared by entries and conditions, so both check scopes against the same vocabulary with the same
// error.
std::string scope_string(const JsonValue& object, std::string_view location) {
    const std::string scope = require_spec_string_member(object, "scope", location);
    check_spec_enum_value(scope, spec_option_scopes(), spec_member_location(location, "scope"), "dependency scope");
    return scope;
}

void validate_dependency_condition(const JsonValue& condition, std::string_view family,
                                   const DeclaredOptionNames& declared, std::string_view location) {
    require_spec_object(condition, location);
    const std::string scope = scope_string(condition, location);

    const std::string key_location = spec_member_location(location, "option_key");
    const std::string key = require_spec_string_member(condition, "option_key", location);
    // Conditions use public keys: a request option by its own name, options of other scopes as
    // "<family>.<name>", and any dotted key must lie in the family's namespace.
    check_option_namespace(key, family, key_location);
    if (!is_declared(declared.public_keys, scope, key)) {
        raise_spec_error(key_location, "required_when option_key '" + key + "' is not declared in options." + scope);
    }

    const std::string equals_location = spec_member_location(location, "equals");
    const JsonValue& equals = require_spec_field(condition, "equals", location);
    // equals takes only a scalar; null, arrays and objects are rejected, and a string must also be
    // non-empty.
    if (!equals.is_bool() && !equals.is_number() && !equals.is_string()) {
        raise_spec_error(equals_location, "expected bool, number, or string");
    }
    if (equals.is_string()) require_spec_string(equals, equals_location);
}

void validate_dependency(const JsonValue& entry, std::string_view family, const DeclaredOptionNames& declared,
                         std::string_view location) {
    require_spec_object(entry, location);

    const std::string kind = require_spec_string_member(entry, "kind", location);
    check_spec_enum_value(kind, spec_dependency_kinds(), spec_member_location(location, "kind"), "dependency kind");
    require_spec_string_member(entry, "family", location);
    const std::string scope = scope_string(entry, location);

    const std::string option_location = spec_member_location(location, "option");
    const std::string option = require_spec_string_member(entry, "option", location);
    // The option is local: for family "tts", writing "tts.x" here fails, and "x" is the form whose
    // public key becomes tts.x.
    if (option.find('.') != std::string::npos) {
        raise_spec_error(option_location, "dependency option must be local; the public key is derived as " +
                                              std::string(family) + ".<option>");
    }
    if (!is_declared(declared.local_names, scope, option)) {
        raise_spec_error(option_location, "dependency option '" + option + "' is not declared in options." + scope);
    }

    // required is read before the conditions because it decides whether required_when may appear
    // at all.
    const bool required =
        require_spec_bool(require_spec_field(entry, "required", location), spec_member_location(location, "required"));
    // Both members are rejected by name, so the error tells the author what to use instead.
    if (has_spec_field(entry, "required_for")) {
        raise_spec_error(spec_member_location(location, "required_for"), "use typed required_when conditions");
    }
    if (has_spec_field(entry, "package")) {
        raise_spec_error(spec_member_location(location, "package"),
                         "dependency package hints are not part of the core contract");
    }

    const std::string when_location = spec_member_location(location, "required_when");
    // Required with conditions and optional without them both fail, so each entry takes exactly
    // one of the two forms.
    if (const JsonValue* when = entry.find("required_when")) {
        if (required) raise_spec_error(when_location, "required dependencies must not have conditions");
        const JsonArray& conditions = require_spec_array(*when, when_location);
        if (conditions.empty()) raise_spec_error(when_location, "required_when must not be empty");
        for (std::size_t j = 0; j < conditions.size(); ++j) {
            validate_dependency_condition(conditions[j], family, declared, spec_index_location(when_location, j));
        }
    } else if (!required) {
        raise_spec_error(when_location, "optional dependencies require typed conditions");
    }

    // Only bundled_model entries must name a non-empty path; other kinds are not checked for one.
    if (kind == "bundled_model") require_spec_string_member(entry, "path", location);
}

}  // namespace

void validate_model_dependencies(const JsonValue& dependencies, std::string_view family,
                                 const DeclaredOptionNames& declared, std::string_view location) {
    // Entries are validated in array order, and the first failing entry stops validation by
    // throwing.
    const JsonArray& entries = require_spec_array(dependencies, location);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        validate_dependency(entries[i], family, declared, spec_index_location(location, i));
    }
}

}  // namespace engine::spec
