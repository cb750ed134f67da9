// The byte-level BPE tokenizer on the real Qwen3 tokenizer files, fetched by
// scripts/fetch_qwen3_tokenizer.sh (scripts/test.sh runs it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "spec/json_value.h"
#include "support/temp_dir.h"
#include "tokenizers/llama_bpe_tokenizer.h"
#include "support/qwen3_tokenizer_files.h"

namespace engine::tokenizers {
namespace {

using Ids = std::vector<std::int32_t>;
namespace fs = std::filesystem;

using engine::test::qwen3_dir;
using engine::test::qwen3_options;

// Text that covers the pre-tokenizer's cases.
const std::vector<std::string> kCorpus = {
    "Hello world",
    "I'm sure you're right, they'll say it's fine; DON'T, WE'LL, I'D, YOU'VE",
    "Call 1234567890 or +1 (555) 010-9999; pi is 3.14159",
    "line one\r\nline two\n\n\r\n  indented\ttab   gaps     end   ",
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3"
    "\x81\xAE"
    "\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
    "emoji \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
    "combining e\xCC\x81 a\xCC\x88o\xCC\x88 cafe\xCC\x81 and precomposed caf\xC3\xA9",
    "no-break\xC2\xA0space and narrow\xE2\x80\xAFone, ideographic\xE3\x80\x80space",
    "<|im_start|>system\nYou are a helpful "
    "assistant.<|im_end|>\n<|im_start|>user\nHi!<|im_end|>\n<think>\n\n</think>\n\n",
    "",
};

// Builds one LlamaBpeTokenizer for the whole suite and keeps it in a static pointer shared by all
// tests. When tokenizer.json is absent, the pointer stays null and SetUp skips each test instead
// of failing it.
class Qwen3Tokenizer : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The existence check leaves the tokenizer null
    // rather than building it from files that are not there.
    static void SetUpTestSuite() {
        if (!fs::exists(qwen3_dir() / "tokenizer.json")) return;
        tokenizer_ = std::make_unique<LlamaBpeTokenizer>(qwen3_options());
    }
    static void TearDownTestSuite() { tokenizer_.reset(); }
    void SetUp() override {
        if (!tokenizer_)
            GTEST_SKIP() << "Qwen3 tokenizer files not found in " << qwen3_dir()
                         << "; run scripts/fetch_qwen3_tokenizer.sh";
    }
    // Dereferences the shared pointer, so it is valid only in a test that SetUp did not skip.
    static const LlamaBpeTokenizer& tok() { return *tokenizer_; }
    static Ids ids(const std::string& text) { return tok().encode_ids(text); }
    // Encodes each part on its own and concatenates the ids. A match with the joined text's ids
    // then shows that the pre-tokenizer cut the text at the part boundaries.
    static Ids cat(std::initializer_list<std::string> parts) {
        Ids out;
        for (const auto& p : parts) {
            const Ids part = ids(p);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    }
    static std::unique_ptr<LlamaBpeTokenizer> tokenizer_;
};
std::unique_ptr<LlamaBpeTokenizer> Qwen3Tokenizer::tokenizer_;

// Pins the loaded sizes and ids. Both maps must hold 151643 + 26 = 151669 entries, and the first
// special token must be the one named.
TEST_F(Qwen3Tokenizer, LoadsVocabularyMergesAndAddedTokens) {
    const auto& impl = tok().impl();
    EXPECT_EQ(impl.token_to_id.size(), 151643u + 26u);
    EXPECT_EQ(impl.id_to_token.size(), 151643u + 26u);
    EXPECT_EQ(impl.merge_count, 151387u);
    EXPECT_EQ(impl.special_tokens.size(), 26u);
    EXPECT_EQ(impl.token_data(impl.special_tokens.front()).text, "<|object_ref_start|>");
    EXPECT_EQ(tok().pad_token_id(), 151643);
    EXPECT_EQ(tok().token_id("<|im_start|>"), 151644);
    EXPECT_TRUE(tok().is_special_token(151644));
    EXPECT_FALSE(tok().is_special_token(151667)) << "<think> is added but not special";
    EXPECT_TRUE(tok().is_added_token(151667));
    EXPECT_FALSE(tok().is_special_token(9707));
}

TEST_F(Qwen3Tokenizer, EncodesKnownText) {
    // Looks up a token's id by its vocabulary text. The second id below is looked up by its
    // byte-level vocabulary spelling, not by " world".
    const auto id = [](const std::string& s) { return *tok().token_id(s); };
    EXPECT_EQ(ids("Hello world"), (Ids{id("Hello"), id("\xC4\xA0world")}));
    // The special tokens come out as the single ids 151644 and 151645 around the ordinary text.
    EXPECT_EQ(ids("<|im_start|>user\nHello<|im_end|>"), (Ids{151644, id("user"), id("\xC4\x8A"), id("Hello"), 151645}));
    EXPECT_EQ(ids("<think>x"), (Ids{151667, id("x")}));
    // Without special parsing the special texts are ordinary text; added-only ones are still cut out.
    const Ids plain = tok().tokenize("<|im_start|><think>", false);
    // More than two ids show that "<|im_start|>" was split as ordinary text instead of becoming
    // one id.
    EXPECT_GT(plain.size(), 2u);
    EXPECT_EQ(plain.back(), 151667);
}

// Pieces of the pre-tokenizer are encoded independently of each other.
TEST_F(Qwen3Tokenizer, PreTokenizerBoundaries) {
    // Contractions split off in both lower and upper case, and digits come one per piece.
    EXPECT_EQ(ids("don't"), cat({"don", "'t"}));
    EXPECT_EQ(ids("DON'T"), cat({"DON", "'T"}));
    EXPECT_EQ(ids("12345"), cat({"1", "2", "3", "4", "5"}));
    EXPECT_EQ(ids("a\r\n\r\nb"), cat({"a", "\r\n\r\n", "b"}));
    // Of the three spaces, the last joins the following word and the other two form their own
    // piece.
    EXPECT_EQ(ids("a   b"), cat({"a", "  ", " b"}));
    // The literal is split before "b" because a hex escape takes every following hex digit, and b
    // would be read into it.
    EXPECT_EQ(ids("a\xC2\xA0"
                  "b"),
              cat({"a",
                   "\xC2\xA0"
                   "b"}));
    EXPECT_EQ(ids("x\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C"), cat({"x\xE4\xBD\xA0\xE5\xA5\xBD", "\xEF\xBC\x8C"}));
}

// The corpus entry with combining marks, and its NFC form.
const std::string kDecomposed = kCorpus[6];
// Used as the expected decode of kDecomposed and as the text whose ids kDecomposed must share.
const std::string kComposed = "combining \xC3\xA9 \xC3\xA4\xC3\xB6 caf\xC3\xA9 and precomposed caf\xC3\xA9";

// tokenizer.json declares NFC: text is composed before it is split, as the
// model saw it in training; added tokens are matched on the text as it is.
TEST_F(Qwen3Tokenizer, NormalizesToNfc) {
    // Each input must encode to the ids of its composed form, checked here against fixed ids.
    const std::pair<std::string, Ids> cases[] = {
        {"e\xCC\x81", {963}},
        {"\xE2\x84\xAB", {144044}},  // U+212B
        {"a=\xCC\xB8"
         "b",
         {64, 145129, 65}},                                  // U+0338 composes with =
        {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", {126317}},  // Hangul jamo
        {"<|im_end|>\xCC\xB8", {151645, 136, 116}},          // nothing composes with the token's >
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ids(text), expected) << text;
    EXPECT_EQ(ids(kDecomposed), ids(kComposed));
}

// decode with false keeps special tokens, so every entry returns byte for byte except kDecomposed.
// That entry returns composed because normalization runs before encoding. encode(text).ids must
// also agree with encode_ids.
TEST_F(Qwen3Tokenizer, RoundTripsTheCorpus) {
    for (const std::string& text : kCorpus) {
        const Ids encoded = ids(text);
        EXPECT_EQ(tok().decode(encoded, false), text == kDecomposed ? kComposed : text) << text;
        EXPECT_EQ(tok().encode(text).ids, encoded);
    }
    // With true, the special ids are dropped, leaving only the text between them.
    EXPECT_EQ(tok().decode(ids("<|im_start|>user\nHi<|im_end|>"), true), "user\nHi");
    EXPECT_EQ(tok().decode(ids("\xFF"), false), "\xEF\xBF\xBD") << "invalid UTF-8 comes back as U+FFFD";
}

// vocab.json + merges.txt written from tokenizer.json encode like tokenizer.json,
// except that they declare no normalizer.
TEST_F(Qwen3Tokenizer, VocabularyAndMergesFilesEncodeTheSame) {
    const spec::JsonValue root = spec::read_json_file(qwen3_dir() / "tokenizer.json");
    const spec::JsonValue& model = root.at("model");
    engine::test::TempDir dir;
    const fs::path vocab = dir.write("vocab.json", spec::to_json_text(model.at("vocab")));
    std::string merges = "#version: 0.2\n";
    std::size_t kept = 0;  // lines starting with '#' are comments in a merges file
    for (const spec::JsonValue& m : model.at("merges").as_array()) {
        const auto& pair = m.as_array();
        merges += pair[0].as_string() + " " + pair[1].as_string() + "\n";
        // Counts the merges whose first side does not start with '#', since the loader would read
        // those lines as comments. merge_count must equal this count.
        kept += pair[0].as_string()[0] != '#';
    }
    LlamaBpeTokenizerOptions o;
    o.vocab_path = vocab;
    o.merges_path = dir.write("merges.txt", merges);
    o.tokenizer_config_path = qwen3_dir() / "tokenizer_config.json";
    // Index 25 selects the words_single_digits rule set, as the rule-set test maps it.
    o.pre_tokenizer = 25;
    const LlamaBpeTokenizer files(o);
    EXPECT_EQ(files.impl().merge_count, kept);
    EXPECT_EQ(files.impl().merge_rank("\xC4\xA0", "\xC4\xA0"), 0);
    EXPECT_EQ(files.impl().special_tokens, tok().impl().special_tokens);
    EXPECT_TRUE(files.impl().normalizer.empty());
    for (const std::string& text : kCorpus) {
        // The decomposed entry is skipped because, without NFC, it encodes differently.
        if (text == kDecomposed) continue;
        EXPECT_EQ(files.encode_ids(text), ids(text)) << text;
    }
    // Without normalization, e followed by the combining mark gives two ids instead of the single
    // 963 that tokenizer.json produces.
    EXPECT_EQ(files.encode_ids("e\xCC\x81"), (Ids{68, 53839}));
}

}  // namespace
}  // namespace engine::tokenizers
