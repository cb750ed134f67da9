/*
 * Decides how an offline request is cut before transcription. plan_qwen3_asr_chunks reads the
 * chunk mode and the timestamp flag. It then returns an empty plan, asks the supplied
 * voice-activity planner for speech spans, or cuts fixed windows with optional context. In every
 * chunked case the length in seconds comes from read_qwen3_asr_chunk_seconds, bounded below by
 * qwen3_asr_min_chunk_seconds, and qwen3_asr_chunk_frames turns it into a sample count at the
 * audio's own rate.
 */
#include "models/qwen3_asr/qwen3_asr_chunk_plan.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "models/qwen3_asr/qwen3_asr_request_settings.h"

namespace engine::models::qwen3_asr {

namespace {

// Seconds as a person would write them: "1", "0.5", "0.0001".
std::string seconds_text(double seconds) {
    std::ostringstream text;
    // Default notation with six significant digits drops trailing zeros, so 2.0 prints as "2".
    text << std::setprecision(6) << seconds;
    return text.str();
}

}  // namespace

double qwen3_asr_min_chunk_seconds(const Qwen3ASRConfig& config) {
    const Qwen3ASRFeatureConfig& feature = config.feature;
    // Returning 0 avoids a division by zero and lets any positive length pass the lower bound.
    if (feature.sampling_rate <= 0 || feature.hop_length <= 0) return 0.0;
    // For example, n_window 100, hop 160 and rate 16000 give 2 * 100 * 160 / 16000 = 2 seconds.
    return 2.0 * static_cast<double>(config.audio.n_window) * static_cast<double>(feature.hop_length) /
           static_cast<double>(feature.sampling_rate);
}

double read_qwen3_asr_chunk_seconds(const runtime::OptionMap& options, double default_seconds, double min_seconds,
                                    const std::string& owner) {
    const auto raw = runtime::find_option_float(options, {"audio_chunk_duration_sec", "audio_chunk_seconds",
                                                          "audio_chunk_duration_seconds", "audio_chunk_duration"});
    // An absent option returns the default without comparing it to min_seconds.
    if (!raw) return default_seconds;
    // Only finite values are judged here; NaN and infinities pass on to the chunker's own reader.
    if (std::isfinite(*raw) && *raw <= 0.0f) throw std::runtime_error(owner + " audio_chunk_seconds must be positive");
    // The value is read again through the chunker's reader, so its alias keys and checks decide
    // the final number.
    const auto seconds = static_cast<double>(*audio::read_audio_chunk_seconds(options));
    if (seconds < min_seconds) {
        throw std::runtime_error(owner + " audio_chunk_seconds must be at least " + seconds_text(min_seconds) +
                                 " (one audio encoder chunk), got " + seconds_text(seconds));
    }
    return seconds;
}

std::int64_t qwen3_asr_chunk_frames(double seconds, std::int32_t rate, const std::string& owner) {
    const double frames = std::round(seconds * static_cast<double>(rate));
    // The negated comparison also catches a NaN product. For example, 15 s at 16000 Hz gives
    // 240000 frames.
    if (!(frames >= 1.0)) throw std::runtime_error(owner + " audio_chunk_seconds produced an empty chunk");
    // 4e18 is below the int64 maximum of about 9.22e18, so the cast that follows stays in range.
    if (frames >= 4.0e18) throw std::runtime_error(owner + " audio_chunk_seconds is too large");
    return static_cast<std::int64_t>(frames);
}

std::int64_t audio_frame_count(const runtime::AudioBuffer& audio) {
    if (audio.channels <= 0) throw std::runtime_error("Qwen3 ASR audio chunking requires positive audio channels");
    const std::size_t channels = static_cast<std::size_t>(audio.channels);
    // Samples are interleaved, so one frame holds one sample per channel.
    if (audio.samples.size() % channels != 0) {
        throw std::runtime_error("Qwen3 ASR audio samples must be divisible by channel count");
    }
    return static_cast<std::int64_t>(audio.samples.size() / channels);
}

Qwen3ASRChunkPlan plan_qwen3_asr_chunks(const runtime::VoiceTaskRequest& request, const Qwen3ASRVadPlanner& plan_vad,
                                        double min_chunk_seconds) {
    const std::string kOwner = "Qwen3 ASR";
    Qwen3ASRChunkPlan plan;
    // No audio gives an empty plan, which means one transcription of the whole request.
    if (!request.audio) return plan;
    const audio::AudioChunkMode mode = audio::read_audio_chunk_mode(request.options);
    if (mode == audio::AudioChunkMode::None) return plan;
    if (mode == audio::AudioChunkMode::QuietEnergy) {
        throw std::runtime_error("Qwen3 ASR does not support audio_chunk_mode=quiet_energy");
    }
    const runtime::AudioBuffer& audio = *request.audio;
    const std::int64_t frames = audio_frame_count(audio);
    const bool timestamps = read_return_timestamps(request.options);
    const std::int32_t rate = audio.sample_rate;

    // Auto mode with timestamps takes the voice-activity path; auto without timestamps falls
    // through to fixed windows.
    if (mode == audio::AudioChunkMode::Vad || (mode == audio::AudioChunkMode::Auto && timestamps)) {
        plan.vad = true;
        const double seconds = read_qwen3_asr_chunk_seconds(request.options, 15.0, min_chunk_seconds, kOwner);
        audio::VadAudioChunkConfig config;
        config.max_chunk_samples = qwen3_asr_chunk_frames(seconds, rate, kOwner);
        // Spans closer than half a second are merged, and each span gets a quarter second of
        // padding; at 16000 Hz that is 8000 and 4000 samples.
        config.merge_gap_samples = std::llround(0.5 * rate);
        config.padding_samples = std::llround(0.25 * rate);
        plan.chunks = audio::chunk_spans_without_context(plan_vad(audio, config));
        return plan;
    }

    const double seconds =
        read_qwen3_asr_chunk_seconds(request.options, timestamps ? 15.0 : 30.0, min_chunk_seconds, kOwner);
    audio::FixedAudioChunkConfig config;
    config.chunk_samples = qwen3_asr_chunk_frames(seconds, rate, kOwner);
    // The hop equals the chunk length, so windows neither overlap nor leave gaps; any overlap
    // comes only from the context added below.
    config.hop_samples = config.chunk_samples;
    // Up to one second of context is added when timestamps are requested, capped at half a chunk.
    // At 16000 Hz a 15 s chunk gets 16000 samples, while a 1.5 s chunk (24000 samples) is capped
    // at 12000.
    const std::int64_t context =
        timestamps ? std::min<std::int64_t>(std::llround(static_cast<double>(rate)), config.chunk_samples / 2) : 0;
    plan.chunks = audio::chunk_spans_with_context(audio::plan_fixed_audio_chunks(frames, config), frames, context);
    return plan;
}

}  // namespace engine::models::qwen3_asr
