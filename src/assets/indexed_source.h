#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "assets/tensor_source.h"
#include "spec/json_value.h"

namespace engine::assets {

struct TensorSourceWalk;

// How deep indexes may nest: an index may name indexes as shards, and those
// may name further ones, this many indexes in all.
inline constexpr std::size_t kMaxTensorIndexDepth = 4;

// The "weight_map" of a ".safetensors.index.json" file: tensor name to shard
// name. Throws "indexed tensor source has an empty weight_map: <path>".
std::map<std::string, std::string> read_index_weight_map(const std::filesystem::path& index_path);

// The weakly canonical paths of the distinct shards, in name order. A shard
// name must be relative and stay inside `directory` ("indexed tensor shard is
// outside the model directory: <name>") and name a regular file there
// ("missing indexed tensor shard: <path>").
std::vector<std::filesystem::path> resolve_index_shards(const std::filesystem::path& directory,
                                                        const std::map<std::string, std::string>& weight_map);
std::vector<std::filesystem::path> list_index_shards(const std::filesystem::path& index_path,
                                                     const std::filesystem::path& directory);

// A sharded safetensors set as one source; every shard is opened up front and
// each request is routed to the shard the index names. A shard may itself be
// an index; an index reached again inside itself throws "indexed tensor source
// names itself, directly or through nested indexes: <path>", and one nested
// deeper than kMaxTensorIndexDepth "indexed tensor sources nest more than 4
// deep: <path>".
std::shared_ptr<TensorSource> open_indexed_tensor_source(const std::filesystem::path& index_path,
                                                         const std::filesystem::path& directory);
// The same as one step of a walk (tensor_source_factory.h), whose record of
// the indexes being opened finds the cycles.
std::shared_ptr<TensorSource> open_indexed_tensor_source(const std::filesystem::path& index_path,
                                                         const std::filesystem::path& directory,
                                                         TensorSourceWalk& walk);

// Typed members of a JSON object, with the JSON layer's messages.
float json_member_float(const spec::JsonValue& object, const std::string& key);
std::int64_t json_member_int64(const spec::JsonValue& object, const std::string& key);
std::vector<std::int64_t> json_member_int64_array(const spec::JsonValue& object, const std::string& key);

}  // namespace engine::assets
