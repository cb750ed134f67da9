/*
 * Loads a Qwen3 ASR package into a shared Qwen3ASRAssets record after checking that the registry
 * holds the files the model needs. check_package_files tests each requirement with has_file on the
 * registry's file ids. It runs both when resources are loaded from a path and when a registry is
 * handed to make_qwen3_asr_assets directly, and always before the config is parsed.
 */
#include "models/qwen3_asr/qwen3_asr_assets.h"

#include <stdexcept>
#include <utility>

#include "spec/model_resources.h"

namespace engine::models::qwen3_asr {
namespace {

void check_package_files(const spec::AssetRegistry& registry) {
    for (const spec::PackageFileRequirement& requirement : qwen3_asr_package_files()) {
        if (!requirement.met_by([&](const spec::PackageFile& file) { return registry.has_file(file.id); }))
            throw std::runtime_error("Qwen3 ASR requires " + requirement.describe());
    }
}

}  // namespace

const std::vector<spec::PackageFileRequirement>& qwen3_asr_package_files() {
    // The preprocessor and tokenizer entries each list two file groups, such as vocab.json with
    // merges.txt and tokenizer.json alone; met_by decides whether an entry is satisfied.
    static const std::vector<spec::PackageFileRequirement> files{
        {{{{"config", "config.json"}}}},
        {{{{"generation_config", "generation_config.json"}}}},
        {{{{"preprocessor_config", "preprocessor_config.json"}}, {{"processor_config", "processor_config.json"}}}},
        {{{{"tokenizer_config", "tokenizer_config.json"}}}},
        {{{{"vocab", "vocab.json"}, {"merges", "merges.txt"}}, {{"tokenizer_json", "tokenizer.json"}}}},
    };
    return files;
}

spec::AssetRegistry load_qwen3_asr_resources(const std::filesystem::path& model_path, const std::string& family) {
    spec::AssetRegistry registry = spec::load_model_resources_for_family(model_path, family);
    check_package_files(registry);
    return registry;
}

std::shared_ptr<const Qwen3ASRAssets> make_qwen3_asr_assets(spec::AssetRegistry&& registry) {
    // Checked again because a registry can reach this function without going through
    // load_qwen3_asr_resources.
    check_package_files(registry);
    // The registry is moved into the record first, and the config and weights are then read from
    // the registry the record now owns.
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
