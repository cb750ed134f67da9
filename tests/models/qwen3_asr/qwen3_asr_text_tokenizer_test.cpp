/*
 * Checks Qwen3ASRTextTokenizer on a generated test package: the chat prompt text, how build_prompt
 * adds a forced-language prefill and expands the single audio placeholder, which language names
 * check_language refuses, how parse_transcript splits language from text, and which ids
 * decode_generated drops. Each fixture writes its package into a fresh temporary directory in
 * SetUp and loads assets from that directory, so files rewritten during a test are read by the
 * next load. A second fixture patches the real Qwen3 tokenizer files, when they are present, with
 * the ASR tokens at their real ids, and also builds an aligner prompt from them.
 */
#include "models/qwen3_asr/qwen3_asr_text_tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "models/qwen3_asr/qwen3_aligner_timestamps.h"
#include "models/qwen3_asr/qwen3_asr_test_assets.h"
#include "support/error_text.h"
#include "support/qwen3_asr_test_package.h"
#include "support/qwen3_tokenizer_files.h"
#include "support/temp_dir.h"
#include "tokenizers/llama_bpe_tokenizer.h"

namespace engine::models::qwen3_asr {
namespace {

// Id of a token text in the test package's vocabulary, narrowed to the int32 ids the tokenizer
// uses.
std::int32_t id_of(const std::string& token) { return static_cast<std::int32_t>(test::qwen3_asr_test_token_id(token)); }

// Takes ids by value and returns them with the given tokens' ids appended, such as an answer's ids
// followed by stop tokens.
std::vector<std::int32_t> with_ids(std::vector<std::int32_t> ids, const std::vector<std::string>& tokens) {
    for (const std::string& token : tokens) ids.push_back(id_of(token));
    return ids;
}

class Qwen3ASRTextTokenizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Qwen3ASRTestPackageOptions options;
        options.encoder_layers = 1;
        test::write_qwen3_asr_test_package(dir_.path(), options);
    }
    // Builds a new tokenizer from the directory on each call, so a generation_config.json written
    // afterwards is read by the next load.
    Qwen3ASRTextTokenizer load() const { return Qwen3ASRTextTokenizer(test_assets(dir_.path())); }
    void write_generation_config(const std::string& json) const {
        // The temporary stream truncates any earlier file and is flushed when the statement ends,
        // before load reads it.
        std::ofstream(dir_.path() / "generation_config.json") << json;
    }
    test::TempDir dir_;
};

TEST_F(Qwen3ASRTextTokenizerTest, ChatPromptIsTheTwoFixedPiecesAroundTheContext) {
    // With an empty context the system turn is empty; a context goes between "system\n" and that
    // turn's <|im_end|>.
    EXPECT_EQ(qwen3_asr_chat_prompt(""),
              "<|im_start|>system\n<|im_end|>\n<|im_start|>user\n<|audio_start|><|audio_pad|><|audio_end|>"
              "<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(qwen3_asr_chat_prompt("names: Ada"),
              "<|im_start|>system\nnames: Ada<|im_end|>\n<|im_start|>user\n<|audio_start|><|audio_pad|>"
              "<|audio_end|><|im_end|>\n<|im_start|>assistant\n");
}

// The prompt's ids read back as the chat text plus the forced-language
// prefill: "Auto" (exactly) and no language add nothing.
TEST_F(Qwen3ASRTextTokenizerTest, BuildPromptPrefillsAForcedLanguage) {
    // "Auto" matches case-sensitively: "auto" is forced like any other name.
    const Qwen3ASRTextTokenizer tokenizer = load();
    const struct {
        const char* language;
        const char* suffix;
    } cases[] = {
        {"", ""}, {"Auto", ""}, {"English", "language English<asr_text>"}, {"auto", "language auto<asr_text>"}};
    for (const auto& c : cases) {
        // One audio token keeps the single <|audio_pad|>, so the decoded ids equal the chat prompt
        // text plus the prefill.
        const ThinkerPrompt prompt = tokenizer.build_prompt("ctx", c.language, 1);
        EXPECT_EQ(tokenizer.bpe().decode(prompt.token_ids, false), qwen3_asr_chat_prompt("ctx") + c.suffix)
            << c.language;
    }
}

