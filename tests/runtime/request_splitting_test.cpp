/*
 * Tests splitting a voice request into one request per text chunk. Each part gets its chunk's text
 * and keeps the original language, audio, options, option arrays and artifacts, with the audio
 * buffer shared, not copied. `text_request` builds a full request so every shared field can be
 * checked in each part. The second test covers blank text, no text, a zero budget and truncated
 * UTF-8.
 */
#include "runtime/request_splitting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

VoiceTaskRequest text_request(std::string text) {
    VoiceTaskRequest request;
    request.text = TextContent{std::move(text), "en"};
    // 48000 samples at 16000 Hz, one channel, is 3 seconds of audio, large enough that sharing is
    // checked by buffer address.
    request.audio = AudioBuffer{16000, 1, std::vector<float>(48000, 0.25f)};
    request.options = {{"voice", "a"}};
    request.option_arrays = {{"stops", {"x", "y"}}};
    request.artifacts.emplace_back(ArtifactKind{}, "art", std::vector<uint8_t>{1, 2}, StringMap{});
    return request;
}

TEST(RequestSplitting, OnePartPerChunkSharingTheRest) {
    // The 28-character text exceeds the budget of 20, so it splits at the sentence end into "One
    // two." (8) and "Three four five six" (19).
    TextChunkRequests parts = split_request_by_text_chunks(text_request("One two. Three four five six"), 20,
                                                           tokenizers::TextChunkMode::Default);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_THAT(parts.chunk_texts(), ElementsAre("One two.", "Three four five six"));
    const float* shared_audio = nullptr;
    const std::string expected[] = {"One two.", "Three four five six"};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const VoiceTaskRequest& part = parts.at(i);
        EXPECT_EQ(part.text->text, expected[i]);
        EXPECT_EQ(part.text->language, "en");
        ASSERT_TRUE(part.audio.has_value());
        EXPECT_EQ(part.audio->samples.size(), 48000u);
        // Every part shows the same audio buffer: it is not copied per chunk.
        if (shared_audio == nullptr) shared_audio = part.audio->samples.data();
        EXPECT_EQ(part.audio->samples.data(), shared_audio);
        EXPECT_EQ(part.options.at("voice"), "a");
        EXPECT_THAT(part.option_arrays.at("stops"), ElementsAre("x", "y"));
        ASSERT_EQ(part.artifacts.size(), 1u);
        EXPECT_EQ(part.artifacts[0].id, "art");
    }
    // at() is bounds-checked and throws for index 2 of 2 parts.
    EXPECT_THAT([&] { parts.at(2); }, ThrowsMessage<std::out_of_range>("text chunk request index is out of range"));

    // Moving the request in hands over its audio without any copy.
    VoiceTaskRequest request = text_request("a b c");
    const float* original = request.audio->samples.data();
    // A budget of 1 splits "a b c" into three one-word chunks.
    TextChunkRequests moved = split_request_by_text_budget(std::move(request), 1);
    ASSERT_EQ(moved.size(), 3u);
    EXPECT_EQ(moved.at(2).text->text, "c");
    EXPECT_EQ(moved.at(2).audio->samples.data(), original);

    TextChunkRequests tagged =
        split_request_by_text_chunks(text_request("(calm) Hi there."), 100, tokenizers::TextChunkMode::TagAware);
    EXPECT_THAT(tagged.chunk_texts(), ElementsAre("(calm) Hi there."));
}

TEST(RequestSplitting, UnsplitRequestsAndFailures) {
    // White space only: no chunk, so the request is one unchanged part.
    TextChunkRequests blank = split_request_by_text_budget(text_request("   "), 5);
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_THAT(blank.chunk_texts(), IsEmpty());
    EXPECT_EQ(blank.at(0).text->text, "   ");

    // Without text the budget is not looked at.
    VoiceTaskRequest no_text = text_request("");
    no_text.text.reset();
    TextChunkRequests whole = split_request_by_text_budget(no_text, 0);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_FALSE(whole.at(0).text.has_value());
    EXPECT_EQ(whole.at(0).audio->samples.size(), 48000u);

    // With text present, a zero budget is rejected.
    EXPECT_THAT([] { split_request_by_text_budget(text_request("abc"), 0); },
                ThrowsMessage<std::runtime_error>("text chunk budget must be positive"));
    // The text ends with the lead byte of a two-byte UTF-8 sequence that has no continuation byte.
    EXPECT_THAT([] { split_request_by_text_chunks(text_request("ab\xC3"), 5, tokenizers::TextChunkMode::Endline); },
                ThrowsMessage<std::runtime_error>("endline text chunk contains truncated UTF-8"));
}

}  // namespace
}  // namespace engine::runtime
