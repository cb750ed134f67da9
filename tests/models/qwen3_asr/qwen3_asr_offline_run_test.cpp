// Chunk planning and merging of the offline run, with a stand-in transcriber
// that reports which frames it was given and plants words at known times.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/audio_convert.h"
#include "support/error_text.h"
#include "models/qwen3_asr/qwen3_asr_chunk_plan.h"
#include "models/qwen3_asr/qwen3_asr_internal_vad.h"
#include "models/qwen3_asr/qwen3_asr_offline_run.h"
#include "support/silero_test_data.h"

namespace engine::models::qwen3_asr {
namespace {

using test::error_of;

// Timestamp units per second for word times. The harness passes it as the run's timestamp rate,
// and the fake plants words in these units, so one second is always 16000 units whatever the
// audio's sample rate.
constexpr std::int32_t kStampRate = 16000;

// Audio whose every sample holds its frame index, so a chunk tells where it starts.
runtime::AudioBuffer indexed_audio(double seconds, std::int32_t rate, std::int32_t channels = 1) {
    // A float holds integers exactly up to 2^24, so frame indices for these lengths survive the
    // trip through the sample buffer and back through the fake's cast (70 s at 16 kHz is 1,120,000
    // frames).
    const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
    runtime::AudioBuffer audio{rate, channels, {}};
    // The buffer is interleaved: frame f, channel c sits at f·channels + c, and every channel of a
    // frame holds the same index.
    audio.samples.resize(static_cast<std::size_t>(frames * channels));
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int32_t c = 0; c < channels; ++c)
            audio.samples[static_cast<std::size_t>(f * channels + c)] = float(f);
    }
    return audio;
}

// Record of one transcriber call: where the chunk began in the source, how many frames it held,
// and the settings it was given.
struct Seen {
    std::int64_t start = 0;  // first source frame
    std::int64_t frames = 0;
    // This is a copy with the audio cleared, so tests can check per-chunk settings such as
    // max_tokens without keeping the samples.
    Qwen3ASRRequestSettings settings;
};

// Text "s<start frame>"; with `plant_words`, one word per whole second of
// the chunk, named after the second of the source audio it lies in, at the
// timestamp rate relative to the chunk.
struct FakeTranscriber {
    std::vector<Seen> seen;
    bool plant_words = false;

    // Recovers the chunk's position from the indexed samples, records the call, and answers with a
    // text that names the start frame, plus planted words when plant_words is set.
    runtime::VoiceTaskResult operator()(const Qwen3ASRRequestSettings& settings) {
        const runtime::AudioBuffer& audio = settings.audio;
        Seen chunk;
        // The first sample of an indexed chunk is its first source frame; at(0) throws if a chunk
        // arrives empty.
        chunk.start = static_cast<std::int64_t>(audio.samples.at(0));
        chunk.frames = static_cast<std::int64_t>(audio.samples.size()) / audio.channels;
        chunk.settings = settings;
        chunk.settings.audio.samples.clear();
        seen.push_back(chunk);
        runtime::VoiceTaskResult result;
        // For example, a chunk starting at 30 s at 16 kHz answers "s480000".
        result.text = runtime::TextContent{"s" + std::to_string(chunk.start), "English"};
        if (plant_words) {
            const double first_second = double(chunk.start) / audio.sample_rate;
            const double seconds = double(chunk.frames) / audio.sample_rate;
            // Plants one word per whole second that starts inside the chunk: a 17 s chunk gets
            // locals 0..16. The 1e-9 keeps a length that rounds to just above a whole number from
            // gaining an extra word.
            for (int local = 0; local + 1e-9 < seconds; ++local) {
                // The word is named by its source second, so a chunk starting at 14 s names its
                // words w14, w15, and so on; llround absorbs rounding in the division.
                const auto absolute = static_cast<long>(std::llround(first_second + local));
                // Start and end are relative to the chunk, in timestamp units, and each word lasts
                // half a second (8000 units).
                result.words.push_back({std::int64_t(local) * kStampRate, std::int64_t(local) * kStampRate + 8000,
                                        "w" + std::to_string(absolute), 0.0f});
            }
        }
        return result;
    }
};

