#include "models/qwen3_asr/qwen3_asr_assets.h"

#include <stdexcept>
#include <utility>

#include "spec/model_resources.h"

namespace engine::models::qwen3_asr {
namespace {

void check_package_files(const spec::AssetRegistry& registry) {
    if (!registry.has_file("preprocessor_config") && !registry.has_file("processor_config")) {
        throw std::runtime_error("Qwen3 ASR requires preprocessor_config.json or processor_config.json");
    }
    const bool vocab_and_merges = registry.has_file("vocab") && registry.has_file("merges");
    if (!vocab_and_merges && !registry.has_file("tokenizer_json")) {
        throw std::runtime_error("Qwen3 ASR requires vocab.json plus merges.txt, or tokenizer.json");
    }
}

}  // namespace

spec::AssetRegistry load_qwen3_asr_resources(const std::filesystem::path& model_path, const std::string& family) {
    spec::AssetRegistry registry = spec::load_model_resources_for_family(model_path, family);
    check_package_files(registry);
    return registry;
}

std::shared_ptr<const Qwen3ASRAssets> make_qwen3_asr_assets(spec::AssetRegistry&& registry) {
    check_package_files(registry);
    auto assets = std::make_shared<Qwen3ASRAssets>(Qwen3ASRAssets{std::move(registry), {}, nullptr});
    assets->config = parse_qwen3_asr_config(assets->registry);
    assets->weights = assets->registry.tensor_source("weights");
    return assets;
}

std::shared_ptr<const Qwen3ASRAssets> load_qwen3_asr_assets(const std::filesystem::path& model_path,
                                                            const std::string& family) {
    return make_qwen3_asr_assets(load_qwen3_asr_resources(model_path, family));
}

}  // namespace engine::models::qwen3_asr
