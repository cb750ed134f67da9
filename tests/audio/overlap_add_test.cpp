/*
 * Tests chunked processing of multi-lane audio. Fixed-size windows are copied out of planar or
 * interleaved input with zero or mirrored padding, fade and triangular weighting windows are
 * built, and chunks are overlap-added back into a planar output with a weight buffer that is
 * divided out afterwards. The round-trip test plans chunks, extracts each one, adds it back
 * unchanged and normalises, so the input must reappear wherever weight landed. Weights are either
 * shared by all lanes (one per frame) or kept per lane. Each entry point refuses bad sizes with a
 * fixed message.
 */
#include "audio/overlap_add.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace engine::audio {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::ThrowsMessage;

// Lane l, frame i holds 100 * l + i.
std::vector<float> planar_ramp(std::int64_t lanes, std::int64_t frames) {
    // Lanes are stored one after another, and the distinct values show which lane and frame landed
    // where.
    std::vector<float> x(static_cast<std::size_t>(lanes * frames));
    for (std::int64_t l = 0; l < lanes; ++l) {
        for (std::int64_t i = 0; i < frames; ++i) x[l * frames + i] = static_cast<float>(100 * l + i);
    }
    return x;
}

// Frame-major layout: lane l of frame i goes to i * lanes + l.
std::vector<float> interleave(const std::vector<float>& planar, std::int64_t lanes, std::int64_t frames) {
    std::vector<float> x(planar.size());
    for (std::int64_t l = 0; l < lanes; ++l) {
        for (std::int64_t i = 0; i < frames; ++i) x[i * lanes + l] = planar[l * frames + i];
    }
    return x;
}

