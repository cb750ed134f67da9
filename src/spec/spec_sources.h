// Validation of the "sources" entries of a model specification: the file
// layouts of a package, their named roots and the resources they list.
#pragma once

#include <cstddef>
#include <string_view>

#include "spec/spec_checks.h"

namespace engine::spec {

// The most resources one list of a source may name. Every listed resource is
// looked up on disk when a model loads; real packages list a few dozen.
inline constexpr std::size_t kMaxSpecResourceListEntries = 4096;

// Checks one source entry: "format", "roots" and the four resource lists (at
// most kMaxSpecResourceListEntries resources each).
void validate_model_spec_source(const JsonValue& source, std::string_view location);

// Checks one resource reference, "<root id>:<relative path>" or
// {"source": "<root id>:<relative path>", "prefix": "..."}, against the
// members of the source's "roots".
void validate_resource_reference(const JsonValue& reference, const JsonObject& roots, std::string_view location);

}  // namespace engine::spec
