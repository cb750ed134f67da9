/*
 * Runs SileroVADSession end to end on the bundled fixture in offline and streaming modes. Offline,
 * run() turns a whole buffer into speech segments in frame positions once prepare() has succeeded.
 * In streaming mode, start_stream or reset is followed by contiguous 512-sample mono chunks. Each
 * chunk yields SpeechStart and end events, which must match the offline runtime's probabilities
 * fed through a SileroStreamTracker; finish and finalize then return the collected segments. Other
 * tests check call-order rules, per-request options, construction checks, and that refused chunks
 * leave state unchanged.
 */
#include "models/silero_vad/silero_session.h"

#include <gtest/gtest.h>

#include <memory>

#include "assets/safetensors_source.h"
#include "support/error_text.h"
#include "support/silero_test_data.h"

namespace engine::models::silero_vad {
namespace {

using runtime::RunMode;
using runtime::VoiceTaskKind;
using test::error_of;

// Fresh weights from the bundled checkpoint for each session.
std::shared_ptr<const SileroWeights> bundled_weights() {
    return std::make_shared<SileroWeights>(
        SileroWeights{assets::open_safetensors_source(testing::silero_model_file())});
}

// Uses one backend thread and passes options as session options, which are read at construction,
// so a bad option fails there.
std::unique_ptr<SileroVADSession> make_session(RunMode mode, runtime::StringMap options = {},
                                               VoiceTaskKind task = VoiceTaskKind::Vad) {
    runtime::SessionOptions session_options;
    session_options.backend.threads = 1;
    session_options.options = std::move(options);
    return std::make_unique<SileroVADSession>(runtime::VoiceTaskSelection{task, mode}, session_options,
                                              bundled_weights());
}

runtime::VoiceTaskRequest audio_request(std::vector<float> samples, std::int32_t rate = 16000,
                                        std::int32_t channels = 1) {
    runtime::VoiceTaskRequest request;
    request.audio = runtime::AudioBuffer{rate, channels, std::move(samples)};
    return request;
}

// A contract for mono audio at the given rate.
runtime::RequestContract contract_at(std::int32_t rate) {
    runtime::RequestContract contract;
    contract.audio = runtime::AudioContract{rate, 1, 0};
    return contract;
}

// Speech lies in about 1.0-6.0 s and 8.0-13.1 s of the fixture.
void expect_inside_speech(std::int64_t start, std::int64_t end) {
    // At 16 kHz, 15000 to 97000 is about 0.94 to 6.06 s and 127000 to 210500 about 7.94 to 13.16
    // s, a little wider than the speech, which leaves room for segment padding.
    const bool first = start >= 15000 && end <= 97000;
    const bool second = start >= 127000 && end <= 210500;
    EXPECT_TRUE(first || second) << start << " - " << end;
    EXPECT_LT(start, end);
}

// Offline segments fall inside the known speech, cover both regions, and carry score 1 and no
// text.
TEST(SileroSession, OfflineSegmentsLieInsideTheSpeech) {
    auto session = make_session(RunMode::Offline);
    session->prepare(contract_at(16000));
    const std::vector<float>& audio = testing::speech_pause_samples();
    const runtime::VoiceTaskResult result = session->run(audio_request(audio));
    ASSERT_FALSE(result.segments.empty());
    bool in_first = false, in_second = false;
    for (const auto& s : result.segments) {
        expect_inside_speech(s.start, s.end);
        // A segment ending by 97000 counts for the first region, and one starting at or after
        // 127000 counts for the second.
        in_first |= s.end <= 97000;
        in_second |= s.start >= 127000;
        EXPECT_EQ(s.score, 1.0f);
        EXPECT_TRUE(s.text.empty());
    }
    EXPECT_TRUE(in_first && in_second);
    // An offline VAD result holds segments only, with no text or audio.
    EXPECT_FALSE(result.text || result.audio);

    // Stereo with equal channels gives the same segments in mono positions.
    std::vector<float> stereo;
    // Each sample is interleaved twice, left then right, so the stereo buffer holds twice as many
    // samples as the mono one.
    for (float s : audio) stereo.insert(stereo.end(), {s, s});
    const auto stereo_result = session->run(audio_request(stereo, 16000, 2));
    ASSERT_EQ(stereo_result.segments.size(), result.segments.size());
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        EXPECT_EQ(stereo_result.segments[i].start, result.segments[i].start);
        EXPECT_EQ(stereo_result.segments[i].end, result.segments[i].end);
    }

