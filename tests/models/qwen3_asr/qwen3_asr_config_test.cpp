/*
 * Tests the Qwen3 ASR package reader by writing a test package into a temporary directory,
 * breaking it, and comparing the text of the error thrown on load. A Breakage is a function over
 * the package directory, built from in, all and remove, so one case can break several files. This
 * shows which fault is reported first. Further tests bound rms_norm_eps and rope_theta in the
 * nested, flat and forced-aligner layouts. Others check the values parsed from both layouts and
 * the defaults and precedence of optional keys.
 */
#include "models/qwen3_asr/qwen3_asr_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "models/qwen3_asr/qwen3_asr_test_assets.h"
#include "spec/json_edit.h"
#include "support/error_text.h"
#include "support/qwen3_asr_test_package.h"
#include "support/temp_dir.h"

namespace engine::models::qwen3_asr {
namespace {

namespace fs = std::filesystem;
using test::JsonEdit;
using test::Qwen3ASRTestPackageOptions;

// The whole file is read, edited and rewritten with trunc, so a shorter result leaves no tail of
// the old text behind.
void edit_file(const fs::path& file, const std::vector<JsonEdit>& edits) {
    const std::string edited = test::apply_json_edits(test::read_file_bytes(file), edits);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << edited;
}

// The value is raw JSON text: strings carry their own quotes, as in "\"GELU\"", while numbers,
// arrays and objects go in bare.
JsonEdit set(std::string path, std::string value) { return {std::move(path), std::move(value)}; }
// An empty value marks the key at the path for removal.
JsonEdit drop(std::string path) { return {std::move(path), std::nullopt}; }

using Breakage = std::function<void(const fs::path&)>;

// file and edits are captured by value, so the Breakage stays usable after the vector passed in is
// gone.
Breakage in(const char* file, std::vector<JsonEdit> edits) {
    return [file, edits](const fs::path& dir) { edit_file(dir / file, edits); };
}

// Steps run in list order, so a later step sees the files as earlier steps left them.
Breakage all(std::vector<Breakage> steps) {
    return [steps](const fs::path& dir) {
        for (const Breakage& step : steps) step(dir);
    };
}

Breakage remove(const char* file) {
    return [file](const fs::path& dir) { fs::remove(dir / file); };
}

// Each call writes a new package in its own temporary directory, so no case sees another's edits.
std::string package_error(const Qwen3ASRTestPackageOptions& options, const Breakage& breakage) {
    test::TempDir dir;
    test::write_qwen3_asr_test_package(dir.path(), options);
    breakage(dir.path());
    // error_of turns whatever test_assets throws into its message text.
    return test::error_of([&] { test_assets(dir.path()); });
}

// Broken packages give the package reader's messages, and a package broken
// in several places reports what is read first: the file checks, config.json
// (audio, then text object), generation_config, the processor file, and the
// feature-size check last.
TEST(Qwen3ASRPackage, MalformedPackagesInReadingOrder) {
    struct Case {
        const char* what;
        // flat picks the layout whose text and audio sections sit at the top of config.json, not
        // under thinker_config.
        bool flat;
        Breakage breakage;
        std::string error;
    };
    // The prefix puts key paths under thinker_config in the nested layout; flat cases spell their
    // paths without it.
    const std::string thinker = "thinker_config.";
    // Cases that break two places, such as audio before text or generation before processor,
    // expect the message of the part read first.
    const std::vector<Case> cases{
        {"no processor file", false, remove("processor_config.json"),
         "Qwen3 ASR requires preprocessor_config.json or processor_config.json"},
        {"no tokenizer_config.json", false, remove("tokenizer_config.json"),
         "Qwen3 ASR requires tokenizer_config.json"},
        {"vocab without merges or tokenizer.json", false,
         all({remove("tokenizer.json"), [](const fs::path& d) { fs::copy_file(d / "config.json", d / "vocab.json"); }}),
         "Qwen3 ASR requires vocab.json plus merges.txt, or tokenizer.json"},
        {"file checks come before config.json", false,
         all({in("config.json", {drop("model_type")}), remove("processor_config.json")}),
         "Qwen3 ASR requires preprocessor_config.json or processor_config.json"},
        {"no audio_config", false, in("config.json", {drop(thinker + "audio_config")}),
         "missing required json key: audio_config"},
        {"no text_config", false, in("config.json", {drop(thinker + "text_config")}),
         "missing required json key: text_config"},
        {"no model_type", false, in("config.json", {drop("model_type")}), "missing required json key: model_type"},
        {"audio value missing", false, in("config.json", {drop(thinker + "audio_config.n_window")}),
         "missing required json key: n_window"},
        {"audio value not an integer", false, in("config.json", {set(thinker + "audio_config.d_model", "32.5")}),
         "json number is not an integer"},
        {"activation in another letter case", false,
         in("config.json", {set(thinker + "audio_config.activation_function", "\"GELU\"")}),
         "Qwen3 ASR currently supports gelu audio activation"},
        {"another activation", true, in("config.json", {set("audio_config.activation_function", "\"gelu_new\"")}),
         "Qwen3 ASR currently supports gelu audio activation"},
        {"audio before text", false,
         in("config.json", {drop(thinker + "text_config.vocab_size"), drop(thinker + "audio_config.d_model")}),
         "missing required json key: d_model"},
        {"text value missing", false, in("config.json", {drop(thinker + "text_config.vocab_size")}),
         "missing required json key: vocab_size"},
        {"no text head count", false,
         in("config.json",
            {set(thinker + "text_config.num_attention_heads", "0"), drop(thinker + "text_config.head_dim")}),
         "Qwen3 ASR text config num_attention_heads must be positive"},
        {"no audio token id", false, in("config.json", {drop(thinker + "audio_token_id")}),
         "missing required json key: audio_token_id"},
        {"flat layout without the audio start token", true, in("tokenizer.json", {drop("added_tokens[3]")}),
         "Qwen3 ASR tokenizer.json is missing token: <|audio_start|>"},
        {"flat layout without tokenizer.json added tokens", true, in("tokenizer.json", {drop("added_tokens")}),
         "missing required json key: added_tokens"},
        {"no eos id", false, in("generation_config.json", {drop("eos_token_id")}),
         "missing required json key: eos_token_id"},
        {"generation before processor", false,
         all({in("generation_config.json", {drop("eos_token_id")}),
              in("processor_config.json", {drop("feature_extractor.n_fft")})}),
         "missing required json key: eos_token_id"},
        {"processor value missing", false, in("processor_config.json", {drop("feature_extractor.n_fft")}),
         "missing required json key: n_fft"},
        {"feature size differs", false, in("processor_config.json", {set("feature_extractor.feature_size", "80")}),
         "Qwen3 ASR frontend feature size does not match audio encoder config"},
        {"sampling rate beyond int", false,
         in("processor_config.json", {set("feature_extractor.sampling_rate", "4294967296")}),
         "Qwen3 ASR feature sampling_rate is outside int range"},
        // Sizes the encoder cannot be built from are refused before use.
        {"no attention heads", false, in("config.json", {set(thinker + "audio_config.encoder_attention_heads", "0")}),
         "Qwen3 ASR audio config encoder_attention_heads must be between 1 and 32, got 0"},
        {"heads not dividing the width", false,
         in("config.json", {set(thinker + "audio_config.encoder_attention_heads", "5")}),
         "Qwen3 ASR audio config encoder_attention_heads must divide d_model"},
        {"width too small for the position table", false,
         in("config.json",
            {set(thinker + "audio_config.d_model", "2"), set(thinker + "audio_config.encoder_attention_heads", "1")}),
         "Qwen3 ASR audio config d_model must be between 4 and 65536, got 2"},
        {"no convolution channels", false,
         in("config.json", {set(thinker + "audio_config.downsample_hidden_size", "0")}),
         "Qwen3 ASR audio config downsample_hidden_size must be between 1 and 65536, got 0"},
        {"no chunk width", false, in("config.json", {set(thinker + "audio_config.n_window", "0")}),
         "Qwen3 ASR audio config n_window must be between 1 and 1048576, got 0"},
        {"position table too large", false,
         in("config.json", {set(thinker + "audio_config.max_source_positions", "100000000")}),
         "Qwen3 ASR audio config max_source_positions must be between 1 and 16384, got 100000000"},
        {"negative layer count", false, in("config.json", {set(thinker + "audio_config.encoder_layers", "-1")}),
         "Qwen3 ASR audio config encoder_layers must be between 1 and 256, got -1"},
        // Counts of zero would leave graph inputs without a node (the
        // encoder's window mask without layers) or make empty graphs; the
        // same reader serves forced-aligner packages.
        {"no encoder layers", false, in("config.json", {set(thinker + "audio_config.encoder_layers", "0")}),
         "Qwen3 ASR audio config encoder_layers must be between 1 and 256, got 0"},
        {"no encoder layers, flat", true, in("config.json", {set("audio_config.encoder_layers", "0")}),
         "Qwen3 ASR audio config encoder_layers must be between 1 and 256, got 0"},
        {"no mel bins", false,
         all({in("config.json", {set(thinker + "audio_config.num_mel_bins", "0")}),
              in("processor_config.json", {set("feature_extractor.feature_size", "0")})}),
         "Qwen3 ASR audio config num_mel_bins must be between 1 and 4096, got 0"},
        {"no feed-forward channels", false, in("config.json", {set(thinker + "audio_config.encoder_ffn_dim", "0")}),
         "Qwen3 ASR audio config encoder_ffn_dim must be between 1 and 262144, got 0"},
        {"no output channels", false, in("config.json", {set(thinker + "audio_config.output_dim", "0")}),
         "Qwen3 ASR audio config output_dim must be between 1 and 262144, got 0"},
        {"attention window shorter than a chunk", false,
         in("config.json", {set(thinker + "audio_config.n_window_infer", "99")}),
         "Qwen3 ASR audio config n_window_infer must be at least 2 * n_window (100), got 99"},
        {"no text layers", false, in("config.json", {set(thinker + "text_config.num_hidden_layers", "0")}),
         "Qwen3 ASR text config num_hidden_layers must be between 1 and 256, got 0"},
        {"no key/value heads", false, in("config.json", {set(thinker + "text_config.num_key_value_heads", "0")}),
         "Qwen3 ASR text config num_key_value_heads must be between 1 and 2, got 0"},
        {"no feed-forward channels in the thinker", false,
         in("config.json", {set(thinker + "text_config.intermediate_size", "0")}),
         "Qwen3 ASR text config intermediate_size must be between 1 and 262144, got 0"},
        {"no output classes", false, in("config.json", {set(thinker + "classify_num", "0")}),
         "Qwen3 ASR text config classify_num must be between 1 and 16777216, got 0"},
        {"no positions", false, in("config.json", {set(thinker + "text_config.max_position_embeddings", "0")}),
         "Qwen3 ASR text config max_position_embeddings must be between 1 and 16777216, got 0"},
    };
    for (const Case& c : cases) {
        // All cases run in one loop, so the trace names the failing case.
        SCOPED_TRACE(c.what);
        Qwen3ASRTestPackageOptions options;
        options.flat_layout = c.flat;
        EXPECT_EQ(package_error(options, c.breakage), c.error);
    }
}

// rms_norm_eps and rope_theta (in text_config, rope_theta also in its
// rope_parameters) are judged as the floats the thinker takes, by the reader
// every recogniser and forced-aligner package goes through: out of range, or
// out of the float range, they are refused by name; just inside, they load.
TEST(Qwen3ASRPackage, NormEpsilonAndRopeThetaAreBounded) {
    // The value printed after "got" is the float the thinker would take. So 1e-50 underflows to 0,
    // and 3.5e38 lies past the float range and shows as inf.
    const std::string eps = "Qwen3 ASR text config rms_norm_eps must be a finite float above 0 and below 1, got ";
    const std::string theta = "Qwen3 ASR text config rope_theta must be a finite float above 1, got ";
    // The text error_of gives when nothing is thrown: the package loads.
    const std::string loads = "<no error>";
    const struct {
        const char* key;
        const char* value;
        std::string error;
    } cases[] = {
        {"rms_norm_eps", "0", eps + "0"},
        {"rms_norm_eps", "-1e-6", eps + "-1e-06"},
        {"rms_norm_eps", "1e-50", eps + "0"},
        {"rms_norm_eps", "1", eps + "1"},
        {"rms_norm_eps", "3.5e38", eps + "inf"},
        {"rms_norm_eps", "1e400", eps + "inf"},
        {"rms_norm_eps", "1e-30", loads},
        {"rms_norm_eps", "0.999", loads},
        {"rope_theta", "0", theta + "0"},
        {"rope_theta", "-1", theta + "-1"},
        {"rope_theta", "1e-300", theta + "0"},
        {"rope_theta", "1", theta + "1"},
        {"rope_theta", "1e39", theta + "inf"},
        {"rope_theta", "1.001", loads},
        {"rope_theta", "3e38", loads},
        {"rope_parameters", R"({"rope_theta": 0.5})", theta + "0.5"},
        {"rope_parameters", R"({"rope_theta": 5000000})", loads},
    };
    struct Layout {
        const char* what;
        bool flat;
        const char* model_type;
    };
    // Every case runs against three packages: nested recogniser, flat recogniser, and nested
    // forced aligner. This shows one reader bounds all of them.
    for (const Layout& layout : {Layout{"recogniser", false, "qwen3_asr"}, Layout{"flat", true, "qwen3_asr"},
                                 Layout{"aligner", false, "qwen3_forced_aligner"}}) {
        Qwen3ASRTestPackageOptions options;
        options.flat_layout = layout.flat;
        // The aligner package needs both the model type and the family set to
        // qwen3_forced_aligner.
        options.model_type = options.family = layout.model_type;
        // The text section's path depends on the layout.
        const std::string text = layout.flat ? "text_config." : "thinker_config.text_config.";
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(layout.what) + " " + c.key + " " + c.value);
            test::TempDir dir;
            test::write_qwen3_asr_test_package(dir.path(), options);
            // Placed as typed: a rewritten document would hold 1e400 as null.
            const fs::path config = dir.path() / "config.json";
            // A string placeholder is written first, then swapped for the literal below. This way
            // values like 1e400 and -1e-6 reach the reader exactly as typed.
            edit_file(config, {set(text + c.key, "\"@value@\"")});
            std::string typed = test::read_file_bytes(config);
            // 9 is the length of "\"@value@\"": the seven characters plus its two quotes.
            typed.replace(typed.find("\"@value@\""), 9, c.value);
            std::ofstream(config, std::ios::binary | std::ios::trunc) << typed;
            // The family is passed on so the aligner package is read as an aligner, not as a
            // recogniser.
            EXPECT_EQ(test::error_of([&] { load_qwen3_asr_assets(dir.path(), options.family); }), c.error);
        }
    }
}

