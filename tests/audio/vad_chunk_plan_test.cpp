/*
 * Tests how speech segments become chunk spans: padding each segment, merging padded spans whose
 * gap is small, cutting at a maximum length, and keeping the spans in order without overlap.
 * spans_from_vad_segments is checked on hand-picked cases, on bad arguments and on random segment
 * lists. plan_vad_audio_chunks then runs a real Silero VAD session on the fixture recording and
 * must agree with spans_from_vad_segments on that session's segments. VadAudioChunkConfig is given
 * as maximum chunk samples, merge gap, then padding, matching the order of its error messages.
 */
#include "audio/vad_chunk_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "assets/safetensors_source.h"
#include "audio/audio_chunk_plan.h"
#include "audio/span_pairs.h"
#include "models/silero_vad/silero_session.h"
#include "support/silero_test_data.h"

namespace engine::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::pairs_of;
using testing::SpanPair;
using ::testing::ThrowsMessage;

// Each pair becomes a TextSegment with the third field set to 1.0f and empty text; only the bounds
// matter to the planner.
std::vector<runtime::TextSegment> segments_of(const std::vector<SpanPair>& spans) {
    std::vector<runtime::TextSegment> segments;
    for (const auto& [start, end] : spans) segments.push_back({start, end, 1.0f, ""});
    return segments;
}

// Builds segments from the pairs, plans them, and turns the spans back into pairs for readable
// matchers.
std::vector<SpanPair> plan(const std::vector<SpanPair>& speech, std::int64_t frames, VadAudioChunkConfig config) {
    return pairs_of(spans_from_vad_segments(segments_of(speech), frames, config));
}

TEST(VadAudioChunks, JoinsNearbySpeechAndCutsLongSpeech) {
    // Padding 200 gives [800, 2200] and [2400, 3200]; the padded gap of 200 is within 500, so they
    // merge, although the raw gap is 600.
    EXPECT_THAT(plan({{1000, 2000}, {2600, 3000}}, 10000, {16000, 500, 200}), ElementsAre(SpanPair{800, 3200}));
    // With a merge gap of 100, the padded gap of 200 keeps them apart.
    EXPECT_THAT(plan({{1000, 2000}, {2600, 3000}}, 10000, {16000, 100, 200}),
                ElementsAre(SpanPair{800, 2200}, SpanPair{2400, 3200}));
    // A 40000-sample segment is cut into 16000, 16000 and the remaining 8000.
    EXPECT_THAT(plan({{0, 40000}}, 40000, {16000, 0, 0}),
                ElementsAre(SpanPair{0, 16000}, SpanPair{16000, 32000}, SpanPair{32000, 40000}));
    // Input order does not matter.
    EXPECT_THAT(plan({{2600, 3000}, {1000, 2000}}, 10000, {16000, 100, 200}),
                ElementsAre(SpanPair{800, 2200}, SpanPair{2400, 3200}));
    // Padded speech overlapping a chunk whose speech ended earlier: the chunk is
    // cut where the new speech starts.
    EXPECT_THAT(plan({{100, 200}, {250, 700}}, 1000, {400, 100, 80}),
                ElementsAre(SpanPair{20, 250}, SpanPair{250, 650}, SpanPair{650, 780}));
    // No speech yields no spans.
    EXPECT_THAT(plan({}, 100, {10, 0, 0}), IsEmpty());
}

// Padding by 10 gives [2955, 4155], cut at 600 into two chunks; the next padded span [4135, 4177]
// is trimmed to start at 4155.
TEST(VadAudioChunks, TouchingSpeechNeverGivesOverlappingChunks) {
    // The padded third segment starts inside the previous full-length chunk;
    // its chunk starts where that one ends instead of 20 samples earlier.
    EXPECT_THAT(plan({{1034, 1147}, {2965, 4145}, {4145, 4167}, {4522, 4809}}, 4906, {600, 20, 10}),
                ElementsAre(SpanPair{1024, 1157}, SpanPair{2955, 3555}, SpanPair{3555, 4155}, SpanPair{4155, 4177},
                            SpanPair{4512, 4819}));
}

