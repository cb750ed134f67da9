// Recognition through the C interface on tiny packages. The thinker is
// planted: its layers add nothing to the residual stream (zero output and
// down projections), so the logits at a position depend on that position's
// token alone, and the output rows chain "<asr_text>" (or the prompt's last
// "\n") -> "h" -> "e" -> "y" -> end. Every transcription is therefore "hey",
// whatever the audio, and chunking shows in how many "hey"s are joined.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "assets/safetensors_format.h"
#include "assets/tensor_codec.h"
#include "audio/audio_convert.h"
#include "korvel.h"
#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_internal_vad.h"
#include "spec/json_edit.h"
#include "support/qwen3_asr_test_package.h"
#include "support/silero_test_data.h"
#include "support/temp_dir.h"

namespace engine::models::qwen3_asr {
namespace {

namespace fs = std::filesystem;
using Options = std::map<std::string, std::string>;

test::Qwen3ASRTestPackageOptions tiny(const std::string& model_type = "qwen3_asr") {
    test::Qwen3ASRTestPackageOptions o;
    o.model_type = model_type;
    o.family = model_type;
    o.encoder_layers = 1;
    return o;
}

std::vector<float> rms_normalised(const std::vector<float>& row) {
    double sum = 0.0;
    for (float v : row) sum += double(v) * v;
    const double scale = 1.0 / std::sqrt(sum / double(row.size()) + 1e-6);
    std::vector<float> out(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) out[i] = float(row[i] * scale);
    return out;
}

// Zero output and down projections, a unit final norm and output rows that
// make each `from` token predict `to`: every position's prediction then
// depends on its own token only.
void write_planted_package(const fs::path& dir, const test::Qwen3ASRTestPackageOptions& o,
                           const std::vector<std::pair<std::int64_t, std::int64_t>>& chain) {
    test::write_qwen3_asr_test_package(dir, o);
    std::map<std::string, test::Qwen3ASRTestTensor> tensors = test::qwen3_asr_test_tensors(o);
    const std::int64_t hidden = o.output_dim;
    for (auto& [name, tensor] : tensors) {
        if (name.find(".self_attn.o_proj.") != std::string::npos || name.find(".mlp.down_proj.") != std::string::npos) {
            std::fill(tensor.values.begin(), tensor.values.end(), 0.0f);
        }
    }
    std::vector<float>& norm = tensors.at("thinker.model.norm.weight").values;
    std::fill(norm.begin(), norm.end(), 1.0f);
    const std::vector<float>& embed = tensors.at("thinker.model.embed_tokens.weight").values;
    std::vector<float>& head = tensors.at("thinker.lm_head.weight").values;
    std::fill(head.begin(), head.end(), 0.0f);
    for (const auto& [from, to] : chain) {
        const std::vector<float> source =
            rms_normalised(std::vector<float>(embed.begin() + from * hidden, embed.begin() + (from + 1) * hidden));
        for (std::int64_t i = 0; i < hidden; ++i) head[std::size_t(to * hidden + i)] += 4.0f * source[std::size_t(i)];
    }
    std::vector<assets::RawTensor> raw;
    for (auto& [name, tensor] : tensors) raw.push_back({name, "F32", tensor.shape, assets::f32_bytes(tensor.values)});
    assets::write_safetensors_file(dir / "model.safetensors", raw);
}

// The aligner's class at every "<timestamp>": 8 segments of 80 ms, so each
// word starts 640 ms into the audio it is given and lasts one segment.
constexpr std::int64_t kPlantedWordStart = 10240;  // at 16 kHz
constexpr std::int64_t kPlantedWordLength = 1280;

struct Packages {
    test::TempDir dir;
    fs::path asr = dir.path() / "asr";
    fs::path aligner = dir.path() / "aligner";
    Packages() {
        const std::int64_t end = test::qwen3_asr_test_token_id("<|im_end|>");
        write_planted_package(
            asr, tiny(),
            {{test::qwen3_asr_test_token_id("<asr_text>"), 'h'}, {'\n', 'h'}, {'h', 'e'}, {'e', 'y'}, {'y', end}});
        write_planted_package(aligner, tiny("qwen3_forced_aligner"),
                              {{test::qwen3_asr_test_token_id("<timestamp>"), 8}});
    }
};

const Packages& packages() {
    static const Packages instance;
    return instance;
}

struct Word {
    std::string word;
    std::int64_t start = 0, end = 0;
};

struct Outcome {
    int status = -1;
    std::string error, text, language;
    bool has_text = false;
    std::vector<Word> words;
};

Outcome read_result(int status, korvel_result* result) {
    Outcome out;
    out.status = status;
    if (status != KORVEL_OK) {
        out.error = korvel_last_error();
        return out;
    }
    const char* text = nullptr;
    const char* language = nullptr;
    out.has_text = korvel_result_text(result, &text, &language) == KORVEL_OK;
    if (out.has_text) {
        out.text = text;
        out.language = language;
    }
    for (std::size_t i = 0; i < korvel_result_word_count(result); ++i) {
        const char* word = nullptr;
        Word w;
        korvel_result_word(result, i, &word, &w.start, &w.end, nullptr);
        w.word = word;
        out.words.push_back(w);
    }
    return out;
}

// A registry, the planted model and one session.
class Session {
public:
    Session(const char* mode, const Options& options) {
        korvel_registry_create(nullptr, &registry_);
        korvel_model_load(registry_, packages().asr.string().c_str(), nullptr, nullptr, &model_);
        korvel_options* map = korvel_options_create();
        for (const auto& [key, value] : options) korvel_options_set(map, key.c_str(), value.c_str());
        status_ = korvel_session_create(model_, "asr", mode, nullptr, map, &session_);
        if (status_ != KORVEL_OK) error_ = korvel_last_error();
        korvel_options_free(map);
    }
    ~Session() {
        korvel_session_free(session_);
        korvel_model_free(model_);
        korvel_registry_free(registry_);
    }
    int status() const { return status_; }
    const std::string& error() const { return error_; }
    korvel_session* get() const { return session_; }