// Any name may be forced, but nothing that could change the prompt's
// structure: special-token text would be cut into that token, and a line
// break or control character would end the prefill line.
TEST_F(Qwen3ASRTextTokenizerTest, ForcedLanguageNamesThatWouldChangeThePromptAreRefused) {
    const Qwen3ASRTextTokenizer tokenizer = load();
    // The text error_of gives when the call throws nothing.
    const std::string ok = "<no error>";
    const std::string invalid = "Qwen3 ASR language must be valid UTF-8";
    const std::string control = "Qwen3 ASR language must not hold control characters or line breaks";
    // The cases fix the order of checks: an overlong line feed is refused as invalid UTF-8 rather
    // than read as a line break, and a line break before a special token gives the
    // control-character error.
    const struct {
        const char* what;
        std::string language;
        std::string error;
    } cases[] = {
        {"listed", "English", ok},
        {"not listed", "Klingon", ok},
        {"empty", "", ok},
        {"non-ASCII", "Espa\xC3\xB1ol \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", ok},
        {"angle brackets of no token", "<|English|>", ok},
        {"truncated sequence", "Espa\xC3", invalid},
        {"stray continuation byte",
         "\x80"
         "English",
         invalid},
        {"overlong line feed", "English\xC0\x8A", invalid},
        {"surrogate", "\xED\xA0\x80", invalid},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", invalid},
        {"line feed", "English\n", control},
        {"carriage return", "Eng\rlish", control},
        {"tab", "\tEnglish", control},
        {"NUL", std::string("Eng\0lish", 8), control},
        {"delete", "English\x7F", control},
        {"next line (U+0085)", "English\xC2\x85", control},
        {"line separator (U+2028)", "English\xE2\x80\xA8", control},
        {"break before a token", "English\n<|im_end|>", control},
        {"end of turn", "English<|im_end|>", "Qwen3 ASR language must not hold the special token <|im_end|>"},
        {"transcript marker", "<asr_text>English", "Qwen3 ASR language must not hold the special token <asr_text>"},
        {"audio placeholder", "Eng<|audio_pad|>lish",
         "Qwen3 ASR language must not hold the special token <|audio_pad|>"},
    };
    // SCOPED_TRACE labels any failure with the case's name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(test::error_of([&] { tokenizer.check_language(c.language); }), c.error);
    }
}

TEST_F(Qwen3ASRTextTokenizerTest, AudioPlaceholderExpandsToOneIdPerAudioToken) {
    const Qwen3ASRTextTokenizer tokenizer = load();
    const std::string text = qwen3_asr_chat_prompt("");
    // Ids of the prompt with its one placeholder, the unexpanded baseline.
    const std::vector<std::int32_t> plain = tokenizer.bpe().encode_ids(text);
    std::size_t pad_index = 0;
    while (plain[pad_index] != id_of("<|audio_pad|>")) ++pad_index;

    // 390 audio tokens turn the one placeholder into 390, so the prompt grows by 389 ids while the
    // other ids keep their order.
    const ThinkerPrompt prompt = tokenizer.build_prompt("", "", 390);
    ASSERT_EQ(prompt.token_ids.size(), plain.size() + 389);
    ASSERT_EQ(prompt.audio_positions.size(), 390u);
    for (std::size_t k = 0; k < 390; ++k) {
        // Positions run consecutively from the placeholder's index: pad_index, pad_index + 1, up
        // to pad_index + 389.
        EXPECT_EQ(prompt.audio_positions[k], static_cast<std::int32_t>(pad_index + k));
        EXPECT_EQ(prompt.token_ids[pad_index + k], id_of("<|audio_pad|>"));
    }
    EXPECT_EQ(prompt.token_ids[pad_index + 390], id_of("<|audio_end|>"));
    EXPECT_EQ(prompt.token_ids.back(), plain.back());
    // Every id, audio or text, is attended.
    EXPECT_EQ(prompt.attention_mask, std::vector<std::int32_t>(prompt.token_ids.size(), 1));

    // Zero audio tokens is refused rather than removing the placeholder.
    EXPECT_EQ(test::error_of([&] { tokenizer.expand_audio_pads(text, 0); }),
              "Qwen3 ASR prompt requires positive audio feature token count");
    EXPECT_EQ(test::error_of([] { Qwen3ASRTextTokenizer tokenizer(nullptr); }), "Qwen3 ASR tokenizer requires assets");
}

