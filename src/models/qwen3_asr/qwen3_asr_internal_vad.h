// The Silero VAD session a Qwen3 ASR session runs to cut long audio at its
// speech: loaded from its package on first use and kept for the session's
// life. Audio at any rate and channel count is planned: the detector hears a
// 16 kHz mono copy and its speech segments are mapped back to the audio's
// own frames.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "audio/sample_span.h"
#include "audio/vad_chunk_plan.h"
#include "runtime/audio_buffer.h"
#include "runtime/backend_options.h"
#include "runtime/voice_model.h"
#include "runtime/voice_session.h"

namespace engine::models::qwen3_asr {

// The rate the Silero VAD model takes.
inline constexpr std::int32_t kQwen3ASRVadSampleRate = 16000;

class Qwen3ASRInternalVad {
public:
    Qwen3ASRInternalVad(std::filesystem::path model_path, runtime::BackendOptions backend);
    ~Qwen3ASRInternalVad();
    Qwen3ASRInternalVad(const Qwen3ASRInternalVad&) = delete;
    Qwen3ASRInternalVad& operator=(const Qwen3ASRInternalVad&) = delete;

    // Loads the package on first use. A missing package fails with a message
    // naming the option "qwen3_asr.vad_model_path".
    runtime::IOfflineVoiceTaskSession& session();
    bool loaded() const { return session_ != nullptr; }

    // Chunk spans in frames of `audio`; `config` is in frames at the audio's rate.
    std::vector<audio::SampleSpan> plan(const runtime::AudioBuffer& audio, const audio::VadAudioChunkConfig& config);

private:
    std::filesystem::path model_path_;
    runtime::BackendOptions backend_;
    std::unique_ptr<runtime::ILoadedVoiceModel> model_;
    std::unique_ptr<runtime::IOfflineVoiceTaskSession> session_;
};

}  // namespace engine::models::qwen3_asr