    Outcome run(const runtime::AudioBuffer& audio, const Options& options, const char* language = nullptr) {
        korvel_request* request = korvel_request_create();
        const std::uint64_t frames = audio.samples.size() / std::size_t(audio.channels);
        korvel_request_set_audio(request, audio.samples.data(), frames, audio.sample_rate, audio.channels);
        if (language != nullptr) korvel_request_set_text(request, "", language);
        for (const auto& [key, value] : options) korvel_request_set_option(request, key.c_str(), value.c_str());
        korvel_result* result = nullptr;
        const int status = korvel_session_run(session_, request, &result);
        Outcome out = read_result(status, result);
        korvel_result_free(result);
        korvel_request_free(request);
        return out;
    }

private:
    korvel_registry* registry_ = nullptr;
    korvel_model* model_ = nullptr;
    korvel_session* session_ = nullptr;
    int status_ = -1;
    std::string error_;
};

runtime::AudioBuffer noise(double seconds, std::int32_t rate = 16000, std::int32_t channels = 1) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    runtime::AudioBuffer audio{rate, channels, {}};
    audio.samples.resize(std::size_t(std::llround(seconds * rate)) * std::size_t(channels));
    for (float& v : audio.samples) v = uniform(random);
    return audio;
}

// The bundled speech fixture, or the same at 44.1 kHz in two channels.
runtime::AudioBuffer speech(std::int32_t rate, std::int32_t channels) {
    const std::vector<float>& mono = silero_vad::testing::speech_pause_samples();
    if (rate == 16000 && channels == 1) return {16000, 1, mono};
    runtime::AudioBuffer audio{rate, channels, {}};
    for (float v : audio::convert_samples_to_mono_at_rate(mono, 16000, 1, rate)) {
        for (std::int32_t c = 0; c < channels; ++c) audio.samples.push_back(v);
    }
    return audio;
}

std::string repeated(const std::string& word, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += (i ? " " : "") + word;
    return text;
}

Options vad_option() { return {{"qwen3_asr.vad_model_path", silero_vad::testing::silero_model_dir().string()}}; }

TEST(Qwen3ASRSession, RunReturnsThePlantedTextAndLanguage) {
    Session session("offline", {});
    ASSERT_EQ(session.status(), KORVEL_OK) << session.error();
    const Outcome forced = session.run(noise(2.0), {}, "English");
    ASSERT_EQ(forced.status, KORVEL_OK) << forced.error;
    EXPECT_EQ(forced.text, "hey");
    EXPECT_EQ(forced.language, "English");
    EXPECT_TRUE(forced.words.empty());
    // Detection: the answer carries no language header, so none is reported.
    const Outcome detected = session.run(noise(2.0), {{"language", "Auto"}});
    ASSERT_EQ(detected.status, KORVEL_OK) << detected.error;
    EXPECT_EQ(detected.text, "hey");
    EXPECT_EQ(detected.language, "");
}

TEST(Qwen3ASRSession, ChunkModesPlanAndJoinAtAnyRate) {
    Session session("offline", vad_option());
    ASSERT_EQ(session.status(), KORVEL_OK) << session.error();
    for (const auto& [rate, channels] : std::vector<std::pair<std::int32_t, std::int32_t>>{{16000, 1}, {44100, 2}}) {
        SCOPED_TRACE(rate);
        const runtime::AudioBuffer three = noise(3.0, rate, channels);
        if (rate == 16000) {
            EXPECT_EQ(session.run(three, {}, "English").text, "hey");  // one 30 s window
            EXPECT_EQ(session.run(three, {{"audio_chunk_mode", "none"}, {"audio_chunk_seconds", "1"}}, "English").text,
                      "hey");
        }
        EXPECT_EQ(session.run(three, {{"audio_chunk_mode", "fixed"}, {"audio_chunk_seconds", "1"}}, "English").text,
                  "hey hey hey");

        // Voice activity: one transcription per speech chunk of the fixture.
        const runtime::AudioBuffer talk = speech(rate, channels);
        Qwen3ASRInternalVad vad(silero_vad::testing::silero_model_dir(), runtime::BackendOptions{});
        const std::size_t chunks = vad.plan(talk, {std::int64_t(6) * rate, rate / 2, std::llround(0.25 * rate)}).size();
        ASSERT_GE(chunks, 2u);
        const Outcome vad_run =
            session.run(talk, {{"audio_chunk_mode", "vad"}, {"audio_chunk_seconds", "6"}}, "English");
        ASSERT_EQ(vad_run.status, KORVEL_OK) << vad_run.error;
        EXPECT_EQ(vad_run.text, repeated("hey", chunks));
    }
    // Silence: the voice-activity plan finds nothing and nothing is transcribed.
    const Outcome silent = session.run(runtime::AudioBuffer{16000, 1, std::vector<float>(32000, 0.0f)},
                                       {{"audio_chunk_mode", "vad"}}, "German");
    ASSERT_EQ(silent.status, KORVEL_OK) << silent.error;
    EXPECT_TRUE(silent.has_text);
    EXPECT_EQ(silent.text, "");
    EXPECT_EQ(silent.language, "German");
}

// The words of each fixed chunk, timed by the aligner on that chunk's audio,
// are moved to the request audio's time (at the aligner's 16 kHz) and kept
// only in the chunk's own part.
TEST(Qwen3ASRSession, WordTimestampsAreMergedIntoSourceTime) {
    Options options = {{"qwen3_asr.forced_aligner_model_path", packages().aligner.string()}};
    Session session("offline", options);
    ASSERT_EQ(session.status(), KORVEL_OK) << session.error();
    for (const auto& [rate, channels] : std::vector<std::pair<std::int32_t, std::int32_t>>{{16000, 1}, {44100, 2}}) {
        SCOPED_TRACE(rate);
        const runtime::AudioBuffer audio = noise(3.1, rate, channels);
        // 1 s chunks (the shortest taken) with 0.5 s of context: the words
        // 0.64 s into sources starting at 0, 0.5 and 1.5 s are kept once; the
        // last chunk's, 0.64 s into [2.5, 3.1), lies past its part and is dropped.
        const Outcome timed = session.run(
            audio, {{"audio_chunk_mode", "fixed"}, {"audio_chunk_seconds", "1"}, {"return_timestamps", "true"}},
            "English");
        ASSERT_EQ(timed.status, KORVEL_OK) << timed.error;
        ASSERT_EQ(timed.words.size(), 3u);
        const std::int64_t source_starts[] = {0, 8000, 24000};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(timed.words[i].start, source_starts[i] + kPlantedWordStart);
        }
        EXPECT_EQ(timed.text, "hey hey hey");
    }
}