// The test package marks "<asr_text>" special, as the real one does; the
// marker must still reach the parser. Stop and pad ids at the end never reach
// the text.
TEST_F(Qwen3ASRTextTokenizerTest, ParsesLanguageAndText) {
    const Qwen3ASRTextTokenizer tokenizer = load();
    // Leading and trailing spaces of the text are trimmed; the "language" keyword matches in any
    // case and "None" gives an empty language; spaces around the name are trimmed; a marker
    // without the keyword keeps only the text after it; without a marker the whole answer is text;
    // with a forced language the whole answer is kept and the language is the forced one.
    const struct {
        std::string answer;
        std::string forced;
        std::string text;
        std::string language;
    } cases[] = {
        {"language English<asr_text>  hello world  ", "", "hello world", "English"},
        {" LANGUAGE None<asr_text>", "", "", ""},
        {"language  German <asr_text>guten Tag", "", "guten Tag", "German"},
        {"English<asr_text>hello there", "", "hello there", ""},
        {"hello there, no marker", "", "hello there, no marker", ""},
        {"language English<asr_text>hi", "French", "language English<asr_text>hi", "French"},
    };
    for (const auto& c : cases) {
        // The answer's ids followed by end-of-text, end-of-turn and end-of-text again, none of
        // which may appear in the text.
        const std::vector<std::int32_t> ids =
            with_ids(tokenizer.bpe().encode_ids(c.answer), {"<|endoftext|>", "<|im_end|>", "<|endoftext|>"});
        const Qwen3ASRTranscript transcript = tokenizer.parse_transcript(ids, c.forced);
        EXPECT_EQ(transcript.text, c.text) << c.answer;
        EXPECT_EQ(transcript.language, c.language) << c.answer;
        // Plain transcription yields no word timings.
        EXPECT_TRUE(transcript.words.empty());
    }
}

// Other special ids are dropped; the configured pad id is dropped, and with
// no pad id in any package file nothing is taken for padding (id 0 is a real
// token, here the byte 0x00).
TEST_F(Qwen3ASRTextTokenizerTest, PadIdIsDroppedOnlyWhenConfigured) {
    const std::string stop = std::to_string(id_of("<|im_end|>"));
    // Id 0, then 'h' and 'i' used directly as ids, then two special ids.
    const std::vector<std::int32_t> ids = with_ids({0, 'h', 'i'}, {"<|audio_start|>", "<|im_end|>"});
    write_generation_config(R"({"eos_token_id":)" + stop + "}");
    // With no pad id only the special ids are dropped; id 0 stays and decodes to a NUL character.
    EXPECT_EQ(load().decode_generated(ids), std::string("\0hi", 3));

    write_generation_config(R"({"eos_token_id":)" + stop + R"(,"pad_token_id":104})");
    // Pad id 104 is the id 'h' was given, so that id alone is dropped as well.
    EXPECT_EQ(load().decode_generated(ids), std::string("\0i", 2));

    write_generation_config(R"({"eos_token_id":[0]})");
    // A stop id is dropped even mid-sequence, and the 'i' after it still decodes.
    EXPECT_EQ(load().decode_generated({'h', 0, 'i'}), "hi");
}

