/*
 * Checks chunk_text, which splits text into trimmed chunks that fit a budget counted in code
 * points, under one of four modes. It also checks the helpers around it: mode names, leading-tag
 * splitting, and reading the mode and size from string options. One table-driven test pins where
 * each mode cuts. The others pin the errors for empty text, non-positive budgets and malformed
 * UTF-8, and the exact messages and parsing rules of the option readers. Every expectation
 * compares whole chunk lists or whole error strings, so any change in trimming or wording shows up
 * here.
 */
#include "tokenizers/text_chunker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tokenizers/text_chunk_options.h"

namespace engine::tokenizers {
namespace {

using ::testing::IsEmpty;
using ::testing::Throws;
using ::testing::ThrowsMessage;
using Chunks = std::vector<std::string>;

// Short aliases keep the case table readable; kAllModes lists the four named modes for the tests
// that must hold in every mode.
constexpr TextChunkMode kDefault = TextChunkMode::Default;
constexpr TextChunkMode kTagAware = TextChunkMode::TagAware;
constexpr TextChunkMode kJapanese = TextChunkMode::Japanese;
constexpr TextChunkMode kEndline = TextChunkMode::Endline;
constexpr TextChunkMode kAllModes[] = {kDefault, kTagAware, kJapanese, kEndline};
// The largest int64 budget; in the rows that use it, the whole trimmed text still comes back as
// one chunk.
constexpr std::int64_t kHugeBudget = std::numeric_limits<std::int64_t>::max();

// One table row: what labels a failing row, budget is the per-chunk limit passed to chunk_text,
// and expected is the full list of chunks in order.
struct ChunkCase {
    const char* what;
    TextChunkMode mode;
    std::int64_t budget;
    std::string text;
    Chunks expected;
};

TEST(TextChunker, ModesCutAsSpecified) {
    // Worked rows: "abc de" is 6 code points, so budget 6 keeps it whole and the limit is
    // inclusive. "alpha beta, gamma delta" is 23, over 18, so it is cut after the comma, giving
    // "alpha beta," of 11. In "first unit never a cut", "Hi." is not used as a cut, so the chunk
    // fills to "Hi. there", 9 of 10. Endline's 11-code-point line under budget 4 splits 4, 4, 3.
    const ChunkCase cases[] = {
        // Default: whole words, sentence ends first, then clause marks.
        {"trimmed whole", kDefault, 100, "  hello world \n", {"hello world"}},
        {"exactly the budget", kDefault, 6, "abc de", {"abc de"}},
        {"code points not bytes", kDefault, 10, "一二三四五六七八九十", {"一二三四五六七八九十"}},
        {"long word alone", kDefault, 5, "a extraordinarily b", {"a", "extraordinarily", "b"}},
        {"cut at sentence end", kDefault, 20, "One two. Three four five six", {"One two.", "Three four five six"}},
        {"cut at clause", kDefault, 18, "alpha beta, gamma delta", {"alpha beta,", "gamma delta"}},
        {"first unit never a cut", kDefault, 10, "Hi. there you are", {"Hi. there", "you are"}},
        {"whole words when no mark", kDefault, 11, "aa bb cc dd ee", {"aa bb cc dd", "ee"}},
        {"white space inside kept", kDefault, 9, "ab  cd\nef gh", {"ab  cd\nef", "gh"}},
        {"CJK marks are units",
         kDefault,
         10,
         "今日は晴れです。明日は雨でしょう、たぶん。",
         {"今日は晴れです。", "明日は雨でしょう、", "たぶん。"}},
        {"U+3000 is not white space",
         kDefault,
         100,
         "\xE3\x80\x80"
         "abc\xE3\x80\x80",
         {"\xE3\x80\x80"
          "abc\xE3\x80\x80"}},
        {"overlong form is one code point", kDefault, 1, "\xC0\xAF", {"\xC0\xAF"}},
        {"unknown mode chunks as default",
         static_cast<TextChunkMode>(9),
         20,
         "One two. Three four five six",
         {"One two.", "Three four five six"}},
        {"huge budget", kDefault, kHugeBudget, " a b ", {"a b"}},

        // Japanese: code points, cut after marks.
        {"one code point each", kJapanese, 1, "a b c", {"a", "b", "c"}},
        {"cut after full stop", kJapanese, 4, "あいう。えおか", {"あいう。", "えおか"}},
        {"mark only at window start", kJapanese, 3, "。あいうえお", {"。あい", "うえお"}},
        {"clause mark", kJapanese, 5, "あい、うえおか", {"あい、", "うえおか"}},
        {"cut inside a word", kJapanese, 4, "abcdefgh ij", {"abcd", "efgh", "ij"}},
        {"japanese huge budget", kJapanese, kHugeBudget, "あいう", {"あいう"}},

        // Tag-aware: leading tag on every chunk, bracket spans whole, sentences packed.
        {"tag with fitting rest",
         kTagAware,
         100,
         "(happy)   Hello there. How are you?",
         {"(happy) Hello there. How are you?"}},
        {"tag only is no tag", kTagAware, 100, "(happy)", {"(happy)"}},
        {"tag shrinks the budget", kTagAware, 6, "(x) aaa bbb ccc", {"(x) aaa", "(x) bbb", "(x) ccc"}},
        {"tag longer than the budget", kTagAware, 3, "(long tag) a b", {"(long tag) a", "(long tag) b"}},
        {"bracket span never split", kTagAware, 5, "[laugh out loud] ok", {"[laugh out loud]", "ok"}},
        {"angle bracket span", kTagAware, 4, "<b c> d", {"<b c>", "d"}},
        {"unclosed bracket", kTagAware, 3, "a [b c", {"a", "[b", "c"}},
        {"sentences packed whole", kTagAware, 10, "One. Two three. Four", {"One.", "Two three.", "Four"}},
        {"long sentence not joined", kTagAware, 6, "aa bb cc dd. ee", {"aa bb", "cc dd.", "ee"}},
        {"full stop ends a word", kTagAware, 4, "Hi.there", {"Hi.", "there"}},
        {"tag-aware huge budget", kTagAware, kHugeBudget, "(t) a", {"(t) a"}},

        // Endline: cut after a sentence end that closes a line.
        {"lines",
         kEndline,
         100,
         "First line.\nSecond line\ncontinues here.  \r\nThird.",
         {"First line.", "Second line\ncontinues here.", "Third."}},
        {"mid-line full stop", kEndline, 100, "Mr. Smith went.\nOK", {"Mr. Smith went.", "OK"}},
        {"fitting text still cut", kEndline, 100, "A.\nB.", {"A.", "B."}},
        {"long line cut as japanese", kEndline, 4, "あいうえおかきくけこ。", {"あいうえ", "おかきく", "けこ。"}},
        {"CJK full stop closes a line", kEndline, 100, "一。\n二！\t\n三", {"一。", "二！", "三"}},
    };
    // The label is streamed into each failure so a mismatch names its row, and EXPECT lets every
    // remaining row still run.
    for (const ChunkCase& c : cases) {
        EXPECT_EQ(chunk_text(c.text, c.budget, c.mode), c.expected) << c.what;
    }
}

// In every mode, empty and all-white-space text give no chunks. A budget of zero, negative or
// int64 minimum throws even for empty text, so the budget is checked before the text is looked at.
TEST(TextChunker, EmptyTextAndBudgetChecks) {
    for (TextChunkMode mode : kAllModes) {
        EXPECT_THAT(chunk_text("", 5, mode), IsEmpty());
        EXPECT_THAT(chunk_text(" \t\r\n\v\f ", 5, mode), IsEmpty());
        for (std::int64_t budget : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
            EXPECT_THAT([&] { chunk_text("", budget, mode); },
                        ThrowsMessage<std::runtime_error>("text chunk budget must be positive"));
        }
    }
}

// Each mode reports bad UTF-8 with its own message prefix, tag-aware mode names a fault inside the
// leading tag apart from one in the rest, and the messages tell truncated input from invalid
// input.
TEST(TextChunker, InvalidUtf8NamesTheText) {
    const std::tuple<TextChunkMode, std::string, std::string> cases[] = {
        {kDefault,
         "\x80"
         "abc",
         "text chunk contains invalid UTF-8"},
        {kDefault, "abc \xE3", "text chunk contains truncated UTF-8"},
        {kDefault, "a\xF8", "text chunk contains invalid UTF-8"},
        {kJapanese, "ab\xC3(cd", "Japanese text chunk contains invalid UTF-8 continuation byte"},
        {kTagAware, "(t\x80) rest", "tag-aware leading text chunk tag contains invalid UTF-8"},
        {kTagAware, "(t) re\xFFst", "tag-aware text chunk contains invalid UTF-8"},
        {kTagAware, "no tag \xE3\x80", "tag-aware text chunk contains truncated UTF-8"},
        {kEndline, "ok.\n\xF8", "endline text chunk contains invalid UTF-8"},
    };
    for (const auto& [mode, text, message] : cases) {
        EXPECT_THAT([&] { chunk_text(text, 3, mode); }, ThrowsMessage<std::runtime_error>(message)) << message;
    }
}

// The tag is returned as written and the rest is trimmed; no tag is found when nothing but white
// space follows it, when it is unclosed, or when the text does not start with the bracket.
TEST(TextChunker, ModeNamesAndLeadingTag) {
    EXPECT_EQ(text_chunk_mode_name(kDefault), "default");
    EXPECT_EQ(text_chunk_mode_name(kTagAware), "tag_aware");
    EXPECT_EQ(text_chunk_mode_name(kJapanese), "japanese");
    EXPECT_EQ(text_chunk_mode_name(kEndline), "endline");
    // A value outside the enum maps to "unknown" rather than throwing.
    EXPECT_EQ(text_chunk_mode_name(static_cast<TextChunkMode>(-1)), "unknown");

    const auto tagged = split_leading_tag("(a b)  rest of it ");
    ASSERT_TRUE(tagged.has_value());
    EXPECT_EQ(tagged->tag, "(a b)");
    EXPECT_EQ(tagged->rest, "rest of it");
    EXPECT_FALSE(split_leading_tag("(only)").has_value());
    EXPECT_FALSE(split_leading_tag("(unclosed rest").has_value());
    EXPECT_FALSE(split_leading_tag("(x)   ").has_value());
    EXPECT_FALSE(split_leading_tag(" (x) y").has_value());
}

// read_text_chunk_mode gives nothing when no key is set or the value is empty; accepted spellings
// are exact, so case, spaces or other words throw, and text_chunk_mode and chunk_mode throw when
// they disagree.
TEST(TextChunkOptions, ModeAndSize) {
    EXPECT_FALSE(read_text_chunk_mode({}).has_value());
    EXPECT_FALSE(read_text_chunk_mode({{"text_chunk_mode", ""}}).has_value());
    const std::pair<const char*, TextChunkMode> values[] = {
        {"default", kDefault},   {"word_budget", kDefault}, {"tag_aware", kTagAware}, {"tag-aware", kTagAware},
        {"tagaware", kTagAware}, {"japanese", kJapanese},   {"ja", kJapanese},        {"endline", kEndline}};
    for (const auto& [value, mode] : values) EXPECT_EQ(read_text_chunk_mode({{"chunk_mode", value}}), mode) << value;
    for (const char* bad : {"Japanese", " ja", "line"}) {
        EXPECT_THAT(
            [&] {
                read_text_chunk_mode({{"chunk_mode", bad}});
            },
            ThrowsMessage<std::runtime_error>(
                "chunk_mode must be one of default (or alias: word_budget), tag_aware, japanese, endline"));
    }
    EXPECT_THAT(
        [] {
            read_text_chunk_mode({{"text_chunk_mode", "ja"}, {"chunk_mode", "endline"}});
        },
        ThrowsMessage<std::runtime_error>("conflicting option values for text_chunk_mode and chunk_mode"));

    // Sizes parse as std::stoll does: leading white space and a plus sign are accepted, and text
    // after the digits is dropped, so "12abc" gives 12. A non-positive value throws with the key
    // that was used, and non-numeric or overflowing text lets stoll's own exceptions through.
    EXPECT_FALSE(read_text_chunk_size({}).has_value());
    EXPECT_EQ(read_text_chunk_size({{"text_chunk_size", "12abc"}}), 12);
    EXPECT_EQ(read_text_chunk_size({{"chunk_size", "  +7"}}), 7);
    // int64 max is accepted as a size and equals kHugeBudget.
    EXPECT_EQ(read_text_chunk_size({{"chunk_size", "9223372036854775807"}}), kHugeBudget);
    EXPECT_THAT(
        [] {
            read_text_chunk_size({{"chunk_size", "0"}});
        },
        ThrowsMessage<std::runtime_error>("chunk_size must be positive"));
    EXPECT_THAT(
        [] {
            read_text_chunk_size({{"text_chunk_size", "-4"}});
        },
        ThrowsMessage<std::runtime_error>("text_chunk_size must be positive"));
    EXPECT_THAT(
        [] {
            read_text_chunk_size({{"chunk_size", "abc"}});
        },
        ThrowsMessage<std::invalid_argument>("invalid stoll argument"));
    EXPECT_THAT(
        [] {
            read_text_chunk_size({{"chunk_size", "99999999999999999999"}});
        },
        ThrowsMessage<std::out_of_range>("stoll argument out of range"));
}

}  // namespace
}  // namespace engine::tokenizers
