/*
 * Tests the Qwen3 forced aligner session in two ways: through the C interface (registry, model,
 * session, request, result handles) and by constructing the session directly from test assets that
 * are built once per suite. Each run pairs a synthetic tone with a known transcript. The returned
 * words are checked for count, text, ordering and bounds against the audio length. The API tests
 * cover task support, how the transcript is split into words, clamping and input at another sample
 * rate. The direct tests check the exact refusal messages, that prepare() must come before run(),
 * and what a run writes to the log.
 */
#include "models/qwen3_asr/qwen3_forced_aligner_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "korvel.h"
#include "models/qwen3_asr/qwen3_asr_test_assets.h"
#include "runtime/logging.h"
#include "runtime/request_contract.h"
#include "support/error_text.h"
#include "support/qwen3_asr_test_package.h"
#include "support/temp_dir.h"

namespace engine::models::qwen3_asr {
namespace {

namespace fs = std::filesystem;

// One aligned word as read back from a result; the API test reads start and end as sample frames
// at the model's 16 kHz rate.
struct Word {
    std::string word;
    std::int64_t start;
    std::int64_t end;
};

std::vector<float> tone(std::int64_t frames, std::int32_t rate, std::int32_t channels = 1) {
    std::vector<float> samples(static_cast<std::size_t>(frames * channels));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i / static_cast<std::size_t>(channels)) / rate;
        samples[i] =
            static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.05 * std::sin(2.0 * M_PI * 1730.0 * t));
    }
    return samples;
}

// Writes a fixture package whose model type and family are both the forced aligner, with one
// encoder layer, and returns dir so it can be used inline.
fs::path write_aligner_package(const fs::path& dir) {
    test::Qwen3ASRTestPackageOptions options;
    options.model_type = "qwen3_forced_aligner";
    options.family = "qwen3_forced_aligner";
    options.encoder_layers = 1;
    test::write_qwen3_asr_test_package(dir, options);
    return dir;
}

// Words must follow each other, be non-empty and (clamped) end inside the audio.
void expect_ordered(const std::vector<Word>& words, std::int64_t limit) {
    // Starting at 0 means the first word may not start before the audio; each later start may
    // equal the previous end, so touching words pass but overlapping ones fail.
    std::int64_t previous_end = 0;
    for (const Word& w : words) {
        EXPECT_GE(w.start, previous_end) << w.word;
        EXPECT_LT(w.start, w.end) << w.word;
        // A limit of 0 turns off the end bound, which the unclamped run uses.
        if (limit > 0) {
            EXPECT_LE(w.end, limit) << w.word;
        }
        previous_end = w.end;
    }
}

// Through the C interface: the aligner package loads as a model offering
// offline alignment, and a run times every word of the transcript.
class Qwen3ForcedAlignerApiTest : public ::testing::Test {
protected:
    // The handles are created in dependency order (registry, then model, then session), and any
    // failed ASSERT stops the setup at that step.
    void SetUp() override {
        write_aligner_package(dir_.path());
        ASSERT_EQ(korvel_registry_create(nullptr, &registry_), KORVEL_OK);
        ASSERT_EQ(korvel_model_load(registry_, dir_.path().string().c_str(), nullptr, nullptr, &model_), KORVEL_OK)
            << korvel_last_error();
        const korvel_session_params params{"cpu", 0, 2};
        // The session is requested for the "align" task in "offline" mode, the only pair the model
        // reports support for.
        ASSERT_EQ(korvel_session_create(model_, "align", "offline", &params, nullptr, &session_), KORVEL_OK)
            << korvel_last_error();
    }
    // Handles are released in the reverse of their creation order.
    void TearDown() override {
        korvel_session_free(session_);
        korvel_model_free(model_);
        korvel_registry_free(registry_);
    }

