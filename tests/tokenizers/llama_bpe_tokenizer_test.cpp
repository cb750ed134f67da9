/*
 * Tests LlamaBpeTokenizer loading and encoding, using files that fixtures write into a temporary
 * directory. Helpers build tokenizer.json text from a byte-level vocabulary, where ids 0–255 are
 * the byte alphabet, plus merges and added tokens. The loading tests check merge ranks,
 * added-token precedence, configuration and runtime added tokens, pre-tokenizer type mapping and
 * exact error messages. The encoding tests check merge order, special-token cutting and stripping,
 * space replacement, hex byte fallback, declared normalizers, agreement with a plain reference
 * merge loop, and invalid input. impl() exposes the internal tables that the checks read.
 */
#include "tokenizers/llama_bpe_tokenizer.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <string>

#include "support/error_text.h"
#include "support/temp_dir.h"
#include "tokenizers/codepoints.h"

namespace engine::tokenizers {
namespace {

using engine::test::error_of;
using engine::test::TempDir;
using Ids = std::vector<std::int32_t>;

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// A byte-level vocabulary: ids 0-255 are the byte alphabet, then the extra texts.
std::string byte_level_vocab(const std::vector<std::pair<std::string, std::int64_t>>& extra) {
    std::string json = "{";
    // The key for id b is byte_to_utf8(b), so the token of each raw byte has that byte's value as
    // its id.
    for (int b = 0; b < 256; ++b) json += json_quote(byte_to_utf8(std::uint8_t(b))) + ":" + std::to_string(b) + ",";
    for (const auto& [text, id] : extra) json += json_quote(text) + ":" + std::to_string(id) + ",";
    // With 256 entries there is always a trailing comma to replace with the closing brace.
    json.back() = '}';
    return json;
}

std::string tokenizer_json(const std::string& vocab, const std::string& merges, const std::string& added = "[]",
                           const std::string& type = "BPE") {
    // Only the keys the loader reads are written: added tokens and a model holding type,
    // vocabulary and merges.
    return R"({"added_tokens":)" + added + R"(,"model":{"type":")" + type + R"(","vocab":)" + vocab + R"(,"merges":)" +
           merges + "}}";
}

const std::string G = byte_to_utf8(' ');  // the alphabet's space

// Keeps the temporary directory alive for the fixture's lifetime; json() and config() write a
// file, set its path, and chain. load() builds a new tokenizer from the current options each time
// it is called.
struct Fixture {
    TempDir dir;
    LlamaBpeTokenizerOptions options;
    Fixture& json(const std::string& text) {
        options.tokenizer_json_path = dir.write("tokenizer.json", text);
        return *this;
    }
    Fixture& config(const std::string& text) {
        options.tokenizer_config_path = dir.write("tokenizer_config.json", text);
        return *this;
    }
    LlamaBpeTokenizer load() const { return LlamaBpeTokenizer(options); }
};

TEST(LlamaBpeLoading, FileFormsAndPrecedence) {
    Fixture f;
    f.options.vocab_path =
        f.dir.write("vocab.json", byte_level_vocab({{"ab", 300}, {"bc", 301}, {"a" + G + "b", 302}}));
    // The header line and blank line are skipped and CR before LF is dropped. Each line splits at
    // its first space only, so the right side keeps "b extra" and "x " gives an empty right side.
    // The repeated "b c" keeps rank 0 but still uses up rank 2, so the ranks are 0, 1, 3, 4 and
    // merge_count is 4.
    f.options.merges_path =
        f.dir.write("merges.txt", "#version: 0.2\r\n\r\nb c\r\na b\r\nb c\na " + G + "b extra\nx \n");
    // With vocabulary and merges, tokenizer.json only contributes its added tokens.
    f.json(tokenizer_json("{}", "[]", R"([{"id":300,"content":"<s>","special":true},{"id":7}])", "WordPiece"));
    const LlamaBpeTokenizer tok = f.load();
    const auto& impl = tok.impl();
    EXPECT_EQ(impl.merge_rank("b", "c"), 0) << "the first occurrence keeps its rank";
    EXPECT_EQ(impl.merge_rank("a", "b"), 1);
    EXPECT_EQ(impl.merge_rank("a", G + "b extra"), 3);
    EXPECT_EQ(impl.merge_rank("x", ""), 4);
    EXPECT_EQ(impl.merge_count, 4u);
    EXPECT_EQ(impl.merge_rank("b", "a"), -1);
    EXPECT_EQ(impl.merge_rank("q", "b"), -1) << "a text that takes part in no merge";
    // The added token takes id 300 over; the vocabulary text keeps pointing there.
    EXPECT_EQ(tok.token_id("<s>"), 300);
    EXPECT_EQ(tok.token_id("ab"), 300);
    EXPECT_EQ(impl.token_data(300).text, "<s>");
    EXPECT_EQ(impl.token_data(300).attr, kLlamaBpeAttrAdded | kLlamaBpeAttrSpecial);
    EXPECT_TRUE(tok.is_special_token(300));
    EXPECT_EQ(tok.name(), "llama_bpe");

    Fixture g;
    // Merges may be one string split at a space or a two-string array; only the array form can
    // hold a space inside one side, as in "c d".
    g.json(tokenizer_json(byte_level_vocab({{"ab", 300}}), R"(["a b", ["b", "c d"], ["x", "y"]])"));
    const LlamaBpeTokenizer tok2 = g.load();
    const auto& impl2 = tok2.impl();
    EXPECT_EQ(impl2.merge_rank("a", "b"), 0);
    EXPECT_EQ(impl2.merge_rank("b", "c d"), 1);
    EXPECT_EQ(impl2.merge_rank("x", "y"), 2);
    EXPECT_TRUE(impl2.normalizer.empty());
    EXPECT_EQ(impl2.find_token_id("ab"), 300);
    // find_token_id returns -1 for an unknown text rather than throwing.
    EXPECT_EQ(impl2.find_token_id("zz"), -1);
}

TEST(LlamaBpeLoading, Errors) {
    TempDir dir;
    const auto vocab = dir.write("vocab.json", R"({"a":0})");
    const auto merges = dir.write("merges.txt", "a a\n");
    // Every case starts from default options, which have no paths set.
    auto options = [&] { return LlamaBpeTokenizerOptions{}; };
    struct Case {
        std::function<LlamaBpeTokenizerOptions()> make;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] {
             // Merges without vocabulary are refused even when tokenizer.json is also given.
             auto o = options();
             o.merges_path = merges;
             o.tokenizer_json_path = dir.path() / "t.json";
             return o;
         },
         "llama BPE tokenizer requires both vocab and merges paths"},
        {options, "llama BPE tokenizer requires vocab/merges or tokenizer.json"},
        {[&] {
             auto o = options();
             // Both 48 and -1 are outside the accepted pre-tokenizer types.
             o.pre_tokenizer = 48;
             return o;
         },
         "unknown llama_bpe pre-tokenizer"},
        {[&] {
             auto o = options();
             o.pre_tokenizer = -1;
             return o;
         },
         "unknown llama_bpe pre-tokenizer"},
        {[&] {
             auto o = options();
             o.vocab_path = vocab;
             o.merges_path = dir.path() / "none.txt";
             return o;
         },
         "failed to open tokenizer merges: " + (dir.path() / "none.txt").string()},
        {[&] {
             auto o = options();
             o.vocab_path = vocab;
             o.merges_path = dir.write("m1.txt", "ab\n");
             return o;
         },
         "invalid tokenizer merge entry: ab"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t1.json", tokenizer_json("{}", "[]", "[]", "WordPiece"));
             return o;
         },
         "llama BPE tokenizer expects a BPE tokenizer.json model"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t2.json", tokenizer_json("{}", R"([["a","b","c"]])"));
             return o;
         },
         "tokenizer.json BPE merge must be a string or two-string array"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t3.json", tokenizer_json("{}", "[1]"));
             return o;
         },
         "json value is not an array"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t4.json", R"({"model":{"type":"BPE","merges":[]}})");
             return o;
         },
         "missing required json key: vocab"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t5.json", tokenizer_json(R"({"a":1.5})", "[]"));
             return o;
         },
         "json number is not an integer"},
        // Ids beyond 32 bits would alias other ids.
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t6.json", tokenizer_json(R"({"a":4294967296})", "[]"));
             return o;
         },
         "llama BPE token id out of 32-bit range: 4294967296"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path =
                 dir.write("t7.json", tokenizer_json("{}", "[]", R"([{"id":-2147483649,"content":"x"}])"));
             return o;
         },
         "llama BPE token id out of 32-bit range: -2147483649"},
        {[&] {
             auto o = options();
             o.vocab_path = vocab;
             o.merges_path = merges;
             o.tokenizer_config_path =
                 dir.write("c1.json", R"({"added_tokens_decoder":{"3000000000":{"content":"x"}}})");
             return o;
         },
         "llama BPE token id out of 32-bit range: 3000000000"},
        {[&] {
             auto o = options();
             o.vocab_path = vocab;
             o.merges_path = merges;
             o.tokenizer_config_path = dir.write("c2.json", R"({"added_tokens_decoder":[]})");
             return o;
         },
         "json value is not an object"},
        {[&] {
             auto o = options();
             o.vocab_path = vocab;
             o.merges_path = merges;
             o.runtime_added_tokens = {{"", std::nullopt}};
             return o;
         },
         "llama BPE runtime added token cannot be empty"},
        {[&] {
             auto o = options();
             o.vocab_path = vocab;
             o.merges_path = merges;
             // A runtime token that already exists must either omit its id or repeat the
             // vocabulary id 0.
             o.runtime_added_tokens = {{"a", 5}};
             return o;
         },
         "llama BPE runtime added token id mismatch for token: a"},
        {[&] {
             auto o = options();
             o.vocab_path = vocab;
             o.merges_path = merges;
             // A new runtime token cannot take an id already held by another text, here "a".
             o.runtime_added_tokens = {{"b", 0}};
             return o;
         },
         "llama BPE runtime added token id collision for token: b"},
        // The vocabulary and merges are read straight from the text; the JSON
        // layer's checks and messages still hold for them.
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t8.json", tokenizer_json(R"({"a":0,"b":1,"a":2})", "[]"));
             return o;
         },
         "duplicate json object key: a"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path =
                 dir.write("t9.json", R"({"model":{"type":"BPE","vocab":{},"merges":[],"vocab":{}}})");
             return o;
         },
         "duplicate json object key: vocab"},
        // A syntax error anywhere wins over a repeated key found before it.
        {[&] {
             auto o = options();
             o.tokenizer_json_path =
                 dir.write("t10.json", R"({"model":{"type":"BPE","vocab":{"a":0,"a":1},"merges":[]},})");
             return o;
         },
         "failed to parse json at byte 58"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path =
                 dir.write("t11.json", R"({"model":{"type":"BPE","vocab":{},"merges":[]},"model":1})");
             return o;
         },
         "duplicate json object key: model"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t12.json", tokenizer_json("[]", "[]"));
             return o;
         },
         "json value is not an object"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t13.json", tokenizer_json(R"({"a":"0"})", "[]"));
             return o;
         },
         "json value is not a number"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t14.json", tokenizer_json("{}", R"({"a b":0})"));
             return o;
         },
         "json value is not an array"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t15.json", tokenizer_json("{}", R"([["a"]])"));
             return o;
         },
         "tokenizer.json BPE merge must be a string or two-string array"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t16.json", tokenizer_json("{}", R"([["a",1]])"));
             return o;
         },
         "tokenizer.json BPE merge must be a string or two-string array"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t17.json", R"({"model":5})");
             return o;
         },
         "missing required json key: type"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t18.json", "[]");
             return o;
         },
         "missing required json key: model"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t19.json", R"({"model":{"type":"BPE","vocab":{}}})");
             return o;
         },
         "missing required json key: merges"},
        {[&] {
             auto o = options();
             // Truncated to 60 characters, the text fails at byte 59, its last byte.
             o.tokenizer_json_path = dir.write("t20.json", tokenizer_json(R"({"a":0})", R"(["a a"])").substr(0, 60));
             return o;
         },
         "failed to parse json at byte 59"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.write("t21.json", "");
             return o;
         },
         "failed to parse json at byte 0"},
        {[&] {
             auto o = options();
             o.tokenizer_json_path = dir.path() / "none.json";
             return o;
         },
         "failed to open text file: " + (dir.path() / "none.json").string()},
        {[&] {
             auto o = options();
             o.vocab_path = dir.write("v1.json", R"({"a":0,"a":0})");
             o.merges_path = merges;
             return o;
         },
         "duplicate json object key: a"},
        {[&] {
             auto o = options();
             o.vocab_path = dir.write("v2.json", R"({"a":0} x)");
             o.merges_path = merges;
             return o;
         },
         "unexpected trailing json content"},
        {[&] {
             auto o = options();
             o.vocab_path = dir.path() / "none.json";
             o.merges_path = merges;
             return o;
         },
         "failed to open text file: " + (dir.path() / "none.json").string()},
    };
    // Each case builds a tokenizer inside error_of and compares the exception message.
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { LlamaBpeTokenizer t(c.make()); }), c.message);
    // The configuration key is read like a base-10 integer conversion.
    LlamaBpeTokenizerOptions bad_key;
    bad_key.vocab_path = vocab;
    bad_key.merges_path = merges;
    bad_key.tokenizer_config_path = dir.write("c3.json", R"({"added_tokens_decoder":{"a7":{"content":"x"}}})");
    EXPECT_THROW(LlamaBpeTokenizer{bad_key}, std::invalid_argument);
    // A key of twenty digits overflows and throws std::out_of_range rather than the 32-bit range
    // message.
    bad_key.tokenizer_config_path =
        dir.write("c4.json", R"({"added_tokens_decoder":{"99999999999999999999":{"content":"x"}}})");
    EXPECT_THROW(LlamaBpeTokenizer{bad_key}, std::out_of_range);
}

