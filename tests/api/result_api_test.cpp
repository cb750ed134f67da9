/*
 * Tests the read-only accessors of korvel_result and korvel_event. The tests build VoiceTaskResult
 * and VoiceTaskStreamEvent values directly and wrap them with make_result_handle and
 * make_stream_event, so no model runs. Accessors return 0 on success, 6 for an index out of range
 * and 7 when an output is absent. They write only the out-pointers that are non-null and leave
 * every out-pointer unwritten when they fail. Artifacts are indexed with the primary artifact
 * first. korvel_event_as_result returns the event itself as a result whose segments come from the
 * voice-activity items, and freeing that view leaves the event intact.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "api/frame.h"
#include "api/handles.h"
#include "korvel.h"

namespace {

using namespace engine::runtime;

// Deleters that route unique_ptr cleanup through the C API's free functions.
struct ResultDeleter {
    void operator()(korvel_result* r) const { korvel_result_free(r); }
};
struct EventDeleter {
    void operator()(korvel_event* e) const { korvel_event_free(e); }
};
using ResultPtr = std::unique_ptr<korvel_result, ResultDeleter>;
using EventPtr = std::unique_ptr<korvel_event, EventDeleter>;

// The payload is one byte equal to the id's length, so a reader can match a payload to its id; for
// "primary" that byte is 7.
Artifact artifact(int kind, const std::string& id, StringMap metadata = {}) {
    return Artifact(static_cast<ArtifactKind>(kind), id, std::vector<uint8_t>{uint8_t(id.size())}, std::move(metadata));
}

// A result with one of everything; lists hold enough items to address by index.
VoiceTaskResult full_result() {
    // Six interleaved samples on 2 channels make 3 frames.
    VoiceTaskResult r;
    r.audio = AudioBuffer{16000, 2, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}};
    r.named_audio.push_back(NamedAudio{"noise", AudioBuffer{8000, 1, {1, 2, 3}}, {}});
    r.text = TextContent{"hello world", "en"};
    r.segments.push_back(TextSegment{10, 20, 0.75f, "hello"});
    r.segments.push_back(TextSegment{30, 40, 0.5f, ""});
    r.speaker_turns.push_back(SpeakerTurn{5, 50, "S1", 0.25f, "hi"});
    r.words.push_back(WordTiming{11, 19, "hello", 0.25f});
    r.primary_artifact = artifact(2, "primary", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    r.artifacts.push_back(artifact(7, "first"));
    r.artifacts.push_back(artifact(12, "second"));
    return r;
}

TEST(ResultAccessors, ReadEveryOutput) {
    ResultPtr result(engine::api::make_result_handle(full_result()));
    const korvel_result* h = result.get();

    const char* text = nullptr;
    const char* language = nullptr;
    ASSERT_EQ(korvel_result_text(h, &text, &language), 0);
    EXPECT_STREQ(text, "hello world");
    EXPECT_STREQ(language, "en");
    // Null out-pointers are accepted, and the call still succeeds.
    EXPECT_EQ(korvel_result_text(h, nullptr, nullptr), 0);

    const float* samples = nullptr;
    uint64_t frames = 0;
    int rate = 0, channels = 0;
    // frames = samples / channels = 6 / 2 = 3.
    ASSERT_EQ(korvel_result_audio(h, &samples, &frames, &rate, &channels), 0);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(channels, 2);
    // The pointer addresses the interleaved samples, so index 5 is the last sample of frame 2.
    EXPECT_EQ(samples[5], 0.6f);

    const char* name = nullptr;
    ASSERT_EQ(korvel_result_named_audio_count(h), 1u);
    // Three mono samples give 3 frames at 8000 Hz.
    ASSERT_EQ(korvel_result_named_audio(h, 0, &name, &samples, &frames, &rate, &channels), 0);
    EXPECT_STREQ(name, "noise");
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(rate, 8000);
    EXPECT_EQ(channels, 1);

    int64_t start = 0, end = 0;
    float score = 0;
    ASSERT_EQ(korvel_result_segment_count(h), 2u);
    ASSERT_EQ(korvel_result_segment(h, 0, &start, &end, &score, &text), 0);
    EXPECT_EQ(start, 10);
    EXPECT_EQ(end, 20);
    EXPECT_EQ(score, 0.75f);
    EXPECT_STREQ(text, "hello");

    const char* speaker = nullptr;
    ASSERT_EQ(korvel_result_speaker_turn_count(h), 1u);
    ASSERT_EQ(korvel_result_speaker_turn(h, 0, &start, &end, &speaker, &score, &text), 0);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(end, 50);
    EXPECT_STREQ(speaker, "S1");
    EXPECT_EQ(score, 0.25f);
    EXPECT_STREQ(text, "hi");

    const char* word = nullptr;
    ASSERT_EQ(korvel_result_word_count(h), 1u);
    ASSERT_EQ(korvel_result_word(h, 0, &word, &start, &end, &score), 0);
    EXPECT_STREQ(word, "hello");
    EXPECT_EQ(start, 11);
    EXPECT_EQ(end, 19);
    EXPECT_EQ(score, 0.25f);
}

TEST(ResultAccessors, IndexChecksLeaveOutputsUnwritten) {
    ResultPtr result(engine::api::make_result_handle(full_result()));
    const korvel_result* h = result.get();
    const char* text = "untouched";
    int64_t start = -1;
    // Every call runs while the array is being initialised, so only its status is kept; message is
    // a label for a failing expectation and is not compared with korvel_last_error. Each index is
    // one past the end: 1 named audio, 2 segments, 1 turn, 1 word, 3 artifacts, 3 metadata
    // entries.
    const struct {
        int status;
        const char* message;
    } cases[] = {
        {korvel_result_named_audio(h, 1, &text, nullptr, nullptr, nullptr, nullptr), "named audio index out of range"},
        {korvel_result_segment(h, 2, &start, nullptr, nullptr, &text), "segment index out of range"},
        {korvel_result_speaker_turn(h, 1, &start, nullptr, &text, nullptr, nullptr), "speaker turn index out of range"},
        {korvel_result_word(h, 1, &text, &start, nullptr, nullptr), "word index out of range"},
        {korvel_result_artifact(h, 3, nullptr, &text, nullptr, nullptr), "artifact index out of range"},
        {korvel_result_artifact_meta(h, 3, 0, &text, nullptr), "artifact index out of range"},
        {korvel_result_artifact_meta(h, 0, 3, &text, nullptr), "artifact meta index out of range"},
    };
    // Every failure returns 6, and no call wrote the text or start pointers it was given.
    for (const auto& c : cases) EXPECT_EQ(c.status, 6) << c.message;
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(start, -1);
    // Each failure set its own message; check the last two in order.
    EXPECT_EQ(korvel_result_artifact_meta(h, 3, 0, nullptr, nullptr), 6);
    EXPECT_STREQ(korvel_last_error(), "artifact index out of range");
    EXPECT_EQ(korvel_result_artifact_meta(h, 0, 3, nullptr, nullptr), 6);
    EXPECT_STREQ(korvel_last_error(), "artifact meta index out of range");
}

TEST(ResultAccessors, ArtifactsPrimaryFirstWithReportedKinds) {
    ResultPtr result(engine::api::make_result_handle(full_result()));
    const korvel_result* h = result.get();
    // Three artifacts: the primary one plus the two listed ones.
    ASSERT_EQ(korvel_result_artifact_count(h), 3u);
    const struct {
        const char* id;
        int kind;
    } expected[] = {{"primary", 2}, {"first", 7}, {"second", 8}};
    for (size_t i = 0; i < 3; ++i) {
        int kind = -1;
        const char* id = nullptr;
        const uint8_t* payload = nullptr;
        size_t bytes = 0;
        ASSERT_EQ(korvel_result_artifact(h, i, &kind, &id, &payload, &bytes), 0);
        EXPECT_STREQ(id, expected[i].id);
        EXPECT_EQ(kind, expected[i].kind);
        ASSERT_EQ(bytes, 1u);
        // Checks the payload byte against the id length written by the artifact helper.
        EXPECT_EQ(payload[0], std::string(id).size());
    }

    // Metadata indices visit every entry once; a bad artifact index counts 0
    // and leaves the last error alone.
    ASSERT_EQ(korvel_result_artifact_meta_count(h, 0), 3u);
    // A set, because the test requires each entry exactly once and does not fix the order of the
    // metadata indices.
    std::set<std::string> seen;
    for (size_t i = 0; i < 3; ++i) {
        const char* key = nullptr;
        const char* value = nullptr;
        ASSERT_EQ(korvel_result_artifact_meta(h, 0, i, &key, &value), 0);
        seen.insert(std::string(key) + "=" + value);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"a=1", "b=2", "c=3"}));
    // Plants a known error so the test can show that a count call returning 0 does not overwrite
    // it: index 3 is past the end, and "first" has no metadata.
    engine::api::set_last_error(4, "earlier");
    EXPECT_EQ(korvel_result_artifact_meta_count(h, 3), 0u);
    EXPECT_EQ(korvel_result_artifact_meta_count(h, 1), 0u);
    EXPECT_STREQ(korvel_last_error(), "earlier");

    // Without a primary artifact the list starts at index 0.
    VoiceTaskResult listed;
    // With no primary artifact, index 0 is the first listed artifact.
    listed.artifacts.push_back(artifact(1, "only"));
    ResultPtr plain(engine::api::make_result_handle(std::move(listed)));
    const char* id = nullptr;
    ASSERT_EQ(korvel_result_artifact_count(plain.get()), 1u);
    ASSERT_EQ(korvel_result_artifact(plain.get(), 0, nullptr, &id, nullptr, nullptr), 0);
    EXPECT_STREQ(id, "only");
}

TEST(ResultAccessors, MissingOutputsAndOddAudio) {
    VoiceTaskResult empty_result;
    ResultPtr empty(engine::api::make_result_handle(std::move(empty_result)));
    const char* text = "untouched";
    const char* language = "untouched";
    // Missing text returns 7 and leaves both outputs as they were.
    EXPECT_EQ(korvel_result_text(empty.get(), &text, &language), 7);
    EXPECT_STREQ(korvel_last_error(), "result carries no text output");
    EXPECT_STREQ(text, "untouched");
    EXPECT_STREQ(language, "untouched");
    EXPECT_EQ(korvel_result_audio(empty.get(), nullptr, nullptr, nullptr, nullptr), 7);
    EXPECT_STREQ(korvel_last_error(), "result carries no audio output");
    // With no primary and no listed artifacts the count is 0.
    EXPECT_EQ(korvel_result_artifact_count(empty.get()), 0u);

    // Channel count 0 counts every sample as a frame; empty audio has 0 frames.
    VoiceTaskResult odd;
    odd.audio = AudioBuffer{16000, 0, {1, 2, 3, 4, 5}};
    ResultPtr odd_handle(engine::api::make_result_handle(std::move(odd)));
    uint64_t frames = 0;
    ASSERT_EQ(korvel_result_audio(odd_handle.get(), nullptr, &frames, nullptr, nullptr), 0);
    EXPECT_EQ(frames, 5u);
    // Five samples on 3 channels give 5 / 3 = 1 frame; the two leftover samples are not counted.
    odd_handle->result.audio = AudioBuffer{16000, 3, {1, 2, 3, 4, 5}};
    ASSERT_EQ(korvel_result_audio(odd_handle.get(), nullptr, &frames, nullptr, nullptr), 0);
    EXPECT_EQ(frames, 1u);
    // Empty audio overwrites the preset 99 with 0.
    odd_handle->result.audio = AudioBuffer{16000, 1, {}};
    frames = 99;
    ASSERT_EQ(korvel_result_audio(odd_handle.get(), nullptr, &frames, nullptr, nullptr), 0);
    EXPECT_EQ(frames, 0u);
}

TEST(EventAccessors, VoiceActivityAndResultView) {
    VoiceTaskStreamEvent source;
    // Four items: a start, an end with its segment, a raw state 2 and a second end with its
    // segment.
    source.voice_activity.push_back(VoiceActivity{VoiceActivityState::SpeechStart, 100, 0.9f, std::nullopt});
    source.voice_activity.push_back(
        VoiceActivity{VoiceActivityState::SpeechEnd, 900, 0.2f, TextSegment{100, 900, 0.8f, ""}});
    // Built by casting 2, to show the accessor reports the number as stored.
    source.voice_activity.push_back(VoiceActivity{static_cast<VoiceActivityState>(2), 950, 0.1f, std::nullopt});
    source.voice_activity.push_back(
        VoiceActivity{VoiceActivityState::SpeechEnd, 1500, 0.3f, TextSegment{1000, 1500, 0.6f, ""}});
    source.text = TextContent{"partial", ""};
    source.words.push_back(WordTiming{1, 2, "w", 0.25f});
    source.artifacts.push_back(artifact(0, "x"));
    source.is_final = true;
    EventPtr event(engine::api::make_stream_event(std::move(source)));

    EXPECT_EQ(korvel_event_is_final(event.get()), 1);
    ASSERT_EQ(korvel_event_voice_activity_count(event.get()), 4u);
    // SpeechStart reads as 0, SpeechEnd as 1 and the raw value as 2.
    const int states[] = {0, 1, 2, 1};
    const int64_t positions[] = {100, 900, 950, 1500};
    for (size_t i = 0; i < 4; ++i) {
        int state = -1;
        int64_t sample = -1;
        float probability = -1;
        ASSERT_EQ(korvel_event_voice_activity(event.get(), i, &state, &sample, &probability), 0);
        EXPECT_EQ(state, states[i]);
        EXPECT_EQ(sample, positions[i]);
    }
    int state = -1;
    // Index 4 is one past the end: status 6, and the state stays -1.
    EXPECT_EQ(korvel_event_voice_activity(event.get(), 4, &state, nullptr, nullptr), 6);
    EXPECT_STREQ(korvel_last_error(), "voice activity index out of range");
    EXPECT_EQ(state, -1);

    // The view carries the completed segments in item order plus the other outputs.
    korvel_result* view = korvel_event_as_result(event.get());
    // The view is the event's own address, not a new handle.
    EXPECT_EQ(static_cast<void*>(view), static_cast<void*>(event.get()));
    // Only the two SpeechEnd items carry a TextSegment, so the view has 2 segments in item order;
    // the second starts at 1000.
    ASSERT_EQ(korvel_result_segment_count(view), 2u);
    int64_t start = 0;
    ASSERT_EQ(korvel_result_segment(view, 1, &start, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(start, 1000);
    const char* text = nullptr;
    ASSERT_EQ(korvel_result_text(view, &text, nullptr), 0);
    EXPECT_STREQ(text, "partial");
    EXPECT_EQ(korvel_result_word_count(view), 1u);
    EXPECT_EQ(korvel_result_artifact_count(view), 1u);
    // The event carries no audio, so the view reports 7.
    EXPECT_EQ(korvel_result_audio(view, nullptr, nullptr, nullptr, nullptr), 7);

    // Freeing the view does nothing; the event stays readable.
    korvel_result_free(view);
    // Both the view and the event still answer after the view was freed.
    EXPECT_EQ(korvel_result_segment_count(view), 2u);
    EXPECT_EQ(korvel_event_voice_activity_count(event.get()), 4u);
}

TEST(EventAccessors, EmptyEvent) {
    // A default event is not final and has neither voice activity nor segments.
    EventPtr event(engine::api::make_stream_event(VoiceTaskStreamEvent{}));
    EXPECT_EQ(korvel_event_is_final(event.get()), 0);
    EXPECT_EQ(korvel_event_voice_activity_count(event.get()), 0u);
    EXPECT_EQ(korvel_result_segment_count(korvel_event_as_result(event.get())), 0u);
}

}  // namespace
