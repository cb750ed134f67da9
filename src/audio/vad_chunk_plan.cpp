/*
 * Turns voice-activity speech segments into chunk spans. Each segment is padded, the padded
 * segments are sorted by start, and VadChunkBuilder folds them in one at a time: it grows the last
 * draft, cuts it, or opens a new one, and no draft ever grows past max_chunk_samples. spans() then
 * sorts the drafts and trims their overlaps. The builder's only state is its draft list, so add
 * must see segments in ascending padded start before spans is called; plan_vad_audio_chunks runs
 * the session first and feeds its segments into this path.
 */
#include "audio/vad_chunk_plan.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/request_contract.h"

namespace engine::audio {
namespace {

// A speech segment with its padding.
struct PaddedSpeech {
    // Bounds after padding; chunk lengths and the merge gap are measured on these.
    std::int64_t padded_start;
    std::int64_t padded_end;
    // The raw speech bounds, kept so a cut can fall at the speech start rather than inside the
    // speech.
    std::int64_t speech_start;
    std::int64_t speech_end;
};

// A chunk under construction; `covered` is the last speech position it holds.
struct ChunkDraft {
    std::int64_t start;
    std::int64_t end;
    std::int64_t covered;
};

// min(from + step, limit) for from <= limit and step >= 0, without overflow.
std::int64_t advance_to(std::int64_t from, std::int64_t step, std::int64_t limit) {
    // Example: advance_to(10, 100, 60) gives 60 and advance_to(10, 100, 500) gives 110; comparing
    // limit - from with step avoids computing from + step when the sum is not needed.
    return limit - from <= step ? limit : from + step;
}

class VadChunkBuilder {
public:
    explicit VadChunkBuilder(std::int64_t max_chunk, std::int64_t merge_gap) : max_(max_chunk), gap_(merge_gap) {}

    // Folds one padded segment into the drafts, with d as its first position not yet placed. Each
    // pass either finishes the segment by reusing or extending the last draft, or places a piece
    // and moves d to its end, so the loop stops once d reaches padded_end. Example with max 100:
    // last draft [0,60) covering speech up to 50, next segment padded [45,130) with speech
    // [55,125); joining would span 130, so the draft is cut at min(55, 60) = 55 and a new draft
    // [55,130) opens with covered 125.
    void add(const PaddedSpeech& speech) {
        const std::int64_t pe = speech.padded_end;
        const std::int64_t ss = speech.speech_start;
        const std::int64_t se = speech.speech_end;
        std::int64_t d = speech.padded_start;
        while (d < pe) {
            if (chunks_.empty()) {
                d = open(d, speech);
                continue;
            }
            ChunkDraft& last = chunks_.back();
            // The segment ends inside the last draft; because segments arrive by ascending padded
            // start, only the covered position needs updating.
            if (pe <= last.end) {
                last.covered = std::max(last.covered, se);
                return;
            }
            if (last.end < d) {
                // A gap no longer than merge_gap_samples is absorbed, provided the joined draft
                // stays within max_chunk_samples.
                if (d - last.end <= gap_ && pe - last.start <= max_) {
                    last.end = pe;
                    last.covered = std::max(last.covered, se);
                    return;
                }
                d = open(d, speech);
                continue;
            }
            // From here on d <= last.end < pe.
            if (pe - last.start <= max_) {
                last.end = pe;
                last.covered = std::max(last.covered, se);
                return;
            }
            // A cut is made only when the last draft's own speech ends before this speech starts,
            // so that speech is not split; the cut never moves past the draft's end and never
            // reaches back to its start.
            const std::int64_t cut = std::min(ss, last.end);
            if (last.start < last.covered && last.covered < ss && last.covered <= cut && last.start < cut) {
                last.end = cut;
                d = open(cut, speech);
                continue;
            }
            // The draft is already full, so the overlapping rest goes into a new draft; spans()
            // trims the overlap later.
            if (last.end - last.start >= max_) {
                d = open(d, speech);
                continue;
            }
            // Otherwise the last draft grows to max_chunk_samples, and the next pass, now finding
            // it full, opens a new draft at its end.
            const std::int64_t e = advance_to(last.start, max_, pe);
            last.end = e;
            if (ss < e) last.covered = std::max(last.covered, std::min(e, se));
            d = e;
        }
    }