TEST(LlamaBpeLoading, ConfigurationRuntimeTokensAndPreTokenizerTypes) {
    Fixture f;
    f.json(tokenizer_json(R"({"a":0,"b":1,"c":2,"twin1":5,"twin0":5})", "[]"));
    // Key "  7" with leading spaces reads as 7 and "8x" as 8. rstrip "yes" is not a boolean, so
    // token 7 gets only Added | Lstrip. The entries for 9, with no content, and 10, a plain
    // string, create no token, which leaves those ids free.
    f.config(R"({"added_tokens_decoder":{"  7":{"content":"<pad>","lstrip":true,"rstrip":"yes"},
      "8x":{"content":"<x>","special":true},"9":{"special":true},"10":"skip"},
      "pad_token":"<pad>"})");
    // A runtime token without an id takes the next free id above the highest one loaded (8), so
    // <r1> gets 9 and <r2> gets 10. The third flag marks special and the fifth control, as the
    // checks below show.
    f.options.runtime_added_tokens = {
        {"<r1>", std::nullopt}, {"<r2>", std::nullopt, false, false, true}, {"a", std::nullopt}, {"<r3>", 50, true}};
    const LlamaBpeTokenizer tok = f.load();
    const auto& impl = tok.impl();
    EXPECT_EQ(tok.token_id("<pad>"), 7);
    EXPECT_EQ(impl.token_data(7).attr, kLlamaBpeAttrAdded | kLlamaBpeAttrLstrip);
    EXPECT_EQ(tok.token_id("<x>"), 8);
    EXPECT_EQ(tok.pad_token_id(), 7);
    EXPECT_EQ(tok.token_id("<r1>"), 9);
    EXPECT_EQ(tok.token_id("<r2>"), 10);
    EXPECT_EQ(impl.token_data(10).attr, kLlamaBpeAttrControl);
    EXPECT_EQ(tok.token_id("a"), 0);
    // "a" is already in the vocabulary, so it keeps id 0 and attribute 0 and is not added.
    EXPECT_EQ(impl.token_data(0).attr, 0) << "a known runtime token keeps its attributes";
    EXPECT_EQ(tok.token_id("<r3>"), 50);
    EXPECT_TRUE(tok.is_added_token(10));
    EXPECT_FALSE(tok.is_special_token(10));
    EXPECT_TRUE(tok.is_special_token(50));
    EXPECT_FALSE(tok.is_added_token(0));
    // An unknown id is simply not special; the query does not throw.
    EXPECT_FALSE(tok.is_special_token(12345));
    // Shared ids: a fixed winner whatever the member order.
    EXPECT_EQ(impl.token_data(5).text, "twin0");
    EXPECT_EQ(tok.token_id("twin1"), 5);
    // Longest text first; equal lengths by id.
    EXPECT_EQ(impl.special_tokens, (Ids{7, 10, 50, 8})) << "<r1> has no flag, so it is ordinary";

    Fixture g;
    g.json(tokenizer_json(R"({"a":0})", "[]"));
    g.config(R"({"pad_token":{"content":"a"}})");
    // A pad token given as an object rather than a string yields no pad id.
    EXPECT_EQ(g.load().pad_token_id(), std::nullopt);
    // Public types 26, 27 and 28 map to internal indexes in rotation; the other values tested keep
    // their number.
    for (auto [type, index] :
         std::vector<std::pair<int, int>>{{26, 27}, {27, 28}, {28, 26}, {25, 25}, {0, 0}, {47, 47}}) {
        g.options.pre_tokenizer = type;
        EXPECT_EQ(g.load().impl().pre_tokenizer, index) << type;
    }
}

