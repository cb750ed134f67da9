// What each built-in family's loader reads from a model package beyond the
// files its specification requires, so that a tool packing side files into
// one GGUF can refuse a package that would not load.
#pragma once

#include <string_view>
#include <vector>

#include "spec/package_file_requirement.h"

namespace engine::runtime {

// The package files the family's loader needs, in the order it checks them;
// empty for a family that reads no package side file (Silero VAD and the
// audio utilities read their weights alone; MarbleNet VAD reads its
// configuration and labels beside its weights file, never embedded ones) and
// for a family the library does not know.
const std::vector<spec::PackageFileRequirement>& family_package_files(std::string_view family);

}  // namespace engine::runtime
