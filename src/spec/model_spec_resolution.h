// Which model specification applies to the model being loaded, and reading
// it.
//
// A model spec reference is a path in one of three forms:
//   "@gguf/<family>.json"     the spec embedded in the current model's GGUF;
//   "@builtin/<family>.json"  a spec compiled into the library (the table is
//                             empty in this build, so none is ever returned);
//   any other path            a JSON document on disk (weakly canonical).
//
// Resolution reads the calling thread's ModelSpecContext (model path and host
// override, spec/model_spec_context.h). find_model_spec of a family takes the
// first of:
//   1. the host override: a file, or a directory holding <family>.json;
//   2. the spec embedded in the model's GGUF (a GGUF embedding another
//      family's spec is an error, never bypassed);
//   3. the builtin table;
//   4. the file search, candidates in this order, the first regular file whose
//      "family" equals the family winning (a file that cannot be read or
//      parsed, or has no string "family", ends the search with an error):
//        D/model_specs/<family>.json, D/<family>.json, D/model_spec.json,
//        parent(D)/model_specs/<family>.json   (D: the model directory),
//        W/model_specs/<family>.json for the working directory W and each of
//        its ancestors up to the root,
//        <installed spec directory>/<family>.json;
//   5. a not-found error with advice.
//
// The installed spec directory is where the runtime's own family specs live:
// share/korvel/model_specs beside an installed library, else the model_specs
// folder of the tree the library was built from, else the one of the
// configured install prefix (spec/model_spec_location.h).
//
// Every failure is a std::runtime_error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spec/embedded_model_spec.h"
#include "spec/json_value.h"

namespace engine::spec {

// ---- Resolution ------------------------------------------------------------

// The reference of the family's spec for the current context (find_model_spec).
std::filesystem::path resolve_model_spec(std::string_view family);
std::filesystem::path find_model_spec(std::string_view family);
// The rules for packages whose embedded spec predates schema version 1: a
// legacy embedded spec gives way (with a warning) to an installed one, the
// working-directory search runs before the builtin table, and a GGUF without
// an embedded spec is an error.
std::filesystem::path find_model_spec_legacy(std::string_view family);

// Whether the reference is the spec the host named as override for the
// current context. Only such a spec may point outside its model package.
bool is_host_override_model_spec(const std::filesystem::path& reference);

// The file search of step 4, and the part of it that ignores the model path.
std::optional<std::filesystem::path> search_model_spec_files(std::string_view family);
std::optional<std::filesystem::path> search_model_spec_files_upward(std::string_view family);
// False for a candidate that is not a regular file or holds another family;
// "invalid candidate model spec '<path>' while resolving family '<family>':
// <cause>" when it cannot be read or has no string "family".
bool check_candidate_model_spec(const std::filesystem::path& candidate, std::string_view family);
// The runtime's own spec directory (locate_model_spec_directory for this
// library); empty when none exists.
std::optional<std::filesystem::path> installed_model_spec_directory();

// Advice for a family that was not found: about the model directory's single
// GGUF, or its several GGUF files; empty when there is nothing specific.
std::string model_spec_not_found_message(std::string_view family);
std::string multiple_gguf_files_message(const std::filesystem::path& directory,
                                        const std::vector<std::filesystem::path>& files);
// The file names, in order, separated by ", ".
std::string join_file_names(const std::vector<std::filesystem::path>& files);

// ---- References and documents ----------------------------------------------

std::filesystem::path embedded_model_spec_reference(std::string_view family);
std::filesystem::path builtin_model_spec_reference(std::string_view family);
bool is_embedded_model_spec_reference(const std::filesystem::path& reference);
bool is_builtin_model_spec_reference(const std::filesystem::path& reference);

// The label that names the document in messages: "embedded GGUF model spec
// for family '<f>'", "builtin model spec for family '<f>'" or
// "model spec '<path>'".
std::string describe_model_spec(const std::filesystem::path& reference);

// Family name to the spec's JSON text.
using BuiltinModelSpecTable = std::unordered_map<std::string, std::string_view>;
const BuiltinModelSpecTable& builtin_model_specs();
std::optional<std::string_view> builtin_model_spec_text(const std::filesystem::path& reference);

// The parsed document of a reference, validated when asked (with
// describe_model_spec as the document's label).
JsonValue load_model_spec_json(const std::filesystem::path& reference, bool validate);
JsonValue read_model_spec_json(const std::filesystem::path& reference);
JsonValue load_validated_model_spec_json(const std::filesystem::path& reference);

// ---- Legacy embedded specs ---------------------------------------------------

// Whether an embedded spec has the schema-1 form (a "schema_version" member);
// fails when it is another family's.
bool is_current_embedded_model_spec(const EmbeddedModelSpec& spec, std::string_view family);
// Warns on the standard error stream, once per family and thread.
void warn_legacy_embedded_spec(std::string_view family);

}  // namespace engine::spec