    // Failures are recorded rather than thrown, so a failed run returns an empty vector, and the
    // callers' size assertions then stop the test.
    std::vector<Word> align(const std::vector<float>& audio, std::int32_t rate, const char* text, bool clamp,
                            std::string* out_text = nullptr) {
        korvel_request* request = korvel_request_create();
        // The audio is always sent as mono at the caller's rate, with the transcript tagged as
        // English.
        EXPECT_EQ(korvel_request_set_audio(request, audio.data(), audio.size(), rate, 1), KORVEL_OK);
        EXPECT_EQ(korvel_request_set_text(request, text, "English"), KORVEL_OK);
        if (clamp) {
            EXPECT_EQ(korvel_request_set_option(request, "clamp_timestamps_to_audio", "true"), KORVEL_OK);
        }
        korvel_result* result = nullptr;
        std::vector<Word> words;
        if (korvel_session_run(session_, request, &result) == KORVEL_OK) {
            const char* result_text = nullptr;
            const char* language = nullptr;
            EXPECT_EQ(korvel_result_text(result, &result_text, &language), KORVEL_OK);
            EXPECT_STREQ(language, "English");
            if (out_text != nullptr) *out_text = result_text;
            for (std::size_t i = 0; i < korvel_result_word_count(result); ++i) {
                const char* word = nullptr;
                Word w{};
                // The -1 sentinel shows whether the call actually wrote the score, which every
                // word is expected to report as exactly 0.
                float score = -1.0f;
                EXPECT_EQ(korvel_result_word(result, i, &word, &w.start, &w.end, &score), KORVEL_OK);
                EXPECT_EQ(score, 0.0f);
                w.word = word;
                words.push_back(w);
            }
        } else {
            ADD_FAILURE() << korvel_last_error();
        }
        // result is still null when the run failed; it is freed on both paths, together with the
        // request.
        korvel_result_free(result);
        korvel_request_free(request);
        return words;
    }

    test::TempDir dir_;
    korvel_registry* registry_ = nullptr;
    korvel_model* model_ = nullptr;
    korvel_session* session_ = nullptr;
};

TEST_F(Qwen3ForcedAlignerApiTest, AlignsAKnownTranscript) {
    // The aligner package offers alignment only; asking for offline ASR reports no support.
    EXPECT_EQ(korvel_model_supports(model_, "align", "offline"), 1);
    EXPECT_EQ(korvel_model_supports(model_, "asr", "offline"), 0);
    EXPECT_STREQ(korvel_session_family(session_), "qwen3_forced_aligner");

    // One second at the model's rate. The random thinker predicts classes of
    // up to 63 × 80 ms, far past the audio: clamped, every word ends inside it.
    const std::vector<float> audio = tone(16000, 16000);
    std::string text;
    // Punctuation is dropped and the CJK run is split into single characters, which gives five
    // words: Hello, big, world, 你, 好.
    const std::vector<Word> clamped = align(audio, 16000, "Hello, big world! 你好", true, &text);
    EXPECT_EQ(text, "Hello, big world! 你好");
    ASSERT_EQ(clamped.size(), 5u);
    const std::vector<std::string> expected{"Hello", "big", "world", "你", "好"};
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(clamped[k].word, expected[k]);
    expect_ordered(clamped, 16000);

    const std::vector<Word> free = align(audio, 16000, "Hello, big world! 你好", false);
    expect_ordered(free, 0);
    ASSERT_EQ(free.size(), 5u);
    // The run is deterministic: unclamped words inside the audio are the same.
    for (std::size_t k = 0; k < free.size(); ++k) {
        // Only words that end at least one frame per remaining word before 16000 are compared; for
        // k=0 of 5 words the end must be ≤ 15996, while the last word may reach 16000.
        if (free[k].end <= 16000 - static_cast<std::int64_t>(free.size() - 1 - k)) {
            EXPECT_EQ(free[k].start, clamped[k].start);
            EXPECT_EQ(free[k].end, clamped[k].end);
        }
    }
    // Without predictions past the audio, the clamp checks above and below would prove nothing.
    ASSERT_GT(free.back().end, 16000) << "the fixture should predict times past the audio";
    EXPECT_EQ(clamped.back().end, 16000);

    // Audio at 8 kHz: word times are at the model's 16 kHz, and so is the
    // clamp limit, the same second of audio.
    const std::vector<Word> half_rate = align(tone(8000, 8000), 8000, "Hello, big world! 你好", true);
    ASSERT_EQ(half_rate.size(), 5u);
    expect_ordered(half_rate, 16000);
    EXPECT_EQ(half_rate.back().end, 16000);
}