    // A request option applies to that run only; an empty value keeps the session's.
    const auto segments_of = [](const runtime::VoiceTaskResult& r) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& s : r.segments) out.emplace_back(s.start, s.end);
        return out;
    };
    // The request sets threshold 0.9 on the default session, while a second session has 0.9 as its
    // own option. Both must give the same segments, different from the defaults, and the next
    // plain run must return the default segments.
    auto strict = audio_request(audio);
    strict.options["threshold"] = "0.9";
    auto strict_session = make_session(RunMode::Offline, {{"threshold", "0.9"}});
    strict_session->prepare({});
    const auto strict_segments = segments_of(session->run(strict));
    EXPECT_EQ(strict_segments, segments_of(strict_session->run(audio_request(audio))));
    EXPECT_NE(strict_segments, segments_of(result));
    EXPECT_EQ(segments_of(session->run(audio_request(audio))), segments_of(result));
    auto empty_value = audio_request(audio);
    empty_value.options["threshold"] = "";
    EXPECT_EQ(session->run(empty_value).segments.size(), result.segments.size());

    // Empty input and 1000 silent samples give no segments rather than an error.
    EXPECT_TRUE(session->run(audio_request({})).segments.empty());
    EXPECT_TRUE(session->run(audio_request(std::vector<float>(1000, 0.0f))).segments.empty());
}

// Covers errors before prepare, bad rates, malformed requests, and streaming calls on an offline
// session.
TEST(SileroSession, OfflineErrors) {
    auto session = make_session(RunMode::Offline);
    const std::string rate = "Silero VAD 16k model only supports sample_rate=16000";
    EXPECT_EQ(error_of([&] { session->run(audio_request({0.0f})); }),
              "session prepare() must be called before Silero VAD run()");
    EXPECT_EQ(error_of([&] { session->prepare(contract_at(44100)); }), rate);
    session->prepare(runtime::RequestContract{});  // no audio: prepares for 16 kHz
    // A contract rate of 0 is accepted, just like a contract with no audio.
    session->prepare(contract_at(0));
    EXPECT_EQ(error_of([&] { session->run(audio_request(std::vector<float>(512), 44100)); }), rate);
    EXPECT_EQ(error_of([&] { session->run(runtime::VoiceTaskRequest{}); }),
              "Silero VAD offline run requires audio_input");
    // A request rate of 0 gets its own message, unlike 44100, which fails the model's rate check.
    EXPECT_EQ(error_of([&] { session->run(audio_request({0.0f}, 0)); }),
              "Silero VAD offline run requires a positive sample rate");
    EXPECT_EQ(error_of([&] { session->run(audio_request({0.0f}, 16000, 0)); }),
              "Silero VAD offline run requires a positive channel count");
    // Three samples cannot split into 2 channels.
    EXPECT_EQ(error_of([&] {
                  session->run(audio_request({0.0f, 0.0f, 0.0f}, 16000, 2));
              }),
              "interleaved audio sample count must be divisible by channel count");
    auto bad_option = audio_request({0.0f});
    bad_option.options["threshold"] = "abc";
    EXPECT_NE(error_of([&] { session->run(bad_option); }), "<no error>");
    EXPECT_EQ(error_of([&] {
                  session->process_audio_chunk({16000, 1, 0, std::vector<float>(512)});
              }),
              "Silero VAD process_audio_chunk called on non-streaming session");
    EXPECT_EQ(error_of([&] { session->finalize(); }), "Silero VAD finalize called on non-streaming session");
    session->reset();                                                                     // allowed in both modes
    EXPECT_EQ(session->run(audio_request(std::vector<float>(512))).segments.size(), 0u);  // still usable

    // A failed prepare leaves the session unprepared until the next good one.
    EXPECT_EQ(error_of([&] { session->prepare(contract_at(8000)); }), rate);
    EXPECT_EQ(error_of([&] { session->run(audio_request({0.0f})); }),
              "session prepare() must be called before Silero VAD run()");
    session->prepare(contract_at(16000));
    EXPECT_TRUE(session->run(audio_request({0.0f})).segments.empty());
}

