/*
 * Finds the package directory from a model path and walks one fixed table of package files, either
 * registering each existing file in an asset registry or listing it as a load candidate. Both
 * walks follow the table's order, and the weights entry is the only one routed as a tensor source.
 * Required entries are the only ones that throw or get listed when absent.
 */
#include "models/qwen3_asr/qwen3_asr_package_files.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "spec/file_helpers.h"

namespace engine::models::qwen3_asr {
namespace {

namespace fs = std::filesystem;

// is_weights compares this id by its characters with strcmp, so an entry counts as the weights by
// its id text, not by pointer.
constexpr const char* kWeightsId = "weights";

// A directory is the package itself; a file path such as pkg/model.safetensors yields pkg. Any
// other path throws before a single package file is looked at.
fs::path package_directory(const fs::path& model_path) {
    if (spec::is_directory_path(model_path)) return fs::weakly_canonical(model_path);
    if (!spec::is_regular_file_path(model_path)) {
        throw std::runtime_error("model path does not exist: " + model_path.string());
    }
    return fs::weakly_canonical(model_path).parent_path();
}

bool is_weights(const Qwen3ASRPackageFile& file) { return std::strcmp(file.id, kWeightsId) == 0; }

}  // namespace

// A function-local static, built once on the first call and returned by reference, so every caller
// walks the same table.
const std::vector<Qwen3ASRPackageFile>& qwen3_asr_package_files() {
    static const std::vector<Qwen3ASRPackageFile> files{
        {"config", "config.json", true},
        {"generation_config", "generation_config.json", true},
        {"processor_config", "processor_config.json", false},
        {"preprocessor_config", "preprocessor_config.json", false},
        {"vocab", "vocab.json", false},
        {"merges", "merges.txt", false},
        {"tokenizer_json", "tokenizer.json", false},
        {"tokenizer_config", "tokenizer_config.json", false},
        {kWeightsId, "model.safetensors", true},
    };
    return files;
}

spec::AssetRegistry register_qwen3_asr_package(const fs::path& model_path) {
    const fs::path root = package_directory(model_path);
    spec::AssetRegistry registry(root);
    for (const Qwen3ASRPackageFile& file : qwen3_asr_package_files()) {
        const fs::path path = root / file.name;
        // An absent optional file is skipped; an absent required one throws, with the
        // tensor-source wording for the weights entry.
        if (!spec::is_regular_file_path(path)) {
            if (!file.required) continue;
            throw std::runtime_error(
                std::string(is_weights(file) ? "missing model tensor source '" : "missing model package file '") +
                file.id + "': " + path.string());
        }
        if (is_weights(file)) {
            // The weights are the one tensor source, registered with an empty third argument.
            registry.add_tensor(file.id, path, "");
        } else {
            registry.add_file(file.id, path);
        }
    }
    return registry;
}

std::vector<runtime::AssetCandidate> qwen3_asr_package_candidates(const fs::path& model_path, bool tensors) {
    const fs::path root = package_directory(model_path);
    std::vector<runtime::AssetCandidate> candidates;
    for (const Qwen3ASRPackageFile& file : qwen3_asr_package_files()) {
        // With tensors true only the weights entry survives; with false every entry but the
        // weights does.
        if (is_weights(file) != tensors) continue;
        const fs::path path = root / file.name;
        // Required files are listed even when absent, so whoever opens the candidate meets the
        // failure.
        if (file.required || spec::is_regular_file_path(path))
            candidates.push_back({file.id, fs::weakly_canonical(path)});
    }
    return candidates;
}

}  // namespace engine::models::qwen3_asr
