// Validation of the "dependencies" member of a model specification: the other
// models a family uses, the option that configures each, and the typed
// conditions under which an optional one is needed.
#pragma once

#include <string_view>

#include "spec/spec_checks.h"
#include "spec/spec_options.h"

namespace engine::spec {

void validate_model_dependencies(const JsonValue& dependencies, std::string_view family,
                                 const DeclaredOptionNames& declared, std::string_view location);

}  // namespace engine::spec
