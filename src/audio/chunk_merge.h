// Folding the timed results of chunked processing (words, speech segments,
// speaker turns) back into positions of the whole input.
//
// A chunk's items carry positions local to its source span at the model's
// timestamp rate. They are shifted by the source span's start (converted to
// that rate) and only items belonging to the keep span are appended, so that
// context shared by neighbouring chunks is reported once: a word belongs to
// the chunk in which it starts; a segment or turn is cut to the keep span.
// Called chunk by chunk in plan order, the merged lists stay in chunk order;
// the merges append and never clear or sort. Items outside the chunk are
// skipped with a warning on the "audio.chunking" log component.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/sample_span.h"
#include "runtime/task_records.h"

namespace engine::audio {

// Throws unless 0 <= source.start <= source.end and keep is a valid span
// inside source; messages name `what` ("word", "speech metadata").
void validate_merge_spans(const SampleSpan& source, const SampleSpan& keep, const std::string& what);

// source and keep are at source_rate (the audio's rate); the chunk's words are
// at timestamp_rate relative to source.start, and so are the merged ones.
void merge_chunk_word_timestamps(std::vector<runtime::WordTiming>& merged,
                                 const std::vector<runtime::WordTiming>& chunk_words, const SampleSpan& source,
                                 const SampleSpan& keep, std::int64_t source_rate, std::int64_t timestamp_rate);
// The same at one rate.
void merge_chunk_word_timestamps(std::vector<runtime::WordTiming>& merged,
                                 const std::vector<runtime::WordTiming>& chunk_words, const SampleSpan& source,
                                 const SampleSpan& keep);
// The same with one span as source and keep.
void merge_chunk_word_timestamps(std::vector<runtime::WordTiming>& merged,
                                 const std::vector<runtime::WordTiming>& chunk_words, const SampleSpan& span);

// Appends the chunk result's kept segments, then speaker turns, then words to
// `merged`.
void merge_chunk_speech_metadata(runtime::VoiceTaskResult& merged, const runtime::VoiceTaskResult& chunk_result,
                                 const SampleSpan& source, const SampleSpan& keep, std::int64_t source_rate,
                                 std::int64_t timestamp_rate);

}  // namespace engine::audio
