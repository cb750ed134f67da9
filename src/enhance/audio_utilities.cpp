#include "enhance/audio_utilities.h"

#include <stdexcept>
#include <string>
#include <system_error>

namespace engine::enhance {
namespace {

constexpr AudioUtilityInfo kUtilities[] = {
    {"deepfilternet2", AudioUtilityKind::denoise, 48000, 48000},
    {"rnnoise", AudioUtilityKind::denoise, 48000, 48000},
    {"zipenhancer", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_streaming", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_dns3", AudioUtilityKind::denoise, 16000, 16000},
    {"gtcrn_vctk", AudioUtilityKind::denoise, 16000, 16000},
    {"flashsr", AudioUtilityKind::super_resolve, 16000, 48000},
};

}  // namespace

std::optional<AudioUtilityInfo> find_audio_utility(std::string_view name) {
    for (const AudioUtilityInfo& row : kUtilities) {
        if (row.name == name) return row;
    }
    return std::nullopt;
}

AudioUtilityInfo require_audio_utility(std::string_view name) {
    if (auto found = find_audio_utility(name)) return *found;
    raise_unsupported_audio_utility("builtin_audio_utils", name, kAllAudioUtilityNames);
}

std::vector<AudioUtilityInfo> list_audio_utilities() {
    return std::vector<AudioUtilityInfo>(std::begin(kUtilities), std::end(kUtilities));
}

std::filesystem::path default_audio_utility_root() { return "assets/framework/audio_utilities"; }

bool is_gtcrn_model(std::string_view name) {
    return name == "gtcrn" || name == "gtcrn_dns3" || name == "gtcrn_vctk" || name == "gtcrn_streaming";
}

std::filesystem::path audio_utility_dir(const AudioUtilityOptions& options, std::string_view directory) {
    std::filesystem::path dir = options.assets_root / std::filesystem::path(std::string(directory));
    std::error_code ec;
    const auto status = std::filesystem::status(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw std::filesystem::filesystem_error("status", dir, ec);
    }
    if (!std::filesystem::is_directory(status)) {
        throw std::runtime_error("audio utility assets directory is missing: " + dir.string());
    }
    return dir;
}

std::filesystem::path gtcrn_weights_path(const AudioUtilityOptions& options, std::string_view name) {
    const std::filesystem::path dir = audio_utility_dir(options, "gtcrn");
    if (name == "gtcrn" || name == "gtcrn_streaming") return dir / "gtcrn_streaming.safetensors";
    if (name == "gtcrn_dns3") return dir / "gtcrn_dns3.safetensors";
    if (name == "gtcrn_vctk") return dir / "gtcrn_vctk.safetensors";
    raise_unsupported_audio_utility("denoise", name, kDenoiseUtilityNames);
}

std::filesystem::path audio_utility_weights_path(std::string_view name, const AudioUtilityOptions& options) {
    require_audio_utility(name);
    if (name == "deepfilternet2") return audio_utility_dir(options, "deepfilternet2");
    if (name == "rnnoise") return audio_utility_dir(options, "rnnoise") / "rnnoise10Gb_15.safetensors";
    if (name == "zipenhancer") return audio_utility_dir(options, "zipenhancer");
    if (is_gtcrn_model(name)) return gtcrn_weights_path(options, name);
    return audio_utility_dir(options, "flashsr");
}

void raise_unsupported_audio_utility(std::string_view task, std::string_view name, std::string_view valid) {
    throw std::runtime_error("unsupported audio utility model for " + std::string(task) + ": " + std::string(name) +
                             " (valid: " + std::string(valid) + ")");
}

}  // namespace engine::enhance
