// Choosing a model spec's "gguf" or "safetensors" source for a model path,
// and resolving its roots and resource references to paths.
//
// A model path that is a GGUF file, or a directory whose model.gguf or only
// GGUF file is found, takes the spec's first "gguf" source; any other takes
// its first "safetensors" source.
//
// Package confinement: unless the spec is the one the host named as override
// (is_host_override_model_spec), a spec came with the model and may only
// point inside the package. Then a root other than "$gguf" must be a relative
// path that stays inside the package directory, also after following links,
// and a reference must stay inside its root in the same way; anything else
// fails with "model root leaves the package: <id>=<value>" or
// "model resource reference leaves its root: <reference>".
//
// Every failure is a std::runtime_error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "spec/json_value.h"

namespace engine::spec {

// Root id to its weakly canonical path.
using ModelRootPaths = std::unordered_map<std::string, std::filesystem::path>;

// Where resolved paths may lead.
enum class ModelPathScope {
    package,   // inside the package (a spec that came with the model)
    anywhere,  // absolute paths and links out allowed (the host's override)
};

struct ModelSource {
    // The package directory (weakly canonical): the model directory, or for a
    // GGUF that embeds side files the private directory they were unpacked to.
    std::filesystem::path root;
    JsonValue source;  // copy of the chosen "sources" entry
    ModelRootPaths roots;
    std::string spec_label;  // describe_model_spec of the reference
    std::string format;      // "gguf" or "safetensors"
    ModelPathScope scope = ModelPathScope::package;
};

// Loads and validates the spec ("failed to parse <label>: <cause>"), then
// picks and builds the source ("failed to select GGUF|safetensors source from
// <label>: <cause>"). Also "model path does not exist: <path>", the
// several-GGUF message, and "no gguf|safetensors model source in <label>".
ModelSource select_model_source(const std::filesystem::path& model_path, const std::filesystem::path& spec_reference);

ModelSource make_model_source(const std::filesystem::path& model_path, const std::filesystem::path& model_directory,
                              std::string spec_label, const JsonValue& source, ModelPathScope scope);

// The entry's "roots": "$gguf" is the GGUF file (when given), any other value
// a path under the base directory. "model source requires a GGUF root: <id>",
// "missing model root: <id>=<path>".
ModelRootPaths resolve_model_roots(const std::filesystem::path& base_directory, const JsonValue& source,
                                   const std::optional<std::filesystem::path>& gguf_file, ModelPathScope scope);

// "<root id>:<relative path>" to a path (not checked for existence):
// "invalid model resource reference: <ref>", "unknown model resource root:
// <id>".
std::filesystem::path resolve_resource_reference(const ModelRootPaths& roots, std::string_view reference,
                                                 ModelPathScope scope);
// A reference string, or {"source": ..., "prefix": ...}; `prefix` receives
// the tensor-name prefix (empty for a string). "model tensor source object
// requires source".
std::filesystem::path resolve_tensor_reference(const ModelRootPaths& roots, const JsonValue& reference,
                                               std::string& prefix, ModelPathScope scope);

// The entry's required string "format".
std::string source_format(const JsonValue& source);
// The first entry of a spec's "sources" whose format is `format` ("gguf" or
// "safetensors", compared exactly), or null: the entry a model of that
// layout is loaded through.
const JsonValue* find_model_source(const JsonArray& sources, std::string_view format);
// Copy of the object's required string member.
std::string json_string_member(const JsonValue& object, const std::string& key);
// The model path when it is a directory, else its parent; weakly canonical.
// "model path does not exist: <path>" when it is neither.
std::filesystem::path model_directory_of(const std::filesystem::path& model_path);

}  // namespace engine::spec
