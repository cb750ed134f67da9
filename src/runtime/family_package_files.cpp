/*
 * Maps a family name to its loader's package file list; both Qwen3 families share one list, and
 * any other name gets the same static empty list.
 */
#include "runtime/family_package_files.h"

#include "models/qwen3_asr/qwen3_asr_assets.h"

namespace engine::runtime {

const std::vector<spec::PackageFileRequirement>& family_package_files(std::string_view family) {
    static const std::vector<spec::PackageFileRequirement> kNone;
    if (family == models::qwen3_asr::kQwen3ASRFamily || family == models::qwen3_asr::kQwen3ForcedAlignerFamily)
        return models::qwen3_asr::qwen3_asr_package_files();
    return kNone;
}

}  // namespace engine::runtime