// The default timestamp request plans by voice activity; at 44.1 kHz the
// internal detector hears a 16 kHz copy.
TEST(Qwen3ASRSession, DefaultTimestampRequestWorksAt44kStereo) {
    Options options = vad_option();
    options["qwen3_asr.aligner_model_path"] = packages().aligner.string();
    Session session("offline", options);
    ASSERT_EQ(session.status(), KORVEL_OK) << session.error();
    const runtime::AudioBuffer talk = speech(44100, 2);
    const Outcome timed = session.run(talk, {{"return_timestamps", "true"}}, "English");
    ASSERT_EQ(timed.status, KORVEL_OK) << timed.error;
    EXPECT_EQ(timed.language, "English");
    // One word 0.64 s into every speech chunk, in 16 kHz positions of the request.
    Qwen3ASRInternalVad vad(silero_vad::testing::silero_model_dir(), runtime::BackendOptions{});
    const std::vector<audio::SampleSpan> spans = vad.plan(talk, {15 * 44100, 22050, 11025});
    ASSERT_EQ(timed.words.size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_EQ(timed.words[i].start, std::llround(spans[i].start * 16000.0 / 44100.0) + kPlantedWordStart);
    }
}

TEST(Qwen3ASRSession, OptionErrorsGetTheirMessages) {
    const std::vector<std::pair<Options, std::string>> create_cases = {
        {{{"qwen3_asr.thinker_decode_graph_arena_mb", "0"}},
         "qwen3_asr.thinker_decode_graph_arena_mb must be positive"},
        {{{"qwen3_asr.thinker_prefill_graph_arena_mb", "100000"}},
         "qwen3_asr.thinker_prefill_graph_arena_mb must be at most 4096"},
        {{{"qwen3_asr.weight_type", "q4_0"}},
         "qwen3_asr.thinker_weight_type currently supports only native, f32, "
         "f16, bf16, and q8_0"},
        {{{"qwen3_asr.speed", "fast"}}, "unknown Qwen3 ASR session option: qwen3_asr.speed"},
        {{{"qwen3_asr.forced_aligner_model_path", packages().aligner.string()}, {"qwen3_forced_aligner.speed", "1"}},
         "unknown Qwen3 forced aligner session option: qwen3_forced_aligner.speed"},
    };
    for (const auto& [options, message] : create_cases) {
        Session session("offline", options);
        EXPECT_NE(session.status(), KORVEL_OK);
        EXPECT_EQ(session.error(), message);
    }
    // Without a forced-aligner package its keys go nowhere and are ignored.
    EXPECT_EQ(Session("offline", {{"qwen3_forced_aligner.speed", "1"}}).status(), KORVEL_OK);

    // A forced-aligner package refused for its configuration is named, so that
    // it is not taken for the recogniser's.
    const struct {
        const char* key;
        const char* value;
        const char* error;
    } aligner_cases[] = {
        {"rope_theta", "0", "Qwen3 ASR text config rope_theta must be a finite float above 1, got 0"},
        {"rms_norm_eps", "1", "Qwen3 ASR text config rms_norm_eps must be a finite float above 0 and below 1, got 1"},
    };
    for (const auto& c : aligner_cases) {
        SCOPED_TRACE(c.key);
        test::TempDir dir;
        const test::Qwen3ASRTestPackageOptions o = tiny("qwen3_forced_aligner");
        test::write_qwen3_asr_test_package(dir.path(), o);
        dir.write("config.json",
                  test::apply_json_edits(test::qwen3_asr_test_config_json(o),
                                         {{std::string("thinker_config.text_config.") + c.key, c.value}}));
        const Session session("offline", {{"qwen3_asr.forced_aligner_model_path", dir.path().string()}});
        EXPECT_NE(session.status(), KORVEL_OK);
        EXPECT_EQ(session.error(), "Qwen3 ASR forced-aligner package " + dir.path().string() + ": " + c.error);
    }
    // A reason that names the package's path already names it once.
    {
        const test::TempDir dir;
        const std::string missing = (dir.path() / "aligner").string();
        const Session session("offline", {{"qwen3_asr.forced_aligner_model_path", missing}});
        EXPECT_NE(session.status(), KORVEL_OK);
        EXPECT_EQ(session.error(), "Qwen3 ASR forced-aligner package: model path does not exist: " + missing);
    }

    Session session("offline", {{"qwen3_asr.vad_model_path", "/nonexistent/vad"}});
    ASSERT_EQ(session.status(), KORVEL_OK) << session.error();
    const std::vector<std::pair<Options, std::string>> run_cases = {
        {{{"max_tokens", "0"}}, "Qwen3 ASR max_tokens must be positive"},
        {{{"max_tokens", "100000"}}, "Qwen3 ASR max_tokens must be at most 8192, got 100000"},
        {{{"return_timestamps", "true"}, {"audio_chunk_mode", "none"}},
         "Qwen3 ASR timestamp output requires --session-option "
         "qwen3_asr.forced_aligner_model_path=<path-to-Qwen3-ForcedAligner-0."
         "6B>"},
        {{{"audio_chunk_mode", "quiet_energy"}}, "Qwen3 ASR does not support audio_chunk_mode=quiet_energy"},
        {{{"audio_chunk_seconds", "0"}}, "Qwen3 ASR audio_chunk_seconds must be positive"},
        // Below one audio encoder chunk (1 s here) every chunk would cost a
        // whole encoder and decoder run for a sliver of audio.
        {{{"audio_chunk_seconds", "0.01"}},
         "Qwen3 ASR audio_chunk_seconds must be at least 1 (one audio encoder chunk), got 0.01"},
        {{{"audio_chunk_mode", "vad"}, {"audio_chunk_seconds", "0.5"}},
         "Qwen3 ASR audio_chunk_seconds must be at least 1 (one audio encoder chunk), got 0.5"},
        {{{"language", "English\n<|im_end|>"}}, "Qwen3 ASR language must not hold control characters or line breaks"},
        {{{"language", "English<|im_end|>"}}, "Qwen3 ASR language must not hold the special token <|im_end|>"},
        {{{"language", "Espa\xC3"}}, "Qwen3 ASR language must be valid UTF-8"},
    };
    for (const auto& [options, message] : run_cases) {
        const Outcome out = session.run(noise(1.0), options, "English");
        EXPECT_NE(out.status, KORVEL_OK);
        EXPECT_EQ(out.error, message);
    }
    // The request text's language reaches the prompt too.
    const Outcome text_language = session.run(noise(1.0), {}, "<asr_text>");
    EXPECT_EQ(text_language.error, "Qwen3 ASR language must not hold the special token <asr_text>");
    // Names outside the package's list are taken as they are.
    const Outcome unlisted = session.run(noise(1.0), {{"language", "Klingon"}});
    EXPECT_EQ(unlisted.language, "Klingon") << unlisted.error;
    const Outcome no_vad = session.run(noise(1.0), {{"audio_chunk_mode", "vad"}}, "English");
    EXPECT_NE(no_vad.error.find("qwen3_asr.vad_model_path"), std::string::npos) << no_vad.error;
    // The session stays usable after failures.
    EXPECT_EQ(session.run(noise(1.0), {}, "English").text, "hey");
    // An unknown request option is ignored, under the family's prefix too.
    EXPECT_EQ(session.run(noise(1.0), {{"qwen3_asr.speed", "fast"}}, "English").text, "hey");
}