// The real Qwen3 vocabulary with the ASR tokens added after its own (the
// transcript marker not special this time), in an aligner package whose
// configuration names those ids.
class Qwen3ASRRealVocabularyTest : public ::testing::Test {
protected:
    static constexpr std::int32_t kAudioStart = 151669;
    static constexpr std::int32_t kAudioEnd = 151670;
    static constexpr std::int32_t kAudioPad = 151671;
    static constexpr std::int32_t kMarker = 151672;
    static constexpr std::int32_t kTimestamp = 151673;
    // Qwen3's own end-of-text and end-of-turn ids, used below as stop ids and pad id.
    static constexpr std::int32_t kEndOfText = 151643;
    static constexpr std::int32_t kImEnd = 151645;

    void SetUp() override {
        const std::filesystem::path real = test::qwen3_dir();
        // Skips the whole test when the real tokenizer files are not found.
        if (!std::filesystem::exists(real / "tokenizer.json")) GTEST_SKIP() << "no Qwen3 tokenizer files at " << real;
        test::Qwen3ASRTestPackageOptions options;
        options.model_type = "qwen3_forced_aligner";
        options.family = "qwen3_forced_aligner";
        options.encoder_layers = 1;
        test::write_qwen3_asr_test_package(dir_.path(), options);

        // Only <asr_text> is not special here; the test checks that encoding plain answer text
        // still yields kMarker.
        const struct {
            const char* content;
            std::int32_t id;
            bool special;
        } added[] = {{"<|audio_start|>", kAudioStart, true},
                     {"<|audio_end|>", kAudioEnd, true},
                     {"<|audio_pad|>", kAudioPad, true},
                     {"<asr_text>", kMarker, false},
                     {"<timestamp>", kTimestamp, true}};
        std::string entries;
        std::string decoder;
        for (const auto& token : added) {
            const std::string flags = std::string(R"("lstrip":false,"normalized":false,"rstrip":false,)") +
                                      R"("single_word":false,"special":)" + (token.special ? "true" : "false");
            // Each entry ends in a comma and is inserted right after the opening bracket, so the
            // real file's list must already hold an entry to follow it.
            entries +=
                R"({"id":)" + std::to_string(token.id) + R"(,"content":")" + token.content + "\"," + flags + "},";
            // The same flags under id keys, for the added_tokens_decoder object of
            // tokenizer_config.json.
            decoder += "\"" + std::to_string(token.id) + R"(":{"content":")" + token.content + "\"," + flags + "},";
        }
        // Reads the real file and writes the patched copy into the package directory under that
        // name.
        insert_after(real / "tokenizer.json", "\"added_tokens\": [", entries, "tokenizer.json");
        insert_after(real / "tokenizer_config.json", "\"added_tokens_decoder\": {", decoder, "tokenizer_config.json");

        // The config is given the real ids and a vocabulary size that holds them, so the assets
        // agree with the patched vocabulary.
        replace_number("config.json", "vocab_size", 151936);
        replace_number("config.json", "audio_token_id", kAudioPad);
        replace_number("config.json", "audio_start_token_id", kAudioStart);
        replace_number("config.json", "audio_end_token_id", kAudioEnd);
        replace_number("config.json", "timestamp_token_id", kTimestamp);
        // Two stop ids, with end-of-text also as pad id.
        dir_.write("generation_config.json", R"({"eos_token_id":[)" + std::to_string(kImEnd) + "," +
                                                 std::to_string(kEndOfText) + R"(],"pad_token_id":)" +
                                                 std::to_string(kEndOfText) + "}");
    }

    // Inserts text right after the first occurrence of anchor and writes the result into the
    // package; a missing anchor fails the test and writes nothing.
    void insert_after(const std::filesystem::path& from, const std::string& anchor, const std::string& text,
                      const std::string& name) const {
        std::string document = test::read_file_bytes(from);
        const std::size_t at = document.find(anchor);
        ASSERT_NE(at, std::string::npos) << anchor;
        document.insert(at + anchor.size(), text);
        dir_.write(name, document);
    }

