// Voice-activity detection through the C interface with the bundled Silero
// VAD package and the speech/pause fixture.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "assets/safetensors_format.h"
#include "assets/tensor_source_factory.h"
#include "korvel.h"
#include "support/silero_test_data.h"
#include "support/temp_dir.h"
#include "support/vad_run_error.h"

namespace {

using engine::models::silero_vad::testing::silero_model_dir;
using engine::models::silero_vad::testing::silero_model_file;
using engine::models::silero_vad::testing::speech_pause_samples;

// The fixture's speech in 16 kHz sample positions is 15000 to 97000 and 127000 to 210500. A span
// passes only if it is non-empty and lies wholly inside one region. An end with no earlier start
// (start -1) fails.
bool inside_speech(std::int64_t start, std::int64_t end) {
    return start < end && ((start >= 15000 && end <= 97000) || (start >= 127000 && end <= 210500));
}

class SileroVadApi : public ::testing::Test {
protected:
    // Each test gets a new registry created with a null first argument.
    void SetUp() override { ASSERT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK) << korvel_last_error(); }
    // Frees in reverse order of creation: session, then model, then registry.
    void TearDown() override {
        korvel_session_free(session);
        korvel_model_free(model);
        korvel_registry_free(registry);
    }
    // The model is loaded only on the first call, and later path arguments are ignored. Every call
    // replaces the session, so a new mode or new options take effect.
    void open(const std::string& path, const char* mode, const korvel_options* options = nullptr) {
        if (model == nullptr) {
            ASSERT_EQ(korvel_model_load(registry, path.c_str(), nullptr, nullptr, &model), KORVEL_OK)
                << korvel_last_error();
            EXPECT_STREQ(korvel_model_family(model), "silero_vad");
        }
        // Cleared first so that, if creation fails without writing the out-pointer, TearDown does
        // not free the old session a second time.
        korvel_session_free(session);
        session = nullptr;
        korvel_session_params params{"cpu", 0, 1};
        ASSERT_EQ(korvel_session_create(model, "vad", mode, &params, options, &session), KORVEL_OK)
            << korvel_last_error();
    }
    // Runs the fixture offline; checks every segment lies inside speech and
    // both speech regions are found.
    void expect_fixture_segments() {
        const std::vector<float>& audio = speech_pause_samples();
        korvel_request* request = korvel_request_create();
        // The whole fixture goes in as one mono 16 kHz request.
        ASSERT_EQ(korvel_request_set_audio(request, audio.data(), audio.size(), 16000, 1), KORVEL_OK);
        korvel_result* result = nullptr;
        ASSERT_EQ(korvel_session_run(session, request, &result), KORVEL_OK) << korvel_last_error();
        korvel_request_free(request);
        bool first = false, second = false;
        for (size_t i = 0; i < korvel_result_segment_count(result); ++i) {
            int64_t start = 0, end = 0;
            float score = 0;
            ASSERT_EQ(korvel_result_segment(result, i, &start, &end, &score, nullptr), KORVEL_OK);
            EXPECT_TRUE(inside_speech(start, end)) << start << " - " << end;
            // Each offline segment scores exactly 1.0.
            EXPECT_EQ(score, 1.0f);
            // Given inside_speech, an end at or before 97000 marks the first region and a start at
            // or after 127000 marks the second.
            first |= end <= 97000;
            second |= start >= 127000;
        }
        EXPECT_TRUE(first && second);
        korvel_result_free(result);
    }
    korvel_registry* registry = nullptr;
    korvel_model* model = nullptr;
    korvel_session* session = nullptr;
};