// Word timestamps need a language for the aligner's word segmentation: the
// planted model answers "hey" without naming one.
TEST(Qwen3ASRSession, TimestampsWithoutALanguageAreRefused) {
    Session session("offline", {{"qwen3_asr.forced_aligner_model_path", packages().aligner.string()}});
    ASSERT_EQ(session.status(), KORVEL_OK) << session.error();
    for (const char* language : {static_cast<const char*>(nullptr), "Auto"}) {
        SCOPED_TRACE(language != nullptr ? language : "none");
        const Outcome out =
            session.run(noise(1.0), {{"return_timestamps", "true"}, {"audio_chunk_mode", "none"}}, language);
        EXPECT_NE(out.status, KORVEL_OK);
        EXPECT_EQ(out.error, "Qwen3 ASR timestamp output requires a requested or detected language");
    }
    EXPECT_EQ(
        session.run(noise(1.0), {{"return_timestamps", "true"}, {"audio_chunk_mode", "none"}}, "English").words.size(),
        1u);
}

// A forced aligner's thinker outputs timestamp classes, not text: its package
// loaded as a Qwen3 ASR model cannot make a transcription session.
TEST(Qwen3ASRSession, RefusesAForcedAlignerPackage) {
    test::TempDir dir;
    test::Qwen3ASRTestPackageOptions o = tiny("qwen3_forced_aligner");
    o.family = "qwen3_asr";
    test::write_qwen3_asr_test_package(dir.path(), o);
    korvel_registry* registry = nullptr;
    ASSERT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK);
    korvel_model* model = nullptr;
    const korvel_model_load_params params{"qwen3_asr", nullptr, nullptr, nullptr};
    ASSERT_EQ(korvel_model_load(registry, dir.path().string().c_str(), &params, nullptr, &model), KORVEL_OK)
        << korvel_last_error();
    EXPECT_STREQ(korvel_model_family(model), "qwen3_asr");
    for (const char* mode : {"offline", "streaming"}) {
        korvel_session* session = nullptr;
        EXPECT_NE(korvel_session_create(model, "asr", mode, nullptr, nullptr, &session), KORVEL_OK);
        EXPECT_STREQ(korvel_last_error(),
                     "Qwen3 ASR cannot transcribe with a Qwen3 forced aligner package; give it as "
                     "qwen3_asr.forced_aligner_model_path to a Qwen3 ASR session");
        EXPECT_EQ(session, nullptr);
    }
    korvel_model_free(model);
    korvel_registry_free(registry);
}

