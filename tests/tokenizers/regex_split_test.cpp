/*
 * Checks how text is split into pre-tokenizer pieces at each layer. Most tests call
 * regex_split_text through the split helper and compare piece lists, or join the pieces to show
 * they rebuild the input. Others call regex_split_ranges_wide and regex_split_ranges on code point
 * offsets, compare the hand-written splitters with the engine on category-folded text, walk
 * regex_split_visit window by window, and run Regex directly through regex_split_units. Malformed
 * patterns and byte-encoded invalid input must throw fixed messages, which error_of captures.
 */
#include "tokenizers/regex_split.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tokenizers/codepoints.h"
#include "tokenizers/known_splitters.h"
#include "tokenizers/pre_tokenizer.h"
#include "tokenizers/pre_tokenizer_patterns.h"
#include "tokenizers/regex_engine.h"
#include "support/error_text.h"

namespace engine::tokenizers {
namespace {

using Pieces = std::vector<std::string>;

// Copies the string_view list into the std::string vector that regex_split_text takes. byte_encode
// defaults to false, so pieces come back as plain UTF-8.
Pieces split(const std::string& text, std::vector<std::string_view> list, bool byte_encode = false) {
    return regex_split_text(text, std::vector<std::string>(list.begin(), list.end()), byte_encode);
}

// Concatenates the pieces so a test can check that a split neither loses nor adds text.
std::string join(const Pieces& pieces) {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
}

using engine::test::error_of;

TEST(RegexSplit, PieceListsOfTheCatalogue) {
    using namespace patterns;
    struct Case {
        std::string text;
        std::vector<std::string_view> list;
        Pieces expected;
    };
    // Empty strings in an expected list are zero-length pieces, which the split returns rather
    // than drops. The empty text yields no pieces at all.
    const std::vector<Case> cases = {
        {"Hello, world", {space_prefixed_words}, {"Hello", ",", " world"}},
        {"abc 1234567 def", {number_runs, thousands_boundaries}, {"abc ", "1", "", "234", "", "567", " def"}},
        // Letter subclasses carry no case distinction.
        {"helloWORLD", {cased_words_single_numbers}, {"helloWORLD"}},
        // Code points above U+FFFF are compared whole.
        {"a\xF0\x90\xB2\x80"
         "b",
         {cased_letter_runs},
         {"a\xF0\x90\xB2\x80"
          "b"}},
        {"a\xE0\xB2\x80"
         "b",
         {cased_letter_runs},
         {"a", "\xE0\xB2\x80", "b"}},
        // A no-break space reaches the engine as whitespace.
        {"a\xC2\xA0"
         "b",
         {cased_letter_runs},
         {"a",
          "\xC2\xA0"
          "b"}},
        // \p{S} has no tilde among its ASCII members but takes non-ASCII symbols.
        {"~\xE2\x82\xAC", {"\\p{S}"}, {"~", "\xE2\x82\xAC"}},
        // Invalid bytes come back as U+FFFD.
        {"ab\xFF"
         "cd",
         {words_single_digits},
         {"ab",
          "\xEF\xBF\xBD"
          "cd"}},
        {"ab\xFF"
         "cd",
         {number_runs},
         {"ab\xEF\xBF\xBD"
          "cd"}},
        // Later patterns refine the pieces of earlier ones.
        {"x 12345 y",
         {digit_groups_from_end, asian_script_runs, punctuation_prefixed_words},
         {"x", " ", "12", "345", " y"}},
        {"\xE4\xB8\xAD\xE6\x96\x87, ok",
         {hangul_cjk_punctuation_runs, cased_words_single_numbers},
         {"\xE4\xB8\xAD\xE6\x96\x87", ",", " ok"}},
        {"<sentinel:12>IMGIMGABZ\tx",
         {sentinel_tags, image_letter_codes, tab_newline_indents},
         {"<sentinel:12>", "IMGIMGABZ", "\t", "x"}},
        {"a\n\nb", {newline_runs}, {"a", "\n\n", "b"}},
        {"", {words_digit_triples}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(split(c.text, c.list), c.expected) << c.text;
}

// The offsets {3, 4} split U"ab cd  " into "ab " and "cd  ". In the first range, \s+$ matches the
// last space, giving pieces 2 and 1. In the second, it matches both trailing spaces, giving 2 and
// 2.
TEST(RegexSplit, EndOfRangeIsEndOfInput) {
    // `$` matches at the end of each range, not only of the text.
    const std::u32string text = U"ab cd  ";
    const std::u32string pattern = U"\\s+$";
    EXPECT_EQ(regex_split_ranges_wide(text, pattern, {3, 4}), (std::vector<std::uint64_t>{2, 1, 2, 2}));
}

TEST(RegexSplit, Errors) {
    // error_of returns the message of the exception the call throws. A Unicode category next to a
    // non-ASCII literal is rejected with its own message.
    EXPECT_EQ(error_of([] { split("abc", {"\\p{L}+\xC3\xA9"}); }),
              "Regex includes both unicode categories and non-ASCII characters - not supported");
    for (std::string_view p : {patterns::han_runs, patterns::digit_groups_from_end})
        EXPECT_EQ(error_of([&] { split("", {p}); }), "Failed to process regex") << p;
    // An unbalanced group, an unfinished class, a reversed count, a quantifier with nothing before
    // it, an unknown escape and a named group all give the generic message.
    for (std::string_view p : {"(ab", "[a-", "a{2,1}", "*a", "\\q", "(?<x>a)"})
        EXPECT_EQ(error_of([&] { split("abc", {p}); }), "Failed to process regex") << p;
}

TEST(RegexSplit, ByteEncodedPieces) {
    // With byte_encode, the space before "yo" comes back as U+0120, while the four bytes after "a"
    // make the call throw "invalid codepoint".
    EXPECT_EQ(split("hi yo", {patterns::words_single_digits}, true), (Pieces{"hi", codepoint_to_utf8(0x120) + "yo"}));
    EXPECT_EQ(error_of([] { split("a\xF5\x80\x80\x80", {patterns::words_single_digits}, true); }), "invalid codepoint");
}

// Every rule set runs and its pieces tile the text.
TEST(RegexSplit, EveryRuleSetTilesTheText) {
    const std::string text =
        "It's 2024: HELLO world's end\r\n\tcaf\xC3\xA9 na\xC3\xAFve \xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8C"
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xE3\x81\x8B\xE3\x81\xAA 1234567 $5+3=8 \xF0\x9F\x98\x80  \n\n end  ";
    // Index 48 is included so the fallback set runs too. Requiring more than one piece rules out a
    // set that leaves the text whole.
    for (std::int32_t index = 0; index <= 48; ++index) {
        const LlamaBpeRegexSet set = make_pre_tokenizer_regex_set(index);
        const Pieces pieces = regex_split_text(text, set.patterns, false);
        EXPECT_EQ(join(pieces), text) << "index " << index;
        EXPECT_GT(pieces.size(), 1u) << "index " << index;
    }
}

// The hand-written splitters agree with the engine on the patterns that are
// also valid ECMAScript.
TEST(RegexSplit, HandWrittenSplittersAgreeWithTheEngine) {
    const std::string text =
        "I'm here, they're OK's. YOU'RE we'LL  x\r\n\r\ny a\xC2\xA0"
        "b 1,234 12345678\t\t z!!\n"
        "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\xEF\xBC\x8C\xE2\x80\x94 \xF0\x9F\x98\x80\xF0\x9F\x98\x80 end   ";
    const auto cps = utf8_to_codepoints(text);
    std::string folded;
    // Each code point is folded to one byte: ASCII stays as it is, and others become a byte for
    // their first matching category. One byte per code point keeps the engine's offsets equal to
    // the splitters' offsets over cps.
    for (std::uint32_t cp : cps) {
        const CodepointFlags f = codepoint_flags(cp);
        // Whitespace is tested before letter, number, punctuation, mark and symbol, so a code
        // point with several flags takes the first one that matches. 0xD0 stands for none of them.
        const std::uint8_t unit = cp < 0x80                           ? std::uint8_t(cp)
                                  : (f & codepoint_flag::whitespace)  ? 0x0B
                                  : (f & codepoint_flag::letter)      ? 0xD2
                                  : (f & codepoint_flag::number)      ? 0xD1
                                  : (f & codepoint_flag::punctuation) ? 0xD3
                                  : (f & codepoint_flag::mark)        ? 0xD4
                                  : (f & codepoint_flag::symbol)      ? 0xD5
                                                                      : 0xD0;
        folded.push_back(char(unit));
    }
    // The literals break after \xD2 and \xD1 because a hex escape takes every following hex digit,
    // and A or 0 would be read into it.
    const std::string L = "[\xD2"
                          "A-Za-z]",
                      N = "[\xD1"
                          "0-9]";
    const std::string notLN =
                          "[^\\r\\n\xD2"
                          "A-Za-z\xD1"
                          "0-9]",
                      notSLN =
                          "[^\\s\xD2"
                          "A-Za-z\xD1"
                          "0-9]";
    // Contractions in either letter case, used by the two splitters compared after the first.
    const std::string contractions = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])";
    // The shared end of both patterns matches, in order: a punctuation run with an optional
    // leading space and trailing CR/LF, whitespace ending in CR/LF, whitespace not followed by a
    // non-space, and then any whitespace.
    const std::string tail = "| ?" + notSLN + "+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
    const SplitOffsets whole = {cps.size()};
    EXPECT_EQ(regex_split_ranges(
                  folded, "'s|'t|'re|'ve|'m|'ll|'d| ?" + L + "+| ?" + N + "+| ?" + notSLN + "+|\\s+(?!\\S)", whole),
              split_space_prefixed_words(cps, whole));
    // The two patterns differ only in digits: up to three per piece here, and one per piece below.
    EXPECT_EQ(regex_split_ranges(folded, contractions + "|" + notLN + "?" + L + "+|" + N + "{1,3}" + tail, whole),
              split_words_digit_triples(cps, whole));
    EXPECT_EQ(regex_split_ranges(folded, contractions + "|" + notLN + "?" + L + "+|" + N + tail, whole),
              split_words_single_digits(cps, whole));
}

// Walking the pieces window by window gives the pieces of the whole split,
// wherever the windows end: inside contractions, digit, letter and whitespace
// runs, CR/LF runs, multi-byte and invalid sequences.
TEST(RegexSplit, VisitedPiecesMatchTheWholeSplit) {
    const std::string text =
        "It's 2024: WE'LL see they're OK'd  x\r\n\r\n  y\n\n\nz a\xC2\xA0"
        "b 1,234 12345678\t\t z!!\n"
        "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xEF\xBC\x8C\xE3\x81\x8B end\xFF\xC3 "
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80 ab'    \n   \n";
    for (std::int32_t index = 0; index <= 48; ++index) {
        const LlamaBpeRegexSet set = make_pre_tokenizer_regex_set(index);
        const Pieces whole = regex_split_text(text, set.patterns, false);
        // Size 1 cuts a window inside every piece longer than one unit, while 64 lets several
        // pieces share one window.
        for (std::size_t window : {1, 2, 3, 5, 8, 64}) {
            Pieces visited;
            regex_split_visit(
                text, set.patterns,
                [&](const std::uint32_t* cps, std::size_t count) {
                    std::string piece;
                    // The callback receives code points, so each piece is encoded back to UTF-8 to
                    // compare with the whole split.
                    for (std::size_t k = 0; k < count; ++k) append_codepoint_utf8(piece, cps[k]);
                    visited.push_back(piece);
                },
                window);
            EXPECT_EQ(visited, whole) << "index " << index << " window " << window;
        }
    }
}

TEST(RegexSplit, OneMebibyteInputsOnBothPaths) {
    std::string text;
    const std::string unit =
        "Hello, world! It's 2024\r\n  \xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9 12345; \xF0\x9F\x98\x80 ok  ";
    while (text.size() < (1u << 20)) text += unit;
    // Known splitter, category-folded engine and wide engine.
    for (std::int32_t index : {25, 1, 4, 45}) {
        const auto pieces = regex_split_text(text, make_pre_tokenizer_regex_set(index).patterns, false);
        EXPECT_EQ(join(pieces), text) << index;
    }
    // One 1 MiB word: greedy runs and loops over groups keep their state off the stack.
    const std::string word(1u << 20, 'a');
    // A single piece shows that the greedy run consumed all 1 << 20 letters.
    EXPECT_EQ(split(word, {patterns::punctuation_prefixed_words}), (Pieces{word}));
    std::string spaced;
    while (spaced.size() < (1u << 20)) spaced += "a ";
    spaced += "a";
    // The alternating letters and spaces must stay one piece across the whole input.
    EXPECT_EQ(split(spaced, {patterns::spaced_letter_words}), (Pieces{spaced}));
    EXPECT_EQ(split(word, {"(?:a|b)+"}), (Pieces{word}));
}

TEST(RegexEngine, SearchSemantics) {
    // Each byte becomes one unit, so these patterns and texts are ASCII. regex_split_units returns
    // piece lengths over one range spanning the text, counting matched and unmatched stretches
    // alike.
    auto units = [](const std::string& s) { return std::vector<std::uint32_t>(s.begin(), s.end()); };
    struct Case {
        std::string pattern, text;
        std::vector<std::uint64_t> pieces;
    };
    // For x(?!y) on "xyxz", the first x is followed by y and fails, so "xy" is an unmatched piece
    // of 2. Then x matches as a piece of 1, and z is left as a piece of 1.
    const std::vector<Case> cases = {
        {"a|ab", "ab", {1, 1}},               // ordered alternation, not longest
        {"a*?b", "aab", {3}},                 // lazy quantifier
        {"(?:ab){2,3}", "abababab", {6, 2}},  // counted group
        {"\\bx", "x xx", {1, 1, 1, 1}},       // word boundary at the start and after a space
        {"(?:a*)*b", "aab", {3}},             // an empty iteration ends a loop
        {"[^]", "ab", {1, 1}},                // empty negated class matches anything
        {"x(?=y)", "xyxz", {1, 3}},
        {"x(?!y)", "xyxz", {2, 1, 1}},
        {"[\\d-z]+", "1-z", {3}},
        {"^a", "aa", {1, 1}},
    };
    for (const Case& c : cases) {
        const Regex re(units(c.pattern));
        const auto out =
            regex_split_units(re, reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size(), {c.text.size()});
        EXPECT_EQ(out, c.pieces) << c.pattern << " on " << c.text;
    }
}

}  // namespace
}  // namespace engine::tokenizers
