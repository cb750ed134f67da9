#include "models/qwen3_asr/qwen3_aligner_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_text.h"

namespace engine::models::qwen3_asr {
namespace {

using Words = std::vector<std::string>;

TEST(Qwen3AlignerWords, SegmentsByLanguage) {
    const struct {
        std::string text;
        std::string language;
        Words words;
    } cases[] = {
        {"Hello, world!", "English", {"Hello", "world"}},
        {"don't stop", "English", {"don't", "stop"}},
        {"e-mail", "English", {"email"}},
        {"e-mail", "Chinese", {"e", "mail"}},
        {"你好world", "Chinese", {"你", "好", "world"}},
        {"你好world", "English", {"你", "好", "world"}},
        {"hello,world", "Chinese", {"hello", "world"}},
        {"hello,world", "English", {"helloworld"}},
        {"hello,world", "CANTONESE", {"hello", "world"}},
        {"hello,world", "zh", {"helloworld"}},
        {"a\tb\nc\rd", "English", {"a", "b", "c", "d"}},
        {"Ünïcode ελληνικά добрый ไทย カタカナ 한국어",
         "German",
         {"Ünïcode", "ελληνικά", "добрый", "ไทย", "カタカナ", "한국어"}},
        {"𠀀x", "English", {"𠀀", "x"}},  // ideograph outside the basic plane
        {"مرحبا بالعالم", "Arabic", {}},  // a script not kept gives no words
        {"Việt Nam", "Vietnamese", {"Vit", "Nam"}},
        // The kept ranges hold some signs too: × and ÷ are kept like letters.
        {"2×3÷4 = 1", "English", {"2×3÷4", "1"}},
        {"2×3÷4", "Chinese", {"2×3÷4"}},
        // Sequences are decoded by their shape only: an overlong space
        // separates, an encoded surrogate and a value above U+10FFFF are
        // dropped like any character not kept.
        {"a\xC0\xA0\x62", "English", {"a", "b"}},                  // a, overlong space, b
        {"a\xED\xA0\x80\x62\xF5\x80\x80\x80", "English", {"ab"}},  // a, surrogate, b, U+140000
        {"a\xF4\x90\x80\x80\x62", "English", {"ab"}},              // a, U+110000, b
        {"", "English", {}},
        {"... !? -- ", "English", {}},
        {"😀 ™ ∑", "Chinese", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segment_words(c.text, c.language), c.words) << c.text << " / " << c.language;
        EXPECT_EQ(has_alignable_words(c.text, c.language), !c.words.empty()) << c.text;
    }
}

TEST(Qwen3AlignerWords, SplitsIdeographsOffWords) {
    EXPECT_EQ(split_cjk("ab中cd文"), (Words{"ab", "中", "cd", "文"}));
    EXPECT_EQ(keep_alignable_chars("it's 5€, ok?"), "it's5ok");
}

TEST(Qwen3AlignerWords, RefusesMalformedUtf8) {
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"ok\xE4", "Qwen3 forced aligner encountered truncated UTF-8"},
        {"\xE4\x41\x41", "Qwen3 forced aligner encountered invalid UTF-8 continuation byte"},
        {"\xFF", "Qwen3 forced aligner encountered invalid UTF-8"},
        {"a\x80", "Qwen3 forced aligner encountered invalid UTF-8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::error_of([&] { segment_words(c.text, "English"); }), c.error);
        EXPECT_EQ(test::error_of([&] { has_alignable_words(c.text, "Chinese"); }), c.error);
    }
    const std::vector<DecodedChar> chars = decode_utf8("a\xC3\xA9\xF0\xA0\x80\x80");
    ASSERT_EQ(chars.size(), 3u);
    EXPECT_EQ(chars[1].code_point, 0xE9);
    EXPECT_EQ(chars[2].code_point, 0x20000);
    EXPECT_EQ(chars[2].bytes, "\xF0\xA0\x80\x80");
    // A 0xF4 lead byte reaches past U+10FFFF like 0xF5 to 0xF7.
    ASSERT_EQ(decode_utf8("\xF4\x90\x80\x80").size(), 1u);
    EXPECT_EQ(decode_utf8("\xF4\x90\x80\x80")[0].code_point, 0x110000);
}

}  // namespace
}  // namespace engine::models::qwen3_asr