    // The chunks in time order without overlaps: each start moves up to the
    // furthest end before it, and a chunk left empty by that is dropped. This
    // keeps the union of the chunks, so every padded segment stays covered.
    std::vector<SampleSpan> spans() {
        // Sorting by start, with ties kept in insertion order, lets the trim below see the drafts
        // in time order.
        std::stable_sort(chunks_.begin(), chunks_.end(),
                         [](const ChunkDraft& a, const ChunkDraft& b) { return a.start < b.start; });
        std::vector<SampleSpan> spans;
        spans.reserve(chunks_.size());
        for (const ChunkDraft& chunk : chunks_) {
            // Example: drafts [0,60) and [40,100) become [0,60) and [60,100); a draft lying wholly
            // before the previous end becomes empty and is skipped.
            const std::int64_t start = spans.empty() ? chunk.start : std::max(chunk.start, spans.back().end);
            if (start < chunk.end) spans.push_back({start, chunk.end});
        }
        return spans;
    }

private:
    // Appends a chunk starting at `s`; returns the cursor after it.
    std::int64_t open(std::int64_t s, const PaddedSpeech& speech) {
        const std::int64_t e = advance_to(s, max_, speech.padded_end);
        const std::int64_t covered = speech.speech_start < e ? std::min(e, speech.speech_end) : s;
        chunks_.push_back({s, e, covered});
        return e;
    }

    std::int64_t max_;
    std::int64_t gap_;
    std::vector<ChunkDraft> chunks_;
};

}  // namespace

std::vector<SampleSpan> spans_from_vad_segments(const std::vector<runtime::TextSegment>& segments, std::int64_t frames,
                                                const VadAudioChunkConfig& config) {
    require_positive_count(frames, "audio samples");
    require_positive_count(config.max_chunk_samples, "max VAD chunk samples");
    if (config.merge_gap_samples < 0)
        throw std::runtime_error("Audio VAD chunker merge_gap_samples must be non-negative");
    if (config.padding_samples < 0) throw std::runtime_error("Audio VAD chunker padding_samples must be non-negative");
    if (segments.empty()) return {};

    std::vector<PaddedSpeech> speech;
    speech.reserve(segments.size());
    for (const runtime::TextSegment& segment : segments) {
        // Each segment is checked against the audio before padding, and its raw bounds are stored
        // next to the padded ones.
        const SampleSpan span{segment.start, segment.end};
        check_span_in_audio(span, frames, "Audio VAD chunker speech segment");
        const SampleSpan padded = expand_sample_span(span, frames, config.padding_samples);
        speech.push_back({padded.start, padded.end, span.start, span.end});
    }
    // The builder relies on ascending padded start; ties are ordered by padded end so the shorter
    // segment comes first.
    std::sort(speech.begin(), speech.end(), [](const PaddedSpeech& a, const PaddedSpeech& b) {
        return a.padded_start != b.padded_start ? a.padded_start < b.padded_start : a.padded_end < b.padded_end;
    });

    VadChunkBuilder builder(config.max_chunk_samples, config.merge_gap_samples);
    for (const PaddedSpeech& record : speech) builder.add(record);
    return builder.spans();
}

std::vector<SampleSpan> plan_vad_audio_chunks(const runtime::AudioBuffer& audio,
                                              runtime::IOfflineVoiceTaskSession& session,
                                              const VadAudioChunkConfig& config) {
    if (audio.channels <= 0) throw std::runtime_error("Audio VAD chunker requires positive audio channels");
    const std::size_t channels = static_cast<std::size_t>(audio.channels);
    if (audio.samples.size() % channels != 0) {
        throw std::runtime_error("Audio VAD chunker input size is not divisible by channel count");
    }
    runtime::VoiceTaskRequest request;
    request.audio = audio;
    // prepare receives a contract built from the request before run is called with that same
    // request.
    session.prepare(runtime::make_request_contract(request));
    const runtime::VoiceTaskResult result = session.run(request);
    // The frame count is samples per channel, so the spans index frames of the interleaved buffer,
    // not single samples.
    return spans_from_vad_segments(result.segments, static_cast<std::int64_t>(audio.samples.size() / channels), config);
}

}  // namespace engine::audio
