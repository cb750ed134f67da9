/*
 * Registers the MarbleNet VAD family. The loader probes a model path, reports what it would load,
 * and loads the weights once into a model whose sessions all share them. Paths are resolved
 * through the runtime's weights-file helpers, with marblenet_vad.safetensors as the default name,
 * and then expanded to the package's files.
 */
#include "models/marblenet_vad/marblenet_vad_loader.h"

#include <stdexcept>

#include "models/marblenet_vad/marblenet_config.h"
#include "models/marblenet_vad/marblenet_session.h"

namespace engine::models::marblenet_vad {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFamily = "marblenet_vad";
constexpr const char* kWeightsFile = "marblenet_vad.safetensors";
constexpr const char* kDescription = "MarbleNet VAD loaded from safetensors weights.";

runtime::ModelInfo marblenet_model_info(const fs::path& weights_path) {
    runtime::ModelInfo info;
    info.family = kFamily;
    // The variant is the weights file name without its extension, e.g. marblenet_vad for
    // marblenet_vad.safetensors.
    info.variant = weights_path.stem().string();
    info.description = kDescription;
    info.weight_assets = {kWeightsFile};
    return info;
}

void refuse_config_id(const runtime::ModelLoadRequest& request) {
    // Any config id is an error, since the family has no config assets to choose from.
    if (request.config_id) throw std::runtime_error("MarbleNet VAD does not expose selectable config assets");
}

class MarbleNetVADLoader final : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return kFamily; }

    bool can_load(const runtime::ModelLoadRequest& request) const override {
        // Probing must not throw: a hint for another family, or any failure to resolve the
        // package, reports false.
        try {
            if (request.family_hint && *request.family_hint != kFamily) return false;
            resolve_marblenet_package_files(resolve_marblenet_vad_weights_path(request.model_path));
            return true;
        } catch (...) {
            return false;
        }
    }

    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        refuse_config_id(request);
        const fs::path weights = resolve_marblenet_vad_weights_path(request.model_path);
        const MarbleNetPackageFiles files = resolve_marblenet_package_files(weights);
        runtime::ModelInspection inspection;
        inspection.info = marblenet_model_info(weights);
        inspection.capabilities = marblenet_vad_capabilities();
        inspection.model_root = files.root;
        // Candidates are listed from the model path itself, not from the resolved file.
        inspection.discovered_weights = marblenet_vad_weight_candidates(request.model_path);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return load_marblenet_vad(request);
    }

    runtime::ModelCapabilities capabilities() const override { return marblenet_vad_capabilities(); }
};

}  // namespace

runtime::ModelCapabilities marblenet_vad_capabilities() {
    runtime::ModelCapabilities capabilities;
    // Only offline VAD is advertised, matching the checks in the session constructor.
    capabilities.tasks.push_back({runtime::VoiceTaskKind::Vad, {runtime::RunMode::Offline}});
    capabilities.timestamps = true;
    return capabilities;
}

fs::path resolve_marblenet_vad_weights_path(const fs::path& model_path) {
    return runtime::resolve_weights_file(model_path, kWeightsFile, "MarbleNet VAD");
}

std::vector<runtime::AssetCandidate> marblenet_vad_weight_candidates(const fs::path& model_path) {
    return runtime::weights_file_candidates(model_path, kWeightsFile);
}

MarbleNetVADLoadedModel::MarbleNetVADLoadedModel(runtime::ModelInfo info, runtime::ModelCapabilities capabilities,
                                                 std::shared_ptr<const MarbleNetWeights> weights)
    : info_(std::move(info)), capabilities_(std::move(capabilities)), weights_(std::move(weights)) {}

std::unique_ptr<runtime::IVoiceTaskSession> MarbleNetVADLoadedModel::create_session(
    const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options) const {
    // Every session shares this model's weights, and each one uploads them to its own backend.
    return std::make_unique<MarbleNetVADSession>(selection, options, weights_);
}

std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad(const runtime::ModelLoadRequest& request) {
    refuse_config_id(request);
    // A weights_id picks among the candidates; when nothing is chosen, the default file under the
    // model path is resolved.
    const std::optional<runtime::AssetCandidate> chosen = runtime::select_asset_candidate(
        marblenet_vad_weight_candidates(request.model_path), request.weights_id, "weight");
    const fs::path weights_path = chosen ? chosen->path : resolve_marblenet_vad_weights_path(request.model_path);
    const MarbleNetPackageFiles files = resolve_marblenet_package_files(weights_path);
    // The variant name comes from weights_path, while the tensors are read from files.weights.
    return std::make_unique<MarbleNetVADLoadedModel>(marblenet_model_info(weights_path), marblenet_vad_capabilities(),
                                                     load_marblenet_weights(files.weights));
}

std::shared_ptr<runtime::IVoiceModelLoader> make_marblenet_vad_loader() {
    return std::make_shared<MarbleNetVADLoader>();
}

}  // namespace engine::models::marblenet_vad
