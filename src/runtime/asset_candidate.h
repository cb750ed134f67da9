// A selectable model file of a package: an id and a path.
#pragma once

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

// The listed files that exist as regular files (a name is taken as it is when
// absolute, else under `directory`), each with its stem as id (the name
// itself when two listed names share a stem) and its weakly canonical path.
std::vector<AssetCandidate> collect_asset_candidates(const std::filesystem::path& directory,
                                                     const std::vector<std::string>& names);

// With an id: the candidate with that id ("unknown <kind> id: <id>" when none).
// Without: nothing for no candidates, the only one, or "multiple <kind>
// candidates found; specify --<kind>".
std::optional<AssetCandidate> select_asset_candidate(const std::vector<AssetCandidate>& candidates,
                                                     const std::optional<std::string>& id, std::string_view kind);

}  // namespace engine::runtime
