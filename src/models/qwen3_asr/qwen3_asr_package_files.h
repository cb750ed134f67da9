// The resources of a Qwen3 ASR (or forced-aligner) package directory, by the
// ids and file names of the family's model specification for safetensors
// packages, registered directly. Package resolution through the model
// specification documents replaces this once it is available to loaders.
#pragma once

#include <filesystem>
#include <vector>

#include "runtime/asset_candidate.h"
#include "spec/asset_registry.h"

namespace engine::models::qwen3_asr {

struct Qwen3ASRPackageFile {
    const char* id;
    const char* name;
    bool required;
};

// Configuration and tokenizer files, then the weights file (id "weights").
const std::vector<Qwen3ASRPackageFile>& qwen3_asr_package_files();

// The registry of the package directory `model_path` names (or of the
// directory holding the file it names): required files must exist
// ("missing model package file '<id>': <path>", "missing model tensor source
// 'weights': <path>"), optional ones are registered when present.
spec::AssetRegistry register_qwen3_asr_package(const std::filesystem::path& model_path);

// The package's files (tensors: the weights; otherwise the other files):
// required ones listed whether or not they exist, optional ones when present.
std::vector<runtime::AssetCandidate> qwen3_asr_package_candidates(const std::filesystem::path& model_path,
                                                                  bool tensors);

}  // namespace engine::models::qwen3_asr
