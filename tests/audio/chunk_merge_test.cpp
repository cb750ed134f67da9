/*
 * Checks how transcription output for one audio chunk is mapped back onto the whole recording.
 * Word, segment and speaker-turn times arrive local to the chunk's source span. They are shifted
 * by the span start, rescaled when the source and timestamp sample rates differ, filtered to the
 * keep span and appended to an accumulating result. Warnings go through the runtime logger, which
 * LogCapture redirects to a temporary file so the tests can compare exact text. Bad spans, bad
 * rates and unordered timings throw runtime_error.
 */
#include "audio/chunk_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "runtime/logging.h"
#include "support/temp_dir.h"

namespace engine::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

using Timed = std::tuple<std::int64_t, std::int64_t, std::string>;

// Flattens word timings into (start, end, word) tuples so ElementsAre can compare them. The score
// is left out.
std::vector<Timed> words_of(const std::vector<runtime::WordTiming>& words) {
    std::vector<Timed> out;
    for (const auto& w : words) out.emplace_back(w.start, w.end, w.word);
    return out;
}

runtime::WordTiming word(std::int64_t start, std::int64_t end, std::string text) {
    // Every test word carries score 0.5, which the merge must pass through unchanged.
    return {start, end, std::move(text), 0.5f};
}

// Collects the warning lines written while it lives.
class LogCapture {
public:
    // dir_ is constructed before this body runs, so the log path exists when logging is
    // configured.
    LogCapture() { runtime::configure_logging({true, (dir_.path() / "log.txt").string()}); }
    // Runs before dir_ is destroyed, so logging stops before its file and directory are removed.
    ~LogCapture() { runtime::disable_logging(); }
    std::string text() const { return test::read_file_bytes(dir_.path() / "log.txt"); }

private:
    test::TempDir dir_;
};

TEST(ChunkWordMerge, MapsLocalWordsToSourceTime) {
    std::vector<runtime::WordTiming> merged;
    merge_chunk_word_timestamps(merged, {word(100, 200, "a")}, {16000, 48000}, {16000, 48000}, 48000, 16000);
    // Source start 16000 at 48000 Hz equals 5333 samples at 16000 Hz, so local 100..200 becomes
    // 5433..5533.
    EXPECT_THAT(words_of(merged), ElementsAre(Timed{5433, 5533, "a"}));
    EXPECT_EQ(merged[0].score, 0.5f);

    // Keep [100, 200) of source [50, 300): a word belongs to the chunk it starts in.
    merged.clear();
    // With the rate arguments omitted, times shift by exactly 50. "before" (60..110) and
    // "straddles_start" (90..120) start before 100 and are dropped. "after" starts at 200, where
    // the half-open keep span ends, so it is dropped too. "runs_past" (190..450) is kept, but its
    // end is clamped to the source end 300, not the keep end.
    merge_chunk_word_timestamps(merged,
                                {word(10, 60, "before"), word(40, 70, "straddles_start"), word(50, 60, "first"),
                                 word(140, 400, "runs_past"), word(150, 160, "after")},
                                {50, 300}, {100, 200});
    EXPECT_THAT(words_of(merged), ElementsAre(Timed{100, 110, "first"}, Timed{190, 300, "runs_past"}));

    // One span as source and keep; merges append in call order.
    merge_chunk_word_timestamps(merged, {word(0, 5, "x")}, {400, 500});
    EXPECT_THAT(words_of(merged).back(), (Timed{400, 405, "x"}));
    EXPECT_EQ(merged.size(), 3u);
}

TEST(ChunkWordMerge, DropsWordsOutsideTheChunkWithAWarning) {
    LogCapture log;
    std::vector<runtime::WordTiming> merged;
    // The negative local start lies before the chunk itself, so "gone" is dropped and logged. The
    // kept word shifts by 1000.
    merge_chunk_word_timestamps(merged, {word(-50, -10, "gone"), word(5, 8, "kept")}, {1000, 1100}, {1000, 1100}, 16000,
                                16000);
    EXPECT_THAT(words_of(merged), ElementsAre(Timed{1005, 1008, "kept"}));
    // The warning lists the local times, the chunk length (1100 - 1000 = 100), both spans and both
    // rates, in this exact order.
    EXPECT_EQ(log.text(),
              "[warning][audio.chunking] dropping word timestamp outside chunk span word=\"gone\" local_start=-50 "
              "local_end=-10 source_samples=100 source_start=1000 source_end=1100 keep_start=1000 keep_end=1100 "
              "source_sample_rate=16000 timestamp_sample_rate=16000\n");
}