// Direct construction and runs, for the refusals.
class Qwen3ForcedAlignerSessionTest : public ::testing::Test {
protected:
    // The package and assets are built once for every test in the suite; heap pointers let
    // TearDownTestSuite release the assets before the directory that holds the package is deleted.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        assets_ = new std::shared_ptr<const Qwen3ASRAssets>(test_assets(write_aligner_package(dir_->path())));
    }
    static void TearDownTestSuite() {
        delete assets_;
        delete dir_;
    }
    // Dereferences assets_, so it is only valid between SetUpTestSuite and TearDownTestSuite; by
    // default it selects offline alignment.
    static std::unique_ptr<Qwen3ForcedAlignerSession> make(runtime::SessionOptions options = {},
                                                           runtime::VoiceTaskSelection selection = {
                                                               runtime::VoiceTaskKind::Alignment,
                                                               runtime::RunMode::Offline}) {
        return std::make_unique<Qwen3ForcedAlignerSession>(selection, options, *assets_);
    }
    static runtime::SessionOptions with(const std::string& key, const std::string& value) {
        runtime::SessionOptions options;
        options.options[key] = value;
        return options;
    }
    // Half a second of mono tone (8000 frames at 16000 Hz) plus a transcript, with the language
    // defaulting to English.
    static runtime::VoiceTaskRequest request(const std::string& text, const std::string& language = "English") {
        runtime::VoiceTaskRequest request;
        request.audio = runtime::AudioBuffer{16000, 1, tone(8000, 16000)};
        request.text = runtime::TextContent{text, language};
        return request;
    }

    static test::TempDir* dir_;
    static std::shared_ptr<const Qwen3ASRAssets>* assets_;
};

test::TempDir* Qwen3ForcedAlignerSessionTest::dir_ = nullptr;
std::shared_ptr<const Qwen3ASRAssets>* Qwen3ForcedAlignerSessionTest::assets_ = nullptr;

