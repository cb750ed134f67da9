// The context's GGUF file and the specification embedded in it, read once
// per installed model path.
#include <optional>

#include "assets/gguf_embedded.h"
#include "assets/model_path.h"
#include "spec/model_spec_context.h"

namespace engine::spec {

std::optional<std::filesystem::path> context_model_gguf() {
    const ModelSpecContext& context = model_spec_context();
    if (!context.model_path) return std::nullopt;
    if (is_gguf_file(*context.model_path)) return std::filesystem::weakly_canonical(*context.model_path);
    if (auto found = assets::find_model_gguf(*context.model_path)) return std::filesystem::weakly_canonical(*found);
    return std::nullopt;
}

const std::optional<EmbeddedModelSpec>& cached_embedded_model_spec() {
    ModelSpecContext& context = model_spec_context();
    if (!context.embedded_spec_loaded) {
        // Marked first: a failed lookup is not repeated under the same installation.
        context.embedded_spec_loaded = true;
        if (auto gguf = context_model_gguf()) context.embedded_spec = assets::read_embedded_model_spec(*gguf);
    }
    return context.embedded_spec;
}

}  // namespace engine::spec