// Wires the fake into a run context and stands in for voice activity detection: it records each
// VAD config it is handed and returns the canned vad_spans instead of analysing the audio.
struct Harness {
    FakeTranscriber fake;
    std::vector<audio::VadAudioChunkConfig> vad_configs;
    std::vector<audio::SampleSpan> vad_spans;
    double min_chunk_seconds = 1.0;

    runtime::VoiceTaskResult run(const runtime::VoiceTaskRequest& request) {
        Qwen3ASRRunContext context;
        context.transcribe = [this](const Qwen3ASRRequestSettings& s) { return fake(s); };
        // The audio is ignored here, so VAD tests choose exactly which spans get transcribed.
        context.plan_vad = [this](const runtime::AudioBuffer&, const audio::VadAudioChunkConfig& config) {
            vad_configs.push_back(config);
            return vad_spans;
        };
        // Every chunk's settings must carry this value when the request sets no token limit; the
        // first test checks all of them.
        context.default_max_tokens = 77;
        context.timestamp_rate = kStampRate;
        // With 1.0, chunk lengths below one second are refused; see the "must be at least 1"
        // cases.
        context.min_chunk_seconds = min_chunk_seconds;
        return run_qwen3_asr_offline(request, context);
    }
};

runtime::VoiceTaskRequest request_of(runtime::AudioBuffer audio, runtime::OptionMap options = {}) {
    runtime::VoiceTaskRequest request;
    request.audio = std::move(audio);
    request.options = std::move(options);
    return request;
}

// Turns each recorded call into a half-open [start, end) pair of source frames, for direct
// comparison with the expected plans.
std::vector<std::pair<std::int64_t, std::int64_t>> seen_spans(const FakeTranscriber& fake) {
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const Seen& s : fake.seen) spans.emplace_back(s.start, s.start + s.frames);
    return spans;
}

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

