/*
 * Loads a Silero VAD model and its offline session on first use and uses them to plan chunk spans.
 * session() loads once and caches the session. On a load failure nothing is stored, so the next
 * call tries again. plan() passes 16 kHz audio straight to the shared chunk planner. For other
 * rates it runs the detector on a 16 kHz mono copy, maps each segment back to the audio's own
 * frames, drops segments that became empty and builds spans from the rest.
 */
#include "models/qwen3_asr/qwen3_asr_internal_vad.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "audio/audio_convert.h"
#include "models/silero_vad/silero_vad_loader.h"
#include "runtime/request_contract.h"

namespace engine::models::qwen3_asr {

Qwen3ASRInternalVad::Qwen3ASRInternalVad(std::filesystem::path model_path, runtime::BackendOptions backend)
    : model_path_(std::move(model_path)), backend_(backend) {}

Qwen3ASRInternalVad::~Qwen3ASRInternalVad() {
    session_.reset();  // the session before the model it came from
    model_.reset();
}

runtime::IOfflineVoiceTaskSession& Qwen3ASRInternalVad::session() {
    if (session_) return *session_;
    std::error_code error;
    // The error_code overload of exists returns false on a filesystem error instead of throwing,
    // so an unreadable path gets the same message as a missing one.
    if (!std::filesystem::exists(model_path_, error)) {
        throw std::runtime_error("Qwen3 ASR voice-activity chunking needs a Silero VAD package; none at '" +
                                 model_path_.string() + "' (set the session option qwen3_asr.vad_model_path)");
    }
    runtime::ModelLoadRequest request;
    request.model_path = model_path_;
    std::unique_ptr<runtime::ILoadedVoiceModel> model = silero_vad::load_silero_vad(request);
    runtime::SessionOptions options;
    options.backend = backend_;
    std::unique_ptr<runtime::IVoiceTaskSession> created =
        model->create_session({runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline}, options);
    // If the cast fails, `created` still owns the session and destroys it during the throw,
    // together with the local model.
    auto* offline = dynamic_cast<runtime::IOfflineVoiceTaskSession*>(created.get());
    if (offline == nullptr)
        throw std::runtime_error("Qwen3 ASR internal VAD session does not support offline execution");
    // Ownership moves from `created` to session_ only after the cast has succeeded. model_ is kept
    // so the session's model lives as long as the session.
    created.release();
    session_.reset(offline);
    model_ = std::move(model);
    return *session_;
}

std::vector<audio::SampleSpan> Qwen3ASRInternalVad::plan(const runtime::AudioBuffer& audio,
                                                         const audio::VadAudioChunkConfig& config) {
    runtime::IOfflineVoiceTaskSession& vad = session();
    // Input that is already at 16 kHz goes to the planner as it is. The channel and size checks
    // below apply only to the conversion path.
    if (audio.sample_rate == kQwen3ASRVadSampleRate) return audio::plan_vad_audio_chunks(audio, vad, config);
    if (audio.sample_rate <= 0) throw std::runtime_error("Qwen3 ASR audio chunking requires a positive sample rate");
    if (audio.channels <= 0) throw std::runtime_error("Audio VAD chunker requires positive audio channels");
    const std::size_t channels = static_cast<std::size_t>(audio.channels);
    if (audio.samples.size() % channels != 0) {
        throw std::runtime_error("Audio VAD chunker input size is not divisible by channel count");
    }
    const std::int64_t frames = static_cast<std::int64_t>(audio.samples.size() / channels);
    // The detector hears a 16 kHz mono copy; its segments come back in
    // 16 kHz frames and are mapped to the audio's frames before planning.
    runtime::VoiceTaskRequest request;
    request.audio =
        runtime::AudioBuffer{kQwen3ASRVadSampleRate, 1, audio::convert_to_mono_at_rate(audio, kQwen3ASRVadSampleRate)};
    vad.prepare(runtime::make_request_contract(request));
    std::vector<runtime::TextSegment> segments = vad.run(request).segments;
    for (runtime::TextSegment& segment : segments) {
        // Segment bounds come back in 16 kHz frames and are converted to the source rate, then
        // clamped to [0, frames]. For example, a start of 8000 for 48 kHz audio becomes 24000.
        segment.start = std::clamp<std::int64_t>(
            audio::convert_sample_position(segment.start, kQwen3ASRVadSampleRate, audio.sample_rate), 0, frames);
        segment.end = std::clamp<std::int64_t>(
            audio::convert_sample_position(segment.end, kQwen3ASRVadSampleRate, audio.sample_rate), 0, frames);
    }
    // Clamping can collapse a segment that lies past the end of the audio to zero length. Those
    // segments, and any already empty, are removed before planning.
    segments.erase(std::remove_if(segments.begin(), segments.end(),
                                  [](const runtime::TextSegment& s) { return s.end <= s.start; }),
                   segments.end());
    return audio::spans_from_vad_segments(segments, frames, config);
}

}  // namespace engine::models::qwen3_asr
