// Validation of model specification documents: the schema-1 form and the
// older {family, sources} form. Validation only reads the document and throws
// "<location>: <message>" at the first rule that fails.
#pragma once

#include <string_view>

#include "spec/spec_checks.h"

namespace engine::spec {

// Entry: checks the root and "schema_version", then one of the two forms.
void validate_model_spec(const JsonValue& document, std::string_view label);
// A schema-1 document, member by member.
void validate_model_spec_document(const JsonValue& document, std::string_view label);
// A document without "schema_version": only "family" and "sources".
void validate_legacy_model_spec(const JsonValue& document, std::string_view label);

void validate_model_runtime(const JsonValue& runtime, std::string_view location);
void validate_model_ui(const JsonValue& ui, const SpecNameSet& package_ids, std::string_view location);

}  // namespace engine::spec
