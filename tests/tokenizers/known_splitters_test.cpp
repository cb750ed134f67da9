/*
 * Tests the hand-coded splitters for fixed pre-tokenizer patterns and the dispatcher that picks
 * one by exact pattern text. Each splitter takes codepoints plus SplitOffsets, which are lengths
 * of consecutive ranges that together cover the text, and returns the lengths of the pieces. The
 * split() helper builds both inputs from UTF-8 ranges, turns the result back into strings, and
 * checks that the pieces are nonempty and tile the text. Separate tests cover range boundaries,
 * mebibyte-sized inputs, and the zero-width thousands boundaries, whose output is compared against
 * the generic wide regular-expression split.
 */
#include "tokenizers/known_splitters.h"

#include <gtest/gtest.h>

#include "tokenizers/codepoints.h"
#include "tokenizers/pre_tokenizer_patterns.h"
#include "tokenizers/regex_split.h"

namespace engine::tokenizers {
namespace {

using Pieces = std::vector<std::string>;
using Splitter = SplitOffsets (*)(const std::vector<std::uint32_t>&, const SplitOffsets&);

// Splits the text given as ranges (one per element) and returns the pieces.
Pieces split(Splitter splitter, const Pieces& ranges) {
    // Each input range contributes its codepoint count as one offset, so a splitter sees exactly
    // where the given ranges end.
    std::string text;
    SplitOffsets offsets;
    for (const auto& r : ranges) {
        text += r;
        offsets.push_back(utf8_to_codepoints(r).size());
    }
    const auto cps = utf8_to_codepoints(text);
    const SplitOffsets out = splitter(cps, offsets);
    Pieces pieces;
    std::size_t pos = 0;
    for (std::uint64_t len : out) {
        // Zero-length pieces count as failures here, so split() cannot be used for the thousands
        // splitter, which emits them.
        EXPECT_GT(len, 0u);
        std::string piece;
        for (std::size_t i = 0; i < len; ++i) piece += codepoint_to_utf8(cps[pos + i]);
        pieces.push_back(piece);
        pos += len;
    }
    // The lengths must add up to the codepoint count; fewer would leave text unassigned.
    EXPECT_EQ(pos, cps.size()) << "pieces must tile the text";
    return pieces;
}

const std::string kNbsp = "\xC2\xA0";
const std::string kHan2 = "\xE4\xB8\xAD\xE6\x96\x87";  // two ideographs
const std::string kFullwidthComma = "\xEF\xBC\x8C";

// One table row: the splitter, the text given as ranges, and the exact expected pieces.
struct Case {
    Splitter splitter;
    Pieces input;
    Pieces expected;
};

// The space-prefixed splitter keeps contractions case-sensitive, so "YOU'RE" splits as YOU, ', RE,
// and it leaves the final newline of a run for the next word. The digit-triple splitter groups
// digits in threes from the run start (1234567 gives 123, 456, 7). Before a word it leaves the
// last space of a whitespace run on that word ("a   b" gives "a", "  ", " b"), but a trailing run
// stays whole.
TEST(KnownSplitters, PieceLists) {
    const std::vector<Case> cases = {
        // space-prefixed words: case-sensitive contractions, CR/LF as plain whitespace
        {split_space_prefixed_words,
         {"I'm here, they're OK's"},
         {"I", "'m", " here", ",", " they", "'re", " OK", "'s"}},
        {split_space_prefixed_words, {"YOU'RE"}, {"YOU", "'", "RE"}},
        {split_space_prefixed_words, {"x\r\n\r\ny"}, {"x", "\r\n\r", "\n", "y"}},
        {split_space_prefixed_words, {"a" + kNbsp + "b"}, {"a", kNbsp, "b"}},
        {split_space_prefixed_words, {"a 12 !? "}, {"a", " 12", " !?", " "}},
        // words with digit triples: case-insensitive contractions, prefixed words
        {split_words_digit_triples, {"YOU'RE"}, {"YOU", "'RE"}},
        {split_words_digit_triples, {"xyz1234567 456!!  x"}, {"xyz", "123", "456", "7", " ", "456", "!!", " ", " x"}},
        {split_words_digit_triples, {"a!\n"}, {"a", "!\n"}},
        {split_words_digit_triples, {"x\r\n\r\ny"}, {"x", "\r\n\r\n", "y"}},
        {split_words_digit_triples, {"a   b"}, {"a", "  ", " b"}},
        {split_words_digit_triples, {"a   "}, {"a", "   "}},
        {split_words_digit_triples, {"a" + kNbsp + "b"}, {"a", kNbsp + "b"}},
        {split_words_digit_triples, {"x \n  y"}, {"x", " \n", " ", " y"}},
        // single digits
        {split_words_single_digits, {"1,234"}, {"1", ",", "2", "3", "4"}},
        {split_words_single_digits, {" 12"}, {" ", "1", "2"}},
        {split_words_single_digits, {"we'LL go"}, {"we", "'LL", " go"}},
        // Han runs and words
        {split_han_runs_and_words, {"abc" + kHan2 + "def"}, {"abc", kHan2, "def"}},
        {split_han_runs_and_words, {kFullwidthComma + kHan2}, {kFullwidthComma, kHan2}},
        {split_han_runs_and_words, {" " + kHan2.substr(0, 3)}, {" ", kHan2.substr(0, 3)}},
        {split_han_runs_and_words, {"don't"}, {"don't"}},
        {split_han_runs_and_words, {"DON'T"}, {"DON'T"}},
        {split_han_runs_and_words, {"'s's"}, {"'s's"}},
        {split_han_runs_and_words, {"ab 1234"}, {"ab", " ", "123", "4"}},
        // digit groups counted from the end of each run
        {split_digit_groups, {"xy12345zw"}, {"xy12", "345", "zw"}},
        {split_digit_groups, {"12xy345"}, {"12", "xy345"}},
        {split_digit_groups, {"1234567"}, {"1", "234", "567"}},
        {split_digit_groups, {"12", "34567"}, {"12", "34", "567"}},
        // newline runs
        {split_newline_runs, {"a\n\nb"}, {"a", "\n\n", "b"}},
        {split_newline_runs, {"\r\n"}, {"\r", "\n"}},
    };
    // Each input range is shown in brackets in the failure message, so a case with several ranges
    // can be told apart from one joined range.
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& r : c.input) shown += "[" + r + "]";
        EXPECT_EQ(split(c.splitter, c.input), c.expected) << shown;
    }
}

