/*
 * Tests the sample-span helpers: moving positions and spans between sample rates with rounding and
 * a refusal to overflow, validity and bounds checks, clamped expansion, and the positive-count
 * guard. Each helper is called directly, and each failure is matched against its exact
 * runtime_error message.
 */
#include "audio/sample_span.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace engine::audio {
namespace {

using testing::ThrowsMessage;

// Compares both fields so that EXPECT_TRUE can check span results; the operator is visible only
// inside this anonymous namespace.
bool operator==(const SampleSpan& a, const SampleSpan& b) { return a.start == b.start && a.end == b.end; }

TEST(SampleSpanOps, ConvertPositionsBetweenRates) {
    EXPECT_EQ(convert_sample_position(16000, 16000, 8000), 8000);
    EXPECT_EQ(convert_sample_position(1, 3, 2), 1);  // llround(0.667)
    // The position is scaled by target over source rate: 16000 * 16000 / 48000 = 5333.33, which
    // rounds to 5333.
    EXPECT_EQ(convert_sample_position(16000, 48000, 16000), 5333);
    EXPECT_EQ(convert_sample_position(-7, 16000, 16000), -7);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // With equal rates even the largest int64 comes back unchanged, so no intermediate product
    // overflows on this path.
    EXPECT_EQ(convert_sample_position(kMax, 44100, 44100), kMax);
    // The end scales as 48000 * 16000 / 48000 = 16000, and each end is converted on its own.
    EXPECT_TRUE(convert_sample_span({16000, 48000}, 48000, 16000) == (SampleSpan{5333, 16000}));

    EXPECT_THAT([] { convert_sample_position(1, 0, 16000); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive source sample rate"));
    EXPECT_THAT([] { convert_sample_position(1, 16000, -1); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive timestamp sample rate"));
    // A position whose converted value leaves int64 is refused instead of wrapping.
    EXPECT_THAT([] { convert_sample_position(kMax / 2, 1, 4); },
                ThrowsMessage<std::runtime_error>("Audio chunker sample position is out of range"));
}

TEST(SampleSpanOps, ChecksAndExpansion) {
    // An empty span at zero counts as valid here, but check_span_in_audio below still rejects
    // empty spans.
    EXPECT_TRUE(is_valid_sample_span({0, 0}));
    EXPECT_TRUE(is_valid_sample_span({3, 9}));
    EXPECT_FALSE(is_valid_sample_span({-1, 4}));
    EXPECT_FALSE(is_valid_sample_span({5, 4}));

    // A span that ends exactly at the audio length passes; the label only forms the start of the
    // error message.
    check_span_in_audio({0, 10}, 10, "x");
    // The cases are empty, negative start, end past the length, and reversed; all of them give the
    // same message.
    for (const SampleSpan& bad : {SampleSpan{5, 5}, SampleSpan{-1, 3}, SampleSpan{9, 11}, SampleSpan{6, 4}}) {
        EXPECT_THAT([&] { check_span_in_audio(bad, 10, "Audio chunker slice"); },
                    ThrowsMessage<std::runtime_error>("Audio chunker slice span is outside audio bounds"));
    }

    // Both ends move outward by the padding, 100 - 50 and 200 + 50.
    EXPECT_TRUE(expand_sample_span({100, 200}, 1000, 50) == (SampleSpan{50, 250}));
    // The ends are clamped to 0 and to the audio length instead of going to -40 and 1040.
    EXPECT_TRUE(expand_sample_span({10, 990}, 1000, 50) == (SampleSpan{0, 1000}));
    EXPECT_TRUE(expand_sample_span({10, 20}, 1000, 0) == (SampleSpan{10, 20}));
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The largest padding still clamps to the whole audio without overflowing.
    EXPECT_TRUE(expand_sample_span({10, 20}, 1000, kMax) == (SampleSpan{0, 1000}));

    // The message is the fixed prefix followed by the given name.
    EXPECT_THAT([] { require_positive_count(0, "lanes"); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive lanes"));
    require_positive_count(1, "lanes");
}

}  // namespace
}  // namespace engine::audio
