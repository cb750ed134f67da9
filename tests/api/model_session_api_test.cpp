/*
 * Exercises the C API against two in-process test loaders: registry listing and creation, model
 * loading with hints and options, lazy option inspection, session creation, offline runs, every
 * streaming call, and freeing handles in any order. Each test gets a fresh directory and registry
 * from the fixture. The helpers load() and open() fill model_ and session_, which TearDown frees.
 * Failures are checked with EXPECT_STATUS, which compares both the returned status and the text of
 * korvel_last_error. Out-parameters are often preset to the pointer 0x1 so a test can see that a
 * failed call resets them to null.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "api/handles.h"
#include "korvel.h"
#include "support/expect_status.h"
#include "support/test_models.h"

namespace {

namespace fs = std::filesystem;
using engine::test_support::TestLoader;

// A registry handle over two test loaders, and a model file each accepts.
class CApiModelTest : public ::testing::Test {
protected:
    // The directory name carries the process id so parallel test processes do not share files.
    // alpha.bin holds one byte because loading requires the model path to exist.
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("korvel_capi_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The temporary stream is closed at the end of this statement, so the byte is on disk
        // before any load.
        std::ofstream(dir_ / "alpha.bin") << "x";
        alpha_ = std::make_shared<TestLoader>("alpha", std::vector<std::string>{"alpha_alias"});
        beta_ = std::make_shared<TestLoader>("beta");
        // beta is passed before alpha, so the family listing test below can tell insertion order
        // from the order the registry reports.
        registry_ = engine::api::make_registry_handle({beta_, alpha_});
    }
    void TearDown() override {
        // Handles are freed session first, then model, then registry. Tests that free a handle
        // early set the member to null, so these calls also run with null.
        korvel_session_free(session_);
        korvel_model_free(model_);
        korvel_registry_free(registry_);
        fs::remove_all(dir_);
    }
    std::string model_path() const { return (dir_ / "alpha.bin").string(); }
    // An ASSERT inside a void helper only returns from the helper. A failed load therefore leaves
    // model_ null and the test body keeps running.
    void load() { ASSERT_EQ(korvel_model_load(registry_, model_path().c_str(), nullptr, nullptr, &model_), 0); }
    void open(const char* task, const char* mode) {
        ASSERT_EQ(korvel_session_create(model_, task, mode, nullptr, nullptr, &session_), 0) << korvel_last_error();
    }

    fs::path dir_;
    std::shared_ptr<TestLoader> alpha_, beta_;
    korvel_registry* registry_ = nullptr;
    korvel_model* model_ = nullptr;
    korvel_session* session_ = nullptr;
};

// Checks the family listing and its bounds, creating a registry from a config path that does not
// exist, and option setting.
TEST_F(CApiModelTest, RegistryFamiliesAndOptions) {
    ASSERT_EQ(korvel_registry_family_count(registry_), 2u);
    const char* family = "untouched";
    ASSERT_EQ(korvel_registry_family(registry_, 0, &family), 0);
    // Index 0 is alpha even though beta was registered first, so the listing does not follow
    // insertion order.
    EXPECT_STREQ(family, "alpha");
    family = "untouched";
    EXPECT_STATUS(korvel_registry_family(registry_, 2, &family), 6, "family index out of range");
    // A failed lookup leaves the out-parameter holding its previous value.
    EXPECT_STREQ(family, "untouched");
    EXPECT_STATUS(korvel_registry_family(registry_, 0, nullptr), 1, "registry and out_family must be non-null");
    // A null registry reports zero families instead of an error.
    EXPECT_EQ(korvel_registry_family_count(nullptr), 0u);
    EXPECT_STATUS(korvel_registry_create(nullptr, nullptr), 1, "out_registry must be non-null");

    // bad starts as a live handle so the test can see the failed create overwrite it with null.
    korvel_registry* bad = registry_;
    const std::string missing = (dir_ / "none.conf").string();
    EXPECT_STATUS(korvel_registry_create(missing.c_str(), &bad), 4,
                  ("registry config path does not exist: " + missing).c_str());
    EXPECT_EQ(bad, nullptr);

    korvel_options* options = korvel_options_create();
    ASSERT_NE(options, nullptr);
    EXPECT_STATUS(korvel_options_set(options, "k", nullptr), 1, "options, key and value must be non-null");
    EXPECT_EQ(korvel_options_set(options, "k", "1"), 0);
    // Setting the same key twice keeps the last value, read straight from the handle's values map.
    EXPECT_EQ(korvel_options_set(options, "k", "2"), 0);
    EXPECT_EQ(options->values.at("k"), "2");
    korvel_options_free(options);
    // Freeing a null options handle is accepted.
    korvel_options_free(nullptr);
}

TEST_F(CApiModelTest, LoadWithParamsAndOptions) {
    korvel_options* options = korvel_options_create();
    korvel_options_set(options, "quant", "q8_0");
    const std::string spec = (dir_ / "alpha.bin").string();
    // The fields are family hint, config id, weights id and spec path, in the order they are read
    // back from the loader's request below.
    korvel_model_load_params params{"alpha_alias", "cfg", "w8", spec.c_str()};
    ASSERT_EQ(korvel_model_load(registry_, model_path().c_str(), &params, options, &model_), 0) << korvel_last_error();
    // Changing and freeing the options after the load must not reach the loader's request, which
    // still reads q8_0.
    korvel_options_set(options, "quant", "changed");
    korvel_options_free(options);

    const auto& request = *alpha_->last_load;
    EXPECT_EQ(*request.family_hint, "alpha_alias");
    EXPECT_EQ(*request.config_id, "cfg");
    EXPECT_EQ(*request.weights_id, "w8");
    EXPECT_EQ(*request.model_spec_path, spec);
    EXPECT_EQ(request.options.at("quant"), "q8_0");
    // The alias hint sends the load straight to alpha, so beta is never asked whether it can load
    // the file.
    EXPECT_EQ(beta_->log->can_load, 0);

    EXPECT_STREQ(korvel_model_family(model_), "alpha");
    EXPECT_STREQ(korvel_model_description(model_), "Test model of family alpha.");
    ASSERT_EQ(korvel_model_language_count(model_), 2u);
    const char* language = nullptr;
    ASSERT_EQ(korvel_model_language(model_, 1, &language), 0);
    EXPECT_STREQ(language, "de");
    EXPECT_STATUS(korvel_model_language(model_, 2, &language), 6, "language index out of range");
    EXPECT_STATUS(korvel_model_language(nullptr, 0, &language), 1, "model and out_language must be non-null");

    // Support is checked per task and mode: asr only offline, no tts at all. Names match
    // case-sensitively, and a null mode gives 0 rather than an error.
    EXPECT_EQ(korvel_model_supports(model_, "vad", "streaming"), 1);
    EXPECT_EQ(korvel_model_supports(model_, "asr", "offline"), 1);
    EXPECT_EQ(korvel_model_supports(model_, "asr", "streaming"), 0);
    EXPECT_EQ(korvel_model_supports(model_, "tts", "offline"), 0);
    EXPECT_EQ(korvel_model_supports(model_, "vad", nullptr), 0);
    EXPECT_EQ(korvel_model_supports(model_, "VAD", "offline"), 0);
    // None of the supports queries touches the last error, so it still holds the message from the
    // null-model call above.
    EXPECT_STREQ(korvel_last_error(), "model and out_language must be non-null");  // untouched
    EXPECT_EQ(korvel_model_supports_timestamps(model_), 1);
    EXPECT_EQ(korvel_model_supports_style_condition(model_), 1);
    EXPECT_EQ(korvel_model_supports_speaker_reference(model_), 0);
    // Accessors given a null model return an empty string or 0 instead of failing.
    EXPECT_STREQ(korvel_model_family(nullptr), "");
    EXPECT_STREQ(korvel_model_description(nullptr), "");
    EXPECT_EQ(korvel_model_supports_timestamps(nullptr), 0);
}

TEST_F(CApiModelTest, LoadFailures) {
    korvel_model* model = reinterpret_cast<korvel_model*>(0x1);
    // An empty family hint is not treated as absent; it fails as an unsupported family with an
    // empty name.
    korvel_model_load_params params{"", nullptr, nullptr, nullptr};
    EXPECT_STATUS(korvel_model_load(registry_, model_path().c_str(), &params, nullptr, &model), 2,
                  "unsupported family: ");
    EXPECT_EQ(model, nullptr);
    params.family = "gamma";
    EXPECT_STATUS(korvel_model_load(registry_, model_path().c_str(), &params, nullptr, &model), 2,
                  "unsupported family: gamma");
    EXPECT_STATUS(korvel_model_load(registry_, nullptr, nullptr, nullptr, &model), 1,
                  "registry, model_path and out_model must be non-null");

    const std::string missing = (dir_ / "missing").string();
    // A missing path is refused before any loader is consulted.
    EXPECT_STATUS(korvel_model_load(registry_, missing.c_str(), nullptr, nullptr, &model), 3,
                  ("model path does not exist: " + missing).c_str());
    // With the loader failing, its own message reaches the caller and the out-parameter is reset
    // to null.
    alpha_->fail_load = true;
    model = reinterpret_cast<korvel_model*>(0x1);
    EXPECT_STATUS(korvel_model_load(registry_, model_path().c_str(), nullptr, nullptr, &model), 3, "test load failed");
    EXPECT_EQ(model, nullptr);
}

// Options are inspected lazily. Loading does not inspect, the first count does, and later counts
// and option queries reuse that result, so inspect stays at 1.
TEST_F(CApiModelTest, OptionDescriptorsAreInspectedOnceAndKept) {
    load();
    EXPECT_EQ(alpha_->log->inspect, 0);
    // Scope 1 holds one option and scope 2 holds two. Scopes 0 and 3 hold none, and count returns
    // 0 for them rather than failing.
    EXPECT_EQ(korvel_model_option_count(model_, 1), 1u);
    EXPECT_EQ(korvel_model_option_count(model_, 2), 2u);
    EXPECT_EQ(korvel_model_option_count(model_, 0), 0u);
    EXPECT_EQ(korvel_model_option_count(model_, 3), 0u);
    EXPECT_EQ(alpha_->log->inspect, 1);

    const char *name, *type, *text, *v1, *v2, *v3;
    int flag = -1;
    // The threads option reports the values 1, "" and 64 with flag 1; an unset value comes back as
    // an empty string, not null.
    ASSERT_EQ(korvel_model_option(model_, 1, 0, &name, &type, &text, &v1, &v2, &v3, &flag), 0);
    EXPECT_STREQ(name, "threads");
    EXPECT_STREQ(type, "int");
    EXPECT_STREQ(text, "compute threads");
    EXPECT_STREQ(v1, "1");
    EXPECT_STREQ(v2, "");
    EXPECT_STREQ(v3, "64");
    EXPECT_EQ(flag, 1);
    // A successful call leaves the last error empty.
    EXPECT_STREQ(korvel_last_error(), "");
    // Scope 3 is refused as unknown even when every output is null. Scope 0 is known but empty, so
    // index 0 is out of range.
    EXPECT_STATUS(korvel_model_option(model_, 3, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1,
                  "unknown option scope");
    EXPECT_STATUS(korvel_model_option(model_, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 6,
                  "option index out of range");
    EXPECT_STATUS(korvel_model_option(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1,
                  "model must be non-null");
    EXPECT_EQ(alpha_->log->inspect, 1);
}

// A failed inspection is not kept: every call retries it until one succeeds.
TEST_F(CApiModelTest, FailedInspectionIsRetried) {
    load();
    alpha_->fail_inspect = true;
    korvel_last_error();
    EXPECT_EQ(korvel_model_option_count(model_, 1), 0u);
    // Inspection runs before the scope check, so scope 3 reports the inspection failure and its
    // status instead of the unknown-scope error.
    EXPECT_STATUS(korvel_model_option(model_, 3, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 4,
                  "test inspection failed");
    alpha_->fail_inspect = false;
    EXPECT_EQ(korvel_model_option_count(model_, 1), 1u);
    // Three inspections ran: the count and the option call that failed, then the count that
    // succeeded.
    EXPECT_EQ(alpha_->log->inspect, 3);
}

TEST_F(CApiModelTest, SessionCreation) {
    load();
    korvel_session* session = reinterpret_cast<korvel_session*>(0x1);
    // A null mode is refused before the task or mode names are checked.
    EXPECT_STATUS(korvel_session_create(model_, "vad", nullptr, nullptr, nullptr, &session), 1,
                  "model, task, mode and out_session must be non-null");
    // params holds backend, device and threads. When with_params is false a null params pointer is
    // passed. Task and mode names match case-sensitively. Zero or negative threads are refused
    // whatever the backend, even a null one. Backend names must match exactly, so CPU and the
    // empty string are refused. tts passes the API checks and is then refused by the loader with
    // its own message.
    const struct {
        const char* task;
        const char* mode;
        korvel_session_params params;
        bool with_params;
        int status;
        std::string message;
    } failures[] = {
        {"voice",
         "offline",
         {},
         false,
         4,
         "unsupported task: voice (expected vad, asr, diar, sep, gen, tts, clon, vc, s2s, align, vdes, spk, svc, or "
         "midi)"},
        {"vad", "Offline", {}, false, 4, "unsupported run mode: Offline"},
        {"vad", "offline", {nullptr, 0, 0}, true, 1, "threads must be positive"},
        {"vad", "offline", {"cpu", 0, -1}, true, 1, "threads must be positive"},
        {"vad", "offline", {"CPU", 0, 1}, true, 1, "unsupported backend: CPU"},
        {"vad", "offline", {"", 0, 1}, true, 1, "unsupported backend: "},
        {"tts", "offline", {}, false, 4, "test model only supports vad and asr"},
    };
    for (const auto& f : failures) {
        // The sentinel is reset on each row so every failure must clear the out-parameter itself.
        session = reinterpret_cast<korvel_session*>(0x1);
        EXPECT_STATUS(
            korvel_session_create(model_, f.task, f.mode, f.with_params ? &f.params : nullptr, nullptr, &session),
            f.status, f.message.c_str());
        EXPECT_EQ(session, nullptr);
    }

    korvel_options* options = korvel_options_create();
    korvel_options_set(options, "bad_session_option", "1");
    // Unknown session options are rejected when the session is created.
    EXPECT_STATUS(korvel_session_create(model_, "vad", "offline", nullptr, options, &session), 1,
                  "unknown session option");
    korvel_options_free(options);

    // Defaults without parameters; "rocm" names the hip backend.
    open("vad", "offline");
    // Without params the loader receives cpu, device 0 and one thread; last_session_options
    // records what the loader was given.
    const auto& defaults = **alpha_->last_session_options;
    EXPECT_EQ(defaults.backend.kind, engine::runtime::BackendKind::Cpu);
    EXPECT_EQ(defaults.backend.device, 0);
    EXPECT_EQ(defaults.backend.threads, 1);
    EXPECT_STREQ(korvel_session_family(session_), "alpha");
    EXPECT_STREQ(korvel_session_family(nullptr), "");
    korvel_session_params params{"rocm", 2, 3};
    korvel_session* hip = nullptr;
    // "rocm" selects the Hip backend, and device 2 and threads 3 pass through unchanged.
    ASSERT_EQ(korvel_session_create(model_, "vad", "streaming", &params, nullptr, &hip), 0);
    const auto& chosen = **alpha_->last_session_options;
    EXPECT_EQ(chosen.backend.kind, engine::runtime::BackendKind::Hip);
    EXPECT_EQ(chosen.backend.device, 2);
    EXPECT_EQ(chosen.backend.threads, 3);
    korvel_session_free(hip);
}

// Shows that an offline run calls prepare before each run, and that prepare can also be called on
// its own.
TEST_F(CApiModelTest, OfflineRunPreparesEveryTime) {
    load();
    open("vad", "offline");
    korvel_request* request = korvel_request_create();
    korvel_request_set_text(request, "hello", nullptr);
    const float samples[6] = {0};
    // Six samples make 3 frames of 2 channels.
    korvel_request_set_audio(request, samples, 3, 16000, 2);

    korvel_result* result = nullptr;
    ASSERT_EQ(korvel_session_run(session_, request, &result), 0);
    const char* text = nullptr;
    ASSERT_EQ(korvel_result_text(result, &text, nullptr), 0);
    EXPECT_STREQ(text, "hello");
    int64_t end = 0;
    ASSERT_EQ(korvel_result_segment(result, 0, nullptr, &end, nullptr, nullptr), 0);
    // The segment ends at 3, the frame count, not at the 6 interleaved samples.
    EXPECT_EQ(end, 3);
    korvel_result_free(result);

    // A null request is accepted for a run.
    ASSERT_EQ(korvel_session_run(session_, nullptr, &result), 0);
    korvel_result_free(result);
    ASSERT_EQ(korvel_session_prepare(session_, nullptr), 0);
    EXPECT_EQ(alpha_->log->events, (std::vector<std::string>{"prepare", "run", "prepare", "run", "prepare"}));

    // reject_prepare makes run fail inside prepare with status 1 and a null result. fail_prepare
    // makes a direct prepare call fail with status 4.
    korvel_request_set_option(request, "reject_prepare", "1");
    result = reinterpret_cast<korvel_result*>(0x1);
    EXPECT_STATUS(korvel_session_run(session_, request, &result), 1, "prepare rejected the request");
    EXPECT_EQ(result, nullptr);
    korvel_request_set_option(request, "fail_prepare", "1");
    EXPECT_STATUS(korvel_session_prepare(session_, request), 4, "prepare refused");
    korvel_request_free(request);

    EXPECT_STATUS(korvel_session_run(session_, nullptr, nullptr), 1, "session and out_result must be non-null");
    EXPECT_STATUS(korvel_session_prepare(nullptr, nullptr), 1, "session must be non-null");
    // Every stream call on an offline session fails the mode check.
    EXPECT_STATUS(korvel_stream_start(session_, nullptr), 7, "session was not created in streaming mode");
    korvel_event* event = reinterpret_cast<korvel_event*>(0x1);
    EXPECT_STATUS(korvel_stream_push(session_, samples, 1, 16000, 1, 0, &event), 7,
                  "session was not created in streaming mode");
    EXPECT_EQ(event, nullptr);
    EXPECT_STATUS(korvel_stream_policy(session_, nullptr, nullptr, nullptr, nullptr), 7,
                  "session was not created in streaming mode");
}

// Walks one streaming session through policy, start, pushes, pending events, bad chunks, finish
// and reset, then checks the order of calls the loader saw.
TEST_F(CApiModelTest, StreamingRoad) {
    load();
    open("vad", "streaming");
    korvel_result* result = reinterpret_cast<korvel_result*>(0x1);
    // An offline run is refused on a streaming session, and the result is reset to null.
    EXPECT_STATUS(korvel_session_run(session_, nullptr, &result), 7, "session was created in streaming mode");
    EXPECT_EQ(result, nullptr);

    int flag_a = -1, flag_b = -1;
    uint64_t chunk = 0;
    double seconds = -1;
    // The policy can be read before start. The test loader reports flag_a 1, flag_b 0, 512-frame
    // chunks and 0 seconds.
    ASSERT_EQ(korvel_stream_policy(session_, &flag_a, &flag_b, &chunk, &seconds), 0);
    EXPECT_EQ(flag_a, 1);
    EXPECT_EQ(flag_b, 0);
    EXPECT_EQ(chunk, 512u);
    EXPECT_EQ(seconds, 0.0);
    // Every policy output is optional.
    EXPECT_EQ(korvel_stream_policy(session_, nullptr, nullptr, nullptr, nullptr), 0);

    ASSERT_EQ(korvel_stream_start(session_, nullptr), 0);
    std::vector<float> samples(1024, 0.0f);
    korvel_event* event = nullptr;
    // The first push, 512 mono frames from sample 0, yields one voice activity and no segments.
    ASSERT_EQ(korvel_stream_push(session_, samples.data(), 512, 16000, 1, 0, &event), 0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(korvel_event_voice_activity_count(event), 1u);
    EXPECT_EQ(korvel_result_segment_count(korvel_event_as_result(event)), 0u);
    korvel_event_free(event);

    // The second push, 512 stereo frames starting at 512, reports activity state 1 at sample 1024
    // and one segment.
    ASSERT_EQ(korvel_stream_push(session_, samples.data(), 512, 16000, 2, 512, &event), 0);
    int state = -1;
    int64_t sample = 0;
    ASSERT_EQ(korvel_event_voice_activity(event, 0, &state, &sample, nullptr), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(sample, 1024);
    EXPECT_EQ(korvel_result_segment_count(korvel_event_as_result(event)), 1u);
    korvel_event_free(event);

    // Without out_event the event is dropped; the third push leaves one pending.
    ASSERT_EQ(korvel_stream_push(session_, samples.data(), 512, 16000, 1, 1024, nullptr), 0);
    ASSERT_EQ(korvel_stream_next_event(session_, &event), 0);
    ASSERT_NE(event, nullptr);
    const char* text = nullptr;
    ASSERT_EQ(korvel_result_text(korvel_event_as_result(event), &text, nullptr), 0);
    EXPECT_STREQ(text, "pending");
    korvel_event_free(event);
    // Once the queue is empty, next_event still succeeds but hands back null.
    ASSERT_EQ(korvel_stream_next_event(session_, &event), 0);
    EXPECT_EQ(event, nullptr);

    // Bad chunks carry the audio checks' messages.
    event = reinterpret_cast<korvel_event*>(0x1);
    // Bad chunks are refused before reaching the task session. No push is logged, and finish
    // counts only the three accepted pushes.
    EXPECT_STATUS(korvel_stream_push(session_, samples.data(), 512, 0, 1, 0, &event), 1,
                  "sample_rate must be positive");
    EXPECT_EQ(event, nullptr);
    EXPECT_STATUS(korvel_stream_push(session_, nullptr, 512, 16000, 1, 0, &event), 1, "samples is null but frames > 0");
    EXPECT_STATUS(korvel_stream_push(nullptr, nullptr, 0, 16000, 1, 0, &event), 1, "session must be non-null");
    EXPECT_STATUS(korvel_stream_next_event(session_, nullptr), 1, "session and out_event must be non-null");

    // finish runs finalize. Its text counts the pushes that reached the session.
    ASSERT_EQ(korvel_stream_finish(session_, &result), 0);
    ASSERT_EQ(korvel_result_text(result, &text, nullptr), 0);
    EXPECT_STREQ(text, "pushed 3");
    korvel_result_free(result);
    EXPECT_STATUS(korvel_stream_finish(session_, nullptr), 1, "session and out_result must be non-null");
    ASSERT_EQ(korvel_stream_reset(session_), 0);
    EXPECT_STATUS(korvel_stream_reset(nullptr), 1, "session must be non-null");

    // prepare, start (which resets), pushes, finish through finalize, reset.
    EXPECT_EQ(alpha_->log->events,
              (std::vector<std::string>{"prepare", "start", "reset", "push", "push", "push", "finalize", "reset"}));
}

// The asr session has no streaming interface. start prepares first, as the log shows, and then
// fails; policy fails the same way.
TEST_F(CApiModelTest, StreamingModeWithoutStreamingInterface) {
    load();
    open("asr", "streaming");
    EXPECT_STATUS(korvel_stream_start(session_, nullptr), 4, "session does not support streaming execution");
    EXPECT_EQ(alpha_->log->events, std::vector<std::string>{"prepare"});
    EXPECT_STATUS(korvel_stream_policy(session_, nullptr, nullptr, nullptr, nullptr), 4,
                  "session does not support streaming execution");
}

// On an offline session every stream export fails the mode check before any
// work: nothing reaches the task session and out-parameters for new handles
// are left null.
TEST_F(CApiModelTest, StreamExportsOnOfflineSession) {
    // Checks that all six stream calls fail the mode check on an offline session.
    load();
    open("vad", "offline");
    const float samples[2] = {0, 0};
    korvel_event* event = nullptr;
    korvel_result* result = nullptr;
    int flag = -1;
    const struct {
        const char* name;
        std::function<int()> call;
        void** out;
    } cases[] = {
        {"start", [&] { return korvel_stream_start(session_, nullptr); }, nullptr},
        {"push", [&] { return korvel_stream_push(session_, samples, 1, 16000, 1, 0, &event); },
         reinterpret_cast<void**>(&event)},
        {"next_event", [&] { return korvel_stream_next_event(session_, &event); }, reinterpret_cast<void**>(&event)},
        {"finish", [&] { return korvel_stream_finish(session_, &result); }, reinterpret_cast<void**>(&result)},
        {"reset", [&] { return korvel_stream_reset(session_); }, nullptr},
        {"policy", [&] { return korvel_stream_policy(session_, &flag, nullptr, nullptr, nullptr); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only calls that create a handle get the sentinel, which must then come back null.
        if (c.out != nullptr) *c.out = reinterpret_cast<void*>(0x1);
        EXPECT_STATUS(c.call(), 7, "session was not created in streaming mode");
        if (c.out != nullptr) {
            EXPECT_EQ(*c.out, nullptr);
        }
    }
    // The refused policy call leaves its output untouched.
    EXPECT_EQ(flag, -1);
    // Nothing is logged at all, not even prepare, because creating an offline session does not
    // prepare it.
    EXPECT_TRUE(alpha_->log->events.empty());
}

TEST_F(CApiModelTest, BadChunksChangeNothing) {
    load();
    open("vad", "streaming");
    ASSERT_EQ(korvel_stream_start(session_, nullptr), 0);
    const float samples[4] = {0, 0, 0, 0};
    // UINT64_MAX / 2 + 1 is 2^63 frames; times 2 channels that is 2^64 samples, which does not fit
    // in uint64_t.
    const struct {
        const float* samples;
        uint64_t frames;
        int rate;
        int channels;
        const char* message;
    } cases[] = {
        {samples, 2, -16000, 1, "sample_rate must be positive"},
        {samples, 2, 16000, 0, "channels must be positive"},
        {samples, UINT64_MAX / 2 + 1, 16000, 2, "frames * channels overflows"},
    };
    // The log is captured after start so any call from a refused push would show up as a
    // difference.
    const std::vector<std::string> before = alpha_->log->events;
    for (const auto& c : cases) {
        korvel_event* event = reinterpret_cast<korvel_event*>(0x1);
        EXPECT_STATUS(korvel_stream_push(session_, c.samples, c.frames, c.rate, c.channels, 0, &event), 1, c.message);
        EXPECT_EQ(event, nullptr);
    }
    EXPECT_EQ(alpha_->log->events, before);
    // An empty chunk without samples is valid.
    EXPECT_EQ(korvel_stream_push(session_, nullptr, 0, 16000, 1, 0, nullptr), 0) << korvel_last_error();
}

// A task session that implements neither the offline nor the streaming interface.
class BareSession : public engine::runtime::IVoiceTaskSession {
public:
    // Only prepare is overridden, and it counts its calls so the test can see it ran before the
    // run was refused.
    std::string family() const override { return "bare"; }
    engine::runtime::VoiceTaskKind task() const override { return engine::runtime::VoiceTaskKind::Vad; }
    engine::runtime::RunMode mode() const override { return engine::runtime::RunMode::Offline; }
    void prepare(const engine::runtime::RequestContract&) override { ++prepared; }
    int prepared = 0;
};

TEST(CApiSession, RunWithoutOfflineInterface) {
    // The handle is built directly around BareSession, without going through
    // korvel_session_create.
    korvel_session handle;
    handle.session = std::make_unique<BareSession>();
    korvel_result* result = reinterpret_cast<korvel_result*>(0x1);
    EXPECT_STATUS(korvel_session_run(&handle, nullptr, &result), 4, "session does not support offline execution");
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(dynamic_cast<BareSession&>(*handle.session).prepared, 1);  // prepared first, as every run
}

// Registry configs in conf, json and yaml form. A config naming an unknown family fails the
// create. The empty.conf row expects an empty families entry to succeed and yield no loaders, even
// with a loaders line naming an unknown family.
TEST_F(CApiModelTest, RegistryFromConfigurationFiles) {
    const struct {
        const char* name;
        const char* text;
        int status;
        const char* message;
    } cases[] = {
        {"r.conf", "families=nobody\n", 4, "registry config requested unknown loader family: nobody"},
        {"r.json", R"({"loaders": "nobody"})", 4, "registry config requested unknown loader family: nobody"},
        {"r.yaml", "families: nobody\n", 4, "registry config requested unknown loader family: nobody"},
        {"empty.conf", "families=\nloaders=nobody\n", 0, ""},
        {"empty.yaml", "families: ''\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each config file is written and closed before the registry reads it.
        std::ofstream(dir_ / c.name) << c.text;
        korvel_registry* registry = reinterpret_cast<korvel_registry*>(0x1);
        EXPECT_STATUS(korvel_registry_create((dir_ / c.name).string().c_str(), &registry), c.status, c.message);
        if (c.status != 0) {
            EXPECT_EQ(registry, nullptr);
            continue;
        }
        ASSERT_NE(registry, nullptr);
        // An empty families entry registers no loaders at all.
        EXPECT_EQ(korvel_registry_family_count(registry), 0u);
        // An empty registry loads nothing.
        korvel_model* model = reinterpret_cast<korvel_model*>(0x1);
        // With no loaders, every load fails with status 3 and names the path.
        EXPECT_STATUS(korvel_model_load(registry, model_path().c_str(), nullptr, nullptr, &model), 3,
                      ("no registered model loader can load: " + model_path()).c_str());
        EXPECT_EQ(model, nullptr);
        korvel_registry_free(registry);
    }
}

// Checks that freeing handles in any order keeps the rest usable.
TEST_F(CApiModelTest, HandlesMayBeFreedInAnyOrder) {
    load();
    open("vad", "offline");
    korvel_registry_free(registry_);
    registry_ = nullptr;
    korvel_model_free(model_);
    model_ = nullptr;
    korvel_result* result = nullptr;
    // The session still runs after its registry and model handles are freed.
    ASSERT_EQ(korvel_session_run(session_, nullptr, &result), 0);
    korvel_session_free(session_);
    session_ = nullptr;
    const char* text = nullptr;
    // The result stays readable after its session is freed.
    EXPECT_EQ(korvel_result_text(result, &text, nullptr), 0);
    korvel_result_free(result);
}

}  // namespace
