/*
 * Maps each built-in audio utility name and kind to a loader that builds its model and returns it
 * as one samples-in, samples-out process function. load_audio_utility checks the kind first, then
 * that the weights file is there, and only then runs the loader, returning the utility's input
 * rate and output suffix with the process. The loaders differ only in the model they load and the
 * method they call on it.
 */
#include "enhance/audio_utility_models.h"

#include <memory>
#include <utility>

#include "enhance/deepfilternet2/deepfilternet2_model.h"
#include "enhance/flashsr/flashsr_model.h"
#include "enhance/gtcrn/gtcrn_model.h"
#include "enhance/rnnoise/rnnoise_model.h"
#include "enhance/zipenhancer/zipenhancer_model.h"

namespace engine::enhance {
namespace {

using Loader = AudioUtilityProcess (*)(std::string_view name, const AudioUtilityOptions& options);

// Wraps a loaded model (kept alive by the returned function) and its process operation.
template <typename Model, typename Operation>
AudioUtilityProcess hold(Model model, Operation operation) {
    // The model is moved into a shared_ptr, so copies of the returned function share the one
    // loaded model, which lives until the last copy is destroyed.
    auto shared = std::make_shared<Model>(std::move(model));
    return [shared, operation](const std::vector<float>& samples) { return operation(*shared, samples); };
}

AudioUtilityProcess load_deepfilternet2_utility(std::string_view name, const AudioUtilityOptions& options) {
    return hold(load_deepfilternet2(audio_utility_weights_path(name, options), options.backend),
                [](DeepFilterNet2Model& model, const std::vector<float>& samples) { return model.denoise(samples); });
}

AudioUtilityProcess load_rnnoise_utility(std::string_view name, const AudioUtilityOptions& options) {
    return hold(load_rnnoise(audio_utility_weights_path(name, options), options.backend),
                [](RnnoiseModel& model, const std::vector<float>& samples) -> MonoWaveform {
                    return model.denoise(samples);  // the voice probabilities are not needed here
                });
}

AudioUtilityProcess load_zipenhancer_utility(std::string_view name, const AudioUtilityOptions& options) {
    return hold(load_zipenhancer(audio_utility_weights_path(name, options), options.backend),
                [](ZipEnhancerModel& model, const std::vector<float>& samples) { return model.denoise(samples); });
}

AudioUtilityProcess load_gtcrn_utility(std::string_view name, const AudioUtilityOptions& options) {
    return hold(load_gtcrn(audio_utility_weights_path(name, options), options.backend),
                [](GTCRNModel& model, const std::vector<float>& samples) { return model.denoise(samples); });
}

AudioUtilityProcess load_flashsr_utility(std::string_view name, const AudioUtilityOptions& options) {
    return hold(load_flashsr(audio_utility_weights_path(name, options), options.backend),
                [](FlashSrModel& model, const std::vector<float>& samples) { return model.super_resolve(samples); });
}

struct UtilityEntry {
    std::string_view name;
    AudioUtilityKind kind;
    Loader load;
};

// One row per utility name; every GTCRN name shares the GTCRN loader.
constexpr UtilityEntry kEntries[] = {
    {"deepfilternet2", AudioUtilityKind::denoise, load_deepfilternet2_utility},
    {"rnnoise", AudioUtilityKind::denoise, load_rnnoise_utility},
    {"zipenhancer", AudioUtilityKind::denoise, load_zipenhancer_utility},
    {"gtcrn", AudioUtilityKind::denoise, load_gtcrn_utility},
    {"gtcrn_streaming", AudioUtilityKind::denoise, load_gtcrn_utility},
    {"gtcrn_dns3", AudioUtilityKind::denoise, load_gtcrn_utility},
    {"gtcrn_vctk", AudioUtilityKind::denoise, load_gtcrn_utility},
    {"flashsr", AudioUtilityKind::super_resolve, load_flashsr_utility},
};

// Both name and kind must match, so "flashsr" asked for as a denoiser is refused, and the error
// lists only the names of the kind asked for.
const UtilityEntry& require_entry(AudioUtilityKind kind, std::string_view name) {
    for (const UtilityEntry& entry : kEntries) {
        if (entry.name == name && entry.kind == kind) return entry;
    }
    if (kind == AudioUtilityKind::denoise) raise_unsupported_audio_utility("denoise", name, kDenoiseUtilityNames);
    // Reached only for super_resolve, the other enum value.
    raise_unsupported_audio_utility("super_resolve", name, kSuperResolveUtilityNames);
}

}  // namespace

// Called only for its throw; the entry found is discarded.
void require_audio_utility_of_kind(AudioUtilityKind kind, std::string_view name) { require_entry(kind, name); }

// Example: "gtcrn_dns3" gives "_gtcrn_dns3", the part appended to an output's stem.
std::string audio_utility_output_suffix(std::string_view name) { return "_" + std::string(name); }

LoadedAudioUtility load_audio_utility(AudioUtilityKind kind, std::string_view name,
                                      const AudioUtilityOptions& options) {
    // The order matters: an unknown or mismatched name fails before the filesystem is touched, and
    // a missing weights file is reported with its expected path before any loader runs.
    const UtilityEntry& entry = require_entry(kind, name);
    require_audio_utility_weights(name, options);
    // The input rate comes from the utility table, not from the loaded model.
    const AudioUtilityInfo info = require_audio_utility(name);
    return LoadedAudioUtility{info.input_rate, audio_utility_output_suffix(name), entry.load(name, options)};
}

}  // namespace engine::enhance