// Streams through the C interface: events carry the new text of decoded
// windows, and a single long push loses nothing without a callback.
TEST(Qwen3ASRSession, StreamingPushesGiveTextEvents) {
    Session session("streaming", {});
    ASSERT_EQ(session.status(), KORVEL_OK) << session.error();
    korvel_session* s = session.get();
    int flag_a = 0, flag_b = 0;
    std::uint64_t chunk_samples = 7;
    double chunk_seconds = 0.0;
    ASSERT_EQ(korvel_stream_policy(s, &flag_a, &flag_b, &chunk_samples, &chunk_seconds), KORVEL_OK);
    EXPECT_EQ(chunk_samples, 0u);
    EXPECT_EQ(chunk_seconds, 1.0);

    korvel_request* start = korvel_request_create();
    korvel_request_set_audio(start, nullptr, 0, 16000, 1);
    korvel_request_set_text(start, "", "English");
    korvel_request_set_option(start, "audio_chunk_seconds", "2");
    ASSERT_EQ(korvel_session_prepare(s, start), KORVEL_OK) << korvel_last_error();
    // A language that would change the prompt is refused when the stream starts.
    korvel_request_set_option(start, "language", "English\n");
    EXPECT_NE(korvel_stream_start(s, start), KORVEL_OK);
    EXPECT_STREQ(korvel_last_error(), "Qwen3 ASR language must not hold control characters or line breaks");
    korvel_request_set_option(start, "language", "English");
    ASSERT_EQ(korvel_stream_start(s, start), KORVEL_OK) << korvel_last_error();
    const runtime::AudioBuffer audio = noise(5.0);
    std::vector<std::string> texts;
    for (int second = 0; second < 5; ++second) {
        korvel_event* event = nullptr;
        ASSERT_EQ(korvel_stream_push(s, audio.samples.data() + second * 16000, 16000, 16000, 1, 0, &event), KORVEL_OK)
            << korvel_last_error();
        const Outcome out = read_result(KORVEL_OK, korvel_event_as_result(event));
        texts.push_back(out.has_text ? out.text : "-");
        EXPECT_EQ(korvel_event_is_final(event), 0);  // the finish ends a stream, not an event
        korvel_event_free(event);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"-", "hey", "-", " hey", "-"}));
    korvel_result* result = nullptr;
    int status = korvel_stream_finish(s, &result);
    const Outcome final_result = read_result(status, result);
    korvel_result_free(result);
    EXPECT_EQ(final_result.text, "hey hey hey");
    EXPECT_EQ(final_result.language, "English");

    // 65 s in one push with 30 s windows: two windows decoded, both texts in
    // the event, 5 s left for the finish.
    korvel_request_set_option(start, "audio_chunk_seconds", "30");
    ASSERT_EQ(korvel_stream_start(s, start), KORVEL_OK) << korvel_last_error();
    const runtime::AudioBuffer long_audio = noise(65.0);
    korvel_event* event = nullptr;
    ASSERT_EQ(korvel_stream_push(s, long_audio.samples.data(), 65 * 16000, 16000, 1, 0, &event), KORVEL_OK)
        << korvel_last_error();
    EXPECT_EQ(read_result(KORVEL_OK, korvel_event_as_result(event)).text, "hey hey");
    korvel_event_free(event);
    status = korvel_stream_finish(s, &result);
    const Outcome after_long = read_result(status, result);
    korvel_result_free(result);
    EXPECT_EQ(after_long.text, "hey hey hey");

    EXPECT_NE(korvel_stream_finish(s, &result), KORVEL_OK);
    EXPECT_STREQ(korvel_last_error(), "Qwen3 ASR finalize() requires start_stream");
    korvel_request_free(start);
}

}  // namespace
}  // namespace engine::models::qwen3_asr