// A byte-level tokenizer with a few merges and added tokens.
void byte_level_fixture(Fixture& f, const std::string& added = "[]") {
    // Merge ranks are bc 0, ab 1, aa 2, space-x 3 and ll 4; each merged text has its own id from
    // 300 upward.
    f.json(tokenizer_json(byte_level_vocab({{"bc", 300}, {"ab", 301}, {"aa", 302}, {G + "x", 303}, {"ll", 304}}),
                          R"([["b","c"],["a","b"],["a","a"],[")" + G + R"(","x"],["l","l"]])", added));
}

TEST(LlamaBpeEncoding, MergeRanksAndSymbols) {
    Fixture f;
    byte_level_fixture(f);
    f.options.pre_tokenizer = 25;
    const LlamaBpeTokenizer tok = f.load();
    const auto id = [&](const std::string& s) { return *tok.token_id(s); };
    // bc has rank 0 and merges first, leaving a and bc, so the a-b pair no longer exists to merge.
    EXPECT_EQ(tok.encode_ids("abc"), (Ids{id("a"), 300})) << "lower rank first; the a-b pair is then stale";
    // Both pairs in "aaa" have rank 2; the left one merges, giving aa then a.
    EXPECT_EQ(tok.encode_ids("aaa"), (Ids{302, id("a")})) << "equal ranks merge from the left";
    EXPECT_EQ(tok.encode_ids("a x"), (Ids{id("a"), 303}));
    EXPECT_EQ(tok.encode_ids(""), Ids{});
    // Decoding maps each alphabet character back to its byte, so the text round-trips.
    EXPECT_EQ(tok.decode(tok.encode_ids("abc aaa x"), false), "abc aaa x");
    const TokenEncoding enc = tok.encode("a x");
    EXPECT_EQ(enc.text, "a x");
    EXPECT_EQ(enc.ids, tok.encode_ids("a x"));
}

