#include "spec/model_spec_location.h"

#include <dlfcn.h>

#include <system_error>

#include "spec/file_helpers.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

// An object of the library itself, whose address names the library's file.
const char library_marker = 0;

}  // namespace

const ModelSpecLocations& configured_model_spec_locations() {
    static const ModelSpecLocations locations{
#ifdef KORVEL_MODEL_SPECS_BESIDE_LIBRARY
        KORVEL_MODEL_SPECS_BESIDE_LIBRARY,
#else
        fs::path(),
#endif
#ifdef KORVEL_MODEL_SPECS_DIR
        KORVEL_MODEL_SPECS_DIR,
#else
        fs::path(),
#endif
#ifdef KORVEL_MODEL_SPECS_INSTALL_DIR
        KORVEL_MODEL_SPECS_INSTALL_DIR,
#else
        fs::path(),
#endif
    };
    return locations;
}

std::optional<fs::path> library_file() {
    Dl_info info{};
    if (dladdr(&library_marker, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return std::nullopt;
    }
    std::error_code error;
    fs::path file = fs::absolute(info.dli_fname, error);
    if (error) return std::nullopt;
    return file;
}

std::optional<fs::path> locate_model_spec_directory(const std::optional<fs::path>& library,
                                                    const ModelSpecLocations& locations) {
    if (library && !locations.beside_library.empty()) {
        const fs::path beside = (library->parent_path() / locations.beside_library).lexically_normal();
        if (is_directory_path(beside)) return beside;
    }
    for (const fs::path& directory : {locations.build_tree, locations.install_prefix}) {
        if (!directory.empty() && is_directory_path(directory)) return directory;
    }
    return std::nullopt;
}

}  // namespace engine::spec
