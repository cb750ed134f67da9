/*
 * Covers planning how long audio is split for processing and putting the pieces back together.
 * Options parse into a chunk mode and a chunk length in seconds, which audio_chunk_samples turns
 * into a sample count; fixed planning lays windows over the input at a hop, and quiet-energy
 * planning moves each boundary to the lowest-energy window near it. slice_audio_chunk copies a
 * planned span of interleaved frames, and the last test chains planning, context padding, slicing
 * and merge_chunk_word_timestamps to check that word times come back in source time.
 */
#include "audio/audio_chunk_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/chunk_merge.h"
#include "audio/span_pairs.h"

namespace engine::audio {
namespace {

using ::testing::ElementsAre;
using testing::pairs_of;
using testing::SpanPair;
using ::testing::Throws;
using ::testing::ThrowsMessage;

// Flattens each plan entry into {index, start, length, padded_start, lead} so whole plans compare
// as rows.
std::vector<std::vector<std::int64_t>> fields_of(const std::vector<AudioChunkPlanEntry>& entries) {
    std::vector<std::vector<std::int64_t>> rows;
    for (const auto& e : entries) rows.push_back({e.index, e.start, e.length, e.padded_start, e.lead});
    return rows;
}

TEST(AudioChunkOptions, ModeAndSeconds) {
    // A missing key and an empty value both give Auto; other values must match a lowercase name
    // exactly, with no case folding or trimming.
    EXPECT_EQ(read_audio_chunk_mode({}), AudioChunkMode::Auto);
    EXPECT_EQ(read_audio_chunk_mode({{"audio_chunk_mode", ""}}), AudioChunkMode::Auto);
    const std::pair<const char*, AudioChunkMode> modes[] = {{"auto", AudioChunkMode::Auto},
                                                            {"fixed", AudioChunkMode::Fixed},
                                                            {"quiet_energy", AudioChunkMode::QuietEnergy},
                                                            {"vad", AudioChunkMode::Vad},
                                                            {"none", AudioChunkMode::None}};
    for (const auto& [name, mode] : modes) EXPECT_EQ(read_audio_chunk_mode({{"audio_chunk_mode", name}}), mode);
    for (const char* bad : {"VAD", " vad", "vad "}) {
        EXPECT_THAT(
            [&] {
                read_audio_chunk_mode({{"audio_chunk_mode", bad}});
            },
            ThrowsMessage<std::runtime_error>("audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none"));
    }

    // The length may come under any of several keys; two given together must agree, and a conflict
    // names both keys.
    EXPECT_FALSE(read_audio_chunk_seconds({}).has_value());
    EXPECT_EQ(read_audio_chunk_seconds({{"audio_chunk_duration", "12.5"}}), 12.5f);
    EXPECT_EQ(read_audio_chunk_seconds({{"audio_chunk_seconds", "20"}, {"audio_chunk_duration_sec", "20"}}), 20.0f);
    EXPECT_THAT(
        [] {
            read_audio_chunk_seconds({{"audio_chunk_seconds", "20"}, {"audio_chunk_duration_sec", "15"}});
        },
        ThrowsMessage<std::runtime_error>(
            "conflicting option values for audio_chunk_duration_sec and audio_chunk_seconds"));
    // Lengths that cannot become a chunk size are refused under the key the user wrote.
    const std::pair<const char*, const char*> bad_values[] = {{"nan", " must be a finite float"},
                                                              {"inf", " must be a finite float"},
                                                              {"-inf", " must be a finite float"},
                                                              {"0", " must be positive"},
                                                              {"-3", " must be positive"},
                                                              {"1e30", " is too large"},
                                                              {"3e9", " is too large"}};
    for (const auto& [value, tail] : bad_values) {
        EXPECT_THAT(
            [&] {
                read_audio_chunk_seconds({{"audio_chunk_duration_seconds", value}});
            },
            ThrowsMessage<std::runtime_error>(std::string("audio_chunk_duration_seconds") + tail))
            << value;
    }
    // Trailing text after a number is a runtime_error, while text with no number at all escapes as
    // std::invalid_argument.
    EXPECT_THAT(
        [] {
            read_audio_chunk_seconds({{"audio_chunk_seconds", "15s"}});
        },
        ThrowsMessage<std::runtime_error>("audio_chunk_seconds must be a float"));
    EXPECT_THAT([] { read_audio_chunk_seconds({{"audio_chunk_seconds", "abc"}}); }, Throws<std::invalid_argument>());

    // 15 s at 16 kHz is 240000 samples and 0.5 s at 44.1 kHz is 22050; 2^31 s at 2^31 − 1 Hz gives
    // 2^62 − 2^31, which still fits int64.
    EXPECT_EQ(audio_chunk_samples(15.0, 16000), 240000);
    EXPECT_EQ(audio_chunk_samples(0.5, 44100), 22050);
    EXPECT_EQ(audio_chunk_samples(2147483648.0, 2147483647), 4611686016279904256);  // largest option at largest rate
    // 1e-6 s at 16 kHz is 0.016 of a sample, no whole sample, and is refused; NaN seconds, a
    // length of 1e300 and a zero rate each have their own message.
    EXPECT_THAT([] { audio_chunk_samples(1e-6, 16000); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive chunk samples"));
    EXPECT_THAT([] { audio_chunk_samples(std::nan(""), 16000); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive chunk seconds"));
    EXPECT_THAT([] { audio_chunk_samples(1e300, 16000); },
                ThrowsMessage<std::runtime_error>("Audio chunker chunk length is too large"));
    EXPECT_THAT([] { audio_chunk_samples(1.0, 0); },
                ThrowsMessage<std::runtime_error>("Audio chunker requires positive sample rate"));
}

TEST(FixedAudioChunks, WindowsCoverTheAudio) {
    using Row = std::vector<std::int64_t>;
    // Chunk and hop both 30 over 100 samples: windows at 0, 30 and 60 and a 10-sample tail at 90,
    // each with padded start equal to start and no lead.
    EXPECT_THAT(fields_of(plan_fixed_audio_chunks(100, {30, 30, 0, 0, 0})),
                ElementsAre(Row{0, 0, 30, 0, 0}, Row{1, 30, 30, 30, 0}, Row{2, 60, 30, 60, 0}, Row{3, 90, 10, 90, 0}));
    // With the fourth config field set to 1, the short last chunk keeps start 90 and length 10,
    // but its padded window starts 10 earlier at 80, recorded as lead 10.
    EXPECT_THAT(fields_of(plan_fixed_audio_chunks(100, {30, 30, 0, 1, 0})).back(), (Row{3, 90, 10, 80, 10}));
    // Hop 20 under chunk 30 overlaps windows by 10; the window at 60 ends at 90, short of 100, so
    // one more starts at 80 and runs to the end with length 20.
    EXPECT_THAT(fields_of(plan_fixed_audio_chunks(100, {30, 20, 0, 0, 0})),
                ElementsAre(Row{0, 0, 30, 0, 0}, Row{1, 20, 30, 20, 0}, Row{2, 40, 30, 40, 0}, Row{3, 60, 30, 60, 0},
                            Row{4, 80, 20, 80, 0}));
    // Input shorter than one chunk gives a single entry whose padded start goes negative, to -10,
    // with lead 10.
    EXPECT_THAT(fields_of(plan_fixed_audio_chunks(10, {30, 30, 0, 1, 0})), ElementsAre(Row{0, 0, 10, -10, 10}));
    EXPECT_THAT(fields_of(plan_fixed_audio_chunks(90, {30, 30, 0, 1, 0})).size(), 3u);  // exact multiple: no empty tail
    // Huge sizes plan without overflowing.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // A chunk of kMax − 1 over kMax samples leaves a one-sample second chunk, so start plus hop
    // must be computed without passing the int64 limit.
    EXPECT_THAT(fields_of(plan_fixed_audio_chunks(kMax, {kMax - 1, kMax - 1, 0, 0, 0})),
                ElementsAre(Row{0, 0, kMax - 1, 0, 0}, Row{1, kMax - 1, 1, kMax - 1, 0}));

    // Chunk and hop must be positive and hop may not exceed chunk; an empty input is refused
    // separately below.
    const std::pair<FixedAudioChunkConfig, const char*> bad[] = {
        {{0, 1, 0, 0, 0}, "Audio chunker requires positive chunk samples"},
        {{30, 0, 0, 0, 0}, "Audio chunker requires positive hop samples"},
        {{30, 31, 0, 0, 0}, "Audio chunker hop_samples must be <= chunk_samples"}};
    for (const auto& [config, message] : bad) {
        EXPECT_THAT([&] { plan_fixed_audio_chunks(100, config); }, ThrowsMessage<std::runtime_error>(message));
    }
    EXPECT_THAT(
        [] {
            plan_fixed_audio_chunks(0, {30, 30, 0, 0, 0});
        },
        ThrowsMessage<std::runtime_error>("Audio chunker requires positive input samples"));
}

TEST(QuietEnergyAudioChunks, BoundariesMoveToTheQuietestWindow) {
    // Ten samples under a 100-sample chunk stay one span.
    EXPECT_THAT(pairs_of(plan_quiet_energy_audio_chunks(std::vector<float>(10, 1.0f), {100, 5, 2})),
                ElementsAre(SpanPair{0, 10}));
    // Twenty loud samples with silence at 6 and 7; configs are given as {chunk, boundary context,
    // min energy window} samples.
    std::vector<float> x(20, 1.0f);
    x[6] = x[7] = 0.0f;
    // The first boundary moves to the silent window; the second ties and takes the earlier window.
    EXPECT_THAT(pairs_of(plan_quiet_energy_audio_chunks(x, {10, 6, 2})),
                ElementsAre(SpanPair{0, 6}, SpanPair{6, 10}, SpanPair{10, 20}));
    // A window as long as the search range splits it in the middle.
    EXPECT_THAT(pairs_of(plan_quiet_energy_audio_chunks(x, {10, 4, 4})),
                ElementsAre(SpanPair{0, 8}, SpanPair{8, 16}, SpanPair{16, 20}));

    // Random signals with quiet gaps: spans tile the input, each 1..chunk long.
    std::uint32_t state = 7;
    // A fixed-seed linear congruential generator makes the 50 random trials repeat exactly on
    // every run.
    auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<float> signal(200 + next() % 800);
        for (float& v : signal) v = static_cast<float>(next() % 2000) / 1000.0f - 1.0f;
        // Each config field is drawn as at least 1, since zeros are errors.
        const QuietEnergyChunkConfig config{1 + next() % 120, 1 + next() % 60, 1 + next() % 20};
        // at tracks the end of the previous span, so each span must begin where the last ended and
        // the final one must reach the input size.
        std::int64_t at = 0;
        for (const SampleSpan& span : plan_quiet_energy_audio_chunks(signal, config)) {
            ASSERT_EQ(span.start, at);
            ASSERT_GT(span.end, span.start);
            ASSERT_LE(span.end - span.start, config.chunk_samples);
            at = span.end;
        }
        EXPECT_EQ(at, static_cast<std::int64_t>(signal.size()));
    }

    const std::pair<QuietEnergyChunkConfig, const char*> bad[] = {
        {{0, 1, 1}, "Audio chunker requires positive quiet-energy chunk samples"},
        {{1, 0, 1}, "Audio chunker requires positive quiet-energy boundary context samples"},
        {{1, 1, 0}, "Audio chunker requires positive quiet-energy min energy window samples"}};
    for (const auto& [config, message] : bad) {
        EXPECT_THAT([&] { plan_quiet_energy_audio_chunks(x, config); }, ThrowsMessage<std::runtime_error>(message));
    }
    EXPECT_THAT(
        [] {
            // Empty input has its own error once the config is valid.
            plan_quiet_energy_audio_chunks({}, {1, 1, 1});
        },
        ThrowsMessage<std::runtime_error>("Audio chunker requires positive quiet-energy input samples"));
}

TEST(SliceAudioChunk, CopiesTheSpanFrames) {
    // 200 interleaved stereo samples are 100 frames, each value equal to its index.
    runtime::AudioBuffer stereo{16000, 2, std::vector<float>(200)};
    for (std::size_t i = 0; i < stereo.samples.size(); ++i) stereo.samples[i] = static_cast<float>(i);
    // Span {10, 20} counts frames, so it copies samples 2·10 = 20 through 2·20 − 1 = 39, twenty
    // values, and keeps the rate and channel count.
    const runtime::AudioBuffer slice = slice_audio_chunk(stereo, {10, 20});
    EXPECT_EQ(slice.sample_rate, 16000);
    EXPECT_EQ(slice.channels, 2);
    ASSERT_EQ(slice.samples.size(), 20u);
    EXPECT_EQ(slice.samples.front(), 20.0f);
    EXPECT_EQ(slice.samples.back(), 39.0f);

    // A span ending past frame 100 and an empty span are both out of bounds.
    for (const SampleSpan& bad : {SampleSpan{90, 101}, SampleSpan{5, 5}}) {
        EXPECT_THAT([&] { slice_audio_chunk(stereo, bad); },
                    ThrowsMessage<std::runtime_error>("Audio chunker slice span is outside audio bounds"));
    }
    // Buffer checks cover the rate, the channel count, non-empty samples and a sample count that
    // splits into whole frames, which 3 samples over 2 channels does not.
    const std::pair<runtime::AudioBuffer, const char*> bad_buffers[] = {
        {{0, 1, {1.0f}}, "Audio chunker slice requires a positive sample rate"},
        {{16000, 0, {1.0f}}, "Audio chunker requires positive audio channels"},
        {{16000, 1, {}}, "Audio chunker slice requires non-empty audio"},
        {{16000, 2, {1.0f, 2.0f, 3.0f}}, "Audio chunker slice input size is not divisible by channel count"}};
    for (const auto& [buffer, message] : bad_buffers) {
        EXPECT_THAT([&] { slice_audio_chunk(buffer, {0, 1}); }, ThrowsMessage<std::runtime_error>(message));
    }
}

// Long 48 kHz audio with clicks at known frames, planned into fixed windows
// with context on both sides. A stand-in model reports each click it sees as
// a word at the timestamp rate, local to its chunk; merging puts every click
// back at its source time exactly once.
TEST(FixedAudioChunks, LongAudioRoundTripAcrossRates) {
    constexpr std::int64_t kRate = 48000;
    // frames is 481234; clicks go on the left channel every 12345 frames starting at 777.
    const std::int64_t frames = 10 * kRate + 1234;
    runtime::AudioBuffer audio{static_cast<std::int32_t>(kRate), 2, std::vector<float>(2 * frames, 0.0f)};
    std::vector<std::int64_t> clicks;
    for (std::int64_t at = 777; at < frames; at += 12345) {
        clicks.push_back(at);
        audio.samples[2 * at] = 1.0f;
    }
    // 1.5 s at 48 kHz is 72000 samples, so context is min(48000, 36000) = 36000 on each side.
    const std::int64_t chunk = audio_chunk_samples(1.5, kRate);
    const std::int64_t context = std::min<std::int64_t>(kRate, chunk / 2);

    auto transcribe = [&](std::int64_t stamp_rate) {
        std::vector<runtime::WordTiming> merged;
        for (const auto& [source, keep] :
             chunk_spans_with_context(plan_fixed_audio_chunks(frames, {chunk, chunk, 0, 0, 0}), frames, context)) {
            EXPECT_EQ(source.start, std::max<std::int64_t>(keep.start - context, 0));
            const runtime::AudioBuffer piece = slice_audio_chunk(audio, source);
            EXPECT_EQ(static_cast<std::int64_t>(piece.samples.size()), 2 * (source.end - source.start));
            std::vector<runtime::WordTiming> words;
            // Only left-channel samples are scanned; a click's frame within the piece is converted
            // to the stamp rate and reported as a word 10 ticks long.
            for (std::size_t i = 0; i < piece.samples.size(); i += 2) {
                if (piece.samples[i] == 0.0f) continue;
                const std::int64_t local = convert_sample_position(static_cast<std::int64_t>(i / 2), kRate, stamp_rate);
                words.push_back({local, local + 10, "click", 1.0f});
            }
            // Merging maps chunk-local times back through the source span's offset and keeps only
            // words inside the keep span, so a click seen in two overlapping source spans is
            // counted once.
            merge_chunk_word_timestamps(merged, words, source, keep, kRate, stamp_rate);
        }
        return merged;
    };

    // At the native rate each merged start equals its click frame exactly.
    const std::vector<runtime::WordTiming> exact = transcribe(kRate);
    ASSERT_EQ(exact.size(), clicks.size());
    for (std::size_t i = 0; i < clicks.size(); ++i) EXPECT_EQ(exact[i].start, clicks[i]) << i;

    // 16 kHz is a third of 48 kHz, so expected starts are click frames divided by 3.
    const std::vector<runtime::WordTiming> at_16k = transcribe(16000);
    ASSERT_EQ(at_16k.size(), clicks.size());
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        // The chunk offset and the local position round separately, so a click
        // lands within one 16 kHz sample of its exact time.
        EXPECT_NEAR(static_cast<double>(at_16k[i].start), static_cast<double>(clicks[i]) / 3.0, 1.0) << i;
    }
}

}  // namespace
}  // namespace engine::audio