// Each row must make the constructor throw exactly the given message.
TEST_F(Qwen3ForcedAlignerSessionTest, ConstructionRefusals) {
    const struct {
        runtime::SessionOptions options;
        runtime::VoiceTaskSelection selection;
        std::string error;
    } cases[] = {
        {with("qwen3_forced_aligner.foo", "1"),
         {runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline},
         "unknown Qwen3 forced aligner session option: qwen3_forced_aligner.foo"},
        {{},
         {runtime::VoiceTaskKind::Asr, runtime::RunMode::Offline},
         "Qwen3 forced aligner only supports VoiceTaskKind::Alignment"},
        {{},
         {runtime::VoiceTaskKind::Alignment, runtime::RunMode::Streaming},
         "Qwen3 forced aligner currently supports offline sessions"},
        {with("qwen3_forced_aligner.audio_encoder_weight_type", "bf16"),
         {runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline},
         "qwen3_forced_aligner.audio_encoder_weight_type currently supports only native, f32, and f16"},
        {with("qwen3_forced_aligner.weight_type", "q4_0"),
         {runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline},
         "qwen3_forced_aligner.thinker_weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {with("qwen3_forced_aligner.thinker_weight_context_mb", "0"),
         {runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline},
         "qwen3_forced_aligner.thinker_weight_context_mb must be positive"},
        {with("qwen3_forced_aligner.thinker_prefill_graph_arena_mb", "4097"),
         {runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline},
         "qwen3_forced_aligner.thinker_prefill_graph_arena_mb must be at most 4096"},
    };
    // error_of runs the lambda and returns the thrown message, which must match character for
    // character.
    for (const auto& c : cases) EXPECT_EQ(test::error_of([&] { make(c.options, c.selection); }), c.error);

    // Another family's keys are not this session's business.
    const auto session = make(with("qwen3_asr.foo", "1"));
    EXPECT_EQ(session->family(), "qwen3_forced_aligner");
    // The short "weight_type" key sets the thinker's weight type, the same setting the q4_0
    // refusal above names as thinker_weight_type.
    EXPECT_EQ(make(with("qwen3_forced_aligner.weight_type", "f16"))->thinker_weight_type(),
              assets::TensorStorageType::f16);

    EXPECT_EQ(
        test::error_of([] {
            // Null assets are refused before any config is read.
            Qwen3ForcedAlignerSession({runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline}, {}, nullptr);
        }),
        "Qwen3 forced aligner session requires assets");
    // A plain ASR package loads as assets but lacks the aligner's thinker config.
    test::TempDir asr_dir;
    test::Qwen3ASRTestPackageOptions asr;
    asr.encoder_layers = 1;
    test::write_qwen3_asr_test_package(asr_dir.path(), asr);
    EXPECT_EQ(test::error_of([&] {
                  Qwen3ForcedAlignerSession({runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline}, {},
                                            test_assets(asr_dir.path()));
              }),
              "Qwen3 forced aligner requires qwen3_forced_aligner thinker config");

    // Timestamp classes mean nothing without the timestamp token and segment length.
    const Qwen3ASRAssets& aligner = **assets_;
    // Three broken configs: token id 0, token id -1, and a valid token with a segment time of 0.
    const std::vector<std::pair<std::int64_t, std::int64_t>> missing = {
        {0, 80}, {-1, 80}, {aligner.config.timestamp_token_id, 0}};
    for (const auto& [token_id, segment_time] : missing) {
        SCOPED_TRACE(std::to_string(token_id) + " " + std::to_string(segment_time));
        // Each case builds fresh assets from newly loaded resources plus copies of the shared
        // config and weights, so editing the config leaves the suite's shared assets untouched.
        auto edited = std::make_shared<Qwen3ASRAssets>(Qwen3ASRAssets{
            load_qwen3_asr_resources(dir_->path(), kQwen3ForcedAlignerFamily), aligner.config, aligner.weights});
        edited->config.timestamp_token_id = token_id;
        edited->config.timestamp_segment_time = segment_time;
        EXPECT_EQ(
            test::error_of([&] {
                Qwen3ForcedAlignerSession({runtime::VoiceTaskKind::Alignment, runtime::RunMode::Offline}, {}, edited);
            }),
            "Qwen3 forced aligner model is missing timestamp config");
    }
}

TEST_F(Qwen3ForcedAlignerSessionTest, RunRefusalsLeaveTheSessionUsable) {
    const auto session = make();
    // run() before any prepare() is refused.
    EXPECT_EQ(test::error_of([&] { session->run(request("hi")); }),
              "session prepare() must be called before Qwen3 forced aligner run()");
    runtime::VoiceTaskRequest audio_only = request("hi");
    audio_only.text.reset();
    // A contract without a transcript is refused at prepare(); the session stays unprepared until
    // the next line succeeds.
    EXPECT_EQ(test::error_of([&] { session->prepare(runtime::make_request_contract(audio_only)); }),
              "Qwen3 forced aligner prepare() requires audio and transcript contracts");
    session->prepare(runtime::make_request_contract(request("hi")));

    runtime::VoiceTaskRequest vad = request("hi");
    vad.options["audio_chunk_mode"] = "vad";
    runtime::VoiceTaskRequest none = request("hi");
    none.options["audio_chunk_mode"] = "none";
    runtime::VoiceTaskRequest no_audio = request("hi");
    no_audio.audio.reset();
    runtime::VoiceTaskRequest stereo = request("hi");
    // 8001 samples across 2 channels cannot split into whole frames.
    stereo.audio = runtime::AudioBuffer{16000, 2, std::vector<float>(8001, 0.1f)};
    // 0xC3 is a UTF-8 lead byte with no continuation byte after it.
    runtime::VoiceTaskRequest bad_utf8 = request("caf\xC3");
    const struct {
        runtime::VoiceTaskRequest request;
        std::string error;
    } cases[] = {
        {vad,
         "Qwen3 forced aligner does not support standalone audio chunking; chunk audio before ASR so each aligner "
         "request receives matching audio and transcript"},
        {no_audio, "Qwen3 forced aligner run() requires audio_input"},
        {request(""), "Qwen3 forced aligner run() requires transcript text and language"},
        {request("hi", ""), "Qwen3 forced aligner run() requires transcript text and language"},
        {stereo, "Qwen3 forced aligner audio samples must be divisible by channel count"},
        {bad_utf8, "Qwen3 forced aligner encountered truncated UTF-8"},
    };
    // The same session takes every refusal in turn; the runs after this loop show that it still
    // works.
    for (const auto& c : cases) EXPECT_EQ(test::error_of([&] { session->run(c.request); }), c.error);

    // Punctuation only: the transcript back, no words, and no thinker work.
    const runtime::VoiceTaskResult empty = session->run(request("?! ... --"));
    ASSERT_TRUE(empty.text.has_value());
    EXPECT_EQ(empty.text->text, "?! ... --");
    EXPECT_TRUE(empty.words.empty());
    // classify_graph stays null because no classification has run yet.
    EXPECT_EQ(session->thinker().classify_graph(), nullptr);

    // The "none" chunk mode is accepted; this run builds the classification graph.
    const runtime::VoiceTaskResult timed = session->run(none);
    ASSERT_EQ(timed.words.size(), 1u);
    EXPECT_EQ(timed.words[0].word, "hi");
    EXPECT_NE(session->thinker().classify_graph(), nullptr);
    EXPECT_EQ(session->run_count(), 4);  // counted from the audio checks on
}

