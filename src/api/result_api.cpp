// Result handles: release and read-only accessors. Nothing here allocates,
// and a successful call leaves the last error as it was.
#include <iterator>

#include "api/frame.h"
#include "api/handles.h"

namespace engine::api {
namespace {

using runtime::Artifact;
using runtime::AudioBuffer;
using runtime::VoiceTaskResult;

// Shared message for the null-handle check that every accessor returning a status makes before
// touching the result.
constexpr const char* kNullResult = "result must be non-null";

// The primary artifact (when present) is index 0, then the listed ones.
const Artifact* result_artifact_at(const VoiceTaskResult& result, size_t index) {
    // A present primary artifact takes slot 0 and shifts the listed ones up by one: with a primary
    // and 3 listed artifacts, index 2 is decremented to 1 and returns artifacts[1], and index 4
    // becomes 3 and yields null.
    if (result.primary_artifact) {
        if (index == 0) return &*result.primary_artifact;
        --index;
    }
    // Out-of-range indexes give null, which callers turn into an index-out-of-range status instead
    // of reading past the vector.
    return index < result.artifacts.size() ? &result.artifacts[index] : nullptr;
}

size_t result_artifact_count(const VoiceTaskResult& result) {
    // Agrees with result_artifact_at, so the valid indexes there are exactly 0 through this count
    // minus one.
    return result.artifacts.size() + (result.primary_artifact ? 1 : 0);
}

int reported_artifact_kind(runtime::ArtifactKind kind) {
    const int value = static_cast<int>(kind);
    // Kinds whose integer value is 0 through 7 pass through unchanged, and any other value,
    // negative ones included, is reported as 8, so callers only ever see 0 through 8.
    return value >= 0 && value <= 7 ? value : 8;
}

uint64_t audio_frame_count(const AudioBuffer& audio) {
    // A zero or negative channel count is treated as 1 so the division below never divides by
    // zero: 4800 samples give 2400 frames at 2 channels and 4800 frames at 0 channels.
    const uint64_t channels = audio.channels > 0 ? static_cast<uint64_t>(audio.channels) : 1;
    // Integer division drops samples that don't fill a whole frame, so 5 samples over 2 channels
    // report 2 frames.
    return static_cast<uint64_t>(audio.samples.size()) / channels;
}

void write_audio(const AudioBuffer& audio, const float** out_samples, uint64_t* out_frames, int* out_sample_rate,
                 int* out_channels) {
    // Each out pointer is optional and skipped when null. The sample pointer points into the
    // result's own buffer, so it is valid only while the handle lives. The channel count is
    // reported raw, even when the frame count above used 1 in its place.
    if (out_samples) *out_samples = audio.samples.data();
    if (out_frames) *out_frames = audio_frame_count(audio);
    if (out_sample_rate) *out_sample_rate = audio.sample_rate;
    if (out_channels) *out_channels = audio.channels;
}

}  // namespace

korvel_result* make_result_handle(runtime::VoiceTaskResult&& result) {
    // The new handle takes the result by move. Setting owned marks it for deletion by
    // korvel_result_free, which leaves handles without that flag alone.
    auto* handle = new korvel_result();
    handle->result = std::move(result);
    handle->owned = true;
    return handle;
}

}  // namespace engine::api

using engine::api::kNullResult;
using engine::api::set_last_error;

extern "C" {

KORVEL_API void korvel_result_free(korvel_result* result) {
    // Null handles and handles whose owned flag is clear are ignored. After the delete, every
    // pointer an accessor handed out from this handle dangles.
    if (result != nullptr && result->owned) delete result;
}

KORVEL_API int korvel_result_text(const korvel_result* result, const char** out_text, const char** out_language) {
    if (result == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, kNullResult);
    const auto& text = result->result.text;
    // A result without text reports not-available and leaves both out pointers unchanged.
    if (!text) return set_last_error(KORVEL_NOT_AVAILABLE, "result carries no text output");
    // Both strings point into the handle, so they are valid only until korvel_result_free.
    if (out_text) *out_text = text->text.c_str();
    if (out_language) *out_language = text->language.c_str();
    return KORVEL_OK;
}

KORVEL_API int korvel_result_audio(const korvel_result* result, const float** out_samples, uint64_t* out_frames,
                                   int* out_sample_rate, int* out_channels) {
    if (result == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, kNullResult);
    const auto& audio = result->result.audio;
    // A result without audio reports not-available and writes none of the out parameters.
    if (!audio) return set_last_error(KORVEL_NOT_AVAILABLE, "result carries no audio output");
    engine::api::write_audio(*audio, out_samples, out_frames, out_sample_rate, out_channels);
    return KORVEL_OK;
}

KORVEL_API size_t korvel_result_named_audio_count(const korvel_result* result) {
    // A null handle counts as 0 and sets no error, so callers can't tell it from a result with no
    // named audio.
    return result != nullptr ? result->result.named_audio.size() : 0;
}

KORVEL_API int korvel_result_named_audio(const korvel_result* result, size_t index, const char** out_name,
                                         const float** out_samples, uint64_t* out_frames, int* out_sample_rate,
                                         int* out_channels) {
    if (result == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, kNullResult);
    const auto& list = result->result.named_audio;
    // Because the index is unsigned, only the upper bound needs checking: with 3 entries, index 3
    // and above fail and leave every out parameter untouched.
    if (index >= list.size()) return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "named audio index out of range");
    const auto& item = list[index];
    if (out_name) *out_name = item.name.c_str();
    engine::api::write_audio(item.audio, out_samples, out_frames, out_sample_rate, out_channels);
    return KORVEL_OK;
}

