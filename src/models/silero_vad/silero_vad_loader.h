// The Silero VAD model family: its loader, package resolution and loaded
// model. A package is one weights file, "silero_vad_16k.safetensors", given
// directly or inside a directory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "models/silero_vad/silero_weights.h"
#include "runtime/voice_model.h"

namespace engine::models::silero_vad {

struct SileroPackagePaths {
    std::filesystem::path root;     // the directory holding the weights file
    std::filesystem::path weights;  // the weights file
};

SileroPackagePaths resolve_silero_package(const std::filesystem::path& model_path);
std::vector<runtime::AssetCandidate> silero_vad_weight_candidates(const std::filesystem::path& model_path);

// The process-wide shared weights object of a weights file: one object per
// file while any owner keeps it alive.
std::shared_ptr<const SileroWeights> load_silero_weights(const std::filesystem::path& weights_path);

class SileroVADLoadedModel final : public runtime::ILoadedVoiceModel {
public:
    SileroVADLoadedModel(runtime::ModelInfo info, runtime::ModelCapabilities capabilities,
                         std::shared_ptr<const SileroWeights> weights);
    const runtime::ModelInfo& info() const override { return info_; }
    const runtime::ModelCapabilities& capabilities() const override { return capabilities_; }
    std::unique_ptr<runtime::IVoiceTaskSession> create_session(const runtime::VoiceTaskSelection& selection,
                                                               const runtime::SessionOptions& options) const override;
    const std::shared_ptr<const SileroWeights>& weights() const { return weights_; }

private:
    runtime::ModelInfo info_;
    runtime::ModelCapabilities capabilities_;
    std::shared_ptr<const SileroWeights> weights_;
};

runtime::ModelCapabilities silero_vad_capabilities();
// Loads the weights file a request names (reads no tensor).
std::unique_ptr<SileroVADLoadedModel> load_silero_vad(const runtime::ModelLoadRequest& request);
std::shared_ptr<runtime::IVoiceModelLoader> make_silero_vad_loader();

}  // namespace engine::models::silero_vad