TEST(ChunkWordMerge, RejectsBadSpansAndUnorderedWords) {
    std::vector<runtime::WordTiming> merged;
    EXPECT_THAT(
        [&] {
            // The keep start 0 lies before the source start 5.
            merge_chunk_word_timestamps(merged, {}, {5, 20}, {0, 10});
        },
        ThrowsMessage<std::runtime_error>("Audio chunker word merge requires keep span inside source span"));
    EXPECT_THAT(
        [&] {
            // A negative source start is rejected before the keep span is compared.
            merge_chunk_word_timestamps(merged, {}, {-1, 20}, {0, 10});
        },
        ThrowsMessage<std::runtime_error>("Audio chunker word merge requires a valid source span"));
    EXPECT_THAT(
        [&] {
            // A zero fifth argument is reported as the source sample rate.
            merge_chunk_word_timestamps(merged, {}, {0, 20}, {0, 10}, 0, 16000);
        },
        ThrowsMessage<std::runtime_error>("Audio chunker requires positive source sample rate"));
    // Words before the failing one stay appended.
    EXPECT_THAT(
        [&] {
            // A word whose end 4 precedes its start 5 is rejected.
            merge_chunk_word_timestamps(merged, {word(1, 2, "ok"), word(5, 4, "bad")}, {0, 20});
        },
        ThrowsMessage<std::runtime_error>("Audio chunker word merge requires ordered word timestamps"));
    EXPECT_THAT(words_of(merged), ElementsAre(Timed{1, 2, "ok"}));
}

TEST(ChunkSpeechMetadataMerge, CutsSegmentsAndTurnsToTheKeepSpan) {
    runtime::VoiceTaskResult chunk;
    // Shifted by the source start of 100, these become 100..140, 130..180 and 190..360, measured
    // against the keep span 150..250.
    chunk.segments = {{0, 40, 0.9f, "before_keep"}, {30, 80, 0.8f, "into_keep"}, {90, 260, 0.7f, "past_keep"}};
    chunk.speaker_turns = {{120, 130, "spk1", 0.6f, "hello"}};
    chunk.words = {word(60, 70, "w")};
    runtime::VoiceTaskResult merged;
    LogCapture log;
    // The rates are equal, so every local time only shifts by 100.
    merge_chunk_speech_metadata(merged, chunk, {100, 300}, {150, 250}, 16000, 16000);

    ASSERT_EQ(merged.segments.size(), 2u);
    // "into_keep" (130..180) has its start raised to the keep start 150. Its score and text pass
    // through unchanged.
    EXPECT_EQ(merged.segments[0].start, 150);
    EXPECT_EQ(merged.segments[0].end, 180);
    EXPECT_EQ(merged.segments[0].text, "into_keep");
    EXPECT_EQ(merged.segments[0].score, 0.8f);
    // "past_keep" (190..360) has its end cut to the keep end 250, unlike words, which are clamped
    // to the source end.
    EXPECT_EQ(merged.segments[1].start, 190);
    EXPECT_EQ(merged.segments[1].end, 250);
    ASSERT_EQ(merged.speaker_turns.size(), 1u);
    // The speaker turn 120..130 shifts to 220..230 and keeps its speaker and text.
    EXPECT_EQ(merged.speaker_turns[0].start, 220);
    EXPECT_EQ(merged.speaker_turns[0].speaker, "spk1");
    EXPECT_EQ(merged.speaker_turns[0].text, "hello");
    // Words are merged by this call as well, with 60..70 becoming 160..170.
    EXPECT_THAT(words_of(merged.words), ElementsAre(Timed{160, 170, "w"}));
    EXPECT_EQ(log.text(), "");  // dropped for lying before the keep span: no warning

    // Local 400..500 lies past the 200-sample chunk, so the segment is dropped with a warning and
    // nothing is appended.
    chunk.segments = {{400, 500, 1.0f, "outside"}};
    chunk.speaker_turns.clear();
    chunk.words.clear();
    merge_chunk_speech_metadata(merged, chunk, {100, 300}, {150, 250}, 16000, 16000);
    EXPECT_EQ(merged.segments.size(), 2u);
    EXPECT_NE(log.text().find("[warning][audio.chunking] dropping speech segment outside chunk span local_start=400 "
                              "local_end=500 source_samples=200"),
              std::string::npos);

    // A segment that ends before it starts throws, even with 1 Hz rates and a full keep span.
    chunk.segments = {{5, 1, 1.0f, ""}};
    EXPECT_THAT(
        [&] {
            merge_chunk_speech_metadata(merged, chunk, {0, 10}, {0, 10}, 1, 1);
        },
        ThrowsMessage<std::runtime_error>("Audio chunker speech metadata merge requires ordered speech segment"));
    chunk.segments.clear();
    // Segments are cleared, so the unordered speaker turn is the fault that gets reported.
    chunk.speaker_turns = {{5, 1, "", 0.0f, ""}};
    EXPECT_THAT(
        [&] {
            merge_chunk_speech_metadata(merged, chunk, {0, 10}, {0, 10}, 1, 1);
        },
        ThrowsMessage<std::runtime_error>("Audio chunker speech metadata merge requires ordered speaker turn"));
    EXPECT_THAT(
        [&] {
            // Keep end 11 exceeds source end 10. The span error is reported even though the
            // unordered turn is still present.
            merge_chunk_speech_metadata(merged, chunk, {0, 10}, {0, 11}, 1, 1);
        },
        ThrowsMessage<std::runtime_error>("Audio chunker speech metadata merge requires keep span inside source span"));
}

}  // namespace
}  // namespace engine::audio
