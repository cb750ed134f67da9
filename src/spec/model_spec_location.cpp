#include "spec/model_spec_location.h"

#include <dlfcn.h>
#include <link.h>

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
    link_map* object = nullptr;
    if (dladdr1(&library_marker, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 || object == nullptr) {
        return std::nullopt;
    }
    std::error_code error;
    if (object->l_name == nullptr || object->l_name[0] == '\0') {
        // The program itself: the dynamic loader lists it without a file name
        // and dladdr reports its argv[0] as typed, a bare name when it was
        // found through PATH. The kernel knows the real file.
        fs::path program = fs::read_symlink("/proc/self/exe", error);
        if (error) return std::nullopt;
        return program;
    }
    // A shared library, named as the loader opened it.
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
