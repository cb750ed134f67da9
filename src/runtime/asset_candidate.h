// A selectable model file of a package: an id and a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::runtime {

struct AssetCandidate {
    std::string id;
    std::filesystem::path path;
};

// Which resources of a model spec's source collect_spec_asset_candidates lists.
inline constexpr std::int32_t kSpecFileCandidates = 0;    // "files", then "optional_files"
inline constexpr std::int32_t kSpecTensorCandidates = 1;  // "tensors", then "optional_tensors"

// The listed files that exist as regular files (a name is taken as it is when
// absolute, else under `directory`), each with its stem as id (the name's
// generic_asset_name when two listed names share a stem) and its weakly
// canonical path.
std::vector<AssetCandidate> collect_asset_candidates(const std::filesystem::path& directory,
                                                     const std::vector<std::string>& names);

// The resources that the family's spec source lists for the model path
// (spec/model_resources.h, discover_model_resources), in its order: required
// entries (listed even when missing), then optional ones that exist. Fails
// with "failed to discover model resources using <label> source '<format>':
// <cause>" and with the errors of choosing the source.
std::vector<AssetCandidate> collect_spec_asset_candidates(const std::filesystem::path& model_path,
                                                          const std::filesystem::path& spec_reference,
                                                          std::int32_t which);

// The name with '/' as its only separator ("sub\\a.bin" gives "sub/a.bin").
std::string generic_asset_name(const std::string& name);

// With an id: the candidate with that id ("unknown <kind> id: <id>" when none).
// Without: nothing for no candidates, the only one, or "multiple <kind>
// candidates found; specify --<kind>".
std::optional<AssetCandidate> select_asset_candidate(const std::vector<AssetCandidate>& candidates,
                                                     const std::optional<std::string>& id, std::string_view kind);
// The candidate whose id equals `id` byte for byte, else "unknown <kind> id: <id>".
const AssetCandidate& find_asset_candidate(const std::vector<AssetCandidate>& candidates, const std::string& id,
                                           std::string_view kind);

// The weights file of a model path: the path itself when it names a regular
// file, else `file_name` inside it; weakly canonical. Fails with "<label>
// model path does not exist: <path>" when the path is neither a file nor a
// directory, and "<label> weights not found: <path>/<file_name>" when the
// directory lacks the file.
std::filesystem::path resolve_weights_file(const std::filesystem::path& model_path, const std::string& file_name,
                                           std::string_view label);

// The weights candidates of a model path: {"default", the file} for a file,
// else the `file_name` candidate of the directory when it exists.
std::vector<AssetCandidate> weights_file_candidates(const std::filesystem::path& model_path,
                                                    const std::string& file_name);

}  // namespace engine::runtime
