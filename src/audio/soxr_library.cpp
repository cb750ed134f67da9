/*
 * Binds libsoxr at run time. bind tries a list of file names and resolves four symbols. It keeps
 * the handle only when the one-shot and quality-spec functions both resolved; otherwise it closes
 * the handle and clears every pointer. load_soxr_library runs this once per process behind
 * call_once. active_soxr_library prefers a test override held in an atomic pointer, which
 * ScopedSoxrLibraryOverride swaps in and later restores.
 */
#include "audio/soxr_library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace engine::audio {
namespace {

// Null means no override; nested overrides chain through each guard's saved previous pointer.
std::atomic<const SoxrLibrary*> g_override{nullptr};

template <typename Fn>
Fn resolve(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

void bind(SoxrLibrary& library) {
    void* handle = load_first_library({"libsoxr.so.0", "libsoxr.so", "libsoxr.dylib", "soxr.dll", "libsoxr.dll"});
    if (!handle) return;
    library.soxr_oneshot = resolve<SoxrOneshotFn>(handle, "soxr_oneshot");
    library.soxr_io_spec = resolve<SoxrIoSpecFn>(handle, "soxr_io_spec");
    library.soxr_quality_spec = resolve<SoxrQualitySpecFn>(handle, "soxr_quality_spec");
    library.soxr_runtime_spec = resolve<SoxrRuntimeSpecFn>(handle, "soxr_runtime_spec");
    // The io and runtime spec constructors may stay null here; soxr_symbols_ready checks them for
    // each caller.
    if (library.soxr_oneshot && library.soxr_quality_spec) {
        library.handle = handle;
        return;
    }
    dlclose(handle);
    library.soxr_oneshot = nullptr;
    library.soxr_io_spec = nullptr;
    library.soxr_quality_spec = nullptr;
    library.soxr_runtime_spec = nullptr;
}

}  // namespace

SoxrLibrary::~SoxrLibrary() {
    if (handle) dlclose(handle);
}

void* load_first_library(const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    return nullptr;
}

const SoxrLibrary& load_soxr_library() {
    static SoxrLibrary library;
    static std::once_flag once;
    std::call_once(once, [] { bind(library); });
    return library;
}

bool soxr_symbols_ready(const SoxrLibrary& library, int explicit_specs) {
    return explicit_specs == 0 || (library.soxr_io_spec != nullptr && library.soxr_runtime_spec != nullptr);
}

const SoxrLibrary& active_soxr_library() {
    if (const SoxrLibrary* replaced = g_override.load()) return *replaced;
    return load_soxr_library();
}

ScopedSoxrLibraryOverride::ScopedSoxrLibraryOverride(const SoxrLibrary& library)
    : previous_(g_override.exchange(&library)) {}

ScopedSoxrLibraryOverride::~ScopedSoxrLibraryOverride() { g_override.store(previous_); }

}  // namespace engine::audio
