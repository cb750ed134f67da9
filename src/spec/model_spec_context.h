// The per-thread resolution context: the model path and the specification
// override of the load in progress, installed for the length of an operation
// by a scope object, plus the families already warned about.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>

#include "spec/embedded_model_spec.h"

namespace engine::spec {

struct ModelSpecContext {
    std::optional<std::filesystem::path> model_path;
    std::optional<std::filesystem::path> spec_override;
    bool embedded_spec_loaded = false;
    std::optional<EmbeddedModelSpec> embedded_spec;
    std::unordered_set<std::string> warned_families;  // grows only
};

// The calling thread's context.
ModelSpecContext& model_spec_context();

// Installs an override (or clears it, when empty) and a model path (or clears
// it, when empty) for its lifetime; restores the previous ones when it ends.
// Entering and leaving both drop the cached embedded specification.
class ModelSpecContextScope {
public:
    ModelSpecContextScope(const std::optional<std::filesystem::path>& spec_override,
                          const std::filesystem::path& model_path);
    ~ModelSpecContextScope();
    ModelSpecContextScope(const ModelSpecContextScope&) = delete;
    ModelSpecContextScope& operator=(const ModelSpecContextScope&) = delete;

private:
    std::optional<std::filesystem::path> saved_override_;
    std::optional<std::filesystem::path> saved_model_path_;
};

// The specification embedded in the GGUF of the context's model path, read
// on first use after each scope change; empty without a GGUF or spec keys.
const std::optional<EmbeddedModelSpec>& cached_embedded_model_spec();
// The weakly canonical GGUF file of the context's model path: the path
// itself, or the model directory's model.gguf or only GGUF file.
std::optional<std::filesystem::path> context_model_gguf();

// An existing regular file whose extension is ".gguf" in any letter case.
bool is_gguf_file(const std::filesystem::path& path);

}  // namespace engine::spec
