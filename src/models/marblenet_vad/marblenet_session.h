// The MarbleNet VAD task session: offline voice-activity detection over whole
// requests on one uploaded copy of the weights.
#pragma once

#include <memory>
#include <string>

#include "assets/tensor_storage_type.h"
#include "models/marblenet_vad/marblenet_runtime.h"
#include "models/marblenet_vad/marblenet_weights.h"
#include "runtime/options.h"
#include "runtime/session_base.h"
#include "runtime/voice_session.h"

namespace engine::models::marblenet_vad {

inline constexpr float kMarbleNetDefaultThreshold = 0.5f;

// "marblenet_vad.weight_type": native when absent; native, f32, f16, bf16 and
// q8_0 are accepted.
assets::TensorStorageType read_marblenet_vad_weight_type(const runtime::OptionMap& options);

class MarbleNetVADSession final : public runtime::RuntimeSessionBase, public runtime::IOfflineVoiceTaskSession {
public:
    // Creates the backend, reads the weight type and uploads the weights;
    // only then refuses a task other than offline voice-activity detection.
    MarbleNetVADSession(const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options,
                        std::shared_ptr<const MarbleNetWeights> weights);

    std::string family() const override { return "marblenet_vad"; }
    runtime::VoiceTaskKind task() const override { return selection_.task; }
    runtime::RunMode mode() const override { return selection_.mode; }
    void prepare(const runtime::RequestContract& contract) override;
    runtime::VoiceTaskResult run(const runtime::VoiceTaskRequest& request) override;

    assets::TensorStorageType weight_type() const { return weight_type_; }
    MarbleNetRuntime& runtime() { return runtime_; }

private:
    runtime::VoiceTaskSelection selection_;
    assets::TensorStorageType weight_type_;
    MarbleNetRuntime runtime_;
};

}  // namespace engine::models::marblenet_vad