// Both layouts of the default package must give the same parsed values, apart from flat_layout and
// model_size.
TEST(Qwen3ASRPackage, NestedAndFlatConfiguration) {
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat);
        test::TempDir dir;
        Qwen3ASRTestPackageOptions options;
        options.flat_layout = flat;
        test::write_qwen3_asr_test_package(dir.path(), options);
        const auto assets = test_assets(dir.path());
        const Qwen3ASRConfig& config = assets->config;
        EXPECT_EQ(config.flat_layout, flat);
        EXPECT_EQ(config.model_type, "qwen3_asr");
        EXPECT_EQ(config.thinker_model_type, "qwen3_asr");
        // The flat test package names its size. In the nested one, model_size reads the same as
        // model_type.
        EXPECT_EQ(config.model_size, flat ? "Qwen3-ASR-1.7B-hf" : "qwen3_asr");
        EXPECT_EQ(config.sample_rate, 16000);
        EXPECT_EQ(config.max_new_tokens, 512);
        EXPECT_EQ(config.audio.num_mel_bins, 16);
        EXPECT_EQ(config.audio.d_model, 32);
        // 100 is exactly 2 * n_window, the smallest value the reader accepts, as the
        // n_window_infer case above shows.
        EXPECT_EQ(config.audio.n_window_infer, 100);
        EXPECT_EQ(config.feature.n_fft, 400);
        EXPECT_EQ(config.text.head_dim, 12);
        EXPECT_EQ(config.text.classify_num, test::qwen3_asr_test_vocab_size());
        EXPECT_EQ(config.text.audio_token_id, test::qwen3_asr_test_token_id("<|audio_pad|>"));
        EXPECT_EQ(config.text.audio_start_token_id, test::qwen3_asr_test_token_id("<|audio_start|>"));
        EXPECT_EQ(config.text.audio_end_token_id, test::qwen3_asr_test_token_id("<|audio_end|>"));
        EXPECT_EQ(config.text.pad_token_id, test::qwen3_asr_test_token_id("<|endoftext|>"));
        // End-of-sequence ids stay a list, in the order the package gives them.
        EXPECT_EQ(config.text.eos_token_ids,
                  (std::vector<std::int64_t>{test::qwen3_asr_test_token_id("<|im_end|>"),
                                             test::qwen3_asr_test_token_id("<|endoftext|>")}));
        EXPECT_EQ(config.text.mrope_section, (std::vector<std::int64_t>{2, 2, 2}));
        // 31 entries with Auto first, followed by the package's own languages.
        ASSERT_EQ(config.languages.size(), 31u);
        EXPECT_EQ(config.languages.front(), "Auto");
        EXPECT_EQ(config.languages[1], "Chinese");
        EXPECT_EQ(config.languages.back(), "Macedonian");
        EXPECT_NE(assets->weights, nullptr);
    }
}

