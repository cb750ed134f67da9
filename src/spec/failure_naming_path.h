#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace engine::spec {

// The message of a failure on a file or folder, naming it once:
// "<what>: <reason>" when the reason already names the path (as given or in
// its canonical form, as a word of its own), else "<what> <path>: <reason>".
std::string failure_naming_path(std::string_view what, const std::filesystem::path& path, std::string_view reason);

}  // namespace engine::spec