KORVEL_API size_t korvel_result_segment_count(const korvel_result* result) {
    return result != nullptr ? result->result.segments.size() : 0;
}

KORVEL_API int korvel_result_segment(const korvel_result* result, size_t index, int64_t* out_start, int64_t* out_end,
                                     float* out_score, const char** out_text) {
    if (result == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, kNullResult);
    const auto& list = result->result.segments;
    if (index >= list.size()) return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "segment index out of range");
    const auto& item = list[index];
    // Times and score are copied out as stored, and the text pointer lives as long as the handle.
    if (out_start) *out_start = item.start;
    if (out_end) *out_end = item.end;
    if (out_score) *out_score = item.score;
    if (out_text) *out_text = item.text.c_str();
    return KORVEL_OK;
}

KORVEL_API size_t korvel_result_speaker_turn_count(const korvel_result* result) {
    return result != nullptr ? result->result.speaker_turns.size() : 0;
}

KORVEL_API int korvel_result_speaker_turn(const korvel_result* result, size_t index, int64_t* out_start,
                                          int64_t* out_end, const char** out_speaker, float* out_score,
                                          const char** out_text) {
    if (result == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, kNullResult);
    const auto& list = result->result.speaker_turns;
    if (index >= list.size()) return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "speaker turn index out of range");
    const auto& item = list[index];
    // Each field is written only when its out pointer is non-null, so callers can ask for just the
    // speaker, for example.
    if (out_start) *out_start = item.start;
    if (out_end) *out_end = item.end;
    if (out_speaker) *out_speaker = item.speaker.c_str();
    if (out_score) *out_score = item.score;
    if (out_text) *out_text = item.text.c_str();
    return KORVEL_OK;
}

KORVEL_API size_t korvel_result_word_count(const korvel_result* result) {
    return result != nullptr ? result->result.words.size() : 0;
}

KORVEL_API int korvel_result_word(const korvel_result* result, size_t index, const char** out_word, int64_t* out_start,
                                  int64_t* out_end, float* out_score) {
    if (result == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, kNullResult);
    const auto& list = result->result.words;
    if (index >= list.size()) return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "word index out of range");
    const auto& item = list[index];
    // The word string points into the handle, and the times and score are copied out unchanged.
    if (out_word) *out_word = item.word.c_str();
    if (out_start) *out_start = item.start;
    if (out_end) *out_end = item.end;
    if (out_score) *out_score = item.score;
    return KORVEL_OK;
}

KORVEL_API size_t korvel_result_artifact_count(const korvel_result* result) {
    // Uses the combined numbering, so a present primary artifact adds one to the listed count.
    return result != nullptr ? engine::api::result_artifact_count(result->result) : 0;
}

KORVEL_API int korvel_result_artifact(const korvel_result* result, size_t index, int* out_kind, const char** out_id,
                                      const uint8_t** out_payload, size_t* out_payload_bytes) {
    if (result == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, kNullResult);
    const auto* artifact = engine::api::result_artifact_at(result->result, index);
    if (artifact == nullptr) return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "artifact index out of range");
    // The kind is passed through the 0..8 mapping, so an out-of-range internal kind reads as 8.
    if (out_kind) *out_kind = engine::api::reported_artifact_kind(artifact->kind);
    if (out_id) *out_id = artifact->id.c_str();
    // The payload pointer points into the handle. When the byte count is 0, no byte may be read
    // through it.
    if (out_payload) *out_payload = artifact->payload.data();
    if (out_payload_bytes) *out_payload_bytes = artifact->payload.size();
    return KORVEL_OK;
}

KORVEL_API size_t korvel_result_artifact_meta_count(const korvel_result* result, size_t artifact_index) {
    // A null handle and an out-of-range artifact index both give 0 and set no error.
    if (result == nullptr) return 0;
    const auto* artifact = engine::api::result_artifact_at(result->result, artifact_index);
    return artifact != nullptr ? artifact->metadata.size() : 0;
}

KORVEL_API int korvel_result_artifact_meta(const korvel_result* result, size_t artifact_index, size_t meta_index,
                                           const char** out_key, const char** out_value) {
    if (result == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, kNullResult);
    const auto* artifact = engine::api::result_artifact_at(result->result, artifact_index);
    if (artifact == nullptr) return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "artifact index out of range");
    // The metadata bound is checked before the iterator is advanced, so std::next never walks past
    // the end.
    if (meta_index >= artifact->metadata.size()) {
        return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "artifact meta index out of range");
    }
    // std::next steps from begin one entry at a time, so for containers without random access the
    // cost grows with meta_index, and index i is the i-th entry in the container's iteration
    // order.
    auto entry = std::next(artifact->metadata.begin(), static_cast<std::ptrdiff_t>(meta_index));
    if (out_key) *out_key = entry->first.c_str();
    if (out_value) *out_value = entry->second.c_str();
    return KORVEL_OK;
}

}  // extern "C"