TEST(VadAudioChunks, RejectsBadArguments) {
    const std::vector<runtime::TextSegment> one = segments_of({{0, 10}});
    const std::pair<VadAudioChunkConfig, const char*> bad[] = {
        {{0, 0, 0}, "Audio chunker requires positive max VAD chunk samples"},
        {{10, -1, 0}, "Audio VAD chunker merge_gap_samples must be non-negative"},
        {{10, 0, -1}, "Audio VAD chunker padding_samples must be non-negative"}};
    // Each bad field gives its own message, even with a valid segment.
    for (const auto& [config, message] : bad) {
        EXPECT_THAT([&] { spans_from_vad_segments(one, 100, config); }, ThrowsMessage<std::runtime_error>(message));
    }
    EXPECT_THAT(
        [&] {
            // Zero audio length is rejected before any segment is looked at.
            spans_from_vad_segments(one, 0, {10, 0, 0});
        },
        ThrowsMessage<std::runtime_error>("Audio chunker requires positive audio samples"));
    // End past the audio, negative start, empty, and reversed all give the same bounds error.
    for (const SpanPair& segment : {SpanPair{50, 101}, SpanPair{-1, 5}, SpanPair{7, 7}, SpanPair{9, 3}}) {
        EXPECT_THAT(
            [&] {
                spans_from_vad_segments(segments_of({segment}), 100, {10, 0, 0});
            },
            ThrowsMessage<std::runtime_error>("Audio VAD chunker speech segment span is outside audio bounds"));
    }
}

