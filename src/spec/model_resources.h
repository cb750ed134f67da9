// A model package's files and tensor containers, as its spec's chosen source
// lists them (spec/model_source.h): built into the model's AssetRegistry, or
// only listed.
//
// The four lists of a source, each mapping a resource id to a reference:
//   "files"            required files      (missing: an error)
//   "optional_files"   files used if there  (missing: skipped)
//   "tensors"          required containers (missing: an error); a reference
//                      is a string or {"source": ..., "prefix": ...}
//   "optional_tensors" containers used if there (missing: skipped)
//
// Typical use by a model family's loader:
//   AssetRegistry assets = load_model_resources_for_family(model_path, "qwen3_asr");
//   assets.read_json("config"); assets.tensor_source("weights");
//
// Every failure is a std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spec/asset_registry.h"
#include "spec/model_source.h"

namespace engine::spec {

// A resource id with its path.
using ModelResourceEntry = std::pair<std::string, std::filesystem::path>;

// Which lists discovery reads.
inline constexpr std::int32_t kModelResourceFiles = 0;
inline constexpr std::int32_t kModelResourceTensors = 1;

// The registry of the source that select_model_source picks for the model
// path. Failures of building it arrive as "failed to load model resources
// using <label> source '<format>': <cause>", among them
// "missing model package file '<id>': <path>" and
// "missing model tensor source '<id>': <path>"; failures of choosing the
// source arrive unwrapped.
AssetRegistry load_model_resources(const std::filesystem::path& model_path,
                                   const std::filesystem::path& spec_reference);

// Resolves the family's spec for the model path (find_model_spec, keeping the
// thread's override) and loads its resources. Resolution failures arrive
// unwrapped; the thread's resolution context is left as it was.
AssetRegistry load_model_resources_for_family(const std::filesystem::path& model_path, std::string_view family);

// The source's required then optional entries of one kind (`which`: non-zero
// for tensors, zero for files) with weakly canonical paths; required entries
// are listed whether or not their files exist, optional ones only when they
// do. Nothing is registered or opened. Failures arrive as "failed to discover
// model resources using <label> source '<format>': <cause>".
std::vector<ModelResourceEntry> discover_model_resources(const std::filesystem::path& model_path,
                                                         const std::filesystem::path& spec_reference,
                                                         std::int32_t which);

// The steps of the above, on a chosen source.
AssetRegistry make_asset_registry(const ModelSource& source);
void add_required_model_files(AssetRegistry& registry, const ModelSource& source, const JsonValue* list);
void add_optional_model_files(AssetRegistry& registry, const ModelSource& source, const JsonValue* list);
void add_model_tensor_entries(AssetRegistry& registry, const ModelSource& source, const JsonValue* list);
void add_optional_model_tensors(AssetRegistry& registry, const ModelSource& source, const JsonValue* list);
std::vector<ModelResourceEntry> collect_model_resources(const ModelSource& source, std::int32_t which);
std::vector<ModelResourceEntry> list_model_resource_entries(const ModelSource& source, const JsonValue* list,
                                                            bool required);

}  // namespace engine::spec