TEST(LlamaBpeEncoding, SpecialTokenPartition) {
    Fixture f;
    // <ctl> (404) has no flags, so it is added but neither special nor control.
    byte_level_fixture(f, R"([
      {"id":400,"content":"<|s|>","special":true},
      {"id":401,"content":"<|s|><|s|>x","special":true},
      {"id":402,"content":"[T]","lstrip":true,"rstrip":true},
      {"id":403,"content":"","special":true},
      {"id":404,"content":"<ctl>"}])");
    f.options.pre_tokenizer = 25;
    f.options.runtime_added_tokens = {{"<c>", 500, false, false, true}};
    const LlamaBpeTokenizer tok = f.load();
    const auto id = [&](const std::string& s) { return *tok.token_id(s); };
    EXPECT_EQ(tok.encode_ids("<|s|>"), (Ids{400}));
    EXPECT_EQ(tok.encode_ids("<|s|><|s|>"), (Ids{400, 400}));
    // Matching prefers the longest added text at a position: 401 is cut out whole, then 400.
    EXPECT_EQ(tok.encode_ids("<|s|><|s|>x<|s|>"), (Ids{401, 400})) << "the longer token is cut out whole";
    EXPECT_EQ(tok.encode_ids("a<|s|>a"), (Ids{id("a"), 400, id("a")}));
    // Stripping on [T] consumes spaces, newline and tab on both sides, so none of them produce
    // ids.
    EXPECT_EQ(tok.encode_ids(" \n[T] \t a"), (Ids{402, id("a")})) << "stripped whitespace gives no ids";
    EXPECT_EQ(tok.encode_ids("a [T]\n[T] "), (Ids{id("a"), 402, 402}));
    EXPECT_EQ(tok.encode_ids("  [T]  "), (Ids{402}));
    // Without special parsing, special and control tokens are ordinary text, added ones still cut out.
    const Ids plain = tok.tokenize("<|s|>[T]<c><ctl>", false);
    // The five bytes of <|s|>, then [T] as 402, the three bytes of <c>, then <ctl> as 404.
    ASSERT_EQ(plain.size(), 5u + 1u + 3u + 1u);
    EXPECT_EQ(plain[5], 402);
    EXPECT_EQ(plain.back(), 404);
    EXPECT_EQ(tok.tokenize("<c>", true), (Ids{500}));
    // Decoding keeps or skips every added token, special or not.
    const Ids ids = {400, id("a"), 402, 500, 404};
    EXPECT_EQ(tok.decode(ids, false), "<|s|>a[T]<c><ctl>");
    // With skipping on, every added token is dropped, whatever its flags.
    EXPECT_EQ(tok.decode(ids, true), "a");
    EXPECT_EQ(error_of([&] { tok.decode({id("a"), 9999}, false); }), "llama tokenizer saw unknown token id: 9999");
    // Negative ids fail with the same message as ids past the vocabulary.
    EXPECT_EQ(error_of([&] { tok.decode({-3}, false); }), "llama tokenizer saw unknown token id: -3");
}

