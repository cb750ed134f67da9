// Where the runtime's own specs are found: beside an installed library (also
// in a prefix moved elsewhere), else the build tree's folder, else the
// configured install prefix's.
#include "spec/model_spec_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "spec/model_spec_resolution.h"
#include "support/temp_dir.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

// locate_model_spec_directory tries three places in order and returns the first that exists. The
// first is beside_library, taken relative to the library file's folder: root/moved/lib plus
// "../share/korvel/model_specs" gives root/moved/share/korvel/model_specs. Next is the build-tree
// folder, and last the install prefix.
TEST(ModelSpecLocation, TakesTheFirstExistingFolderInOrder) {
    const test::TempDir dir;
    const fs::path root = dir.path();
    for (const char* folder : {"moved/share/korvel/model_specs", "multiarch/share/korvel/model_specs",
                               "source/model_specs", "configured/share/korvel/model_specs"}) {
        fs::create_directories(root / folder);
    }
    // beside_library is relative and is resolved against wherever the library lies. The build-tree
    // and install-prefix folders are absolute.
    const ModelSpecLocations usual{"../share/korvel/model_specs", root / "source/model_specs",
                                   root / "configured/share/korvel/model_specs"};
    struct Case {
        const char* name;
        std::optional<fs::path> library;
        ModelSpecLocations locations;
        std::optional<fs::path> expected;
    };
    ModelSpecLocations multiarch = usual;
    // A multiarch libdir such as lib/x86_64-linux-gnu is one level deeper, so two ".." steps are
    // needed to reach share.
    multiarch.beside_library = "../../share/korvel/model_specs";
    // The build-tree folder here does not exist, so an installed library without specs beside it
    // falls through to the install prefix.
    const ModelSpecLocations no_build_tree{usual.beside_library, root / "gone/model_specs", usual.install_prefix};
    const ModelSpecLocations nothing_exists{usual.beside_library, root / "gone/model_specs",
                                            root / "gone/share/korvel/model_specs"};
    // With no library file the beside-library step is skipped. Default-constructed locations find
    // nothing even when a real folder exists beside the library.
    const std::vector<Case> cases = {
        {"installed, moved prefix", root / "moved/lib/libkorvel.so.0", usual, root / "moved/share/korvel/model_specs"},
        {"installed, multiarch libdir", root / "multiarch/lib/x86_64-linux-gnu/libkorvel.so", multiarch,
         root / "multiarch/share/korvel/model_specs"},
        {"build tree library", root / "build/libkorvel.so", usual, root / "source/model_specs"},
        {"no library file", std::nullopt, usual, root / "source/model_specs"},
        {"installed copy without specs, tree gone", root / "bare/lib/libkorvel.so", no_build_tree,
         root / "configured/share/korvel/model_specs"},
        {"nothing exists", root / "bare/lib/libkorvel.so", nothing_exists, std::nullopt},
        {"empty locations", root / "moved/lib/libkorvel.so", ModelSpecLocations{}, std::nullopt},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE labels any failing comparison with the case name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(locate_model_spec_directory(c.library, c.locations), c.expected);
    }
}

// library_file() here resolves to the test executable itself. The relative beside_library path
// finds nothing next to it, so the search ends at the source tree's model_specs folder.
TEST(ModelSpecLocation, ACodeFileOfTheBuildTreeFindsTheSourceTreeFolder) {
    // The tests link the library code into their executable, which lies in the
    // build tree: nothing is installed beside it.
    const std::optional<fs::path> file = library_file();
    ASSERT_TRUE(file.has_value());
    // /proc/self/exe is the running executable's path on Linux, and both sides are made canonical
    // so that symlinks do not affect the comparison.
    EXPECT_EQ(fs::weakly_canonical(*file), fs::weakly_canonical("/proc/self/exe"));
    EXPECT_TRUE(configured_model_spec_locations().beside_library.is_relative());
    const std::optional<fs::path> found = installed_model_spec_directory();
    ASSERT_TRUE(found.has_value());
    // KORVEL_SOURCE_DIR must be defined when the tests are compiled. The same macro locates the
    // validator's fixtures.
    EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(fs::path(KORVEL_SOURCE_DIR) / "model_specs"));
}

}  // namespace
}  // namespace engine::spec
