/*
 * Registers the Qwen3 ASR family with the model registry. The loader probes a path by resolving
 * the family's resources, inspects packages and loads them. The loaded model hands out sessions.
 * Recognition packages report offline and streaming Asr, and forced-aligner packages report only
 * offline Alignment. The loader's package-free capabilities add timestamps on top of recognition.
 */
#include "models/qwen3_asr/qwen3_asr_loader.h"

#include <stdexcept>
#include <utility>

#include "models/qwen3_asr/qwen3_forced_aligner_session.h"
#include "runtime/asset_candidate.h"
#include "spec/model_resources.h"
#include "spec/model_spec_context.h"
#include "spec/model_spec_resolution.h"

namespace engine::models::qwen3_asr {
namespace {

runtime::ModelCapabilities recognition_capabilities() {
    runtime::ModelCapabilities capabilities;
    capabilities.tasks.push_back(
        {runtime::VoiceTaskKind::Asr, {runtime::RunMode::Offline, runtime::RunMode::Streaming}});
    return capabilities;
}

class Qwen3ASRLoader final : public runtime::IVoiceModelLoader {
public:
    std::string family() const override { return kQwen3ASRFamily; }

    // Any exception while resolving resources means the path cannot be loaded. After that, a
    // family hint, if present, must name this family.
    bool can_load(const runtime::ModelLoadRequest& request) const override {
        try {
            (void)spec::load_model_resources_for_family(request.model_path, kQwen3ASRFamily);
        } catch (...) {
            return false;
        }
        return !request.family_hint || *request.family_hint == kQwen3ASRFamily;
    }

    runtime::ModelInspection inspect(const runtime::ModelLoadRequest& request) const override {
        const std::shared_ptr<const Qwen3ASRAssets> assets = load_qwen3_asr_assets(request.model_path);
        runtime::ModelInspection inspection;
        inspection.model_root = assets->registry.model_root();
        inspection.info = qwen3_asr_model_info(*assets);
        inspection.capabilities = qwen3_asr_model_capabilities(*assets);
        // Resolved for this model path, under the caller's override.
        const spec::ModelSpecContextScope scope(spec::model_spec_context().spec_override, request.model_path);
        const std::filesystem::path specification = spec::resolve_model_spec(kQwen3ASRFamily);
        inspection.discovered_configs =
            runtime::collect_spec_asset_candidates(request.model_path, specification, runtime::kSpecFileCandidates);
        inspection.discovered_weights =
            runtime::collect_spec_asset_candidates(request.model_path, specification, runtime::kSpecTensorCandidates);
        return inspection;
    }

    std::unique_ptr<runtime::ILoadedVoiceModel> load(const runtime::ModelLoadRequest& request) const override {
        return load_qwen3_asr(request);
    }

    runtime::ModelCapabilities capabilities() const override { return qwen3_asr_loader_capabilities(); }
};

}  // namespace

runtime::ModelCapabilities qwen3_asr_loader_capabilities() {
    runtime::ModelCapabilities capabilities = recognition_capabilities();
    // Timestamps are set only in the loader-level report; the per-package capabilities below leave
    // the field as it is by default.
    capabilities.timestamps = true;
    return capabilities;
}

runtime::ModelInfo qwen3_asr_model_info(const Qwen3ASRAssets& assets) {
    runtime::ModelInfo info;
    info.family = kQwen3ASRFamily;
    // For example, an empty model_size with a model_type present reports the model_type as the
    // variant.
    info.variant = assets.config.model_size.empty() ? assets.config.model_type : assets.config.model_size;
    info.description = "Qwen3 ASR loaded from local assets.";
    return info;
}

bool is_qwen3_forced_aligner_package(const Qwen3ASRAssets& assets) {
    return assets.config.thinker_model_type == kQwen3ForcedAlignerFamily;
}

runtime::ModelCapabilities qwen3_asr_model_capabilities(const Qwen3ASRAssets& assets) {
    runtime::ModelCapabilities capabilities;
    // An aligner package lists only offline Alignment. Both branches then copy the package's
    // languages.
    if (is_qwen3_forced_aligner_package(assets)) {
        capabilities.tasks.push_back({runtime::VoiceTaskKind::Alignment, {runtime::RunMode::Offline}});
    } else {
        capabilities = recognition_capabilities();
    }
    capabilities.languages = assets.config.languages;
    return capabilities;
}

Qwen3ASRLoadedModel::Qwen3ASRLoadedModel(runtime::ModelInfo info, runtime::ModelCapabilities capabilities,
                                         std::shared_ptr<const Qwen3ASRAssets> assets)
    : info_(std::move(info)), capabilities_(std::move(capabilities)), assets_(std::move(assets)) {}

std::unique_ptr<runtime::IVoiceTaskSession> Qwen3ASRLoadedModel::create_session(
    const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options) const {
    // A forced-aligner package loaded on its own offers its alignment session.
    if (selection.task == runtime::VoiceTaskKind::Alignment && is_qwen3_forced_aligner_package(*assets_)) {
        return std::make_unique<Qwen3ForcedAlignerSession>(selection, options, assets_);
    }
    if (selection.task != runtime::VoiceTaskKind::Asr) throw std::runtime_error("Qwen3 ASR only supports the Asr task");
    if (selection.mode != runtime::RunMode::Offline && selection.mode != runtime::RunMode::Streaming) {
        throw std::runtime_error("Qwen3 ASR supports offline and streaming sessions");
    }
    (void)options;
    // Any Asr selection with an offline or streaming mode ends in this error. `options` is not
    // read on this path.
    throw std::runtime_error("Qwen3 ASR recognition sessions are not available in this build");
}

std::unique_ptr<Qwen3ASRLoadedModel> load_qwen3_asr(const runtime::ModelLoadRequest& request) {
    // The assets are loaded once and shared by the capabilities, the info and the model that keeps
    // them.
    std::shared_ptr<const Qwen3ASRAssets> assets = load_qwen3_asr_assets(request.model_path);
    runtime::ModelCapabilities capabilities = qwen3_asr_model_capabilities(*assets);
    runtime::ModelInfo info = qwen3_asr_model_info(*assets);
    return std::make_unique<Qwen3ASRLoadedModel>(std::move(info), std::move(capabilities), std::move(assets));
}

std::shared_ptr<runtime::IVoiceModelLoader> make_qwen3_asr_loader() { return std::make_shared<Qwen3ASRLoader>(); }

}  // namespace engine::models::qwen3_asr
