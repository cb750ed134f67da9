// A selectable model file of a package: an id and a path.
#pragma once

#include <filesystem>
#include <string>

namespace engine::runtime {

struct AssetCandidate {
  std::string id;
  std::filesystem::path path;
};

}  // namespace engine::runtime