// Random segment lists (any order, touching or overlapping): the spans are
// non-empty, inside the audio, at most the maximum long, in order without
// overlap, and together hold every padded speech segment.
TEST(VadAudioChunks, PropertiesHoldForRandomSegments) {
    // A fixed seed keeps the 3000 trials the same on every run.
    std::mt19937_64 random(20240611);
    auto uniform = [&random](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    for (int trial = 0; trial < 3000; ++trial) {
        const std::int64_t frames = uniform(1, 5000);
        // The ranges include a maximum of 1, no merge gap and no padding.
        const VadAudioChunkConfig config{uniform(1, 900), uniform(0, 200), uniform(0, 60)};
        std::vector<SpanPair> speech;
        const bool sorted_disjoint = trial % 2 == 0;  // as a voice-activity session reports them
        for (std::int64_t at = 0, count = uniform(0, 14); count > 0; --count) {
            if (sorted_disjoint) {
                // Stops adding segments once the cursor reaches the end of the audio.
                if (at >= frames) break;
                const std::int64_t start = uniform(at, std::min(frames - 1, at + 400));
                // Segments are never empty and never end past the audio.
                const std::int64_t end = uniform(start + 1, std::min(frames, start + 1200));
                speech.emplace_back(start, end);
                at = uniform(0, 3) == 0 ? end : end + uniform(0, 300);  // sometimes touching
            } else {
                // Unsorted segments may overlap or repeat.
                const std::int64_t start = uniform(0, frames - 1);
                speech.emplace_back(start, uniform(start + 1, frames));
            }
        }
        const std::vector<SpanPair> spans = plan(speech, frames, config);
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Marks the samples that some span covers, so that coverage of padded speech can be
        // checked after the loop.
        std::vector<bool> covered(static_cast<std::size_t>(frames), false);
        for (std::size_t i = 0; i < spans.size(); ++i) {
            const auto [start, end] = spans[i];
            ASSERT_GE(start, 0);
            ASSERT_LT(start, end);
            ASSERT_LE(end, frames);
            ASSERT_LE(end - start, config.max_chunk_samples);
            if (i > 0) {
                // Touching spans are allowed, overlapping ones are not.
                ASSERT_LE(spans[i - 1].second, start);
            }
            std::fill(covered.begin() + start, covered.begin() + end, true);
        }
        for (const auto& [start, end] : speech) {
            const std::int64_t from = std::max<std::int64_t>(start - config.padding_samples, 0);
            // Padding is clamped to the audio, as the planner clamps it.
            const std::int64_t to = std::min(end + config.padding_samples, frames);
            ASSERT_TRUE(std::all_of(covered.begin() + from, covered.begin() + to, [](bool c) { return c; }))
                << start << "-" << end;
        }
    }
}

// The real Silero VAD package over the bundled speech/pause recording.
TEST(VadAudioChunks, PlansAroundSileroSpeechOnTheFixture) {
    runtime::SessionOptions options;
    // One thread for the session's backend.
    options.backend.threads = 1;
    models::silero_vad::SileroVADSession session(
        {runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline}, options,
        std::make_shared<models::silero_vad::SileroWeights>(models::silero_vad::SileroWeights{
            assets::open_safetensors_source(models::silero_vad::testing::silero_model_file())}));
    const std::vector<float>& samples = models::silero_vad::testing::speech_pause_samples();
    const runtime::AudioBuffer audio{16000, 1, samples};
    const std::int64_t frames = static_cast<std::int64_t>(samples.size());

    // The session is prepared with the request contract of this audio before it runs.
    session.prepare(runtime::make_request_contract(audio));
    runtime::VoiceTaskRequest request;
    request.audio = audio;
    const std::vector<runtime::TextSegment> speech = session.run(request).segments;
    // At least two speech segments are needed for the separation checks below.
    ASSERT_GE(speech.size(), 2u);

    // 15 s chunks: the two utterances, about 2 s apart, stay separate chunks.
    const VadAudioChunkConfig wide{audio_chunk_samples(15.0, 16000), 8000, 4000};
    const std::vector<SampleSpan> spans = plan_vad_audio_chunks(audio, session, wide);
    // The planner must give exactly what spans_from_vad_segments gives for the session's own
    // segments.
    EXPECT_EQ(pairs_of(spans), pairs_of(spans_from_vad_segments(speech, frames, wide)));
    ASSERT_EQ(spans.size(), 2u);
    // Samples 100000 to 120000 are 6.25 to 7.5 s at 16000 Hz, where the pause lies.
    EXPECT_LT(spans[0].end, 120000);  // the pause lies between them
    EXPECT_GT(spans[1].start, 100000);

    // 2 s chunks cut the utterances; every chunk slices out of the audio.
    const VadAudioChunkConfig narrow{32000, 8000, 4000};
    const std::vector<SampleSpan> pieces = plan_vad_audio_chunks(audio, session, narrow);
    ASSERT_GT(pieces.size(), 4u);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_LE(pieces[i].end - pieces[i].start, 32000);
        if (i > 0) {
            EXPECT_LE(pieces[i - 1].end, pieces[i].start);
        }
        // Each span slices out with its exact length and first sample.
        const runtime::AudioBuffer slice = slice_audio_chunk(audio, pieces[i]);
        ASSERT_EQ(static_cast<std::int64_t>(slice.samples.size()), pieces[i].end - pieces[i].start);
        EXPECT_EQ(slice.samples.front(), samples[static_cast<std::size_t>(pieces[i].start)]);
    }
    for (const runtime::TextSegment& segment : speech) {
        std::int64_t held = 0;
        for (const SampleSpan& piece : pieces) {
            // Adds up each piece's overlap with the segment; since the pieces do not overlap, the
            // total equals the segment length only when every sample is covered.
            held += std::max<std::int64_t>(0, std::min(piece.end, segment.end) - std::max(piece.start, segment.start));
        }
        EXPECT_EQ(held, segment.end - segment.start);
    }

    // Stereo audio plans in frames; a rate the session refuses passes its error through.
    runtime::AudioBuffer stereo{16000, 2, {}};
    // Interleaves each sample into both channels.
    for (float s : samples) stereo.samples.insert(stereo.samples.end(), {s, s});
    // The spans match the mono plan, so positions count frames rather than interleaved samples.
    EXPECT_EQ(pairs_of(plan_vad_audio_chunks(stereo, session, wide)), pairs_of(spans));
    EXPECT_THAT(
        [&] {
            // The 8000 Hz rejection comes from the session itself.
            plan_vad_audio_chunks({8000, 1, samples}, session, wide);
        },
        ThrowsMessage<std::runtime_error>("Silero VAD 16k model only supports sample_rate=16000"));
    EXPECT_THAT(
        [&] {
            plan_vad_audio_chunks({16000, 0, samples}, session, wide);
        },
        ThrowsMessage<std::runtime_error>("Audio VAD chunker requires positive audio channels"));
    EXPECT_THAT(
        [&] {
            // Three samples do not split evenly into two channels.
            plan_vad_audio_chunks({16000, 2, {1.0f, 2.0f, 3.0f}}, session, wide);
        },
        ThrowsMessage<std::runtime_error>("Audio VAD chunker input size is not divisible by channel count"));
}

}  // namespace
}  // namespace engine::audio
