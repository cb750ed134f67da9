// The Qwen3 ASR model family's entry into the model registry: the loader,
// which recognises, inspects and loads packages through the family's model
// specification, and the loaded model, which opens recognition sessions.
#pragma once

#include <memory>

#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "runtime/voice_model.h"

namespace engine::models::qwen3_asr {

class Qwen3ASRLoadedModel final : public runtime::ILoadedVoiceModel {
public:
    Qwen3ASRLoadedModel(runtime::ModelInfo info, runtime::ModelCapabilities capabilities,
                        std::shared_ptr<const Qwen3ASRAssets> assets);
    const runtime::ModelInfo& info() const override { return info_; }
    const runtime::ModelCapabilities& capabilities() const override { return capabilities_; }
    std::unique_ptr<runtime::IVoiceTaskSession> create_session(const runtime::VoiceTaskSelection& selection,
                                                               const runtime::SessionOptions& options) const override;
    const std::shared_ptr<const Qwen3ASRAssets>& assets() const { return assets_; }

private:
    runtime::ModelInfo info_;
    runtime::ModelCapabilities capabilities_;
    std::shared_ptr<const Qwen3ASRAssets> assets_;
};

runtime::ModelInfo qwen3_asr_model_info(const Qwen3ASRAssets& assets);
// The package's languages, "Auto" first; no timestamps without an aligner.
// A forced-aligner package offers offline alignment instead of recognition.
runtime::ModelCapabilities qwen3_asr_model_capabilities(const Qwen3ASRAssets& assets);
// Whether the package's thinker is a forced aligner's.
bool is_qwen3_forced_aligner_package(const Qwen3ASRAssets& assets);
// What the loader reports without reading a package.
runtime::ModelCapabilities qwen3_asr_loader_capabilities();

std::unique_ptr<Qwen3ASRLoadedModel> load_qwen3_asr(const runtime::ModelLoadRequest& request);
std::shared_ptr<runtime::IVoiceModelLoader> make_qwen3_asr_loader();

}  // namespace engine::models::qwen3_asr
