/*
 * Turns per-window speech probabilities into sample spans in two ways. The offline pass applies
 * minimum-speech, minimum-silence, maximum-length and padding rules over a whole sequence. It
 * records silences as candidate split points so that an over-long span can be cut there. The
 * streaming tracker emits start and end events one 512-sample chunk at a time and collects
 * finished spans for finalize. Saturating helpers keep the sample arithmetic from overflowing when
 * options are extreme.
 */
#include "models/silero_vad/silero_timestamps.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "runtime/logging.h"

namespace engine::models::silero_vad {
namespace {

using audio::SampleSpan;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Sample counts are computed in double and saturated, so extreme or infinite
// option values clamp instead of overflowing.
std::int64_t saturate(double value) {
    // NaN saturates to the maximum, so a NaN max_speech_duration_s acts as no length limit.
    if (std::isnan(value)) return kInt64Max;
    if (value >= 9.2233720368547758e18) return kInt64Max;
    if (value <= -9.2233720368547758e18) return kInt64Min;
    return static_cast<std::int64_t>(value);
}

// Truncates toward zero: 16000 Hz and 250 ms give 16000*250/1000 = 4000 samples.
std::int64_t samples_for_ms(std::int32_t rate, std::int32_t ms) {
    // |rate * ms| < 2^62, exact in int64.
    return static_cast<std::int64_t>(rate) * ms / 1000;
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // On overflow the sign of b picks the side, since subtracting a positive b can only underflow.
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kInt64Min : kInt64Max;
    return out;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kInt64Max : kInt64Min;
    return out;
}

// temp_end marks where the current silence began (0 means none), prev_end and next_start hold a
// fallback split point, and possible_ends lists the silences long enough to cut at.
struct OfflineState {
    bool triggered = false;
    SampleSpan current;
    std::int64_t temp_end = 0;
    std::int64_t prev_end = 0;
    std::int64_t next_start = 0;
    struct PossibleEnd {
        std::int64_t start;
        std::int64_t duration;
    };
    std::vector<PossibleEnd> possible_ends;

    void close_marks() {
        prev_end = next_start = temp_end = 0;
        possible_ends.clear();
    }
};

// Widens each span by pad, clamped to [0, length]; where two spans are closer than 2*pad, the gap
// is split evenly instead. E.g. with pad 480, an end at 10000 and the next start at 10600 give a
// gap of 600 < 960, so both become 10300.
void pad_spans(std::vector<SampleSpan>& spans, std::int64_t length, std::int64_t pad) {
    const auto clamp_low = [](std::int64_t x) { return x > 0 ? x : 0; };
    const auto clamp_high = [length](std::int64_t x) { return x < length ? x : length; };
    for (std::size_t i = 0; i < spans.size(); ++i) {
        SampleSpan& span = spans[i];
        // Only the first start is padded here; later starts are set while handling their
        // predecessor.
        if (i == 0) span.start = clamp_low(sat_sub(span.start, pad));
        if (i + 1 < spans.size()) {
            SampleSpan& next = spans[i + 1];
            const std::int64_t gap = next.start - span.end;
            if (gap < sat_add(pad, pad)) {
                const std::int64_t half = gap / 2;
                span.end += half;
                next.start = clamp_low(next.start - half);
            } else {
                span.end = clamp_high(sat_add(span.end, pad));
                next.start = clamp_low(sat_sub(next.start, pad));
            }
        } else {
            span.end = clamp_high(sat_add(span.end, pad));
        }
    }
}

}  // namespace

std::vector<SampleSpan> silero_speech_timestamps(const std::vector<float>& probabilities, std::int64_t length,
                                                 std::int32_t sample_rate, const SileroVADOptions& options) {
    const std::int64_t min_speech = samples_for_ms(sample_rate, options.min_speech_duration_ms);
    const std::int64_t min_silence = samples_for_ms(sample_rate, options.min_silence_duration_ms);
    const std::int64_t pad = samples_for_ms(sample_rate, options.speech_pad_ms);
    const std::int64_t min_silence_at_max = samples_for_ms(sample_rate, options.min_silence_at_max_speech_ms);
    // The usable length subtracts both pads and one window: 16 kHz, 30 s and pad 480 give
    // 480000-960-512 = 478528 samples.
    const std::int64_t max_speech =
        sat_sub(sat_sub(saturate(static_cast<double>(sample_rate) * options.max_speech_duration_s), sat_add(pad, pad)),
                kSileroWindowSamples);
    const float threshold = options.threshold;
    const float neg = silero_negative_threshold(options);

    std::vector<SampleSpan> spans;
    OfflineState s;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        // cur is the first sample of window i, e.g. window 3 starts at 1536.
        const std::int64_t cur = kSileroWindowSamples * static_cast<std::int64_t>(i);

        if (p >= threshold) {
            // Speech resumes after a silence: a silence longer than min_silence_at_max becomes a
            // candidate split, and the resumption point becomes next_start if a fallback end lies
            // after it.
            if (s.temp_end != 0) {
                const std::int64_t silence = cur - s.temp_end;
                if (silence > min_silence_at_max) s.possible_ends.push_back({s.temp_end, silence});
                s.temp_end = 0;
                if (s.next_start < s.prev_end) s.next_start = cur;
            }
            if (!s.triggered) {
                s.triggered = true;
                s.current.start = cur;
                continue;
            }
        }

        // Span too long: cut at the longest recorded silence if allowed, else at the fallback
        // prev_end, else right here at cur.
        if (s.triggered && sat_sub(cur, s.current.start) > max_speech) {
            if (options.use_max_poss_sil_at_max_speech && !s.possible_ends.empty()) {
                // Ties keep the earliest silence, since only a strictly longer one replaces best.
                const OfflineState::PossibleEnd* best = &s.possible_ends.front();
                for (const auto& e : s.possible_ends) {
                    if (e.duration > best->duration) best = &e;
                }
                const OfflineState::PossibleEnd chosen = *best;
                s.current.end = chosen.start;
                spans.push_back(s.current);
                s.current = {};
                s.next_start = chosen.start + chosen.duration;
                if (s.next_start < chosen.start + cur) {
                    s.current.start = s.next_start;
                } else {
                    s.triggered = false;
                }
                s.close_marks();
            } else if (s.prev_end != 0) {
                s.current.end = s.prev_end;
                spans.push_back(s.current);
                s.current = {};
                if (s.next_start < s.prev_end) {
                    s.triggered = false;
                } else {
                    s.current.start = s.next_start;
                }
                s.close_marks();
            } else {
                // With no split point the span closes at cur with no min_speech check, and this
                // window is not examined further.
                s.current.end = cur;
                spans.push_back(s.current);
                s.current = {};
                s.close_marks();
                s.triggered = false;
                continue;
            }
        }

        // Only a window below the negative threshold while triggered counts as silence; values
        // between neg and threshold leave the state as it is.
        if (!(p < neg) || !s.triggered) continue;
        if (s.temp_end == 0) s.temp_end = cur;
        const std::int64_t silence = cur - s.temp_end;
        // With candidate splitting off, a silence longer than min_silence_at_max sets the fallback
        // end instead.
        if (!options.use_max_poss_sil_at_max_speech && silence > min_silence_at_max) s.prev_end = s.temp_end;
        if (silence < min_silence) continue;
        s.current.end = s.temp_end;
        // Spans no longer than min_speech are dropped, but the state is still reset.
        if (s.current.end - s.current.start > min_speech) spans.push_back(s.current);
        s.current = {};
        s.close_marks();
        s.triggered = false;
    }

