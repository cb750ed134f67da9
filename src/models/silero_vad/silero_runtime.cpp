// Session-level operations of the Silero runtime: the offline run over a whole
// request and the streaming step over one pushed chunk.
#include <chrono>
#include <stdexcept>
#include <string>

#include "audio/audio_convert.h"
#include "models/silero_vad/silero_runtime.h"
#include "runtime/logging.h"

namespace engine::models::silero_vad {
namespace {

using Clock = std::chrono::steady_clock;

// Logs the milliseconds elapsed since `since` under `key`, and does nothing, not even reading the
// clock, when timing is off.
void log_ms(const char* key, Clock::time_point since) {
    if (!runtime::timing_enabled()) return;
    runtime::log_timing_f64(key, std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

// Rejects a zero or negative rate or channel count before any sample is read; the label leads each
// message.
void check_audio_format(const runtime::AudioBuffer& audio, const char* label) {
    if (audio.sample_rate <= 0) throw std::runtime_error(std::string(label) + " requires a positive sample rate");
    if (audio.channels <= 0) throw std::runtime_error(std::string(label) + " requires a positive channel count");
}

}  // namespace

std::vector<float> prepare_silero_mono_audio(const runtime::AudioBuffer& audio, const char* label) {
    check_audio_format(audio, label);
    // Mono input comes back as its own sample vector; interleaved multichannel input is downmixed
    // into one channel.
    if (audio.channels == 1) return audio.samples;
    return audio::downmix_interleaved_to_mono(audio.samples, audio.channels, 0);
}

runtime::VoiceTaskResult SileroVADRuntime::run_offline(const runtime::AudioBuffer& audio,
                                                       const SileroVADOptions& options) {
    const auto started = Clock::now();
    // Mono audio is read in place; only several channels need a mixed copy.
    constexpr const char* kLabel = "Silero VAD offline run";
    check_audio_format(audio, kLabel);
    std::vector<float> mixed;
    // mixed stays empty for mono; the multichannel path repeats the format check, which already
    // passed above.
    if (audio.channels != 1) mixed = prepare_silero_mono_audio(audio, kLabel);
    const std::vector<float>& mono = audio.channels == 1 ? audio.samples : mixed;
    log_ms("silero_vad.offline.audio_prepare_ms", started);
    const auto infer_started = Clock::now();
    // detect receives the input's own sample rate; nothing here resamples.
    runtime::VoiceTaskResult result = detect(mono, audio.sample_rate, options);
    log_ms("silero_vad.offline.infer_total_ms", infer_started);
    log_ms("silero_vad.offline.total_ms", started);
    return result;
}

// Scores every 512-sample window of the single stream, then turns the probabilities into spans;
// each segment carries the span's sample offsets and confidence 1.0.
runtime::VoiceTaskResult SileroVADRuntime::detect(const std::vector<float>& mono, std::int32_t sample_rate,
                                                  const SileroVADOptions& options) {
    const auto length = static_cast<std::int64_t>(mono.size());
    // One stream over the whole input, so there is one probability per window, the last window
    // zero-padded.
    const std::vector<float> probabilities = window_probabilities(mono, 1, length, sample_rate);
    runtime::VoiceTaskResult result;
    for (const audio::SampleSpan& span : silero_speech_timestamps(probabilities, length, sample_rate, options)) {
        result.segments.push_back({span.start, span.end, 1.0f, {}});
    }
    return result;
}

runtime::VoiceTaskStreamEvent SileroVADRuntime::process_chunk(const runtime::StreamAudioChunk& chunk,
                                                              const SileroVADOptions& options) {
    const auto started = Clock::now();
    // Streaming is stricter than offline: mono only and exactly one window per call.
    if (chunk.channels != 1) throw std::runtime_error("Silero VAD streaming currently requires mono audio");
    if (chunk.sample_rate <= 0) throw std::runtime_error("Silero VAD streaming requires a positive sample rate");
    if (chunk.samples.size() != static_cast<std::size_t>(kSileroWindowSamples)) {
        throw std::runtime_error("Silero VAD streaming chunk must contain exactly 512 samples");
    }
    const auto frame = static_cast<std::int64_t>(chunk.start_frame);
    // next_frame is zero before the first chunk, so any start frame is accepted then; after that
    // each chunk must begin where the last ended, e.g. 0 then 512.
    if (tracker_.next_frame != 0 && tracker_.next_frame != frame) {
        throw std::runtime_error("Silero VAD streaming chunks must be contiguous");
    }
    float probability = 0.0f;
    // A batch of one chunk through the cached graph, writing its single probability.
    infer_into(chunk.samples.data(), 1, chunk.sample_rate, &probability);

    const auto post_started = Clock::now();
    runtime::VoiceTaskStreamEvent event = tracker_.stream_events(probability, options, frame);
    // Advanced only after stream_events returns, so a throw there leaves next_frame unchanged.
    tracker_.next_frame = frame + kSileroWindowSamples;
    log_ms("silero_vad.streaming.postprocess_ms", post_started);
    log_ms("silero_vad.streaming.chunk.total_ms", started);
    return event;
}

runtime::VoiceTaskResult SileroVADRuntime::finalize(const SileroVADOptions& options) const {
    // Only reads the tracker; the stream state stays until reset.
    return tracker_.finalize(options);
}

}  // namespace engine::models::silero_vad