TEST(KnownSplitters, RangesAreNeverCrossedAndEmptyRangesVanish) {
    // The empty range yields no piece, and the space ending "cd " stays apart from "ef" because
    // pieces never cross a range end; in one range the result would be " ef".
    EXPECT_EQ(split(split_words_digit_triples, {"ab", "", "cd ", "ef"}), (Pieces{"ab", "cd", " ", "ef"}));
    // Empty text given as one zero-length range yields no pieces from any splitter.
    for (Splitter s : {split_space_prefixed_words, split_words_digit_triples, split_words_single_digits,
                       split_han_runs_and_words, split_digit_groups, split_newline_runs})
        EXPECT_TRUE(s({}, {0}).empty());
}

TEST(KnownSplitters, DispatchByExactPatternText) {
    // "ab 1234" has 7 codepoints. Single digits give ab, space and four digits {2,1,1,1,1,1}.
    // Triples give ab, space, 123, 4. Lookahead groups count from the run end, giving "ab 1" and
    // "234".
    const auto cps = utf8_to_codepoints("ab 1234");
    const SplitOffsets whole = {cps.size()};
    EXPECT_EQ(split_by_known_pattern(cps, patterns::words_single_digits, whole), (SplitOffsets{2, 1, 1, 1, 1, 1}));
    EXPECT_EQ(split_by_known_pattern(cps, patterns::case_insensitive_words_digit_triples, whole),
              (SplitOffsets{2, 1, 3, 1}));
    EXPECT_EQ(split_by_known_pattern(cps, patterns::digit_groups_lookahead, whole), (SplitOffsets{4, 3}));
    EXPECT_EQ(split_by_known_pattern(cps, patterns::han_runs, whole), (SplitOffsets{2, 1, 3, 1}));
    // An empty result means no splitter is known for the pattern: number_runs has none, and one
    // trailing space makes a known pattern unknown. An empty result also comes back for empty
    // text, as the last line shows.
    EXPECT_TRUE(split_by_known_pattern(cps, patterns::number_runs, whole).empty());
    EXPECT_TRUE(split_by_known_pattern(cps, std::string(patterns::words_single_digits) + " ", whole).empty());
    EXPECT_TRUE(split_by_known_pattern(std::string(), patterns::words_single_digits, {0}).empty());
}

