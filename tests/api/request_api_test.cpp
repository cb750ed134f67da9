/*
 * Exercises the C setters on a korvel_request and reads their effect back through the handle's
 * `request` member, a VoiceTaskRequest. Each test creates its handle through make_request, and a
 * unique_ptr frees it. The calls return 0 when they succeed, 1 when they reject an argument and 6
 * when an artifact index is out of range, and korvel_last_error holds the message after a failure.
 * The tests check two things: a rejected call leaves earlier values in place, and optional parts
 * such as conditioning, style_condition or speaker_reference appear only when a setter that needs
 * them succeeds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/handles.h"
#include "korvel.h"

namespace {

using engine::runtime::VoiceTaskRequest;

// Makes unique_ptr release the handle through the C API's own free function instead of delete.
struct RequestDeleter {
    void operator()(korvel_request* r) const { korvel_request_free(r); }
};
using RequestPtr = std::unique_ptr<korvel_request, RequestDeleter>;

// This helper uses EXPECT_NE because gtest's ASSERT macros return void and cannot be used in a
// function that returns a value.
RequestPtr make_request() {
    RequestPtr request(korvel_request_create());
    EXPECT_NE(request, nullptr);
    return request;
}

TEST(RequestSetters, TextAndLanguage) {
    RequestPtr request = make_request();
    // A const reference into the handle, so it sees every later setter without being fetched
    // again.
    const VoiceTaskRequest& r = request->request;

    // Setting only the language creates the text part with an empty string and writes no
    // "language" option.
    ASSERT_EQ(korvel_request_set_text_language(request.get(), "fr"), 0);
    ASSERT_TRUE(r.text);
    EXPECT_EQ(r.text->text, "");
    EXPECT_EQ(r.text->language, "fr");
    EXPECT_TRUE(r.options.empty());

    // With a language, set_text writes both text->language and the "language" option.
    ASSERT_EQ(korvel_request_set_text(request.get(), "hallo", "de"), 0);
    EXPECT_EQ(r.text->text, "hallo");
    EXPECT_EQ(r.text->language, "de");
    EXPECT_EQ(r.options.at("language"), "de");

    // A later text without language keeps the option and clears the text's language.
    ASSERT_EQ(korvel_request_set_text(request.get(), "again", nullptr), 0);
    EXPECT_EQ(r.text->text, "again");
    EXPECT_EQ(r.text->language, "");
    EXPECT_EQ(r.options.at("language"), "de");
    // An empty language string also leaves the "de" option untouched.
    ASSERT_EQ(korvel_request_set_text(request.get(), "x", ""), 0);
    EXPECT_EQ(r.options.at("language"), "de");

    // A null language clears only the text's language; the text "x" stays.
    ASSERT_EQ(korvel_request_set_text_language(request.get(), nullptr), 0);
    EXPECT_EQ(r.text->text, "x");
    EXPECT_EQ(r.text->language, "");
}

TEST(RequestSetters, AudioIsCopiedAndRejectedAudioKeepsTheOld) {
    RequestPtr request = make_request();
    const VoiceTaskRequest& r = request->request;

    // Null samples with zero frames are accepted and still create an audio buffer, which stays
    // empty.
    ASSERT_EQ(korvel_request_set_audio(request.get(), nullptr, 0, 16000, 1), 0);
    ASSERT_TRUE(r.audio);
    EXPECT_TRUE(r.audio->samples.empty());

    std::vector<float> samples = {1, 2, 3, 4, 5, 6};
    // Three frames of two channels copy 6 samples. Overwriting samples[0] on the next line proves
    // the request keeps its own copy.
    ASSERT_EQ(korvel_request_set_audio(request.get(), samples.data(), 3, 8000, 2), 0);
    samples[0] = -1;
    EXPECT_EQ(r.audio->sample_rate, 8000);
    EXPECT_EQ(r.audio->channels, 2);
    EXPECT_EQ(r.audio->samples, (std::vector<float>{1, 2, 3, 4, 5, 6}));

    // Zero channels are rejected with status 1, and the earlier 2-channel, 6-sample buffer
    // survives.
    EXPECT_EQ(korvel_request_set_audio(request.get(), samples.data(), 3, 8000, 0), 1);
    EXPECT_EQ(r.audio->channels, 2);
    EXPECT_EQ(r.audio->samples.size(), 6u);

    // Rates no recording uses are refused before any conversion could inflate them.
    EXPECT_EQ(korvel_request_set_audio(request.get(), samples.data(), 3, 1, 2), 1);
    EXPECT_STREQ(korvel_last_error(), "sample_rate 1 Hz is outside the supported sample rates (1000 to 1536000 Hz)");
    // 1536001 is one past the upper limit named in the message, so it is refused and the rate
    // stays 8000.
    EXPECT_EQ(korvel_request_set_audio(request.get(), samples.data(), 3, 1536001, 2), 1);
    EXPECT_EQ(r.audio->sample_rate, 8000);
    // The upper limit itself is accepted, so the range is inclusive at 1536000.
    EXPECT_EQ(korvel_request_set_audio(request.get(), samples.data(), 3, 1536000, 2), 0);
}

TEST(RequestSetters, RejectedVoiceAudioLeavesTheRequestUnchanged) {
    const float samples[2] = {0.5f, -0.5f};
    RequestPtr request = make_request();
    const VoiceTaskRequest& r = request->request;

    // On a fresh request nothing is created.
    EXPECT_EQ(korvel_request_set_voice_audio(request.get(), samples, 2, 0, 1), 1);
    // A zero rate fails before anything is built, so conditioning stays empty.
    EXPECT_STREQ(korvel_last_error(), "sample_rate must be positive");
    EXPECT_FALSE(r.conditioning);

    // With a style condition only, no speaker reference appears.
    ASSERT_EQ(korvel_request_set_emotion(request.get(), "calm"), 0);
    // Null samples with a nonzero frame count are rejected. The conditioning that set_emotion
    // created stays without a speaker reference.
    EXPECT_EQ(korvel_request_set_voice_audio(request.get(), nullptr, 2, 16000, 1), 1);
    ASSERT_TRUE(r.conditioning);
    EXPECT_FALSE(r.conditioning->speaker_reference);

    // An existing voice stays as it was.
    ASSERT_EQ(korvel_request_set_voice_audio(request.get(), samples, 2, 24000, 1), 0);
    ASSERT_EQ(korvel_request_set_voice_id(request.get(), "alice"), 0);
    // Channel count -1 is rejected. The voice audio set two lines up and the voice id "alice" both
    // remain in the same speaker reference.
    EXPECT_EQ(korvel_request_set_voice_audio(request.get(), samples, 2, 24000, -1), 1);
    const auto& speaker = *r.conditioning->speaker_reference;
    EXPECT_EQ(speaker.voice_audio->sample_rate, 24000);
    EXPECT_EQ(speaker.voice_audio->samples, (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(*speaker.cached_voice_id, "alice");
}

TEST(RequestSetters, StyleFieldsCreateOnlyWhatTheyNeed) {
    RequestPtr request = make_request();
    const VoiceTaskRequest& r = request->request;

    // A speaking rate creates conditioning and style_condition but no speaker reference, and
    // leaves every other style field unset.
    ASSERT_EQ(korvel_request_set_speaking_rate(request.get(), 1.5f), 0);
    ASSERT_TRUE(r.conditioning && r.conditioning->style_condition);
    EXPECT_FALSE(r.conditioning->speaker_reference);
    const auto& style = *r.conditioning->style_condition;
    EXPECT_EQ(*style.speaking_rate, 1.5f);
    EXPECT_FALSE(style.pitch_shift || style.energy_scale || style.emotion || style.style_language);
    EXPECT_TRUE(style.style_tags.empty());

    ASSERT_EQ(korvel_request_set_pitch_shift(request.get(), -3.0f), 0);
    ASSERT_EQ(korvel_request_set_energy_scale(request.get(), 0.25f), 0);
    ASSERT_EQ(korvel_request_set_style_language(request.get(), "ja"), 0);
    ASSERT_EQ(korvel_request_set_emotion(request.get(), "happy"), 0);
    ASSERT_EQ(korvel_request_set_style_tag(request.get(), "tone", "warm"), 0);
    // A second tag with the same key replaces the first, so the map keeps one entry, "cold".
    ASSERT_EQ(korvel_request_set_style_tag(request.get(), "tone", "cold"), 0);
    EXPECT_EQ(*style.pitch_shift, -3.0f);
    EXPECT_EQ(*style.energy_scale, 0.25f);
    EXPECT_EQ(*style.style_language, "ja");
    EXPECT_EQ(*style.emotion, "happy");
    EXPECT_EQ(style.style_tags.size(), 1u);
    EXPECT_EQ(style.style_tags.at("tone"), "cold");

    // A voice id creates a speaker reference with only cached_voice_id set and no voice audio.
    ASSERT_EQ(korvel_request_set_voice_id(request.get(), "bob"), 0);
    EXPECT_FALSE(r.conditioning->speaker_reference->voice_audio);
    EXPECT_EQ(*r.conditioning->speaker_reference->cached_voice_id, "bob");

    // A rejected call creates nothing on a fresh request.
    RequestPtr fresh = make_request();
    // A null tag value is rejected before conditioning is created.
    EXPECT_EQ(korvel_request_set_style_tag(fresh.get(), "k", nullptr), 1);
    EXPECT_FALSE(fresh->request.conditioning);
}

TEST(RequestSetters, OptionsAndOptionArrays) {
    RequestPtr request = make_request();
    const VoiceTaskRequest& r = request->request;
    // The third entry is null, so a count of 3 reaches a null string.
    const char* values[] = {"x", "y", nullptr};

    ASSERT_EQ(korvel_request_set_option(request.get(), "beam", "4"), 0);
    ASSERT_EQ(korvel_request_set_option(request.get(), "beam", "8"), 0);
    // An empty key and an empty value are stored as an ordinary entry.
    ASSERT_EQ(korvel_request_set_option(request.get(), "", ""), 0);
    EXPECT_EQ(r.options.at("beam"), "8");
    EXPECT_EQ(r.options.at(""), "");

    ASSERT_EQ(korvel_request_set_option_array(request.get(), "list", values, 2), 0);
    EXPECT_EQ(r.option_arrays.at("list"), (std::vector<std::string>{"x", "y"}));
    // Counting the null entry makes the call fail, and the earlier two-element array stays.
    EXPECT_EQ(korvel_request_set_option_array(request.get(), "list", values, 3), 1);
    EXPECT_EQ(r.option_arrays.at("list").size(), 2u);
    // A null array with count 0 stores an empty vector under the key instead of removing the key.
    ASSERT_EQ(korvel_request_set_option_array(request.get(), "list", nullptr, 0), 0);
    ASSERT_EQ(r.option_arrays.count("list"), 1u);
    EXPECT_TRUE(r.option_arrays.at("list").empty());
}

TEST(RequestSetters, ArtifactsAndTheirMetadata) {
    RequestPtr request = make_request();
    const VoiceTaskRequest& r = request->request;
    const uint8_t payload[] = {9, 8, 7};
    // Preset to 77 so the test can tell whether a failing call wrote the index.
    size_t index = 77;

    // Kind 9 is refused. The index stays 77 and nothing is appended.
    EXPECT_EQ(korvel_request_add_artifact(request.get(), 9, "bad", payload, 3, &index), 1);
    EXPECT_STREQ(korvel_last_error(), "unknown artifact kind");
    EXPECT_EQ(index, 77u);
    EXPECT_TRUE(r.artifacts.empty());

    // The returned index is the artifact's position in the list: 0 for the first, 1 for the
    // second.
    ASSERT_EQ(korvel_request_add_artifact(request.get(), 3, "a", payload, 3, &index), 0);
    EXPECT_EQ(index, 0u);
    // A null payload of 0 bytes gives an empty payload.
    ASSERT_EQ(korvel_request_add_artifact(request.get(), 8, "b", nullptr, 0, &index), 0);
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(r.artifacts.size(), 2u);
    EXPECT_EQ(static_cast<int>(r.artifacts[0].kind), 3);
    EXPECT_EQ(r.artifacts[0].id, "a");
    EXPECT_EQ(r.artifacts[0].payload, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_TRUE(r.artifacts[1].payload.empty());
    EXPECT_EQ(static_cast<int>(r.artifacts[1].kind), 8);

    // Only indices 0 and 1 exist, so 2 returns 6.
    EXPECT_EQ(korvel_request_set_artifact_meta(request.get(), 2, "k", "v"), 6);
    EXPECT_STREQ(korvel_last_error(), "artifact index out of range");
    ASSERT_EQ(korvel_request_set_artifact_meta(request.get(), 1, "k", "v1"), 0);
    // Setting the same key again overwrites it, and artifact 0's metadata is never touched.
    ASSERT_EQ(korvel_request_set_artifact_meta(request.get(), 1, "k", "v2"), 0);
    EXPECT_TRUE(r.artifacts[0].metadata.empty());
    EXPECT_EQ(r.artifacts[1].metadata.at("k"), "v2");
}

}  // namespace