TEST(Qwen3ASRPackage, OptionalValuesAndTheirDefaults) {
    test::TempDir dir;
    Qwen3ASRTestPackageOptions options;
    test::write_qwen3_asr_test_package(dir.path(), options);
    const std::string t = "thinker_config.text_config.";
    // Top-level tie_word_embeddings true wins over false in text_config. rope_theta is taken from
    // rope_parameters. A scalar mrope_section becomes a one-element list. support_languages gains
    // Auto in front.
    edit_file(dir.path() / "config.json", {set("support_languages", R"(["English"])"), set("model_size", "\"tiny\""),
                                           set("tie_word_embeddings", "true"), set(t + "tie_word_embeddings", "false"),
                                           set(t + "rope_parameters", R"({"rope_theta": 250.0})"),
                                           set(t + "rope_scaling", R"({"mrope_section": 5})"),
                                           set("timestamp_segment_time", "40"), set(t + "pad_token_id", "3")});
    // A scalar eos_token_id becomes the list {9}. With pad_token_id gone from generation_config,
    // text_config's 3 is used.
    edit_file(dir.path() / "generation_config.json", {set("eos_token_id", "9"), drop("pad_token_id")});
    // A 0 in the processor file leaves config.json's 40 in place.
    edit_file(dir.path() / "processor_config.json", {set("timestamp_segment_time", "0")});
    const Qwen3ASRConfig config = test_assets(dir.path())->config;
    EXPECT_EQ(config.languages, (std::vector<std::string>{"Auto", "English"}));
    EXPECT_EQ(config.model_size, "tiny");
    EXPECT_TRUE(config.tie_word_embeddings);
    EXPECT_FLOAT_EQ(config.text.rope_theta, 250.0f);
    EXPECT_EQ(config.text.mrope_section, (std::vector<std::int64_t>{5}));
    EXPECT_EQ(config.timestamp_segment_time, 40);
    EXPECT_EQ(config.text.eos_token_ids, (std::vector<std::int64_t>{9}));
    EXPECT_EQ(config.text.pad_token_id, 3);

    const spec::JsonValue thinker = spec::parse_json(R"({"audio_token_id": 5})");
    // Only the required keys are given, so the defaults appear. head_dim is hidden_size /
    // num_attention_heads = 2048 / 16 = 128. classify_num falls back to vocab_size (10). A null
    // mrope_section gives {24, 20, 20}, and rope_theta defaults to 5000000.
    const Qwen3ASRTextConfig text = parse_qwen3_asr_text_config(
        thinker, spec::parse_json(R"({"vocab_size": 10, "hidden_size": 2048, "intermediate_size": 1,
            "num_hidden_layers": 1, "num_attention_heads": 16, "num_key_value_heads": 8,
            "max_position_embeddings": 1, "rope_scaling": {"mrope_section": null}})"));
    EXPECT_EQ(text.head_dim, 128);
    EXPECT_EQ(text.classify_num, 10);
    EXPECT_EQ(text.mrope_section, (std::vector<std::int64_t>{24, 20, 20}));
    EXPECT_FLOAT_EQ(text.rope_theta, 5000000.0f);
}

}  // namespace
}  // namespace engine::models::qwen3_asr
