/*
 * Holds one resolution context per thread, which ModelSpecContextScope swaps in and restores
 * around an operation, and recognises GGUF files by extension.
 */
#include "spec/model_spec_context.h"

#include <cctype>

#include "spec/file_helpers.h"

namespace engine::spec {
namespace {

// Clearing both the flag and the value makes the next cached_embedded_model_spec read the GGUF of
// the newly installed model path.
void drop_embedded_spec(ModelSpecContext& context) {
    context.embedded_spec_loaded = false;
    context.embedded_spec.reset();
}

}  // namespace

ModelSpecContext& model_spec_context() {
    // thread_local, so scopes on different threads never see each other's override, model path or
    // cache.
    thread_local ModelSpecContext context;
    return context;
}

ModelSpecContextScope::ModelSpecContextScope(const std::optional<std::filesystem::path>& spec_override,
                                             const std::filesystem::path& model_path) {
    ModelSpecContext& context = model_spec_context();
    // Copy everything first, so that running out of memory changes nothing.
    std::optional<std::filesystem::path> new_override = spec_override;
    std::optional<std::filesystem::path> new_model_path;
    // An empty path clears the model path rather than storing an empty one.
    if (!model_path.empty()) new_model_path = model_path;
    saved_override_ = context.spec_override;
    saved_model_path_ = context.model_path;
    context.spec_override = std::move(new_override);
    context.model_path = std::move(new_model_path);
    drop_embedded_spec(context);
}

ModelSpecContextScope::~ModelSpecContextScope() {
    ModelSpecContext& context = model_spec_context();
    // Restoring also drops the cache, since the cached spec belonged to the inner model path.
    context.spec_override = std::move(saved_override_);
    context.model_path = std::move(saved_model_path_);
    drop_embedded_spec(context);
}

bool is_gguf_file(const std::filesystem::path& path) {
    if (!is_regular_file_path(path)) return false;
    std::string extension = path.extension().string();
    // The cast to unsigned char keeps tolower defined for bytes above 127; ".GGUF" and ".Gguf"
    // both match.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".gguf";
}

}  // namespace engine::spec
