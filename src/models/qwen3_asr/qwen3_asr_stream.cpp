/*
 * Turns pushed audio chunks into a running Qwen3 ASR transcript. It cuts fixed-length windows off
 * a pending buffer and sends each one through the injected chunk transcriber. start copies the
 * request without its audio and arms the stream; push appends interleaved samples and decodes
 * every full window; finalize also decodes the shorter tail, sends a final event and logs timings.
 * pending_offset_ marks how far into pending_.samples has been decoded, and emitted_length_ marks
 * how much of transcript_ has already gone out in an event, so audio and text are each consumed
 * once. Calls must go start, then any pushes, then finalize.
 */
#include "models/qwen3_asr/qwen3_asr_stream.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "audio/audio_chunk_plan.h"
#include "runtime/logging.h"

namespace engine::models::qwen3_asr {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since `since`, taken from the steady clock so that wall-clock adjustments do not
// skew the logged timings.
double elapsed_ms(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

Qwen3ASRStream::Qwen3ASRStream(Qwen3ASRChunkTranscriber transcribe, std::int64_t default_max_tokens,
                               double min_chunk_seconds)
    : transcribe_(std::move(transcribe)),
      default_max_tokens_(default_max_tokens),
      min_chunk_seconds_(min_chunk_seconds) {}

std::int64_t Qwen3ASRStream::pending_samples() const {
    // Counts interleaved samples, not frames: three stereo frames left past the offset give 6.
    return static_cast<std::int64_t>(pending_.samples.size()) - pending_offset_;
}

void Qwen3ASRStream::start(const runtime::VoiceTaskRequest& request) {
    if (read_return_timestamps(request.options)) {
        throw std::runtime_error("Qwen3 ASR streaming does not support return_timestamps");
    }
    // Every window reads this flag again; a bad value is refused here rather
    // than after the whole stream.
    (void)read_clamp_timestamps(request.options);
    reset();
    request_ = request;
    // The stored request keeps its options and text settings but no samples; each window's audio
    // is attached to a copy of it in transcribe_window.
    if (request_.audio) request_.audio->samples.clear();
    started_ = true;
    // Set last, so finalize can tell a recorded start from the zero time_point that reset leaves.
    start_time_ = Clock::now();
}

void Qwen3ASRStream::reset() {
    request_ = runtime::VoiceTaskRequest{};
    result_ = runtime::VoiceTaskResult{};
    pending_ = runtime::AudioBuffer{};
    pending_offset_ = 0;
    transcript_.clear();
    emitted_length_ = 0;
    window_count_ = 0;
    started_ = false;
    start_time_ = Clock::time_point{};
}

runtime::VoiceTaskStreamEvent Qwen3ASRStream::push(const runtime::StreamAudioChunk& chunk) {
    if (!started_) throw std::runtime_error("Qwen3 ASR process_audio_chunk() requires start_stream");
    // A chunk must hold whole frames: 5 samples at 2 channels is refused before anything is
    // appended, so pending_ stays frame-aligned.
    if (chunk.channels <= 0 || chunk.samples.size() % static_cast<std::size_t>(chunk.channels) != 0) {
        throw std::runtime_error("Qwen3 ASR streaming audio chunk has invalid channel layout");
    }
    // When every pending sample has been decoded, the buffer is emptied before the append, so the
    // new chunk starts at offset 0 and not behind already decoded samples.
    if (pending_offset_ != 0 && pending_offset_ == static_cast<std::int64_t>(pending_.samples.size())) {
        pending_.samples.clear();
        pending_offset_ = 0;
    }
    pending_.append(runtime::AudioBuffer{chunk.sample_rate, chunk.channels, chunk.samples});
    return drain_windows(false);
}

runtime::VoiceTaskStreamEvent Qwen3ASRStream::take_new_text() {
    runtime::VoiceTaskStreamEvent event;
    const auto length = static_cast<std::int64_t>(transcript_.size());
    if (emitted_length_ < length) {
        // Only the suffix past emitted_length_ is sent, tagged with the accumulated result's
        // language, or with an empty language before any window produced text.
        event.text = runtime::TextContent{transcript_.substr(static_cast<std::size_t>(emitted_length_)),
                                          result_.text ? result_.text->language : std::string()};
        emitted_length_ = length;
    }
    return event;
}

void Qwen3ASRStream::transcribe_window(runtime::AudioBuffer window) {
    runtime::VoiceTaskRequest request = request_with_audio(request_, std::move(window));
    // The window is already one piece, so the request's own chunking option is overridden for it.
    request.options["audio_chunk_mode"] = "none";
    const runtime::VoiceTaskResult result = transcribe_(read_qwen3_asr_request_settings(request, default_max_tokens_));
    // A window that yields no text leaves transcript_ and the result untouched, so it adds no
    // separator.
    if (!result.text || result.text->text.empty()) return;
    append_chunk_text(transcript_, result_.text, *result.text);
    // result_ carries the whole transcript so far, which is what finalize returns.
    result_.text->text = transcript_;
}

runtime::VoiceTaskStreamEvent Qwen3ASRStream::drain_windows(bool final) {
    // Nothing can be cut until the pending buffer has a positive sample rate and channel count.
    if (pending_.sample_rate <= 0 || pending_.channels <= 0) return {};
    const auto n = static_cast<std::int64_t>(pending_.samples.size());
    const std::int64_t channels = pending_.channels;
    if (pending_offset_ > n) throw std::runtime_error("Qwen3 ASR streaming pending audio offset is out of range");
    if (n % channels != 0 || pending_offset_ % channels != 0) {
        throw std::runtime_error("Qwen3 ASR streaming pending audio has invalid channel layout");
    }
    const std::string owner = "Qwen3 ASR streaming";
    // The window length in frames is read from the stream request's options on every drain: 30 s
    // when unset, and no shorter than min_chunk_seconds_.
    const std::int64_t window = qwen3_asr_chunk_frames(
        read_qwen3_asr_chunk_seconds(request_.options, 30.0, min_chunk_seconds_, owner), pending_.sample_rate, owner);
    bool cut = false;
    while (true) {
        const std::int64_t available = (n - pending_offset_) / channels;
        if (available <= 0) break;
        // Without final, only full windows are taken; with final, the tail is taken too. Example:
        // a 480000-frame window, stereo, with 1000000 frames available: a push decodes two windows
        // and leaves 40000 frames, which finalize then decodes as a third, shorter window.
        if (!final && available < window) break;
        const std::int64_t take = std::min(window, available);
        const auto first = pending_.samples.begin() + pending_offset_;
        runtime::AudioBuffer audio{pending_.sample_rate, pending_.sample_rate > 0 ? pending_.channels : 1,
                                   std::vector<float>(first, first + take * channels)};
        // The window counts as decoded only once its transcription succeeded.
        transcribe_window(std::move(audio));
        // The offset moves only after transcribe_window has returned; if it throws, these samples
        // stay pending and a later finalize retries them.
        pending_offset_ += take * channels;
        window_count_ += 1;
        cut = true;
        if (callback_) {
            runtime::VoiceTaskStreamEvent window_event = take_new_text();
            // With a callback, each window's text goes out at once; a window with no new text
            // sends no event.
            if (window_event.text) callback_(window_event);
        }
    }
    if (cut) {
        // After at least one cut, a fully decoded buffer is emptied. Otherwise the decoded head is
        // erased only when it is past kQwen3ASRStreamCompactSamples and more than half the buffer.
        // Example: offset 1200000 with 2000000 samples is compacted; with 3000000 samples it is
        // not.
        if (pending_offset_ == n) {
            pending_.samples.clear();
            pending_offset_ = 0;
        } else if (pending_offset_ > kQwen3ASRStreamCompactSamples && n < 2 * pending_offset_) {
            pending_.samples.erase(pending_.samples.begin(), pending_.samples.begin() + pending_offset_);
            pending_offset_ = 0;
        }
    }
    // With a callback the text already went out window by window, so the returned event is empty;
    // without one, the event gathers every window this call decoded.
    return callback_ ? runtime::VoiceTaskStreamEvent{} : take_new_text();
}

runtime::VoiceTaskResult Qwen3ASRStream::finalize() {
    const auto finalize_start = Clock::now();
    if (!started_) throw std::runtime_error("Qwen3 ASR finalize() requires start_stream");
    const auto n = static_cast<std::int64_t>(pending_.samples.size());
    if (pending_offset_ > n) throw std::runtime_error("Qwen3 ASR streaming pending audio offset is out of range");
    // Refused only when nothing was ever decoded and nothing is pending; a stream whose audio was
    // all decoded by pushes can still finalize.
    if (n - pending_offset_ == 0 && window_count_ == 0) {
        throw std::runtime_error("Qwen3 ASR finalize() requires streamed audio");
    }
    (void)drain_windows(true);
    if (!result_.text) {
        // A stream whose windows all came back empty still returns a text, empty, carrying the
        // request's text language.
        result_.text = runtime::TextContent{std::string(), request_.text ? request_.text->language : std::string()};
    }
    started_ = false;
    if (callback_) {
        runtime::VoiceTaskStreamEvent final_event;
        final_event.is_final = true;
        callback_(final_event);
    }
    runtime::log_timing_i64("qwen3_asr.session.stream.windows", window_count_);
    runtime::log_timing_f64("qwen3_asr.session.stream.finalize_ms", elapsed_ms(finalize_start));
    // reset leaves start_time_ at the zero time_point, so wall time is logged only when start
    // recorded a real start.
    if (start_time_ != Clock::time_point{}) {
        const double wall = elapsed_ms(start_time_);
        runtime::log_timing_f64("qwen3_asr.session.stream.wall_ms", wall);
        runtime::log_timing_f64("session.wall_ms", wall);
    }
    runtime::VoiceTaskResult copy;
    copy.text = result_.text;
    return copy;
}

}  // namespace engine::models::qwen3_asr
