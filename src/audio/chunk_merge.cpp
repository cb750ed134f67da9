/*
 * Maps a chunk's timed results back to whole-input positions. make_time_map checks the spans and
 * converts the source start and end and the keep bounds from the audio rate to the timestamp rate
 * once per chunk. merge_words and merge_timed_items then clamp each item to the chunk, shift it by
 * the source offset and test it against the converted keep span. Words are kept by their start
 * alone, while segments and turns are kept when they overlap and are then cut. An item whose end
 * precedes its start throws, and an item lying wholly outside the chunk is skipped.
 */
#include "audio/chunk_merge.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/logging.h"

namespace engine::audio {
namespace {

// The chunk's spans and rates with its source start, length and keep span at
// the timestamp rate.
struct ChunkTimeMap {
    SampleSpan source;
    SampleSpan keep;
    std::int64_t source_rate;
    std::int64_t timestamp_rate;
    // This is source.start converted to the timestamp rate; local item positions are added to it.
    std::int64_t offset;
    // Converted end minus converted start, so that local positions line up with the same converted
    // boundaries that neighbouring chunks use.
    std::int64_t length;
    // keep_start and keep_end are whole-input positions at the timestamp rate, not local ones, and
    // are compared with placed spans.
    std::int64_t keep_start;
    std::int64_t keep_end;
};

ChunkTimeMap make_time_map(const SampleSpan& source, const SampleSpan& keep, std::int64_t source_rate,
                           std::int64_t timestamp_rate, const std::string& what) {
    // Validation comes first, so position conversion only sees spans with the keep span inside the
    // source span.
    validate_merge_spans(source, keep, what);
    ChunkTimeMap map{source, keep, source_rate, timestamp_rate, 0, 0, 0, 0};
    map.offset = convert_sample_position(source.start, source_rate, timestamp_rate);
    map.length = convert_sample_position(source.end, source_rate, timestamp_rate) - map.offset;
    map.keep_start = convert_sample_position(keep.start, source_rate, timestamp_rate);
    map.keep_end = convert_sample_position(keep.end, source_rate, timestamp_rate);
    return map;
}

void warn_outside_chunk(const ChunkTimeMap& map, std::string message, std::int64_t local_start,
                        std::int64_t local_end) {
    // The spans are reported at the source rate and the length at the timestamp rate, matching the
    // fields as stored.
    message += " local_start=" + std::to_string(local_start);
    message += " local_end=" + std::to_string(local_end);
    message += " source_samples=" + std::to_string(map.length);
    message += " source_start=" + std::to_string(map.source.start);
    message += " source_end=" + std::to_string(map.source.end);
    message += " keep_start=" + std::to_string(map.keep.start);
    message += " keep_end=" + std::to_string(map.keep.end);
    message += " source_sample_rate=" + std::to_string(map.source_rate);
    message += " timestamp_sample_rate=" + std::to_string(map.timestamp_rate);
    runtime::write_log(runtime::LogLevel::Warning, "audio.chunking", message);
}

// An item's local span clamped to the chunk, in whole-input positions; false
// when nothing of it lies inside the chunk.
bool place_in_chunk(const ChunkTimeMap& map, std::int64_t local_start, std::int64_t local_end, SampleSpan& placed) {
    // Example: with length 480, local [470, 500] clamps to [470, 480], while [500, 510] gives a >=
    // b and is dropped. A zero-length item such as [10, 10] is also always dropped.
    const std::int64_t a = std::max<std::int64_t>(local_start, 0);
    const std::int64_t b = std::min(local_end, map.length);
    if (a >= b) return false;
    placed = {map.offset + a, map.offset + b};
    return true;
}

void merge_words(std::vector<runtime::WordTiming>& merged, const std::vector<runtime::WordTiming>& words,
                 const ChunkTimeMap& map) {
    for (const runtime::WordTiming& word : words) {
        // Words already appended before the throw stay in `merged`.
        if (word.end < word.start)
            throw std::runtime_error("Audio chunker word merge requires ordered word timestamps");
        SampleSpan placed;
        if (!place_in_chunk(map, word.start, word.end, placed)) {
            // The warning text is built only when logging is on, so dropped words cost nothing
            // otherwise.
            if (runtime::logging_enabled()) {
                warn_outside_chunk(map, "dropping word timestamp outside chunk span word=\"" + word.word + "\"",
                                   word.start, word.end);
            }
            continue;
        }
        // Example: with keep [1000, 2000), a word placed at [1990, 2010] is kept whole, ending
        // past the keep span. The next chunk, whose keep starts at 2000, drops it because 1990 <
        // 2000.
        if (placed.start < map.keep_start || placed.start >= map.keep_end) continue;
        // Copying the word keeps its text and other fields; only the two positions change.
        runtime::WordTiming kept = word;
        kept.start = placed.start;
        kept.end = placed.end;
        merged.push_back(std::move(kept));
    }
}

// Segments and speaker turns: kept when they overlap the keep span, cut to it.
template <typename Item>
void merge_timed_items(std::vector<Item>& merged, const std::vector<Item>& items, const ChunkTimeMap& map,
                       const std::string& kind) {
    for (const Item& item : items) {
        if (item.end < item.start) {
            throw std::runtime_error("Audio chunker speech metadata merge requires ordered " + kind);
        }
        SampleSpan placed;
        if (!place_in_chunk(map, item.start, item.end, placed)) {
            if (runtime::logging_enabled())
                warn_outside_chunk(map, "dropping " + kind + " outside chunk span", item.start, item.end);
            continue;
        }
        // This is a strict overlap test, so an item that only touches a keep boundary is skipped.
        if (placed.end <= map.keep_start || placed.start >= map.keep_end) continue;
        Item kept = item;
        // The item is cut to the keep span, so neighbouring chunks report adjoining,
        // non-overlapping pieces of the same segment.
        kept.start = std::max(placed.start, map.keep_start);
        kept.end = std::min(placed.end, map.keep_end);
        merged.push_back(std::move(kept));
    }
}

}  // namespace

void validate_merge_spans(const SampleSpan& source, const SampleSpan& keep, const std::string& what) {
    if (!is_valid_sample_span(source)) {
        throw std::runtime_error("Audio chunker " + what + " merge requires a valid source span");
    }
    // An empty keep span passes this check as long as is_valid_sample_span accepts it and it lies
    // within source.
    if (!is_valid_sample_span(keep) || keep.start < source.start || keep.end > source.end) {
        throw std::runtime_error("Audio chunker " + what + " merge requires keep span inside source span");
    }
}

void merge_chunk_word_timestamps(std::vector<runtime::WordTiming>& merged,
                                 const std::vector<runtime::WordTiming>& chunk_words, const SampleSpan& source,
                                 const SampleSpan& keep, std::int64_t source_rate, std::int64_t timestamp_rate) {
    merge_words(merged, chunk_words, make_time_map(source, keep, source_rate, timestamp_rate, "word"));
}

void merge_chunk_word_timestamps(std::vector<runtime::WordTiming>& merged,
                                 const std::vector<runtime::WordTiming>& chunk_words, const SampleSpan& source,
                                 const SampleSpan& keep) {
    merge_chunk_word_timestamps(merged, chunk_words, source, keep, 1, 1);
}

void merge_chunk_word_timestamps(std::vector<runtime::WordTiming>& merged,
                                 const std::vector<runtime::WordTiming>& chunk_words, const SampleSpan& span) {
    // Using one span as both source and keep keeps every word whose clamped start falls inside the
    // chunk.
    merge_chunk_word_timestamps(merged, chunk_words, span, span, 1, 1);
}

void merge_chunk_speech_metadata(runtime::VoiceTaskResult& merged, const runtime::VoiceTaskResult& chunk_result,
                                 const SampleSpan& source, const SampleSpan& keep, std::int64_t source_rate,
                                 std::int64_t timestamp_rate) {
    // One map serves all three lists, so validation and conversion happen once per chunk.
    const ChunkTimeMap map = make_time_map(source, keep, source_rate, timestamp_rate, "speech metadata");
    merge_timed_items(merged.segments, chunk_result.segments, map, "speech segment");
    merge_timed_items(merged.speaker_turns, chunk_result.speaker_turns, map, "speaker turn");
    // Words use the start-based rule here, not the overlap-and-cut rule used for segments and
    // turns.
    merge_words(merged.words, chunk_result.words, map);
}

}  // namespace engine::audio