// With logging on, a run whose words pass the audio's end reports the first
// such word with its neighbours, then one line per word, then the stage times.
TEST_F(Qwen3ForcedAlignerSessionTest, LogsWordsOutsideTheAudio) {
    const auto session = make();
    runtime::VoiceTaskRequest run = request("one two three");
    session->prepare(runtime::make_request_contract(run));
    test::TempDir logs;
    const fs::path log_file = logs.path() / "aligner.log";
    // Logging is sent to a file inside the temporary directory so the test can read the log back.
    runtime::configure_logging({true, log_file.string()});
    runtime::VoiceTaskResult result;
    // The run goes through error_of so logging is switched off on the next line even if the run
    // throws.
    std::string error = test::error_of([&] { result = session->run(run); });
    runtime::disable_logging();
    // "<no error>" is what error_of returns when nothing was thrown.
    ASSERT_EQ(error, "<no error>");
    const std::string log = test::read_file_bytes(log_file);
    ASSERT_EQ(result.words.size(), 3u);
    // audio_frames=8000 comes from the request helper's half-second tone.
    EXPECT_NE(log.find("qwen3_forced_aligner.run index=0 alignable_words=3 audio_frames=8000 audio_sample_rate=16000 "
                       "feature_frames="),
              std::string::npos)
        << log;
    // "one two three" is 3 + 1 + 3 + 1 + 5 = 13 characters.
    EXPECT_NE(log.find("text_chars=13 language=\"English\""), std::string::npos) << log;
    // The fixture's random thinker places the words seconds past the audio.
    ASSERT_GE(result.words.front().start, 8000);
    EXPECT_NE(log.find(" bad_index=0 bad_word=\"one\" bad_start="), std::string::npos) << log;
    EXPECT_NE(log.find(" next_index=1 next_word=\"two\""), std::string::npos) << log;
    EXPECT_NE(log.find("qwen3_forced_aligner.word run_index=0 word_index=2 word=\"three\""), std::string::npos) << log;
    // The frontend stage time must be logged before the thinker stage time, and the audio frame
    // count before the session wall time.
    const std::size_t frontend = log.find("qwen3_forced_aligner.frontend_ms");
    const std::size_t wall = log.find("session.wall_ms");
    ASSERT_NE(frontend, std::string::npos) << log;
    EXPECT_LT(frontend, log.find("qwen3_forced_aligner.thinker_ms"));
    EXPECT_LT(log.find("qwen3_forced_aligner.audio_frames"), wall);
}

}  // namespace
}  // namespace engine::models::qwen3_asr
