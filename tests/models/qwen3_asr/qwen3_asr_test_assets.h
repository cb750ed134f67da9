#pragma once
// The assets of a test package directory, registered as the family's
// specification lists them.

#include <filesystem>
#include <memory>

#include "models/qwen3_asr/qwen3_asr_assets.h"

namespace engine::models::qwen3_asr {

inline std::shared_ptr<const Qwen3ASRAssets> test_assets(const std::filesystem::path& dir) {
    spec::AssetRegistry registry(dir);
    registry.add_file("config", dir / "config.json");
    registry.add_file("generation_config", dir / "generation_config.json");
    for (const auto& [id, name] : {std::pair{"processor_config", "processor_config.json"},
                                   std::pair{"preprocessor_config", "preprocessor_config.json"},
                                   std::pair{"vocab", "vocab.json"}, std::pair{"merges", "merges.txt"},
                                   std::pair{"tokenizer_json", "tokenizer.json"},
                                   std::pair{"tokenizer_config", "tokenizer_config.json"}}) {
        if (std::filesystem::is_regular_file(dir / name)) registry.add_file(id, dir / name);
    }
    registry.add_tensor("weights", dir / "model.safetensors", "");
    return make_qwen3_asr_assets(std::move(registry));
}

}  // namespace engine::models::qwen3_asr