TEST_F(SileroVadApi, OfflineSegmentsFromThePackageDirectory) {
    open(silero_model_dir().string(), "offline");
    expect_fixture_segments();

    const std::vector<float>& audio = speech_pause_samples();
    korvel_request* request = korvel_request_create();
    korvel_result* result = nullptr;
    // The request accepts 44100 Hz, which is within its range, but the run rejects it because the
    // model handles only 16000 Hz.
    ASSERT_EQ(korvel_request_set_audio(request, audio.data(), 1000, 44100, 1), KORVEL_OK);
    EXPECT_NE(korvel_session_run(session, request, &result), KORVEL_OK);
    EXPECT_STREQ(korvel_last_error(), "Silero VAD 16k model only supports sample_rate=16000");
    ASSERT_EQ(korvel_request_set_audio(request, audio.data(), 1000, 16000, 1), KORVEL_OK);
    // The option is parsed at run time; "high" is not a number, and the failed float conversion's
    // message is reported.
    ASSERT_EQ(korvel_request_set_option(request, "threshold", "high"), KORVEL_OK);
    EXPECT_NE(korvel_session_run(session, request, &result), KORVEL_OK);
    EXPECT_STREQ(korvel_last_error(), "invalid stof argument");
    korvel_request_free(request);
}

TEST_F(SileroVadApi, EveryWeightTypeFindsTheSpeech) {
    korvel_options* options = korvel_options_create();
    // The model file loads once; each type builds a new session with the same options object,
    // whose weight-type key is overwritten each time.
    for (const char* type : {"native", "f32", "f16", "bf16", "q8_0"}) {
        SCOPED_TRACE(type);
        ASSERT_EQ(korvel_options_set(options, "silero_vad.weight_type", type), KORVEL_OK);
        open(silero_model_file().string(), "offline", options);
        expect_fixture_segments();
    }
    korvel_options_free(options);
}

TEST_F(SileroVadApi, StreamingEventsFromTheWeightsFile) {
    open(silero_model_file().string(), "streaming");
    // The session is prepared before the stream policy is read; the chunk reported is 512 samples.
    ASSERT_EQ(korvel_session_prepare(session, nullptr), KORVEL_OK) << korvel_last_error();
    uint64_t chunk = 0;
    ASSERT_EQ(korvel_stream_policy(session, nullptr, nullptr, &chunk, nullptr), KORVEL_OK);
    ASSERT_EQ(chunk, 512u);
    ASSERT_EQ(korvel_stream_start(session, nullptr), KORVEL_OK) << korvel_last_error();

    const std::vector<float>& audio = speech_pause_samples();
    int starts = 0, ends = 0;
    int64_t open_start = -1;
    // Only whole 512-sample chunks are pushed, so a trailing part shorter than 512 is never sent.
    // `at` is the absolute start sample of each chunk.
    for (uint64_t at = 0; at + 512 <= audio.size(); at += 512) {
        korvel_event* event = nullptr;
        ASSERT_EQ(korvel_stream_push(session, audio.data() + at, 512, 16000, 1, at, &event), KORVEL_OK)
            << korvel_last_error();
        EXPECT_EQ(korvel_event_is_final(event), 0);  // the finish ends a stream, not an event
        for (size_t i = 0; i < korvel_event_voice_activity_count(event); ++i) {
            int state = -1;
            int64_t sample = 0;
            float probability = -1;
            ASSERT_EQ(korvel_event_voice_activity(event, i, &state, &sample, &probability), KORVEL_OK);
            // State 0 opens speech at its sample. Any other state closes it and must fall inside
            // the region that open_start began.
            if (state == 0) {
                ++starts;
                open_start = sample;
                EXPECT_GE(probability, 0.5f);
            } else {
                ++ends;
                EXPECT_TRUE(inside_speech(open_start, sample)) << open_start << " - " << sample;
                // Ends come below 0.35 and starts at 0.5 or above, so the start and end levels
                // differ.
                EXPECT_LT(probability, 0.35f);
            }
        }
        korvel_event_free(event);
    }
    // At least one end per speech region, and every start was closed before the last chunk.
    EXPECT_GE(ends, 2);
    EXPECT_EQ(starts, ends);

    struct Bad {
        uint64_t frames;
        int rate;
        int channels;
        uint64_t start;
        const char* message;
    };
    // `next` is the first sample after the last pushed chunk, the only contiguous start. Each bad
    // push differs from a valid one in a single field: 8000 Hz, 2 channels (256 frames of 2 give
    // 512 samples), 500 frames, or a start one sample too late.
    const uint64_t next = (audio.size() / 512) * 512;
    const std::vector<float> zeros(1024, 0.0f);
    for (const Bad& b : {Bad{512, 8000, 1, next, "Silero VAD 16k model only supports sample_rate=16000"},
                         Bad{256, 16000, 2, next, "Silero VAD streaming currently requires mono audio"},
                         Bad{500, 16000, 1, next, "Silero VAD streaming chunk must contain exactly 512 samples"},
                         Bad{512, 16000, 1, next + 1, "Silero VAD streaming chunks must be contiguous"}}) {
        EXPECT_NE(korvel_stream_push(session, zeros.data(), b.frames, b.rate, b.channels, b.start, nullptr), KORVEL_OK);
        EXPECT_STREQ(korvel_last_error(), b.message);
    }
    korvel_result* result = nullptr;
    // The stream can still finish after all four rejected pushes.
    ASSERT_EQ(korvel_stream_finish(session, &result), KORVEL_OK) << korvel_last_error();
    // The finish reports exactly as many segments as the end events seen while streaming.
    EXPECT_EQ(korvel_result_segment_count(result), static_cast<size_t>(ends));
    korvel_result_free(result);
}