    if (s.triggered && length - s.current.start > min_speech) {
        s.current.end = length;
        spans.push_back(s.current);
    }
    pad_spans(spans, length, pad);
    return spans;
}

void SileroStreamTracker::clear() {
    triggered = false;
    temp_end = 0;
    next_frame = 0;
    speech_start = 0;
    completed.clear();
}

runtime::VoiceTaskStreamEvent SileroStreamTracker::stream_events(float probability, const SileroVADOptions& options,
                                                                 std::int64_t frame) {
    // Assumes 16 samples per ms whatever the chunk's rate: a 30 ms pad gives 480 samples.
    const std::int64_t pad16 = static_cast<std::int64_t>(options.speech_pad_ms) * 16;
    const std::int64_t min_silence16 = static_cast<std::int64_t>(options.min_silence_duration_ms) * 16;
    const float neg = silero_negative_threshold(options);

    runtime::VoiceTaskStreamEvent event;
    if (probability >= options.threshold) {
        temp_end = 0;
        if (!triggered) {
            triggered = true;
            // The reported start is backed off by the pad and clamped to 0.
            const std::int64_t start = frame - pad16;
            speech_start = start > 0 ? start : 0;
            runtime::VoiceActivity item;
            item.state = runtime::VoiceActivityState::SpeechStart;
            item.sample = speech_start;
            item.probability = probability;
            event.voice_activity.push_back(std::move(item));
            return event;
        }
    }
    // temp_end is the end of the first silent chunk, so the end fires once chunk_end is
    // min_silence16 past it; with 100 ms (1600 samples), diffs run 512, 1024, 1536, 2048, so four
    // more silent chunks are needed.
    if (probability < neg && triggered) {
        const std::int64_t chunk_end = frame + kSileroWindowSamples;
        if (temp_end == 0) temp_end = chunk_end;
        if (chunk_end - temp_end >= min_silence16) {
            // Padded but moved back one window, since temp_end marked the end of the first silent
            // chunk rather than its start.
            const std::int64_t end = temp_end + pad16 - kSileroWindowSamples;
            triggered = false;
            temp_end = 0;
            // The stored segment never ends before its start, though the event's sample may.
            const std::int64_t segment_end = end > speech_start ? end : speech_start;
            completed.push_back({speech_start, segment_end});
            runtime::VoiceActivity item;
            item.state = runtime::VoiceActivityState::SpeechEnd;
            item.sample = end;
            item.probability = probability;
            item.segment = runtime::TextSegment{speech_start, segment_end, probability, {}};
            speech_start = 0;
            event.voice_activity.push_back(std::move(item));
        }
    }
    return event;
}

runtime::VoiceTaskResult SileroStreamTracker::finalize(const SileroVADOptions& options) const {
    const auto started = std::chrono::steady_clock::now();
    runtime::VoiceTaskResult result;
    for (const SampleSpan& span : completed) {
        result.segments.push_back({span.start, span.end, options.threshold, {}});
    }
    const std::int64_t min_speech16 = static_cast<std::int64_t>(options.min_speech_duration_ms) * 16;
    // An open span is closed at next_frame, the end of the last chunk, if it is longer than
    // min_speech at the same 16 samples per ms.
    if (triggered && next_frame - speech_start > min_speech16) {
        result.segments.push_back({speech_start, next_frame, options.threshold, {}});
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    runtime::log_timing_f64("silero_vad.streaming.finalize_ms",
                            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1e6);
    return result;
}

}  // namespace engine::models::silero_vad
