// A Qwen3 ASR or Qwen3 forced-aligner package: its resources, its
// configuration and its weight source, read once per load and shared,
// unchanged, by the loaded model, its sessions and their components.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/tensor_source.h"
#include "models/qwen3_asr/qwen3_asr_config.h"
#include "spec/asset_registry.h"
#include "spec/package_file_requirement.h"

namespace engine::models::qwen3_asr {

inline constexpr const char* kQwen3ASRFamily = "qwen3_asr";
inline constexpr const char* kQwen3ForcedAlignerFamily = "qwen3_forced_aligner";

struct Qwen3ASRAssets {
    spec::AssetRegistry registry;
    Qwen3ASRConfig config;
    std::shared_ptr<assets::TensorSource> weights;
};

// The files a Qwen3 ASR or forced-aligner package must hold, in the order
// they are checked, by resource id and the names the family's specifications
// give them: config.json, generation_config.json, preprocessor_config.json or
// processor_config.json, tokenizer_config.json, and vocab.json plus
// merges.txt or tokenizer.json. A package missing one is refused with
// "Qwen3 ASR requires <describe()>".
const std::vector<spec::PackageFileRequirement>& qwen3_asr_package_files();

// The package's resources through the family's model specification, with
// the processor-file and tokenizer-file checks.
spec::AssetRegistry load_qwen3_asr_resources(const std::filesystem::path& model_path,
                                             const std::string& family = kQwen3ASRFamily);
std::shared_ptr<const Qwen3ASRAssets> make_qwen3_asr_assets(spec::AssetRegistry&& registry);
std::shared_ptr<const Qwen3ASRAssets> load_qwen3_asr_assets(const std::filesystem::path& model_path,
                                                            const std::string& family = kQwen3ASRFamily);

}  // namespace engine::models::qwen3_asr