// min_speech_duration_ms drops short speech offline; a stream reports every
// segment that ended in it, whatever its length, and drops only the speech
// still open at the finish when it is not longer.
TEST_F(SileroVadApi, MinSpeechDurationInAStreamDropsOnlyTheOpenSpeech) {
    // offline counts segments from a run, ended counts segments reported in push events, and
    // finished counts segments in the finish result.
    struct Row {
        const char* min_speech_ms;
        std::size_t frames;  // of the fixture, a multiple of 512
        std::size_t offline, ended, finished;
    };
    const std::size_t whole = speech_pause_samples().size() / 512 * 512;
    // 80 x 1024 = 81920 samples, a multiple of 512.
    const std::size_t in_speech = 80 * 1024;  // 5.12 s, inside speech that began at 3.65 s
    // A 60000 ms minimum drops every offline segment, yet the full stream still reports all 6.
    // When cut inside speech, the open segment is the third one: it appears offline and at the
    // finish with 250 ms, and is dropped at the finish with 60000 ms.
    const Row rows[] = {
        {"250", whole, 6, 6, 6},
        {"60000", whole, 0, 6, 6},
        {"250", in_speech, 3, 2, 3},
        {"60000", in_speech, 0, 2, 2},
    };
    const float* audio = speech_pause_samples().data();
    korvel_options* options = korvel_options_create();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.min_speech_ms) + " ms, " + std::to_string(row.frames) + " frames");
        ASSERT_EQ(korvel_options_set(options, "min_speech_duration_ms", row.min_speech_ms), KORVEL_OK);

        // Both the offline and the streaming session take the same options, so the minimum applies
        // to both.
        open(silero_model_dir().string(), "offline", options);
        korvel_request* request = korvel_request_create();
        ASSERT_EQ(korvel_request_set_audio(request, audio, row.frames, 16000, 1), KORVEL_OK);
        korvel_result* result = nullptr;
        ASSERT_EQ(korvel_session_run(session, request, &result), KORVEL_OK) << korvel_last_error();
        korvel_request_free(request);
        EXPECT_EQ(korvel_result_segment_count(result), row.offline);
        korvel_result_free(result);

        open(silero_model_dir().string(), "streaming", options);
        ASSERT_EQ(korvel_stream_start(session, nullptr), KORVEL_OK) << korvel_last_error();
        std::size_t ended = 0;
        // row.frames is a multiple of 512, so every push is a full, contiguous chunk.
        for (std::size_t at = 0; at < row.frames; at += 512) {
            korvel_event* event = nullptr;
            ASSERT_EQ(korvel_stream_push(session, audio + at, 512, 16000, 1, at, &event), KORVEL_OK)
                << korvel_last_error();
            // Segments that ended within this chunk are read through the event's result view.
            ended += korvel_result_segment_count(korvel_event_as_result(event));
            korvel_event_free(event);
        }
        EXPECT_EQ(ended, row.ended);
        ASSERT_EQ(korvel_stream_finish(session, &result), KORVEL_OK) << korvel_last_error();
        EXPECT_EQ(korvel_result_segment_count(result), row.finished);
        korvel_result_free(result);
    }
    korvel_options_free(options);
}

