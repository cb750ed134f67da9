// The Silero VAD task session: offline runs over whole requests and streaming
// over 512-sample chunks, both on one uploaded copy of the weights.
#pragma once

#include <memory>
#include <string>

#include "assets/tensor_storage_type.h"
#include "models/silero_vad/silero_options.h"
#include "models/silero_vad/silero_runtime.h"
#include "models/silero_vad/silero_weights.h"
#include "runtime/session_base.h"
#include "runtime/voice_session.h"

namespace engine::models::silero_vad {

class SileroVADSession final : public runtime::RuntimeSessionBase,
                               public runtime::IOfflineVoiceTaskSession,
                               public runtime::IStreamingVoiceTaskSession {
public:
    // Creates the backend, reads the options, uploads the weights; only then
    // refuses a task other than voice-activity detection.
    SileroVADSession(const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options,
                     std::shared_ptr<const SileroWeights> weights);

    std::string family() const override { return "silero_vad"; }
    runtime::VoiceTaskKind task() const override { return selection_.task; }
    runtime::RunMode mode() const override { return selection_.mode; }
    void prepare(const runtime::RequestContract& contract) override;

    runtime::VoiceTaskResult run(const runtime::VoiceTaskRequest& request) override;

    void reset() override;
    void end_stream() override;
    runtime::VoiceTaskStreamEvent process_audio_chunk(const runtime::StreamAudioChunk& chunk) override;
    runtime::VoiceTaskResult finalize() override;

    const SileroVADOptions& detection_options() const { return options_; }
    assets::TensorStorageType weight_type() const { return weight_type_; }
    const SileroVADRuntime& runtime() const { return runtime_; }

private:
    runtime::VoiceTaskSelection selection_;
    SileroVADOptions options_;
    assets::TensorStorageType weight_type_;
    SileroVADRuntime runtime_;
};

}  // namespace engine::models::silero_vad