TEST(LlamaBpeEncoding, SpaceReplacement) {
    Fixture f;
    byte_level_fixture(f, R"([{"id":400,"content":"a b","special":true}])");
    f.options.pre_tokenizer = 25;
    f.options.space_replacement = "_";
    const LlamaBpeTokenizer tok = f.load();
    // The input is encoded as three tokens with "_" in place of the space, even though an added
    // special token spells "a b".
    EXPECT_EQ(tok.encode_ids("a b"), (Ids{*tok.token_id("a"), *tok.token_id("_"), *tok.token_id("b")}));
    // encode() reports the original text, not the text after replacement.
    EXPECT_EQ(tok.encode("a b").text, "a b");
}

TEST(LlamaBpeEncoding, HexByteFallbackWithoutByteLevel) {
    // Public type 46: newline runs, plain UTF-8 pieces, <0xNN> byte tokens.
    Fixture f;
    // There is no byte alphabet here, only <0xNN> tokens for three bytes and one multi-character
    // text.
    f.json(tokenizer_json(R"({"h":0,"i":1,"hi":2,"<0x0A>":3,"<0xC3>":4,"<0xA9>":5,"\u4e2d!":6})", R"(["h i"])"));
    f.options.pre_tokenizer = 46;
    const LlamaBpeTokenizer tok = f.load();
    // h and i merge to 2, the newline becomes <0x0A>, and the two bytes of the accented letter
    // become <0xC3> and <0xA9>.
    EXPECT_EQ(tok.encode_ids("hi\n\xC3\xA9"), (Ids{2, 3, 4, 5}));
    EXPECT_EQ(tok.encode_ids("hiz"), (Ids{2})) << "a byte with no token of its own is dropped";
    EXPECT_EQ(tok.decode({6}, false), "\xE4\xB8\xAD!") << "characters outside the byte alphabet are copied";
    EXPECT_EQ(tok.decode({tok.impl().find_token_id("h")}, false), "h");
}

