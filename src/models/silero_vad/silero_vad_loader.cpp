/*
 * Registers the Silero VAD loader and builds loaded models from a weights file. The loader probes
 * a request with can_load, then inspect or load resolve the weights file from a file or directory
 * path. load_silero_vad picks a weight candidate, re-resolves the package from it and takes the
 * weights object from a process-wide weak cache. Sessions are made from the loaded model and all
 * receive its one shared weights pointer. Every request that names a config id is refused before
 * any path work.
 */
#include "models/silero_vad/silero_vad_loader.h"

#include <stdexcept>

#include "models/silero_vad/silero_session.h"
#include "runtime/asset_candidate.h"
#include "runtime/weak_object_cache.h"
#include "spec/asset_registry.h"
#include "spec/file_helpers.h"

namespace engine::models::silero_vad {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFamily = "silero_vad";
constexpr const char* kVariant = "16k";
constexpr const char* kWeightsFile = "silero_vad_16k.safetensors";
constexpr const char* kDescription = "Silero VAD loaded from safetensors weights.";

runtime::ModelInfo silero_model_info() {
    runtime::ModelInfo info;
    info.family = kFamily;
    info.variant = kVariant;
    info.description = kDescription;
    info.weight_assets = {kWeightsFile};
    return info;
}

// Called first by inspect and load, so a request that sets any config id throws rather than having
// the id silently ignored.
void refuse_config_id(const runtime::ModelLoadRequest& request) {
    if (request.config_id) throw std::runtime_error("Silero VAD does not expose selectable config assets");
}

class SileroVADLoader final : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return kFamily; }

    // Any exception from package resolution becomes false, so probing an unrelated path answers no
    // instead of throwing. A family hint for another family rejects at once. With no hint and a
    // plain file path, only a resolved weights file named exactly "silero_vad_16k.safetensors" is
    // accepted. Directories, and hinted requests, are accepted once resolution succeeds.
    bool can_load(const runtime::ModelLoadRequest& request) const override {
        try {
            if (request.family_hint && *request.family_hint != kFamily) return false;
            const SileroPackagePaths package = resolve_silero_package(request.model_path);
            if (!request.family_hint && spec::is_regular_file_path(request.model_path)) {
                return package.weights.filename() == fs::path(kWeightsFile);
            }
            return true;
        } catch (...) {
            return false;
        }
    }

    // Besides the fixed info and capabilities, reports the resolved package root and the weight
    // candidates found at the request path.
    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        refuse_config_id(request);
        const SileroPackagePaths package = resolve_silero_package(request.model_path);
        runtime::ModelInspection inspection;
        inspection.info = silero_model_info();
        inspection.capabilities = silero_vad_capabilities();
        inspection.model_root = package.root;
        inspection.discovered_weights = silero_vad_weight_candidates(request.model_path);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return load_silero_vad(request);
    }

    runtime::ModelCapabilities capabilities() const override { return silero_vad_capabilities(); }
};

}  // namespace

runtime::ModelCapabilities silero_vad_capabilities() {
    runtime::ModelCapabilities capabilities;
    capabilities.tasks.push_back(
        {runtime::VoiceTaskKind::Vad, {runtime::RunMode::Offline, runtime::RunMode::Streaming}});
    capabilities.timestamps = true;
    return capabilities;
}

// For a file path the root is the weights file's directory. Otherwise the given path, made weakly
// canonical, is the root. Resolution failures come from resolve_weights_file.
SileroPackagePaths resolve_silero_package(const fs::path& model_path) {
    const fs::path weights = runtime::resolve_weights_file(model_path, kWeightsFile, "Silero VAD");
    if (spec::is_regular_file_path(model_path)) return {weights.parent_path(), weights};
    return {fs::weakly_canonical(model_path), weights};
}

std::vector<runtime::AssetCandidate> silero_vad_weight_candidates(const fs::path& model_path) {
    return runtime::weights_file_candidates(model_path, kWeightsFile);
}

// The static cache is keyed per weights file, so loads of the same file share one SileroWeights
// while any owner holds it. The factory only registers the file and takes its tensor source.
std::shared_ptr<const SileroWeights> load_silero_weights(const fs::path& weights_path) {
    static runtime::WeakObjectCache<SileroWeights> cache;
    // Opened without holding the lock; nothing is read until a session uploads.
    return cache.get_or_make(runtime::file_cache_key(weights_path), [&] {
        spec::AssetRegistry assets(weights_path.parent_path());
        assets.add_file("weights", weights_path);
        return SileroWeights{assets.tensor_source("weights")};
    });
}

SileroVADLoadedModel::SileroVADLoadedModel(runtime::ModelInfo info, runtime::ModelCapabilities capabilities,
                                           std::shared_ptr<const SileroWeights> weights)
    : info_(std::move(info)), capabilities_(std::move(capabilities)), weights_(std::move(weights)) {}

// Each session gets a copy of the shared weights pointer, so all sessions of one model use the
// same weights object.
std::unique_ptr<runtime::IVoiceTaskSession> SileroVADLoadedModel::create_session(
    const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options) const {
    return std::make_unique<SileroVADSession>(selection, options, weights_);
}

// A weights_id selects among the discovered candidates. With no selection, the package's own
// weights file is used.
std::unique_ptr<SileroVADLoadedModel> load_silero_vad(const runtime::ModelLoadRequest& request) {
    refuse_config_id(request);
    const std::vector<runtime::AssetCandidate> candidates = silero_vad_weight_candidates(request.model_path);
    const std::optional<runtime::AssetCandidate> chosen =
        runtime::select_asset_candidate(candidates, request.weights_id, "weight");
    const fs::path weights_path = chosen ? chosen->path : resolve_silero_package(request.model_path).weights;
    // Re-resolving from the chosen path sends a selected candidate through the same weights-file
    // resolution as a direct file path before it reaches the cache.
    const SileroPackagePaths package = resolve_silero_package(weights_path);
    return std::make_unique<SileroVADLoadedModel>(silero_model_info(), silero_vad_capabilities(),
                                                  load_silero_weights(package.weights));
}

std::shared_ptr<runtime::IVoiceModelLoader> make_silero_vad_loader() { return std::make_shared<SileroVADLoader>(); }

}  // namespace engine::models::silero_vad