TEST(KnownSplitters, OneMebibyteInput) {
    std::string text;
    const std::string unit = "Hello, world! It's 2024\r\n  \xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 12345;  ";
    while (text.size() < (1u << 20)) text += unit;
    const auto cps = utf8_to_codepoints(text);
    for (Splitter s : {split_space_prefixed_words, split_words_digit_triples, split_words_single_digits,
                       split_han_runs_and_words, split_digit_groups, split_newline_runs}) {
        const SplitOffsets out = s(cps, {cps.size()});
        std::uint64_t total = 0;
        for (auto n : out) total += n;
        EXPECT_EQ(total, cps.size());
    }
    // One long run of a single class must not be cut.
    const std::string spaces(1u << 20, ' ');
    const auto space_cps = utf8_to_codepoints(spaces + "x");
    // With 2^20 spaces before "x", all spaces but the last form one piece and the last space joins
    // the word, giving lengths 2^20 - 1 and 2.
    EXPECT_EQ(split_words_single_digits(space_cps, {space_cps.size()}), (SplitOffsets{(1u << 20) - 1, 2}));
}

// The thousands boundaries are zero-width matches: the splitter must give the
// offsets of the regular-expression split exactly, empty pieces included.
TEST(KnownSplitters, ThousandsBoundariesMatchTheRegularExpression) {
    // Each character of the pattern text is widened to one wide character for the
    // regular-expression engine.
    const std::u32string pattern(patterns::thousands_boundaries.begin(), patterns::thousands_boundaries.end());
    // The empty middle range in {4, 0, 6} and the empty text with {0} check that zero-length
    // ranges come out exactly as the regular expression gives them.
    const std::vector<std::pair<std::string, SplitOffsets>> cases = {
        {"1234567", {7}},
        {"123456", {6}},
        {"12", {2}},
        {"a1234 56789bÙ£Ù¤Ù¥Ù¦ 1000000", {20}},  // Arabic-Indic digits are not \d
        {"1234567890", {4, 0, 6}},
        {"12 3456", {2, 5}},
        {"", {0}},
    };
    for (const auto& [text, offsets] : cases) {
        SCOPED_TRACE(text);
        const auto cps = utf8_to_codepoints(text);
        const std::u32string wide(cps.begin(), cps.end());
        EXPECT_EQ(split_by_known_pattern(cps, patterns::thousands_boundaries, offsets),
                  regex_split_ranges_wide(wide, pattern, offsets));
    }
    // For "x1234567" (8 codepoints) a boundary falls before each group of three digits counted
    // back from the run end, giving "x1", empty, "234", empty, "567": 2 + 3 + 3 = 8.
    EXPECT_EQ(split_thousands_boundaries(utf8_to_codepoints("x1234567"), {8}), (SplitOffsets{2, 0, 3, 0, 3}));
}

// The backtracking matcher takes time quadratic in a digit run's length; the
// splitter takes one pass (a mebibyte of digits once took over an hour).
TEST(KnownSplitters, ThousandsBoundariesOfAMebibyteOfDigits) {
    // The two patterns are applied in turn, the number runs first, then the thousands boundaries
    // within each.
    const std::vector<std::string> patterns_40 = {std::string(patterns::number_runs),
                                                  std::string(patterns::thousands_boundaries)};
    // 2^20 + 1 = 1048577 digits, which leaves 2 mod 3: a leading pair, then 349525 triples.
    const std::size_t digits = (1u << 20) + 1;  // two, then triples
    const CodepointSplit split = regex_split_codepoints(std::string(digits, '7'), patterns_40);
    // One leading piece, then an empty piece and a triple per group: 2 × 349525 + 1 offsets.
    ASSERT_EQ(split.offsets.size(), 2 * (digits / 3) + 1);
    EXPECT_EQ(split.offsets[0], 2u);
    EXPECT_EQ(split.offsets[1], 0u);
    EXPECT_EQ(split.offsets[2], 3u);
}

}  // namespace
}  // namespace engine::tokenizers