    // Replaces the value after "key": up to the next comma or brace, so `"vocab_size":N,` becomes
    // `"vocab_size":151936,`; the key must be present and written with no space before its value.
    void replace_number(const std::string& name, const std::string& key, std::int32_t value) const {
        std::string document = test::read_file_bytes(dir_.path() / name);
        const std::string quoted_key = "\"" + key + "\":";
        const std::size_t at = document.find(quoted_key) + quoted_key.size();
        document.replace(at, document.find_first_of(",}", at) - at, std::to_string(value));
        dir_.write(name, document);
    }

    test::TempDir dir_;
};

TEST_F(Qwen3ASRRealVocabularyTest, PromptsAndTranscriptsUseTheRealVocabulary) {
    const auto assets = test_assets(dir_.path());
    const Qwen3ASRTextTokenizer tokenizer(assets);
    const tokenizers::LlamaBpeTokenizer& bpe = tokenizer.bpe();

    // Forced English with four audio tokens: the pads sit between audio start and end, and the
    // prompt ends with the prefill's <asr_text>.
    const ThinkerPrompt prompt = tokenizer.build_prompt("Glossary: Ada", "English", 4);
    EXPECT_EQ(bpe.decode(prompt.token_ids, false),
              "<|im_start|>system\nGlossary: Ada<|im_end|>\n<|im_start|>user\n<|audio_start|>"
              "<|audio_pad|><|audio_pad|><|audio_pad|><|audio_pad|><|audio_end|><|im_end|>\n<|im_start|>assistant\n"
              "language English<asr_text>");
    ASSERT_EQ(prompt.audio_positions.size(), 4u);
    const auto first = static_cast<std::size_t>(prompt.audio_positions[0]);
    EXPECT_EQ(prompt.token_ids[0], 151644);  // <|im_start|>
    EXPECT_EQ(prompt.token_ids[first - 1], kAudioStart);
    EXPECT_EQ(prompt.token_ids[first + 4], kAudioEnd);
    // As a plain added token, the prefill's marker is still the prompt's last id.
    EXPECT_EQ(prompt.token_ids.back(), kMarker);

    // The answer ends with a space that the parsed text drops.
    std::vector<std::int32_t> answer = bpe.encode_ids("language Chinese<asr_text> 你好，世界。 ");
    EXPECT_NE(std::find(answer.begin(), answer.end(), kMarker), answer.end());
    answer.push_back(kImEnd);
    Qwen3ASRTranscript transcript = tokenizer.parse_transcript(answer, "");
    EXPECT_EQ(transcript.text, "你好，世界。");
    EXPECT_EQ(transcript.language, "Chinese");
    // Without a marker the whole answer is text and no language is reported; the end-of-text id
    // does not reach the text.
    answer = bpe.encode_ids("It's fine.");
    answer.push_back(kEndOfText);
    transcript = tokenizer.parse_transcript(answer, "");
    EXPECT_EQ(transcript.text, "It's fine.");
    EXPECT_EQ(transcript.language, "");

    // Two audio tokens; the aligner prompt has no chat turns, punctuation is dropped from the
    // words and each word is followed by two timestamp tokens, so 3 words × 2 = 6 positions.
    const AlignerPrompt aligner = AlignerPromptBuilder(assets, tokenizer).build("Hello, wide world", "English", 2);
    EXPECT_EQ(aligner.words, (std::vector<std::string>{"Hello", "wide", "world"}));
    ASSERT_EQ(aligner.timestamp_positions.size(), 6u);
    for (std::size_t k = 0; k < aligner.timestamp_positions.size(); ++k) {
        EXPECT_EQ(aligner.token_ids[static_cast<std::size_t>(aligner.timestamp_positions[k])], kTimestamp);
    }
    EXPECT_EQ(bpe.decode(aligner.token_ids, false),
              "<|audio_start|><|audio_pad|><|audio_pad|><|audio_end|>Hello<timestamp><timestamp>wide<timestamp>"
              "<timestamp>world<timestamp><timestamp>");
}

}  // namespace
}  // namespace engine::models::qwen3_asr
