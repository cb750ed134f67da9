// The Qwen3 ASR recognition session, offline or streaming. It owns its
// components for its whole life: the tokenizer, the audio front end, the
// audio encoder and the thinker (weights uploaded at construction), an
// optional forced-aligner session for word timestamps, and the internal
// Silero VAD session loaded on the first voice-activity plan.
#pragma once

#include <memory>
#include <string>

#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_audio_encoder.h"
#include "models/qwen3_asr/qwen3_asr_frontend.h"
#include "models/qwen3_asr/qwen3_asr_internal_vad.h"
#include "models/qwen3_asr/qwen3_asr_offline_run.h"
#include "models/qwen3_asr/qwen3_asr_request_settings.h"
#include "models/qwen3_asr/qwen3_asr_session_options.h"
#include "models/qwen3_asr/qwen3_asr_stream.h"
#include "models/qwen3_asr/qwen3_asr_text_tokenizer.h"
#include "models/qwen3_asr/qwen3_asr_thinker.h"
#include "runtime/session_base.h"
#include "runtime/voice_session.h"

namespace engine::models::qwen3_asr {

class Qwen3ASRSession final : public runtime::RuntimeSessionBase,
                              public runtime::IOfflineVoiceTaskSession,
                              public runtime::IStreamingVoiceTaskSession {
public:
    // Reads and checks the options, loads every component and uploads its
    // weights, then releases the package's host copy of the weights.
    Qwen3ASRSession(const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options,
                    std::shared_ptr<const Qwen3ASRAssets> assets);
    ~Qwen3ASRSession() override;

    std::string family() const override { return kQwen3ASRFamily; }
    runtime::VoiceTaskKind task() const override { return selection_.task; }
    runtime::RunMode mode() const override { return selection_.mode; }
    // Needs an audio contract; nothing else is checked.
    void prepare(const runtime::RequestContract& contract) override;

    runtime::VoiceTaskResult run(const runtime::VoiceTaskRequest& request) override;

    // Any chunk size; decoding happens in windows of the stream request's
    // chunk length (see qwen3_asr_stream.h for events and failures).
    runtime::StreamPolicy stream_policy() const override { return {1, 0, 0, 1.0}; }
    void start_stream(const runtime::VoiceTaskRequest& request) override;
    void set_event_callback(runtime::StreamEventCallback callback) override;
    runtime::VoiceTaskResult finish() override { return finalize(); }
    void reset() override;
    void end_stream() override;
    runtime::VoiceTaskStreamEvent process_audio_chunk(const runtime::StreamAudioChunk& chunk) override;
    runtime::VoiceTaskResult finalize() override;

    // One piece of audio through front end, prompt, encoder, thinker and
    // parser, timed by the aligner when asked: text always set, words at the
    // aligner's rate relative to the piece.
    runtime::VoiceTaskResult transcribe_qwen3_asr_chunk(const Qwen3ASRRequestSettings& settings);

    const Qwen3ASRSessionOptions& session_options() const { return options_; }
    bool has_aligner() const { return aligner_ != nullptr; }
    const Qwen3ASRInternalVad& internal_vad() const { return vad_; }
    const Qwen3ASRThinker& thinker() const { return *thinker_; }

private:
    Qwen3ASRRunContext run_context();

    runtime::VoiceTaskSelection selection_;
    std::shared_ptr<const Qwen3ASRAssets> assets_;
    Qwen3ASRSessionOptions options_;
    Qwen3ASRTextTokenizer tokenizer_;
    Qwen3ASRWhisperFrontend frontend_;
    Qwen3ASRAudioEncoder audio_encoder_;
    std::unique_ptr<Qwen3ASRThinker> thinker_;
    std::shared_ptr<const Qwen3ASRAssets> aligner_assets_;
    std::unique_ptr<runtime::IOfflineVoiceTaskSession> aligner_;
    Qwen3ASRInternalVad vad_;
    Qwen3ASRStream stream_;
};

// A forced-aligner session on the aligner package at `model_path` with the
// given options (the recogniser's backend and "qwen3_forced_aligner." keys).
std::unique_ptr<runtime::IOfflineVoiceTaskSession> make_qwen3_forced_aligner_session(
    const runtime::SessionOptions& options, std::shared_ptr<const Qwen3ASRAssets> assets);

}  // namespace engine::models::qwen3_asr
