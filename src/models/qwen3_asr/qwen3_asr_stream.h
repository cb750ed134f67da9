// The streaming state of a Qwen3 ASR session: pushed audio is collected and
// decoded in windows of the stream request's chunk length (30 s by default),
// each window transcribed on its own; the window texts are joined with single
// spaces.
//
// Events: with a callback set, the callback receives each window's new text
// as the window is decoded (and an empty final event at finalize), and pushes
// return events without text. Without a callback, the event a push returns
// carries all text recognised since the previous event, however many windows
// the push decoded; nothing is lost.
//
// Failures: a window whose transcription fails is reported by the push or
// finalize that decoded it, and its samples stay pending (not decoded). Text
// of the windows decoded before it is kept and reaches the next event and the
// final result. A finalize that fails leaves the stream started with the
// undecoded audio pending: finalize may be called again (it retries the
// failed window), and start_stream or reset discards the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "models/qwen3_asr/qwen3_asr_offline_run.h"
#include "runtime/audio_buffer.h"
#include "runtime/task_records.h"
#include "runtime/voice_session.h"

namespace engine::models::qwen3_asr {

// The unread tail of the pending buffer moves to its front only beyond this
// many decoded samples (and more than half of the buffer).
inline constexpr std::int64_t kQwen3ASRStreamCompactSamples = 1048576;

class Qwen3ASRStream {
public:
    // Windows shorter than `min_chunk_seconds` are refused.
    Qwen3ASRStream(Qwen3ASRChunkTranscriber transcribe, std::int64_t default_max_tokens, double min_chunk_seconds);

    // Refuses "return_timestamps" and a bad "clamp_timestamps_to_audio";
    // discards any previous stream.
    void start(const runtime::VoiceTaskRequest& request);
    // Back to idle; the callback is kept.
    void reset();
    void set_event_callback(runtime::StreamEventCallback callback) { callback_ = std::move(callback); }
    runtime::VoiceTaskStreamEvent push(const runtime::StreamAudioChunk& chunk);
    runtime::VoiceTaskResult finalize();

    bool started() const { return started_; }
    std::int64_t window_count() const { return window_count_; }
    // Interleaved samples pushed and not yet decoded.
    std::int64_t pending_samples() const;

private:
    runtime::VoiceTaskStreamEvent drain_windows(bool final);
    void transcribe_window(runtime::AudioBuffer window);
    // The text since the last event, or nothing.
    runtime::VoiceTaskStreamEvent take_new_text();

    Qwen3ASRChunkTranscriber transcribe_;
    std::int64_t default_max_tokens_ = 512;
    double min_chunk_seconds_ = 0.0;
    runtime::VoiceTaskRequest request_;
    runtime::VoiceTaskResult result_;
    runtime::AudioBuffer pending_;
    std::int64_t pending_offset_ = 0;
    std::string transcript_;
    std::int64_t emitted_length_ = 0;
    std::int64_t window_count_ = 0;
    runtime::StreamEventCallback callback_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_time_{};
};

}  // namespace engine::models::qwen3_asr