TEST_F(SileroVadApi, UnsupportedWeightTypeOption) {
    ASSERT_EQ(korvel_model_load(registry, silero_model_dir().string().c_str(), nullptr, nullptr, &model), KORVEL_OK);
    korvel_options* options = korvel_options_create();
    korvel_options_set(options, "silero_vad.weight_type", "q4_0");
    EXPECT_NE(korvel_session_create(model, "vad", "offline", nullptr, options, &session), KORVEL_OK);
    EXPECT_STREQ(korvel_last_error(),
                 "silero_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0");
    korvel_options_set(options, "silero_vad.weight_type", "int3");
    EXPECT_NE(korvel_session_create(model, "vad", "offline", nullptr, options, &session), KORVEL_OK);
    EXPECT_STREQ(korvel_last_error(), "unsupported tensor storage type: int3");
    korvel_options_free(options);
}

// The network's sizes are fixed; a weights file whose tensor has another
// size, none at all in one dimension included, is refused by name before any
// graph is built.
TEST_F(SileroVadApi, TensorsOfAnotherSizeAreRefusedByName) {
    // The unmodified tensors are read once from the fixture's weights file and copied for each
    // case.
    const auto source = engine::assets::open_tensor_source(silero_model_file());
    std::vector<engine::assets::RawTensor> original;
    for (const auto& info : source->list()) original.push_back(source->read_raw(info.name));
    const struct {
        const char* tensor;
        std::vector<std::int64_t> shape;
    } cases[] = {
        {"stft_conv.weight", {0, 1, 256}},  {"conv1.weight", {128, 129, 0}},    {"conv2.bias", {0}},
        {"conv4.weight", {128, 64, 5}},     {"lstm_cell.weight_ih", {512, 64}}, {"lstm_cell.bias_hh", {256}},
        {"final_conv.weight", {0, 128, 1}}, {"final_conv.bias", {2}},
    };
    // The first 16000 samples, one second at 16 kHz.
    const std::vector<float> audio(speech_pause_samples().begin(), speech_pause_samples().begin() + 16000);
    engine::test::TempDir dir;
    for (const auto& c : cases) {
        // A fresh copy each time, so each case changes exactly one tensor.
        std::vector<engine::assets::RawTensor> tensors = original;
        for (engine::assets::RawTensor& t : tensors) {
            if (t.name != c.tensor) continue;
            t.shape = c.shape;
            // The zero-filled bytes are sized for the new shape, so the file is consistent and
            // only the shape differs; a shape with a zero dimension gets no bytes.
            t.bytes.assign(*engine::assets::stored_tensor_byte_size(t.dtype, t.shape, t.name), 0);
        }
        // The same file is overwritten for every case.
        const auto path = dir.path() / "silero_vad_16k.safetensors";
        engine::assets::write_safetensors_file(path, tensors);
        // vad_run_error runs the one-second audio and returns the error text, which must name the
        // altered tensor.
        EXPECT_EQ(engine::test::vad_run_error(registry, path.string(), audio, 16000),
                  std::string("tensor shape mismatch for ") + c.tensor);
    }
}

}  // namespace
