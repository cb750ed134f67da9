// The MarbleNet VAD model family: its loader and loaded model. A package is a
// weights file of any name (or "marblenet_vad.safetensors" inside a
// directory) with its sidecar configuration and labels file.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "models/marblenet_vad/marblenet_weights.h"
#include "runtime/asset_candidate.h"
#include "runtime/voice_model.h"

namespace engine::models::marblenet_vad {

std::filesystem::path resolve_marblenet_vad_weights_path(const std::filesystem::path& model_path);
std::vector<runtime::AssetCandidate> marblenet_vad_weight_candidates(const std::filesystem::path& model_path);

class MarbleNetVADLoadedModel final : public runtime::ILoadedVoiceModel {
public:
    MarbleNetVADLoadedModel(runtime::ModelInfo info, runtime::ModelCapabilities capabilities,
                            std::shared_ptr<const MarbleNetWeights> weights);
    const runtime::ModelInfo& info() const override { return info_; }
    const runtime::ModelCapabilities& capabilities() const override { return capabilities_; }
    std::unique_ptr<runtime::IVoiceTaskSession> create_session(const runtime::VoiceTaskSelection& selection,
                                                               const runtime::SessionOptions& options) const override;
    const std::shared_ptr<const MarbleNetWeights>& weights() const { return weights_; }

private:
    runtime::ModelInfo info_;
    runtime::ModelCapabilities capabilities_;
    std::shared_ptr<const MarbleNetWeights> weights_;
};

runtime::ModelCapabilities marblenet_vad_capabilities();
std::unique_ptr<MarbleNetVADLoadedModel> load_marblenet_vad(const runtime::ModelLoadRequest& request);
std::shared_ptr<runtime::IVoiceModelLoader> make_marblenet_vad_loader();

}  // namespace engine::models::marblenet_vad
