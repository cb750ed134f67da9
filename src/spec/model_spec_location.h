// Where the runtime's own family specs live on this machine.
//
// An installed library finds them beside itself: the folder given relative to
// the directory of the library's own file (<libdir>/../share/korvel/
// model_specs for the usual layout), so a prefix that was moved elsewhere
// still works. A library that runs from its build tree has no such folder and
// uses the model_specs folder of the tree it was built from; the folder of the
// configured install prefix comes last.
#pragma once

#include <filesystem>
#include <optional>

namespace engine::spec {

struct ModelSpecLocations {
    std::filesystem::path beside_library;  // relative to the library's directory
    std::filesystem::path build_tree;      // absolute; empty: none
    std::filesystem::path install_prefix;  // absolute; empty: none
};

// The locations this build was configured with.
const ModelSpecLocations& configured_model_spec_locations();

// The file the running library code was loaded from: the shared library, or
// the real path of the executable it is linked into (however the program was
// started); empty when the loader cannot say.
std::optional<std::filesystem::path> library_file();

// The first of the locations that is an existing directory, in the order
// beside the library (skipped without a library file), build tree, install
// prefix; empty when none exists.
std::optional<std::filesystem::path> locate_model_spec_directory(const std::optional<std::filesystem::path>& library,
                                                                 const ModelSpecLocations& locations);

}  // namespace engine::spec
