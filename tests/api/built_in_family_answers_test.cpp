// What the public header states about the built-in families, asked through
// the C interface: each family's task, mode and flag answers and option
// counts, how a stream takes the audio format given at its start and in its
// pushes, and how a failed start and a finish without audio end a stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "korvel.h"
#include "support/expect_status.h"
#include "support/marblenet_test_package.h"
#include "support/qwen3_asr_test_package.h"
#include "support/silero_test_data.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A tiny package of each generated family, written once.
struct Packages {
    engine::test::TempDir dir;
    fs::path marblenet, qwen3_asr, aligner;
    Packages() {
        namespace marblenet_testing = engine::models::marblenet_vad::testing;
        marblenet = marblenet_testing::write_test_package(
            marblenet_testing::make_test_model(marblenet_testing::small_model_spec()), dir.path() / "marblenet");
        engine::test::Qwen3ASRTestPackageOptions options;
        options.encoder_layers = 1;
        qwen3_asr = dir.path() / "qwen3_asr";
        engine::test::write_qwen3_asr_test_package(qwen3_asr, options);
        options.model_type = options.family = "qwen3_forced_aligner";
        aligner = dir.path() / "aligner";
        engine::test::write_qwen3_asr_test_package(aligner, options);
    }
};

const Packages& packages() {
    static const Packages instance;
    return instance;
}

// A registry and one model loaded from a path.
class Loaded {
public:
    explicit Loaded(const fs::path& path) {
        korvel_registry_create(nullptr, &registry_);
        status_ = korvel_model_load(registry_, path.string().c_str(), nullptr, nullptr, &model_);
        if (status_ != KORVEL_OK) error_ = korvel_last_error();
    }
    ~Loaded() {
        korvel_model_free(model_);
        korvel_registry_free(registry_);
    }
    int status() const { return status_; }
    const std::string& error() const { return error_; }
    korvel_model* get() const { return model_; }

private:
    korvel_registry* registry_ = nullptr;
    korvel_model* model_ = nullptr;
    int status_ = -1;
    std::string error_;
};