// The task kind must be Vad. With both an Asr task and a bad weight type, the weight type message
// comes out, so the weight type is read before the task kind is checked.
TEST(SileroSession, ConstructionChecks) {
    EXPECT_EQ(error_of([] { make_session(RunMode::Offline, {}, VoiceTaskKind::Asr); }),
              "Silero VAD only supports VoiceTaskKind::Vad");
    EXPECT_EQ(error_of([] {
                  make_session(RunMode::Offline, {{"silero_vad.weight_type", "q4_0"}}, VoiceTaskKind::Asr);
              }),
              "silero_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0");
    EXPECT_NE(error_of([] { make_session(RunMode::Offline, {{"min_speech_duration_ms", "x"}}); }), "<no error>");
    // In streaming mode, "F16" is reported back as f16.
    EXPECT_EQ(make_session(RunMode::Streaming, {{"silero_vad.weight_type", "F16"}})->weight_type(),
              assets::TensorStorageType::f16);
}

// A 16 kHz mono chunk starting at the given frame, 512 silent samples unless others are given.
runtime::StreamAudioChunk chunk_at(std::uint64_t frame, std::vector<float> samples = std::vector<float>(512, 0.0f)) {
    return {16000, 1, frame, std::move(samples)};
}

// Checks streaming events against an independent chain: offline probabilities for the same whole
// chunks, fed to a fresh SileroStreamTracker with default options.
TEST(SileroSession, StreamingEventsFollowTheChunkProbabilities) {
    auto session = make_session(RunMode::Streaming);
    // start_stream needs prepare first, and its error text names reset().
    EXPECT_EQ(error_of([&] { session->start_stream({}); }),
              "session prepare() must be called before Silero VAD reset()");
    session->prepare({});
    session->start_stream({});
    EXPECT_EQ(session->stream_policy().chunk_samples, 512u);

    const std::vector<float>& audio = testing::speech_pause_samples();
    // Only whole chunks are streamed, so a trailing partial chunk is left out of both paths.
    const std::size_t chunks = audio.size() / 512;
    // Independent probabilities: the offline path over the same whole chunks.
    SileroVADRuntime reference(bundled_weights(), session->backend().handle(), 0, assets::TensorStorageType::native);
    const std::vector<float> whole(audio.begin(), audio.begin() + chunks * 512);
    const std::vector<float> probabilities =
        reference.window_probabilities(whole, 1, static_cast<std::int64_t>(whole.size()), 16000);

    // The events the streaming rules give for those probabilities.
    SileroStreamTracker expected_tracker;
    // open tells whether a segment is open, start holds its start sample, and ends counts closed
    // segments.
    int open = 0;
    std::int64_t start = -1;
    std::size_t ends = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::vector<float> samples(audio.begin() + c * 512, audio.begin() + (c + 1) * 512);
        const auto event = session->process_audio_chunk(chunk_at(c * 512, samples));
        EXPECT_FALSE(event.is_final);
        const auto expected =
            expected_tracker.stream_events(probabilities[c], SileroVADOptions{}, static_cast<std::int64_t>(c * 512));
        ASSERT_EQ(event.voice_activity.size(), expected.voice_activity.size()) << "chunk " << c;
        for (std::size_t i = 0; i < expected.voice_activity.size(); ++i) {
            EXPECT_EQ(event.voice_activity[i].state, expected.voice_activity[i].state);
            EXPECT_EQ(event.voice_activity[i].sample, expected.voice_activity[i].sample);
        }
        for (const auto& item : event.voice_activity) {
            EXPECT_NEAR(item.probability, probabilities[c], 1e-5f);
            if (item.state == runtime::VoiceActivityState::SpeechStart) {
                EXPECT_EQ(open, 0);
                // Starts need a probability of at least 0.5, the default threshold; ends need one
                // below 0.35, the default negative threshold.
                EXPECT_GE(item.probability, 0.5f);
                open = 1;
                start = item.sample;
            } else {
                EXPECT_EQ(open, 1);
                EXPECT_LT(item.probability, 0.35f);
                ASSERT_TRUE(item.segment.has_value());
                EXPECT_EQ(item.segment->start, start);
                expect_inside_speech(item.segment->start, item.segment->end);
                open = 0;
                ++ends;
            }
        }
    }
    EXPECT_GE(ends, 2u);
    // Every event came back from process_audio_chunk, so none remain queued.
    EXPECT_FALSE(session->next_event().has_value());
    const auto final_result = session->finish();
    EXPECT_EQ(final_result.segments.size(), ends);
    // Streamed segments score 0.5, unlike the 1.0 of offline segments.
    for (const auto& s : final_result.segments) EXPECT_EQ(s.score, 0.5f);
    EXPECT_EQ(session->finalize().segments.size(), ends);  // finalize keeps the tracker
    // An offline run is refused on a streaming session.
    EXPECT_EQ(error_of([&] { session->run(audio_request({0.0f})); }),
              "Silero VAD offline run called on non-offline session");
}