// With no mode, and without timestamps, the run cuts fixed 30 s windows and joins the chunk texts
// with single spaces. In the timestamp case every chunk keeps 15 s and also hears 1 s on each side
// that exists: [0,16), [14,31), [29,40) in seconds, which gives start frames 0, 224000 and 464000.
TEST(Qwen3ASROfflineRun, PlansFixedChunksAndJoinsTheirTexts) {
    struct Case {
        const char* name;
        double seconds;
        runtime::OptionMap options;
        Spans spans;  // frames at 16 kHz
        std::string text;
    };
    const std::int64_t s = 16000;
    const std::vector<Case> cases = {
        {"20 s, defaults", 20, {}, {{0, 20 * s}}, "s0"},
        {"70 s, defaults", 70, {}, {{0, 30 * s}, {30 * s, 60 * s}, {60 * s, 70 * s}}, "s0 s480000 s960000"},
        {"5 s windows",
         12,
         {{"audio_chunk_seconds", "5"}},
         {{0, 5 * s}, {5 * s, 10 * s}, {10 * s, 12 * s}},
         "s0 s80000 s160000"},
        {"mode none", 70, {{"audio_chunk_mode", "none"}}, {{0, 70 * s}}, "s0"},
        {"fixed, timestamps: 15 s kept, 1 s context",
         40,
         {{"audio_chunk_mode", "fixed"}, {"return_timestamps", "true"}, {"qwen3_asr.preserve_punctuation", "1"}},
         {{0, 16 * s}, {14 * s, 31 * s}, {29 * s, 40 * s}},
         "s0 s224000 s464000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        // No words are planted here, so the text is always the join of the chunk texts.
        const runtime::VoiceTaskResult result = harness.run(request_of(indexed_audio(c.seconds, 16000), c.options));
        EXPECT_EQ(seen_spans(harness.fake), c.spans);
        ASSERT_TRUE(result.text);
        EXPECT_EQ(result.text->text, c.text);
        EXPECT_EQ(result.text->language, "English");
        // None of these plans consults voice activity, not even the auto default.
        EXPECT_TRUE(harness.vad_configs.empty());
        for (const Seen& seen : harness.fake.seen) EXPECT_EQ(seen.settings.max_tokens, 77);
    }
}

// Trace for the middle chunk, [14 s, 31 s): it plants w14..w30, keeps only w15..w29, and shifts
// each by 14 s, so local second 1 becomes 15·kStampRate. At 44.1 kHz the start frame 617400 maps
// to the same 224000 units.
TEST(Qwen3ASROfflineRun, MovesWordsToSourceTimeAndDropsContextWords) {
    // 40 s with timestamps in 15 s fixed chunks; each chunk also hears one
    // second on both sides, whose words belong to the neighbours.
    for (const auto& [rate, channels] : std::vector<std::pair<std::int32_t, std::int32_t>>{{16000, 1}, {44100, 2}}) {
        SCOPED_TRACE(rate);
        Harness harness;
        harness.fake.plant_words = true;
        const runtime::VoiceTaskResult result = harness.run(request_of(
            indexed_audio(40, rate, channels), {{"audio_chunk_mode", "fixed"}, {"return_timestamps", "true"}}));
        ASSERT_EQ(harness.fake.seen.size(), 3u);
        // Each source second is kept by exactly one chunk, so the 40 words come out one per
        // second, in order, with none repeated.
        ASSERT_EQ(result.words.size(), 40u);
        std::string expected_text;
        for (int second = 0; second < 40; ++second) {
            const runtime::WordTiming& word = result.words[static_cast<std::size_t>(second)];
            EXPECT_EQ(word.word, "w" + std::to_string(second));
            EXPECT_EQ(word.start, std::int64_t(second) * kStampRate);
            EXPECT_EQ(word.end, std::int64_t(second) * kStampRate + 8000);
            expected_text += (second ? " w" : "w") + std::to_string(second);
        }
        // Two or more chunks with words: the text is rebuilt from the words.
        ASSERT_TRUE(result.text);
        EXPECT_EQ(result.text->text, expected_text);
    }
}

// With a single chunk, the transcriber's own text ("s0") stands even though words exist, and word
// times stay as planted because the chunk starts at zero.
TEST(Qwen3ASROfflineRun, OneChunkKeepsItsOwnTextAndShiftsNothing) {
    Harness harness;
    harness.fake.plant_words = true;
    const runtime::VoiceTaskResult result =
        harness.run(request_of(indexed_audio(3, 16000), {{"audio_chunk_mode", "none"}, {"return_timestamps", "1"}}));
    ASSERT_TRUE(result.text);
    EXPECT_EQ(result.text->text, "s0");
    ASSERT_EQ(result.words.size(), 3u);
    EXPECT_EQ(result.words[2].start, 2 * kStampRate);
}

// The expected sizes are the seconds times the audio rate: 15 s is 240000 frames, 0.5 s is 8000
// and 0.25 s is 4000.
TEST(Qwen3ASROfflineRun, VoiceActivityPlans) {
    const std::int64_t s = 16000;
    {
        // Timestamps without a mode plan by voice activity: 15 s spans, 0.5 s
        // gaps, 0.25 s padding at the audio's rate.
        Harness harness;
        // Spans [1 s, 3 s) and [5 s, 9 s) make the fake plant w1, w2 and then w5..w8, six words in
        // all. words[2] is w5, shifted by the 5 s start of its span.
        harness.vad_spans = {{s, 3 * s}, {5 * s, 9 * s}};
        harness.fake.plant_words = true;
        const runtime::VoiceTaskResult result =
            harness.run(request_of(indexed_audio(10, 16000), {{"return_timestamps", "true"}}));
        ASSERT_EQ(harness.vad_configs.size(), 1u);
        EXPECT_EQ(harness.vad_configs[0].max_chunk_samples, 15 * s);
        EXPECT_EQ(harness.vad_configs[0].merge_gap_samples, 8000);
        EXPECT_EQ(harness.vad_configs[0].padding_samples, 4000);
        EXPECT_EQ(seen_spans(harness.fake), (Spans{{s, 3 * s}, {5 * s, 9 * s}}));
        ASSERT_EQ(result.words.size(), 6u);
        EXPECT_EQ(result.words[0].word, "w1");
        EXPECT_EQ(result.words[0].start, s);
        EXPECT_EQ(result.words[2].word, "w5");
        EXPECT_EQ(result.words[2].start, 5 * s);
    }
    {
        // Nothing heard: an empty text in the request's language, no transcription.
        Harness harness;
        // audio_chunk_seconds sets the VAD span limit in frames at the audio's own rate: 8 × 44100
        // = 352800.
        runtime::VoiceTaskRequest request =
            request_of(indexed_audio(4, 44100), {{"audio_chunk_mode", "vad"}, {"audio_chunk_seconds", "8"}});
        // With no span to transcribe, the result's language comes from the request's text.
        request.text = runtime::TextContent{"", "German"};
        const runtime::VoiceTaskResult result = harness.run(request);
        EXPECT_TRUE(harness.fake.seen.empty());
        EXPECT_EQ(harness.vad_configs.at(0).max_chunk_samples, 8 * 44100);
        ASSERT_TRUE(result.text);
        EXPECT_EQ(result.text->text, "");
        EXPECT_EQ(result.text->language, "German");
        EXPECT_TRUE(result.words.empty());
    }
}

TEST(Qwen3ASROfflineRun, RefusesBadPlansWithTheirMessages) {
    // One second of stereo is 32000 samples; removing one leaves 31999, which does not split into
    // two channels.
    runtime::AudioBuffer odd_stereo = indexed_audio(1, 16000, 2);
    odd_stereo.samples.pop_back();
    const std::vector<std::pair<runtime::VoiceTaskRequest, std::string>> cases = {
        {request_of(indexed_audio(1, 16000), {{"audio_chunk_mode", "quiet_energy"}}),
         "Qwen3 ASR does not support audio_chunk_mode=quiet_energy"},
        {request_of(indexed_audio(1, 16000), {{"audio_chunk_seconds", "0"}}),
         "Qwen3 ASR audio_chunk_seconds must be positive"},
        {request_of(indexed_audio(1, 16000), {{"audio_chunk_mode", "vad"}, {"audio_chunk_seconds", "-2"}}),
         "Qwen3 ASR audio_chunk_seconds must be positive"},
        {request_of(indexed_audio(1, 16000), {{"audio_chunk_seconds", "0.0001"}}),
         "Qwen3 ASR audio_chunk_seconds must be at least 1 (one audio encoder chunk), got 0.0001"},
        {request_of(indexed_audio(1, 16000), {{"audio_chunk_mode", "vad"}, {"audio_chunk_seconds", "0.999"}}),
         "Qwen3 ASR audio_chunk_seconds must be at least 1 (one audio encoder chunk), got 0.999"},
        {request_of(indexed_audio(1, 16000), {{"audio_chunk_seconds", "nan"}}),
         "audio_chunk_seconds must be a finite float"},
        {request_of(indexed_audio(1, 16000), {{"audio_chunk_mode", "sometimes"}}),
         "audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none"},
        {request_of(odd_stereo), "Qwen3 ASR audio samples must be divisible by channel count"},
        {request_of(runtime::AudioBuffer{16000, 0, {}}), "Qwen3 ASR audio chunking requires positive audio channels"},
        {request_of(runtime::AudioBuffer{16000, 1, {}}), "Audio chunker requires positive input samples"},
        {runtime::VoiceTaskRequest{}, "Qwen3 ASR run() requires audio_input"},
    };
    for (const auto& [request, message] : cases) {
        Harness harness;
        EXPECT_EQ(error_of([&] { harness.run(request); }), message);
        // Every refusal happens before any chunk reaches the transcriber.
        EXPECT_TRUE(harness.fake.seen.empty());
    }

    // A package with a one-sample hop has a two-sample encoder chunk (0.125 ms
    // at 16 kHz), so it lets through a chunk length that holds no frame of
    // audio at the lowest accepted rate.
    Qwen3ASRConfig one_sample_hop;
    // Per the comment above, the minimum then falls to 0.000125 s, so 0.0002 s passes the minimum
    // check, yet at 1000 Hz it is only 0.2 of a frame.
    one_sample_hop.audio.n_window = 1;
    one_sample_hop.feature.hop_length = 1;
    for (const char* mode : {"fixed", "vad"}) {
        SCOPED_TRACE(mode);
        Harness harness;
        harness.min_chunk_seconds = qwen3_asr_min_chunk_seconds(one_sample_hop);
        const runtime::VoiceTaskRequest request =
            request_of(indexed_audio(1, 1000), {{"audio_chunk_mode", mode}, {"audio_chunk_seconds", "0.0002"}});
        EXPECT_EQ(error_of([&] { harness.run(request); }), "Qwen3 ASR audio_chunk_seconds produced an empty chunk");
        EXPECT_TRUE(harness.fake.seen.empty());
        // In vad mode the empty chunk is refused before a VAD config is built.
        EXPECT_TRUE(harness.vad_configs.empty());
    }
}

// The real Silero VAD package: audio at another rate and channel count plans
// the same speech as the 16 kHz mono original.
TEST(Qwen3ASRInternalVad, PlansSpeechAtAnyRate) {
    const std::vector<float>& mono = silero_vad::testing::speech_pause_samples();
    const audio::VadAudioChunkConfig config16{15 * 16000, 8000, 4000};
    // These are the same durations as config16, measured at 44.1 kHz: 15 s, 0.5 s and 0.25 s.
    const audio::VadAudioChunkConfig config44{15 * 44100, 22050, 11025};
    Qwen3ASRInternalVad vad(silero_vad::testing::silero_model_dir(), runtime::BackendOptions{});
    // Constructing the detector does not load its model.
    EXPECT_FALSE(vad.loaded());
    const std::vector<audio::SampleSpan> at16 = vad.plan(runtime::AudioBuffer{16000, 1, mono}, config16);
    ASSERT_FALSE(at16.empty());
    runtime::AudioBuffer stereo44{44100, 2, {}};
    // Upsamples the 16 kHz mono speech to 44.1 kHz and writes each value into both channels, so a
    // downmix of the stereo buffer gives back the upsampled signal.
    const std::vector<float> up = audio::convert_samples_to_mono_at_rate(mono, 16000, 1, 44100);
    for (float v : up) stereo44.samples.insert(stereo44.samples.end(), {v, v});
    const std::vector<audio::SampleSpan> at44 = vad.plan(stereo44, config44);
    ASSERT_EQ(at44.size(), at16.size());
    const std::int64_t frames44 = static_cast<std::int64_t>(up.size());
    for (std::size_t i = 0; i < at16.size(); ++i) {
        // Within one 32 ms detector step of the 16 kHz plan, in the 44.1 kHz frames.
        EXPECT_NEAR(double(at44[i].start) / 44100, double(at16[i].start) / 16000, 0.04) << i;
        EXPECT_NEAR(double(at44[i].end) / 44100, double(at16[i].end) / 16000, 0.04) << i;
        // Padding must never push a span's end past the 44.1 kHz frame count.
        EXPECT_LE(at44[i].end, frames44);
    }
}

// A missing package is not an error at construction; it surfaces only when session() is asked for.
// The message names both the path and the option that sets it.
TEST(Qwen3ASRInternalVad, MissingPackageNamesTheOption) {
    Qwen3ASRInternalVad vad("/nonexistent/silero_vad", runtime::BackendOptions{});
    const std::string message = error_of([&] { vad.session(); });
    EXPECT_NE(message.find("/nonexistent/silero_vad"), std::string::npos) << message;
    EXPECT_NE(message.find("qwen3_asr.vad_model_path"), std::string::npos) << message;
}

}  // namespace
}  // namespace engine::models::qwen3_asr