TEST(ChunkExtraction, PadsWithZerosOrMirroredFrames) {
    const std::vector<float> planar = planar_ramp(2, 10);
    const std::vector<float> interleaved = interleave(planar, 2, 10);
    // With this entry, each lane's 8 samples are 3 padded frames followed by input frames 0 to 4.
    const AudioChunkPlanEntry entry{0, 0, 5, -3, 3};
    FixedAudioChunkConfig config{8, 8, 0, 1, 0};
    std::vector<float> chunk(16, -1.0f);
    extract_chunk_planar(chunk, planar, 2, 10, entry, config);
    EXPECT_THAT(chunk, ElementsAre(0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 100, 101, 102, 103, 104));

    config.reflect_padding = 1;
    extract_chunk_planar(chunk, planar, 2, 10, entry, config);
    // Mirroring reflects about frame 0 without repeating it, so padded positions -3, -2 and -1
    // take frames 3, 2 and 1.
    EXPECT_THAT(chunk, ElementsAre(3, 2, 1, 0, 1, 2, 3, 4, 103, 102, 101, 100, 101, 102, 103, 104));
    std::vector<float> from_interleaved(16);
    // Interleaved input yields the same planar chunk layout, one lane after another.
    extract_chunk_interleaved(from_interleaved, interleaved, 2, 10, entry, config);
    EXPECT_EQ(from_interleaved, chunk);

    // Reflection only for windows holding enough real frames; past the end it mirrors too.
    config.reflect_min_samples = 6;
    // Five real frames fall below the minimum of 6, so this window falls back to zero padding.
    EXPECT_FALSE(uses_reflect_padding(entry, config));
    extract_chunk_planar(chunk, planar, 2, 10, entry, config);
    EXPECT_EQ(chunk[0], 0.0f);
    config.reflect_min_samples = 0;
    // Frames 6 to 9 are real. Past frame 9 the tail mirrors as 8, 7, 6, 5.
    extract_chunk_planar(chunk, planar, 2, 10, {1, 6, 4, 6, 0}, config);
    EXPECT_THAT(std::vector<float>(chunk.begin(), chunk.begin() + 8), ElementsAre(6, 7, 8, 9, 8, 7, 6, 5));

    // Zero lanes is refused outright, and 3 lanes do not split the 20 planar values into 10 frames
    // each.
    const std::pair<std::int64_t, const char*> lanes_cases[] = {{0, "Audio chunker requires positive lanes"},
                                                                {3, "Audio chunker input size mismatch"}};
    for (const auto& [lanes, message] : lanes_cases) {
        EXPECT_THAT([&] { extract_chunk_planar(chunk, planar, lanes, 10, entry, config); },
                    ThrowsMessage<std::runtime_error>(message));
    }
    EXPECT_THAT([&] { extract_chunk_planar(chunk, planar, 2, 0, entry, config); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive input frames"));
    // Two lanes of 8 samples need 16 values, so 15 is refused.
    std::vector<float> short_chunk(15);
    EXPECT_THAT([&] { extract_chunk_interleaved(short_chunk, interleaved, 2, 10, entry, config); },
                ThrowsMessage<std::runtime_error>("Audio chunker output size mismatch"));
    EXPECT_THAT(
        [&] {
            extract_chunk_planar(chunk, planar, 2, 10, entry, {0, 1, 0, 0, 0});
        },
        ThrowsMessage<std::runtime_error>("Audio chunker requires positive chunk samples"));
}

TEST(ChunkWindows, FadeAndTriangle) {
    // A fade of 5 ramps up 0, 0.25 ... 1 and mirrors it down. A fade of 1 yields a leading 1 and a
    // trailing 0, and a fade of 0 leaves all ones. A negative fade, or one longer than half the
    // chunk, is refused.
    EXPECT_THAT(make_fade_window(10, 5), ElementsAre(0, 0.25f, 0.5f, 0.75f, 1, 1, 0.75f, 0.5f, 0.25f, 0));
    EXPECT_THAT(make_fade_window(4, 1), ElementsAre(1, 1, 1, 0));
    EXPECT_THAT(make_fade_window(3, 0), ElementsAre(1, 1, 1));
    EXPECT_THAT([] { make_fade_window(10, 6); },
                ThrowsMessage<std::runtime_error>("Audio chunker fade_samples is invalid"));
    EXPECT_THAT([] { make_fade_window(10, -1); },
                ThrowsMessage<std::runtime_error>("Audio chunker fade_samples is invalid"));
    EXPECT_THAT([] { make_fade_window(0, 0); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive chunk samples"));

    // In these cases the triangle does not reach zero at its ends, so the first and last frames of
    // a chunk keep some weight.
    EXPECT_THAT(make_triangular_window(4), ElementsAre(0.5f, 1, 1, 0.5f));
    EXPECT_THAT(make_triangular_window(5),
                ElementsAre(FloatEq(1.0f / 3), FloatEq(2.0f / 3), 1, FloatEq(2.0f / 3), FloatEq(1.0f / 3)));
    EXPECT_THAT(make_triangular_window(1), ElementsAre(1));
    EXPECT_THAT([] { make_triangular_window(0); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive chunk samples"));
}

// Extract, pass through unchanged, overlap-add and normalise: the input comes back.
TEST(OverlapAdd, RestoresTheSignal) {
    // per_lane selects one weight buffer per lane instead of one shared across lanes. bit_exact
    // demands equality instead of a relative tolerance.
    struct Case {
        std::int64_t lanes, frames;
        FixedAudioChunkConfig config;
        std::vector<float> window;
        std::int32_t per_lane;
        bool bit_exact;
    };
    const Case cases[] = {
        {3, 37, {8, 8, 0, 0, 0}, std::vector<float>(8, 1.0f), 0, true},  // tiles without overlap
        {3, 37, {8, 4, 1, 1, 0}, std::vector<float>(8, 1.0f), 1, true},  // half overlap, equal weights
        {3, 37, {8, 4, 1, 1, 0}, make_triangular_window(8), 0, false},   // half overlap, triangle
        {3, 37, {9, 2, 0, 1, 0}, make_triangular_window(9), 1, false},   // heavy overlap, centred short tail
        {3, 37, {16, 5, 1, 1, 4}, make_fade_window(16, 3), 1, false},    // fades: inner frames are restored
        {4, 50000, {20000, 10000, 1, 1, 0}, make_triangular_window(20000), 0, false},  // lanes run in parallel
    };
    for (const Case& c : cases) {
        const std::vector<float> input = planar_ramp(c.lanes, c.frames);
        std::vector<float> output(input.size(), 0.0f);
        // Per-lane weights need lanes * frames entries; shared ones need just frames.
        std::vector<float> weights(static_cast<std::size_t>(c.per_lane ? c.lanes * c.frames : c.frames), 0.0f);
        std::vector<float> chunk(static_cast<std::size_t>(c.lanes * c.config.chunk_samples));
        for (const AudioChunkPlanEntry& entry : plan_fixed_audio_chunks(c.frames, c.config)) {
            extract_chunk_planar(chunk, input, c.lanes, c.frames, entry, c.config);
            overlap_add_chunk(output, weights, chunk, c.lanes, c.frames, entry, c.window, c.per_lane);
        }
        normalize_overlap_add(output, weights, c.lanes, c.frames, c.per_lane);
        for (std::int64_t l = 0; l < c.lanes; ++l) {
            for (std::int64_t i = 0; i < c.frames; ++i) {
                const std::size_t at = static_cast<std::size_t>(l * c.frames + i);
                // Frames that gathered no weight are skipped, since their output does not come
                // from the input.
                if (weights[c.per_lane ? at : static_cast<std::size_t>(i)] <= 1e-8f) continue;  // a fade's silent edge
                if (c.bit_exact) {
                    ASSERT_EQ(output[at], input[at]) << l << "," << i;
                } else {
                    // The tolerance scales with magnitude: a ramp value of 350 allows 3.5e-4.
                    ASSERT_NEAR(output[at], input[at], 1e-6f * std::max(1.0f, std::fabs(input[at]))) << l << "," << i;
                }
            }
        }
    }
}

TEST(OverlapAdd, ChecksSizesAndSpans) {
    std::vector<float> output(20), weights(10), chunk(8);
    const std::vector<float> window(4, 1.0f);
    const AudioChunkPlanEntry entry{0, 2, 4, 2, 0};
    // Baseline call with matching sizes. It must succeed before each size is broken in turn below.
    overlap_add_chunk(output, weights, chunk, 2, 10, entry, window, 0);

    std::vector<float> wide_weights(20);
    // Per-lane weighting needs 2 * 10 = 20 weights, not 10.
    EXPECT_THAT([&] { overlap_add_chunk(output, weights, chunk, 2, 10, entry, window, 1); },
                ThrowsMessage<std::runtime_error>("Audio chunker overlap-add weight size mismatch"));
    EXPECT_THAT(
        [&] {
            // A 3-sample window cannot weight a 4-frame lane of the chunk.
            overlap_add_chunk(output, wide_weights, chunk, 2, 10, entry, {1, 1, 1}, 1);
        },
        ThrowsMessage<std::runtime_error>("Audio chunker overlap-add size mismatch"));
    EXPECT_THAT([&] { overlap_add_chunk(output, weights, chunk, 2, 10, entry, {}, 0); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive window samples"));
    EXPECT_THAT([&] { overlap_add_chunk(output, weights, chunk, 2, 0, entry, window, 0); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive output frames"));
    // Each of these entries is refused with the same span message, including one that starts at a
    // negative frame.
    for (const AudioChunkPlanEntry& bad : {AudioChunkPlanEntry{0, 7, 4, 7, 0}, AudioChunkPlanEntry{0, 0, 4, 1, 1},
                                           AudioChunkPlanEntry{0, -1, 2, -1, 0}}) {
        EXPECT_THAT([&] { overlap_add_chunk(output, weights, chunk, 2, 10, bad, window, 0); },
                    ThrowsMessage<std::runtime_error>("Audio chunker overlap-add span mismatch"));
    }

    // A frame without weight keeps its value.
    std::vector<float> values = {4, 6, 8, 10};
    // The planar values are lane 0 = {4, 6} and lane 1 = {8, 10}. Shared weights {2, 0} halve
    // frame 0 in both lanes and leave frame 1 as it was.
    normalize_overlap_add(values, {2, 0}, 2, 2, 0);
    EXPECT_THAT(values, ElementsAre(2, 6, 4, 10));
    EXPECT_THAT(
        [&] {
            // Per-lane normalisation needs 2 * 2 = 4 weights.
            normalize_overlap_add(values, {2, 0}, 2, 2, 1);
        },
        ThrowsMessage<std::runtime_error>("Audio chunker normalize weight size mismatch"));
    EXPECT_THAT(
        [&] {
            // Three lanes of 2 frames need 6 values, not 4.
            normalize_overlap_add(values, {2, 0}, 3, 2, 0);
        },
        ThrowsMessage<std::runtime_error>("Audio chunker normalize output size mismatch"));
    EXPECT_THAT(
        [&] {
            normalize_overlap_add(values, {2, 0}, 0, 2, 0);
        },
        ThrowsMessage<std::runtime_error>("Audio chunker requires positive lanes"));
}

}  // namespace
}  // namespace engine::audio