// A merge whose result is no token, then one that builds a token from it.
TEST(LlamaBpeEncoding, MergedTextsOutsideTheVocabulary) {
    Fixture f;
    f.json(tokenizer_json(byte_level_vocab({{"abc", 300}}), R"(["a b", "ab c"])"));
    f.options.pre_tokenizer = 25;
    const LlamaBpeTokenizer tok = f.load();
    EXPECT_EQ(tok.encode_ids("abc"), (Ids{300}));
    // Ids 97 and 98 are the tokens of the bytes 'a' and 'b', since printable bytes map to
    // themselves in the alphabet.
    EXPECT_EQ(tok.encode_ids("ab"), (Ids{'a', 'b'})) << "a merged text with no token falls back to its bytes";
    EXPECT_EQ(tok.encode_ids("abcab abc"), (Ids{300, 'a', 'b', *tok.token_id(G), 300}));
}

std::string with_normalizer(const std::string& json, const std::string& normalizer) {
    // Inserts the normalizer key by replacing the JSON text's opening brace.
    return R"({"normalizer":)" + normalizer + "," + json.substr(1);
}

TEST(LlamaBpeEncoding, DeclaredNormalizer) {
    const std::string e_acute = "\xC3\xA9", combining_long_solidus = "\xCC\xB8";
    const std::string added = R"([{"id":400,"content":"<t>","special":true,"normalized":false}])";
    Fixture f;
    f.json(
        with_normalizer(tokenizer_json(byte_level_vocab({{byte_to_utf8(0xC3) + byte_to_utf8(0xA9), 300}}),
                                       R"([[")" + byte_to_utf8(0xC3) + R"(",")" + byte_to_utf8(0xA9) + R"("]])", added),
                        R"({"type":"Sequence","normalizers":[{"type":"NFKD"},{"type":"NFC"}]})"));
    f.options.pre_tokenizer = 25;
    const LlamaBpeTokenizer tok = f.load();
    // NFKD then NFC composes e followed by a combining acute, so its two bytes merge into token
    // 300.
    EXPECT_EQ(tok.encode_ids("e\xCC\x81"), (Ids{300}));
    EXPECT_EQ(tok.encode_ids(e_acute), (Ids{300}));
    EXPECT_EQ(tok.encode_ids("\xEF\xAC\x81"), (Ids{'f', 'i'})) << "the compatibility ligature is split";
    // The added token is cut out first: the mark after it stays on its own.
    EXPECT_EQ(tok.encode_ids("<t>" + combining_long_solidus), (Ids{400, 0xCC, 0xB8}));

    // Vocabulary and merges files declare no normalizer, whatever tokenizer.json says.
    Fixture g;
    g.options.vocab_path = g.dir.write("vocab.json", byte_level_vocab({}));
    g.options.merges_path = g.dir.write("merges.txt", "");
    g.json(with_normalizer(tokenizer_json("{}", "[]"), R"({"type":"Lowercase"})"));
    g.options.pre_tokenizer = 25;
    // The decomposed input stays unchanged: three byte tokens.
    EXPECT_EQ(g.load().encode_ids("e\xCC\x81"), (Ids{'e', 0xCC, 0x81}));

    for (const auto& [normalizer, message] : std::vector<std::pair<std::string, std::string>>{
             {R"({"type":"Lowercase"})", "llama BPE tokenizer does not support the normalizer: Lowercase"},
             {R"({"type":"Sequence","normalizers":{}})", "llama BPE tokenizer normalizer is malformed"}}) {
        Fixture h;
        h.json(with_normalizer(tokenizer_json("{}", "[]"), normalizer));
        EXPECT_EQ(error_of([&] { h.load(); }), message);
    }
    Fixture none;
    // A null normalizer means none, so the input is encoded as its bytes unchanged.
    none.json(with_normalizer(tokenizer_json(byte_level_vocab({}), "[]"), "null"));
    none.options.pre_tokenizer = 25;
    EXPECT_EQ(none.load().encode_ids("e\xCC\x81"), (Ids{'e', 0xCC, 0x81}));
}

