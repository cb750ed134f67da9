// The built-in audio utilities (speech denoisers and super-resolution), their
// rates and where their weights live under an assets root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/backend_options.h"

namespace engine::enhance {

enum class AudioUtilityKind : int32_t {
    denoise = 0,
    super_resolve = 1,
};

struct AudioUtilityInfo {
    std::string_view name;
    AudioUtilityKind kind;
    int32_t input_rate;
    int32_t output_rate;
};

struct AudioUtilityOptions {
    std::filesystem::path assets_root;
    runtime::BackendOptions backend;
};

// Exact, case-sensitive lookup; never fails.
std::optional<AudioUtilityInfo> find_audio_utility(std::string_view name);
// The same lookup; throws std::runtime_error for an unknown name.
AudioUtilityInfo require_audio_utility(std::string_view name);
std::vector<AudioUtilityInfo> list_audio_utilities();
std::filesystem::path default_audio_utility_root();

// assets_root / directory, which must be an existing directory.
std::filesystem::path audio_utility_dir(const AudioUtilityOptions& options, std::string_view directory);
// What a utility's loader is handed: its asset directory or weights file.
std::filesystem::path audio_utility_weights_path(std::string_view name, const AudioUtilityOptions& options);

// The one weights file a utility reads under the assets root. No weights ship
// with the library: users supply these files.
struct AudioUtilityWeightsFile {
    std::filesystem::path path;  // relative to the assets root, e.g. "gtcrn/gtcrn_dns3.safetensors"
    std::string_view format;     // how the file is stored
    std::string_view tensors;    // what the file's tensors are named after
};
// Throws the unsupported-utility error (builtin_audio_utils) for an unknown name.
AudioUtilityWeightsFile audio_utility_weights_file(std::string_view name);
// Checks that the utility's weights file is there before its model is loaded;
// when it is not, the error names the file the utility reads, its format and
// its tensors. A missing asset directory keeps the message of
// audio_utility_dir.
void require_audio_utility_weights(std::string_view name, const AudioUtilityOptions& options);

// Throws "unsupported audio utility model for <task>: <name> (valid: <list>)".
[[noreturn]] void raise_unsupported_audio_utility(std::string_view task, std::string_view name, std::string_view valid);

// The valid-name lists of the three utility tasks.
inline constexpr std::string_view kAllAudioUtilityNames =
    "deepfilternet2, rnnoise, zipenhancer, gtcrn, gtcrn_streaming, gtcrn_dns3, gtcrn_vctk, flashsr";
inline constexpr std::string_view kDenoiseUtilityNames =
    "deepfilternet2, gtcrn, gtcrn_dns3, gtcrn_vctk, gtcrn_streaming, rnnoise, zipenhancer";
inline constexpr std::string_view kSuperResolveUtilityNames = "flashsr";

}  // namespace engine::enhance
