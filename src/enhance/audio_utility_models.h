// The models behind the built-in audio utilities, loaded by utility name and
// seen through one process operation: mono samples at the model's input rate
// in, a MonoWaveform out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "enhance/audio_utilities.h"
#include "enhance/mono_waveform.h"

namespace engine::enhance {

using AudioUtilityProcess = std::function<MonoWaveform(const std::vector<float>&)>;

struct LoadedAudioUtility {
    std::int32_t input_rate = 0;
    std::string suffix;  // audio_utility_output_suffix of the name
    AudioUtilityProcess process;
};

// Raises the unsupported-utility error of the kind's task ("denoise" or
// "super_resolve") for a name the kind does not serve.
void require_audio_utility_of_kind(AudioUtilityKind kind, std::string_view name);

// What the outputs of a folder are named with: "_" followed by the name.
std::string audio_utility_output_suffix(std::string_view name);

// Loads the model of a denoiser name (`kind` denoise) or of flashsr (`kind`
// super_resolve) from the options' assets root. A name the kind does not
// serve raises the unsupported-utility error of that task before anything is
// loaded; a missing weights file is reported with the file the utility reads
// (require_audio_utility_weights) before the model's loader runs.
LoadedAudioUtility load_audio_utility(AudioUtilityKind kind, std::string_view name, const AudioUtilityOptions& options);

}  // namespace engine::enhance