// A chunk's frame must equal the tracker's next_frame, which advances by 512 for each accepted
// chunk.
TEST(SileroSession, StreamingChunkChecks) {
    auto session = make_session(RunMode::Streaming);
    EXPECT_EQ(error_of([&] { session->process_audio_chunk(chunk_at(0)); }),
              "session prepare() must be called before Silero VAD process_audio_chunk()");
    EXPECT_EQ(error_of([&] { session->finalize(); }), "session prepare() must be called before Silero VAD finalize()");
    session->prepare({});
    session->reset();
    for (std::uint64_t frame : {0u, 512u, 1024u}) session->process_audio_chunk(chunk_at(frame));
    // 2000 skips past the expected 1536 and is refused without advancing next_frame.
    EXPECT_EQ(error_of([&] { session->process_audio_chunk(chunk_at(2000)); }),
              "Silero VAD streaming chunks must be contiguous");
    EXPECT_EQ(session->runtime().tracker().next_frame, 1536);
    session->process_audio_chunk(chunk_at(1536));

    const std::vector<float> hidden = session->runtime().hidden();
    struct Bad {
        runtime::StreamAudioChunk chunk;
        const char* message;
    };
    // Each bad chunk starts at the expected frame 2048, so only its size, channel count or rate is
    // wrong.
    const std::vector<Bad> bad = {
        {{16000, 1, 2048, std::vector<float>(511)}, "Silero VAD streaming chunk must contain exactly 512 samples"},
        {{16000, 1, 2048, std::vector<float>(513)}, "Silero VAD streaming chunk must contain exactly 512 samples"},
        {{16000, 2, 2048, std::vector<float>(1024)}, "Silero VAD streaming currently requires mono audio"},
        {{8000, 1, 2048, std::vector<float>(512)}, "Silero VAD 16k model only supports sample_rate=16000"},
        {{0, 1, 2048, std::vector<float>(512)}, "Silero VAD streaming requires a positive sample rate"},
    };
    for (const Bad& b : bad) EXPECT_EQ(error_of([&] { session->process_audio_chunk(b.chunk); }), b.message);
    EXPECT_EQ(session->runtime().hidden(), hidden);  // refused chunks leave the state alone
    EXPECT_EQ(session->runtime().tracker().next_frame, 2048);

    // After reset the first chunk may start at any frame, here 96000. Contiguity holds from then
    // on, so repeating 96000 is refused and 96512 is accepted.
    session->reset();
    session->process_audio_chunk(chunk_at(96000));
    EXPECT_EQ(error_of([&] { session->process_audio_chunk(chunk_at(96000)); }),
              "Silero VAD streaming chunks must be contiguous");
    session->process_audio_chunk(chunk_at(96512));
}

}  // namespace
}  // namespace engine::models::silero_vad
