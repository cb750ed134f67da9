// Model spec references: their labels and the documents they name.
#include <stdexcept>
#include <string>

#include "spec/file_helpers.h"
#include "spec/model_spec_context.h"
#include "spec/model_spec_resolution.h"
#include "spec/model_spec_validator.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

// The pseudo directories are never real folders: references below them are told apart only by
// their parent path and answered from the GGUF or the builtin table.
const fs::path& embedded_directory() {
    static const fs::path directory("@gguf");
    return directory;
}

const fs::path& builtin_directory() {
    static const fs::path directory("@builtin");
    return directory;
}

// Example: family llama gives "@gguf/llama.json"; the stem later recovers "llama".
fs::path pseudo_reference(const fs::path& directory, std::string_view family) {
    return directory / (std::string(family) + ".json");
}

}  // namespace

fs::path embedded_model_spec_reference(std::string_view family) {
    return pseudo_reference(embedded_directory(), family);
}

fs::path builtin_model_spec_reference(std::string_view family) { return pseudo_reference(builtin_directory(), family); }

bool is_embedded_model_spec_reference(const fs::path& reference) {
    // The parent must equal the pseudo directory exactly, so "x/@gguf/a.json" is treated as an
    // ordinary file path.
    return reference.parent_path() == embedded_directory();
}

bool is_builtin_model_spec_reference(const fs::path& reference) {
    return reference.parent_path() == builtin_directory();
}

std::string describe_model_spec(const fs::path& reference) {
    if (is_embedded_model_spec_reference(reference)) {
        return "embedded GGUF model spec for family '" + reference.stem().string() + "'";
    }
    if (is_builtin_model_spec_reference(reference)) {
        return "builtin model spec for family '" + reference.stem().string() + "'";
    }
    return "model spec '" + reference.string() + "'";
}

const BuiltinModelSpecTable& builtin_model_specs() {
    // Empty in this build: the families' specs ship as files (see the header).
    static const BuiltinModelSpecTable table;
    return table;
}

std::optional<std::string_view> builtin_model_spec_text(const fs::path& reference) {
    if (!is_builtin_model_spec_reference(reference)) return std::nullopt;
    const BuiltinModelSpecTable& table = builtin_model_specs();
    // The stem recovers the family name that pseudo_reference appended ".json" to.
    const auto it = table.find(reference.stem().string());
    if (it == table.end()) return std::nullopt;
    return it->second;
}

JsonValue load_model_spec_json(const fs::path& reference, bool validate) {
    JsonValue document;
    if (is_embedded_model_spec_reference(reference)) {
        const std::string family = reference.stem().string();
        const std::optional<EmbeddedModelSpec>& embedded = cached_embedded_model_spec();
        // The cached spec belongs to the context's model path, so a reference for another family
        // is refused rather than read from elsewhere.
        if (!embedded || embedded->family != family) {
            throw std::runtime_error("embedded GGUF model spec is not available for: " + family);
        }
        document = parse_json(embedded->json);
        // Both the GGUF metadata and the JSON name the family; they must agree.
        if (document.at("family").as_string() != embedded->family) {
            throw std::runtime_error("embedded GGUF model spec family metadata does not match its JSON");
        }
    } else if (const std::optional<std::string_view> text = builtin_model_spec_text(reference)) {
        document = parse_json(*text);
    } else {
        document = parse_json(read_text_file(reference));  // the callers' messages name the file
    }
    // Validation messages use the same label as the callers' error messages.
    if (validate) validate_model_spec(document, describe_model_spec(reference));
    return document;
}

JsonValue read_model_spec_json(const fs::path& reference) { return load_model_spec_json(reference, false); }

JsonValue load_validated_model_spec_json(const fs::path& reference) { return load_model_spec_json(reference, true); }

}  // namespace engine::spec
