/*
 * Checks the Silero speech-timestamp rules on synthetic per-window probabilities, first offline
 * and then streaming. Each offline case builds a probability vector with windows(), may edit
 * default SileroVADOptions, and compares the sample spans from silero_speech_timestamps at 16 kHz
 * with expected start and end pairs. The streaming test feeds one probability per 512-sample chunk
 * to a SileroStreamTracker and records each voice-activity event. It then calls finalize twice, to
 * check the closing segments and that finalize leaves the tracker unchanged. In these cases a
 * padded start sits 480 samples, 30 ms at 16 kHz, before the first speech window, and a padded end
 * sits 480 samples after the last one.
 */
#include "models/silero_vad/silero_timestamps.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace engine::models::silero_vad {
namespace {

using audio::SampleSpan;

// An inclusive span of window indices that windows() overwrites with probability p.
struct Run {
    std::int64_t first;
    std::int64_t last;  // inclusive window index
    float p;
};

// One probability per 512-sample window covering `length` samples.
std::vector<float> windows(std::int64_t length, float base, std::vector<Run> runs) {
    // Rounds up so a partial last window still gets a probability: 4001 samples give 8 windows,
    // and 0 samples give none. Every Run must index inside this vector.
    std::vector<float> out(static_cast<std::size_t>((length + 511) / 512), base);
    for (const Run& r : runs)
        for (std::int64_t i = r.first; i <= r.last; ++i) out[static_cast<std::size_t>(i)] = r.p;
    return out;
}

// One offline scenario: the audio length in samples, its per-window probabilities, an edit applied
// to default options, and the expected (start, end) sample pairs.
struct OfflineCase {
    std::string name;
    std::int64_t length;
    std::vector<float> probabilities;
    std::function<void(SileroVADOptions&)> tweak;
    // End values can reach the audio length: all-speech audio of 16000 samples gives {0, 16000}.
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
};

// In the shared-gap case a single silent window, 15360..15871, separates two speech runs. With
// minimum silence 0 the gap is too short for 480 samples of padding on both sides, so the spans
// meet at its middle, 15360 + 256 = 15616. The second span ends at 61 * 512 + 480 = 31712.
TEST(SileroSpeechTimestamps, OfflineRules) {
    // Used by the infinite max-speech case. This value, a huge finite value and a not-a-number
    // value must each leave the dipped speech as one span ending at 46 * 512 + 480 = 24032.
    const float inf = std::numeric_limits<float>::infinity();
    // Cases that use default options pass keep, which leaves them untouched.
    const auto keep = [](SileroVADOptions&) {};
    // Speech from sample 0, a four-window dip at 5120..7167 (long enough to be
    // remembered, too short to end speech), speech to window 45, then silence.
    const auto dip = windows(48000, 0.1f, {{0, 9, 0.9f}, {14, 45, 0.9f}});
    // Worked example for "speech windows 10..29": speech starts at window 10, sample 5120, and the
    // last speech window ends at 30 * 512 = 15360. Both edges move out by 480, giving 4640 and
    // 15840. At 16 kHz 4000 samples are 250 ms, and the two min_speech cases bracket that length.
    // In the longest-silence split the first part ends at 5120 + 480 = 5600 and the next part
    // starts at 7168 - 480 = 6688.
    const std::vector<OfflineCase> cases = {
        {"empty audio", 0, {}, keep, {}},
        {"all speech, padding clamped", 16000, windows(16000, 0.9f, {}), keep, {{0, 16000}}},
        {"speech of exactly min_speech is dropped", 4000, windows(4000, 0.9f, {}), keep, {}},
        {"speech one sample longer is kept", 4001, windows(4001, 0.9f, {}), keep, {{0, 4001}}},
        {"speech windows 10..29", 48000, windows(48000, 0.1f, {{10, 29, 0.9f}}), keep, {{4640, 15840}}},
        {"short gap shared between neighbours",
         48000,
         windows(48000, 0.1f, {{10, 29, 0.9f}, {31, 60, 0.9f}}),
         [](SileroVADOptions& o) { o.min_silence_duration_ms = 0; },
         {{4640, 15616}, {15616, 31712}}},
        {"hovering between thresholds never starts", 48000, windows(48000, 0.4f, {}), keep, {}},
        {"hovering between thresholds never ends",
         48000,
         windows(48000, 0.4f, {{10, 29, 0.9f}}),
         keep,
         {{4640, 48000}}},
        {"neg_threshold 0: silence never ends speech",
         48000,
         windows(48000, 0.0f, {{10, 29, 0.9f}}),
         [](SileroVADOptions& o) { o.neg_threshold = 0.0f; },
         {{4640, 48000}}},
        {"not-a-number windows neither start nor end speech",
         48000,
         windows(48000, std::nanf(""), {{10, 29, 0.9f}}),
         keep,
         {{4640, 48000}}},
        {"max speech split at the longest remembered silence",
         48000,
         dip,
         [](SileroVADOptions& o) { o.max_speech_duration_s = 1.0f; },
         {{0, 5600}, {6688, 22496}}},
        {"max speech split where the limit is exceeded",
         48000,
         dip,
         [](SileroVADOptions& o) {
             // With a 1 s limit the dipped speech must split. Here the cut lands at 15104 instead
             // of inside the dip, and both parts share that sample.
             o.max_speech_duration_s = 1.0f;
             o.use_max_poss_sil_at_max_speech = false;
         },
         {{0, 15104}, {15104, 24032}}},
        // Extreme option values saturate instead of overflowing.
        {"infinite max speech never splits",
         48000,
         dip,
         [inf](SileroVADOptions& o) { o.max_speech_duration_s = inf; },
         {{0, 24032}}},
        {"huge max speech never splits",
         48000,
         dip,
         [](SileroVADOptions& o) { o.max_speech_duration_s = 1e30f; },
         {{0, 24032}}},
        {"not-a-number max speech never splits",
         48000,
         dip,
         [](SileroVADOptions& o) { o.max_speech_duration_s = std::nanf(""); },
         {{0, 24032}}},
        {"huge padding clamps to the audio",
         48000,
         windows(48000, 0.1f, {{10, 29, 0.9f}}),
         [](SileroVADOptions& o) { o.speech_pad_ms = std::numeric_limits<std::int32_t>::max(); },
         {{0, 48000}}},
        {"huge minimum speech keeps nothing",
         48000,
         windows(48000, 0.1f, {{10, 29, 0.9f}}),
         [](SileroVADOptions& o) { o.min_speech_duration_ms = std::numeric_limits<std::int32_t>::max(); },
         {}},
        {"huge minimum silence keeps speech open",
         48000,
         windows(48000, 0.1f, {{10, 29, 0.9f}}),
         [](SileroVADOptions& o) { o.min_silence_duration_ms = std::numeric_limits<std::int32_t>::max(); },
         {{4640, 48000}}},
    };
    for (const OfflineCase& c : cases) {
        // Labels each failure with the case name, since all cases run inside one test.
        SCOPED_TRACE(c.name);
        SileroVADOptions options;
        // Options start from defaults in every case, so one case's edit never carries into the
        // next.
        c.tweak(options);
        // The third argument is the sample rate, 16000 Hz here.
        const auto spans = silero_speech_timestamps(c.probabilities, c.length, 16000, options);
        std::vector<std::pair<std::int64_t, std::int64_t>> got;
        for (const SampleSpan& s : spans) got.emplace_back(s.start, s.end);
        EXPECT_EQ(got, c.expected);
    }
}

// One recorded event holds the frame of the chunk that produced it, and its state as an int. These
// cases expect 0 for start events and 1 for end events. It also holds the sample position, the
// probability, and the segment bounds when the event carries a segment.
struct Item {
    std::int64_t chunk;
    int state;
    std::int64_t position;
    float probability;
    std::int64_t seg_start = -1;  // -1: no segment
    std::int64_t seg_end = -1;
};

// A streaming scenario: one probability per chunk, the expected events in order, and the segments
// finalize should return.
struct StreamCase {
    std::string name;
    std::vector<float> chunks;  // one probability per chunk, frames 0, 512, ...
    std::vector<Item> items;
    std::vector<std::pair<std::int64_t, std::int64_t>> final_segments;
};

// First case worked through: speech windows 10..29 give a start event at chunk 5120, placed at
// 4640. The end event arrives at chunk 17408, after silence began at 15360, and carries the
// segment 4640..15840. A lone speech window 10 still ends at 5632 + 480 = 6112 and is kept. An
// open run over windows 10..15, which finalize must close, is dropped.
TEST(SileroSpeechTimestamps, StreamingRules) {
    const std::vector<StreamCase> cases = {
        {"speech 5120..14848, then silence",
         windows(40 * 512, 0.1f, {{10, 29, 0.9f}}),
         {{5120, 0, 4640, 0.9f}, {17408, 1, 15840, 0.1f, 4640, 15840}},
         {{4640, 15840}}},
        {"open speech closed at the last chunk by finalize",
         windows(40 * 512, 0.1f, {{10, 39, 0.9f}}),
         {{5120, 0, 4640, 0.9f}},
         {{4640, 40 * 512}}},
        {"short open speech is dropped by finalize",
         windows(16 * 512, 0.1f, {{10, 15, 0.9f}}),
         {{5120, 0, 4640, 0.9f}},
         {}},
        {"short completed speech is still reported",
         windows(20 * 512, 0.1f, {{10, 10, 0.9f}}),
         {{5120, 0, 4640, 0.9f}, {7680, 1, 6112, 0.1f, 4640, 6112}},
         {{4640, 6112}}},
        {"hovering between thresholds changes nothing",
         windows(30 * 512, 0.4f, {{2, 2, 0.9f}}),
         {{1024, 0, 544, 0.9f}},
         {{544, 30 * 512}}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        SileroVADOptions options;
        // A fresh tracker for each case, so no state carries across cases.
        SileroStreamTracker tracker;
        std::vector<Item> got;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const std::int64_t frame = static_cast<std::int64_t>(i) * 512;
            const auto event = tracker.stream_events(c.chunks[i], options, frame);
            // The test advances next_frame itself after each chunk. Finalize closes still-open
            // speech at this value, for example 40 * 512 after the last of 40 chunks.
            tracker.next_frame = frame + 512;
            // Each chunk yields at most one activity event, and never a final one.
            ASSERT_LE(event.voice_activity.size(), 1u);
            EXPECT_FALSE(event.is_final);
            for (const auto& a : event.voice_activity) {
                Item item{frame, static_cast<int>(a.state), a.sample, a.probability};
                // Only events that close speech carry a segment. Its score must equal the event
                // probability, and its text stays empty.
                if (a.segment) {
                    item.seg_start = a.segment->start;
                    item.seg_end = a.segment->end;
                    EXPECT_EQ(a.segment->score, a.probability);
                    EXPECT_TRUE(a.segment->text.empty());
                }
                got.push_back(item);
            }
        }
        // Events are compared field by field and in order, so an extra, missing or reordered event
        // fails.
        ASSERT_EQ(got.size(), c.items.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].chunk, c.items[i].chunk);
            EXPECT_EQ(got[i].state, c.items[i].state);
            EXPECT_EQ(got[i].position, c.items[i].position);
            EXPECT_EQ(got[i].probability, c.items[i].probability);
            EXPECT_EQ(got[i].seg_start, c.items[i].seg_start);
            EXPECT_EQ(got[i].seg_end, c.items[i].seg_end);
        }
        for (int pass = 0; pass < 2; ++pass) {  // finalize leaves the tracker as it is
            const auto result = tracker.finalize(options);
            std::vector<std::pair<std::int64_t, std::int64_t>> segments;
            for (const auto& s : result.segments) {
                segments.emplace_back(s.start, s.end);
                // Finalized segments carry the options' threshold as their score, not a window
                // probability.
                EXPECT_EQ(s.score, options.threshold);
            }
            EXPECT_EQ(segments, c.final_segments);
        }
    }
}

}  // namespace
}  // namespace engine::models::silero_vad