// Pieces of every length up to well past the longest kept in memory, merged
// by the tokenizer and by a plain loop over the texts: the lowest rank first,
// the leftmost of equal ranks, until no pair merges.
TEST(LlamaBpeEncoding, MergingAgreesWithAPlainLoop) {
    // A fixed seed keeps the merges and words the same on every run.
    std::mt19937 rng(7);
    std::vector<std::string> texts = {"a", "b", "c", G};
    std::map<std::pair<std::string, std::string>, int> ranks;
    std::vector<std::pair<std::string, std::int64_t>> extra;
    std::map<std::string, std::int32_t> ids;
    for (int b = 0; b < 256; ++b) ids[byte_to_utf8(std::uint8_t(b))] = b;
    std::string merges = "[";
    // The loop collects 80 distinct pairs of texts seen so far, each joined text at most 8 bytes;
    // new joined texts join the pool, so later merges build on earlier ones.
    while (ranks.size() < 80) {
        const std::string left = texts[rng() % texts.size()], right = texts[rng() % texts.size()];
        // emplace gives a new pair rank equal to the count before it; a repeated pair is skipped
        // without using up a rank.
        if (left.size() + right.size() > 8 || !ranks.emplace(std::make_pair(left, right), int(ranks.size())).second)
            continue;
        merges += "[" + json_quote(left) + "," + json_quote(right) + "],";
        // Several pairs may spell the same text: it is one token.
        if (ids.emplace(left + right, std::int32_t(300 + extra.size())).second) {
            extra.emplace_back(left + right, 300 + std::int64_t(extra.size()));
            texts.push_back(left + right);
        }
    }
    merges.back() = ']';
    Fixture f;
    f.json(tokenizer_json(byte_level_vocab(extra), merges));
    f.options.pre_tokenizer = 25;
    const LlamaBpeTokenizer tok = f.load();

    // The reference starts from one alphabet symbol per byte. Each round merges the adjacent pair
    // with the lowest rank, where strict < keeps the leftmost of equal ranks, and it stops when no
    // pair has a rank.
    const auto reference = [&](const std::string& piece) {
        std::vector<std::string> symbols;
        for (char c : piece) symbols.push_back(byte_to_utf8(std::uint8_t(c)));
        for (;;) {
            std::size_t best = symbols.size();
            int best_rank = INT_MAX;
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                const auto it = ranks.find({symbols[i], symbols[i + 1]});
                if (it != ranks.end() && it->second < best_rank) best = i, best_rank = it->second;
            }
            if (best == symbols.size()) break;
            symbols[best] += symbols[best + 1];
            symbols.erase(symbols.begin() + std::ptrdiff_t(best) + 1);
        }
        Ids out;
        // Every merged text was given an id above, so at() finds each symbol.
        for (const std::string& s : symbols) out.push_back(ids.at(s));
        return out;
    };
    std::vector<std::string> words;
    // Words of every length from 1 to 120, made of a, b and c, are each encoded on their own.
    for (std::size_t length = 1; length <= 120; ++length) {
        std::string word;
        for (std::size_t k = 0; k < length; ++k) word += char('a' + rng() % 3);
        words.push_back(word);
        EXPECT_EQ(tok.encode_ids(word), reference(word)) << word;
    }
    // In one text, with a space before each: words that rarely come again,
    // then words that come again and again (pieces are then looked up in
    // memory only in part, then all of them).
    for (int n = 0; n < 3000; ++n) {
        std::string word;
        for (std::size_t k = 5 + rng() % 20; k > 0; --k) word += char('a' + rng() % 3);
        words.push_back(word);
    }
    std::string text;
    Ids expected;
    std::map<std::string, Ids> known;
    for (int n = 0; n < 9000; ++n) {
        const std::string& word = n < 3000 ? words[120 + std::size_t(n)] : words[rng() % 70];
        text += " " + word;
        auto it = known.find(word);
        // Each occurrence's expected ids are those of " " + word computed once, since every word
        // carries its leading space.
        if (it == known.end()) it = known.emplace(word, reference(" " + word)).first;
        expected.insert(expected.end(), it->second.begin(), it->second.end());
    }
    EXPECT_EQ(tok.encode_ids(text), expected);
}

TEST(LlamaBpeEncoding, InvalidInput) {
    Fixture f;
    byte_level_fixture(f);
    f.options.pre_tokenizer = 25;
    const LlamaBpeTokenizer tok = f.load();
    // Invalid UTF-8 encodes as U+FFFD's bytes; a sequence above U+10FFFF is refused.
    EXPECT_EQ(tok.decode(tok.encode_ids("a\xFF"), false), "a\xEF\xBF\xBD");
    EXPECT_EQ(error_of([&] { tok.encode_ids("a\xF5\x80\x80\x80"); }), "invalid codepoint");
}

}  // namespace
}  // namespace engine::tokenizers