TEST(BuiltInFamilies, AnswerWhatTheHeaderStates) {
    struct Row {
        const char* name;
        fs::path path;
        const char* family;
        std::vector<std::string> runs;  // "task mode" pairs the model supports
        int timestamps;
    };
    const std::vector<Row> rows = {
        {"silero_vad",
         engine::models::silero_vad::testing::silero_model_dir(),
         "silero_vad",
         {"vad offline", "vad streaming"},
         1},
        {"marblenet_vad", packages().marblenet, "marblenet_vad", {"vad offline"}, 1},
        {"qwen3_asr", packages().qwen3_asr, "qwen3_asr", {"asr offline", "asr streaming"}, 0},
        {"forced aligner", packages().aligner, "qwen3_asr", {"align offline"}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Loaded loaded(row.path);
        ASSERT_EQ(loaded.status(), KORVEL_OK) << loaded.error();
        korvel_model* model = loaded.get();
        EXPECT_STREQ(korvel_model_family(model), row.family);
        for (const char* task : {"vad", "asr", "align"}) {
            for (const char* mode : {"offline", "streaming"}) {
                const std::string run = std::string(task) + " " + mode;
                const bool supported = std::find(row.runs.begin(), row.runs.end(), run) != row.runs.end();
                EXPECT_EQ(korvel_model_supports(model, task, mode), supported ? 1 : 0) << run;
            }
        }
        EXPECT_EQ(korvel_model_supports_speaker_reference(model), 0);
        EXPECT_EQ(korvel_model_supports_style_condition(model), 0);
        EXPECT_EQ(korvel_model_supports_timestamps(model), row.timestamps);
        for (int scope : {KORVEL_OPTION_SCOPE_LOAD, KORVEL_OPTION_SCOPE_SESSION, KORVEL_OPTION_SCOPE_REQUEST}) {
            EXPECT_EQ(korvel_model_option_count(model, scope), 0u) << scope;
        }
        EXPECT_EQ(korvel_model_option(model, KORVEL_OPTION_SCOPE_REQUEST, 0, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
                  KORVEL_INDEX_OUT_OF_RANGE);
    }
}

// A streaming session of a loaded model, freed with the holder.
class Stream {
public:
    Stream(const fs::path& path, const char* task) : loaded_(path) {
        EXPECT_EQ(loaded_.status(), KORVEL_OK) << loaded_.error();
        EXPECT_EQ(korvel_session_create(loaded_.get(), task, "streaming", nullptr, nullptr, &session_), KORVEL_OK)
            << korvel_last_error();
    }
    ~Stream() { korvel_session_free(session_); }
    // Starts with the format and request options, or with a null request
    // when rate is 0.
    int start(int rate, int channels, const std::vector<std::pair<std::string, std::string>>& options = {}) {
        if (rate == 0) return korvel_stream_start(session_, nullptr);
        korvel_request* request = korvel_request_create();
        korvel_request_set_audio(request, nullptr, 0, rate, channels);
        for (const auto& [key, value] : options) korvel_request_set_option(request, key.c_str(), value.c_str());
        const int status = korvel_stream_start(session_, request);
        korvel_request_free(request);
        return status;
    }
    // Prepares the session for the format without starting a stream; pushes
    // count from frame 0 again.
    int prepare(int rate, int channels) {
        korvel_request* request = korvel_request_create();
        korvel_request_set_audio(request, nullptr, 0, rate, channels);
        const int status = korvel_session_prepare(session_, request);
        korvel_request_free(request);
        pushed_ = 0;
        return status;
    }
    int push(std::uint64_t frames, int rate, int channels) {
        const std::vector<float> silence(frames * std::uint64_t(channels), 0.0f);
        const int status = korvel_stream_push(session_, silence.data(), frames, rate, channels, pushed_, nullptr);
        if (status == KORVEL_OK) pushed_ += frames;
        return status;
    }
    korvel_session* get() const { return session_; }

private:
    Loaded loaded_;
    korvel_session* session_ = nullptr;
    std::uint64_t pushed_ = 0;
};

TEST(BuiltInFamilies, StreamAudioFormatAtTheStartAndInPushes) {
    {
        SCOPED_TRACE("qwen3_asr");
        Stream asr(packages().qwen3_asr, "asr");
        EXPECT_STATUS(asr.start(0, 0), KORVEL_RUNTIME_ERROR, "Qwen3 ASR prepare() requires an audio contract");
        EXPECT_STATUS(asr.push(16000, 16000, 1), KORVEL_RUNTIME_ERROR,
                      "session prepare() must be called before Qwen3 ASR process_audio_chunk()");
        ASSERT_EQ(asr.start(16000, 1), KORVEL_OK) << korvel_last_error();
        // The first push sets the stream's format, whatever the start gave.
        ASSERT_EQ(asr.push(8000, 8000, 2), KORVEL_OK) << korvel_last_error();
        EXPECT_STATUS(asr.push(16000, 16000, 1), KORVEL_RUNTIME_ERROR, "audio append requires matching audio format");
        EXPECT_STATUS(asr.push(8000, 8000, 1), KORVEL_RUNTIME_ERROR, "audio append requires matching audio format");
        ASSERT_EQ(asr.push(8000, 8000, 2), KORVEL_OK) << korvel_last_error();
        korvel_result* result = nullptr;
        ASSERT_EQ(korvel_stream_finish(asr.get(), &result), KORVEL_OK) << korvel_last_error();
        EXPECT_EQ(korvel_result_text(result, nullptr, nullptr), KORVEL_OK);
        korvel_result_free(result);
    }
    {
        SCOPED_TRACE("silero_vad");
        Stream vad(engine::models::silero_vad::testing::silero_model_dir(), "vad");
        EXPECT_STATUS(vad.start(8000, 1), KORVEL_RUNTIME_ERROR, "Silero VAD 16k model only supports sample_rate=16000");
        // Without a format 16 kHz is taken; the channel count given is not checked.
        ASSERT_EQ(vad.start(0, 0), KORVEL_OK) << korvel_last_error();
        ASSERT_EQ(vad.start(16000, 2), KORVEL_OK) << korvel_last_error();
        // Each push is checked on its own: 16 kHz mono.
        EXPECT_STATUS(vad.push(512, 16000, 2), KORVEL_RUNTIME_ERROR,
                      "Silero VAD streaming currently requires mono audio");
        EXPECT_EQ(vad.push(512, 16000, 1), KORVEL_OK) << korvel_last_error();
    }
}

// A start that fails ends the stream that was running, whether the family
// refused the request when preparing the session or when starting the stream:
// pushes and the finish are refused until the session is prepared again, and
// then behave as with no stream running (Qwen3 ASR refuses them, Silero VAD
// begins a new stream at frame 0).
TEST(BuiltInFamilies, AFailedStartEndsTheRunningStream) {
    struct Row {
        const char* name;
        fs::path path;
        const char* task;
        const char* family;  // as the family names itself in messages
        std::uint64_t frames;
        int bad_rate;  // 0: a null request
        std::vector<std::pair<std::string, std::string>> bad_options;
        const char* start_error;
        bool needs_start;  // with no stream running, pushes and the finish are refused
    };
    const fs::path silero = engine::models::silero_vad::testing::silero_model_dir();
    const std::vector<Row> rows = {
        {"silero_vad rate",
         silero,
         "vad",
         "Silero VAD",
         512,
         8000,
         {},
         "Silero VAD 16k model only supports sample_rate=16000",
         false},
        {"qwen3_asr no audio",
         packages().qwen3_asr,
         "asr",
         "Qwen3 ASR",
         16000,
         0,
         {},
         "Qwen3 ASR prepare() requires an audio contract",
         true},
        {"qwen3_asr timestamps",
         packages().qwen3_asr,
         "asr",
         "Qwen3 ASR",
         16000,
         16000,
         {{"return_timestamps", "true"}},
         "Qwen3 ASR streaming does not support return_timestamps",
         true},
        {"qwen3_asr language",
         packages().qwen3_asr,
         "asr",
         "Qwen3 ASR",
         16000,
         16000,
         {{"language", "English\n"}},
         "Qwen3 ASR language must not hold control characters or line breaks",
         true},
        {"qwen3_asr clamp",
         packages().qwen3_asr,
         "asr",
         "Qwen3 ASR",
         16000,
         16000,
         {{"clamp_timestamps_to_audio", "maybe"}},
         "clamp_timestamps_to_audio must be true/false, yes/no, on/off, or 1/0",
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Stream stream(row.path, row.task);
        ASSERT_EQ(stream.start(16000, 1), KORVEL_OK) << korvel_last_error();
        ASSERT_EQ(stream.push(row.frames, 16000, 1), KORVEL_OK) << korvel_last_error();
        EXPECT_STATUS(stream.start(row.bad_rate, 1, row.bad_options), KORVEL_RUNTIME_ERROR, row.start_error);
        const std::string before = std::string("session prepare() must be called before ") + row.family;
        EXPECT_STATUS(stream.push(row.frames, 16000, 1), KORVEL_RUNTIME_ERROR,
                      (before + " process_audio_chunk()").c_str());
        korvel_result* result = nullptr;
        EXPECT_STATUS(korvel_stream_finish(stream.get(), &result), KORVEL_RUNTIME_ERROR,
                      (before + " finalize()").c_str());
        korvel_result_free(result);
        result = nullptr;
        // Preparing again revives nothing of the first stream.
        ASSERT_EQ(stream.prepare(16000, 1), KORVEL_OK) << korvel_last_error();
        if (row.needs_start) {
            const std::string family = row.family;
            EXPECT_STATUS(stream.push(row.frames, 16000, 1), KORVEL_RUNTIME_ERROR,
                          (family + " process_audio_chunk() requires start_stream").c_str());
            EXPECT_STATUS(korvel_stream_finish(stream.get(), &result), KORVEL_RUNTIME_ERROR,
                          (family + " finalize() requires start_stream").c_str());
        } else {
            EXPECT_EQ(stream.push(row.frames, 16000, 1), KORVEL_OK) << korvel_last_error();
            EXPECT_EQ(korvel_stream_finish(stream.get(), &result), KORVEL_OK) << korvel_last_error();
        }
        korvel_result_free(result);
        ASSERT_EQ(stream.start(16000, 1), KORVEL_OK) << korvel_last_error();
        EXPECT_EQ(stream.push(row.frames, 16000, 1), KORVEL_OK) << korvel_last_error();
    }
}

// A stream finished before any audio came: Silero VAD gives an empty result,
// Qwen3 ASR has nothing to transcribe and fails.
TEST(BuiltInFamilies, FinishOfAStreamWithoutAudio) {
    {
        SCOPED_TRACE("silero_vad");
        Stream vad(engine::models::silero_vad::testing::silero_model_dir(), "vad");
        ASSERT_EQ(vad.start(0, 0), KORVEL_OK) << korvel_last_error();
        korvel_result* result = nullptr;
        ASSERT_EQ(korvel_stream_finish(vad.get(), &result), KORVEL_OK) << korvel_last_error();
        EXPECT_EQ(korvel_result_segment_count(result), 0u);
        EXPECT_EQ(korvel_result_text(result, nullptr, nullptr), KORVEL_NOT_AVAILABLE);
        korvel_result_free(result);
    }
    {
        SCOPED_TRACE("qwen3_asr");
        Stream asr(packages().qwen3_asr, "asr");
        ASSERT_EQ(asr.start(16000, 1), KORVEL_OK) << korvel_last_error();
        korvel_result* result = nullptr;
        EXPECT_STATUS(korvel_stream_finish(asr.get(), &result), KORVEL_RUNTIME_ERROR,
                      "Qwen3 ASR finalize() requires streamed audio");
        EXPECT_EQ(result, nullptr);
    }
}

}  // namespace
