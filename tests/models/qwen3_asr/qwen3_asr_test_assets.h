#pragma once
// The assets of a test package directory.

#include <filesystem>
#include <memory>

#include "models/qwen3_asr/qwen3_asr_assets.h"

namespace engine::models::qwen3_asr {

inline std::shared_ptr<const Qwen3ASRAssets> test_assets(const std::filesystem::path& dir) {
    return load_qwen3_asr_assets(dir);
}

}  // namespace engine::models::qwen3_asr
