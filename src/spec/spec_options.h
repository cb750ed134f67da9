// Validation of the "options" member of a model specification: option
// entries at the request, session and load scopes, and the names they declare.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "spec/spec_checks.h"

namespace engine::spec {

// Per scope ("request", "session", "load"): the names as written, and the
// public keys (request names as written, others "<family>.<name>").
struct DeclaredOptionNames {
    std::map<std::string, SpecNameSet, std::less<>> local_names;
    std::map<std::string, SpecNameSet, std::less<>> public_keys;
};

void validate_model_options(const JsonValue& options, std::string_view family, std::string_view location);
void validate_model_option(const JsonValue& entry, std::string_view family, std::string_view scope,
                           std::string_view location);

// A dotted name must begin with "<family>." and continue after it.
void check_option_namespace(std::string_view name, std::string_view family, std::string_view location);
// Load and session option names carry no ".".
void check_local_option_name(std::string_view name, std::string_view family, std::string_view scope,
                             std::string_view location);
// "int", "float" and "float_list" may carry "min" and "max".
bool is_range_option_type(std::string_view type);

DeclaredOptionNames collect_declared_option_names(const JsonValue& options, std::string_view family,
                                                  std::string_view location);

}  // namespace engine::spec
