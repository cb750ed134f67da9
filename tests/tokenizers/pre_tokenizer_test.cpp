/*
 * Checks the pre-tokenizer's pattern catalogue, the rule sets built from it, and the bounds checks
 * of LlamaBpeFragment. One test pins every pattern's size in bytes and in code points. Another
 * compares the non-ASCII patterns with byte-exact literals. A third maps each pre-tokenizer index
 * to its pattern list and byte_encode flag, and the last builds valid and invalid fragments. The
 * tests share no state, so they can run in any order.
 */
#include "tokenizers/pre_tokenizer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tokenizers/codepoints.h"
#include "tokenizers/pre_tokenizer_patterns.h"

namespace engine::tokenizers {
namespace {

// The byte count is the string_view size, and the code point count comes from decoding the pattern
// as UTF-8. Equal counts mean every code point took one byte. cased_letter_runs, with 223 code
// points in 499 bytes, holds multi-byte members. An edited pattern fails here before any split
// test sees it.
TEST(PreTokenizerPatterns, LengthsInCodepointsAndBytes) {
    // One catalogue pattern with its expected length in code points and in UTF-8 bytes.
    struct Case {
        std::string_view pattern;
        std::size_t codepoints;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {patterns::words_digit_triples, 144, 144},
        {patterns::words_digit_triples_space_cascade, 255, 255},
        {patterns::cr_lf, 4, 4},
        {patterns::cased_letter_runs, 223, 499},
        {patterns::ascii_fullwidth_punctuation_runs, 24, 40},
        {patterns::trailing_whitespace, 4, 4},
        {patterns::cjk_hangul_runs, 12, 24},
        {patterns::number_runs, 6, 6},
        {patterns::number_triples, 10, 10},
        {patterns::cjk_kana_runs, 12, 24},
        {patterns::punctuation_prefixed_words, 132, 132},
        {patterns::hangul_cjk_punctuation_runs, 49, 101},
        {patterns::cased_words_single_numbers, 327, 327},
        {patterns::space_letter_runs, 9, 9},
        {patterns::space_punctuation_runs, 9, 9},
        {patterns::single_number, 5, 5},
        {patterns::punctuation_symbol_runs_with_grave, 21, 21},
        {patterns::space_prefixed_words, 70, 70},
        {patterns::ascii_digit_triples, 15, 15},
        {patterns::words_single_digits, 139, 139},
        {patterns::words_with_marks_single_digits, 151, 151},
        {patterns::non_punctuation_runs, 22, 34},
        {patterns::case_split_words_single_numbers, 183, 183},
        {patterns::sentinel_tags, 17, 17},
        {patterns::image_letter_codes, 35, 35},
        {patterns::tab_newline_indents, 16, 16},
        {patterns::single_punctuation, 20, 20},
        {patterns::case_split_words_number_triples, 304, 304},
        {patterns::digit_groups_lookahead, 23, 23},
        {patterns::cased_words_number_triples, 332, 332},
        {patterns::han_runs, 8, 8},
        {patterns::thousands_boundaries, 18, 18},
        {patterns::words_single_digits_compact, 123, 123},
        {patterns::words_single_digits_no_newline_punctuation, 139, 139},
        {patterns::digit_groups_from_end, 16, 16},
        {patterns::asian_script_runs, 48, 108},
        {patterns::spaced_letter_words, 166, 166},
        {patterns::newline_runs, 12, 12},
        {patterns::punctuation_symbol_runs, 20, 20},
        {patterns::case_insensitive_words_digit_triples, 115, 115},
    };
    // Streaming the pattern into each failure message names the entry that broke.
    for (const Case& c : cases) {
        EXPECT_EQ(c.pattern.size(), c.bytes) << c.pattern;
        EXPECT_EQ(utf8_to_codepoints(std::string(c.pattern)).size(), c.codepoints) << c.pattern;
    }
}

// The non-ASCII patterns, spelled byte by byte: no normalisation may touch them.
TEST(PreTokenizerPatterns, NonAsciiPatternsAreByteExact) {
    // Each expected literal is written wholly in escapes, so no editor can recompose it, and
    // EXPECT_EQ on string_views compares the bytes one by one.
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {patterns::cr_lf, "[\x0D\x0A]"},
        {patterns::cased_letter_runs,
         "\\s?[A-Za-z\xC2\xB5\xC3\x80-\xC3\x96\xC3\x98-\xC3\xB6\xC3\xB8-\xC6\xBA\xC6\xBC-\xC6\xBF\xC7\x84-"
         "\xCA\x93\xCA\x95-\xCA\xAF\xCD\xB0-\xCD\xB3\xCD\xB6\xCD\xB7\xCD\xBB-\xCD\xBD\xCD\xBF\xCE\x86\xCE\x88"
         "-\xCE\x8A\xCE\x8C\xCE\x8E-\xCE\xA1\xCE\xA3-\xCF\xB5\xCF\xB7-\xD2\x81\xD2\x8A-\xD4\xAF\xD4\xB1-\xD5"
         "\x96\xE1\x82\xA0-\xE1\x83\x85\xE1\x8E\xA0-\xE1\x8F\xB5\xE1\x8F\xB8-\xE1\x8F\xBD\xE1\xB2\x90-\xE1"
         "\xB2\xBA\xE1\xB2\xBD-\xE1\xB2\xBF\xE1\xB4\x80-\xE1\xB4\xAB\xE1\xB5\xAB-\xE1\xB5\xB7\xE1\xB5\xB9-"
         "\xE1\xB6\x9A\xE1\xB8\x80-\xE1\xBC\x95\xE1\xBC\x98-\xE1\xBC\x9D\xE1\xBC\xA0-\xE1\xBD\x85\xE1\xBD\x88"
         "-\xE1\xBD\x8D\xE1\xBD\x90-\xE1\xBD\x97\xE1\xBD\x99\xE1\xBD\x9B\xE1\xBD\x9D\xE1\xBD\x9F-\xE1\xBD\xBD"
         "\xE1\xBE\x80-\xE1\xBE\xB4\xE1\xBE\xB6-\xE1\xBE\xBC\xE1\xBE\xBE\xE1\xBF\x82-\xE1\xBF\x84\xE1\xBF\x86"
         "-\xE1\xBF\x8C\xE1\xBF\x90-\xE1\xBF\x93\xE1\xBF\x96-\xE1\xBF\x9B\xE1\xBF\xA0-\xE1\xBF\xAC\xE1\xBF"
         "\xB2-\xE1\xBF\xB4\xE1\xBF\xB6-\xE1\xBF\xBC\xE2\x84\x82\xE2\x84\x87\xE2\x84\x8A-\xE2\x84\x93\xE2\x84"
         "\x95\xE2\x84\x99-\xE2\x84\x9D\xE2\x84\xA4\xE2\x84\xA6\xE2\x84\xA8\xE2\x84\xAA-\xE2\x84\xAD\xE2\x84"
         "\xAF-\xE2\x84\xB4\xE2\x84\xB9\xE2\x84\xBC-\xE2\x84\xBF\xE2\x85\x85-\xE2\x85\x89\xE2\x85\x8E\xE2\x86"
         "\x83\xE2\x86\x84\xE2\xB0\x80-\xE2\xB1\xBB\xE2\xB1\xBE-\xE2\xB3\xA4\xE2\xB3\xAB-\xE2\xB3\xAE\xE2\xB3"
         "\xB2\xE2\xB3\xB3\xEA\x99\x80-\xEA\x99\xAD\xEA\x9A\x80-\xEA\x9A\x9B\xEA\x9C\xA2-\xEA\x9D\xAF\xEA\x9D"
         "\xB1-\xEA\x9E\x87\xEA\x9E\x8B-\xEA\x9E\x8E\xEA\xAD\xB0-\xEA\xAE\xBF\xEF\xAC\x80-\xEF\xAC\x86\xEF"
         "\xAC\x93-\xEF\xAC\x97\xEF\xBC\xA1-\xEF\xBC\xBA\xEF\xBD\x81-\xEF\xBD\x9A\xF0\x90\x90\x80-\xF0\x90"
         "\x91\x8F\xF0\x90\x92\xB0-\xF0\x90\x93\x93\xF0\x90\x93\x98-\xF0\x90\x93\xBB\xF0\x90\xB2\x80-\xF0\x90"
         "\xB2\xB2\xF0\x90\xB3\x80-\xF0\x90\xB3\xB2\xF0\x91\xA2\xA0-\xF0\x91\xA3\x9F\xF0\x9E\xA4\x80-\xF0\x9E"
         "\xA5\x83]+"},
        {patterns::ascii_fullwidth_punctuation_runs,
         "\\s?[!-/:-~\xEF\xBC\x81-\xEF\xBC\x8F\xEF\xBC\x9A-\xEF\xBD\x9E\xE2\x80\x98-\xE2\x80\x9F\xE3\x80\x80"
         "-\xE3\x80\x82]+"},
        {patterns::cjk_hangul_runs, "[\xE4\xB8\x80-\xE9\xBE\xA5\xE0\xA0\x80-\xE4\xB8\x80\xEA\xB0\x80-\xED\x9F\xBF]+"},
        {patterns::cjk_kana_runs, "[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+"},
        {patterns::hangul_cjk_punctuation_runs,
         "[\xEA\xB0\x80-\xED\x9E\xA3\xE3\x84\xB1-\xE3\x86\x8E]+|[\xEF\xBC\x81\xE2\x80\xA6\xE2\x80\x9C\xE2\x80"
         "\x9D\xE2\x80\x98\xE2\x80\x99\xE2\x80\x94\xEF\xBC\x9A\xEF\xBC\x9B\xEF\xBC\x8C\xE3\x80\x81-\xE3\x80"
         "\xBF\xEF\xB8\xB0-\xEF\xB9\x8F]+|[\xE3\x84\x85-\xE3\x84\xAF]+|[\xE4\xB8\x80-\xE9\xBE\xA5\xE3\x81\x80"
         "-\xE3\x82\x9F\xE3\x82\xA0-\xE3\x83\xBF]+"},
        {patterns::non_punctuation_runs,
         " ?[^(\\s|.,!?\xE2\x80\xA6\xE3\x80\x82\xEF\xBC\x8C\xE3\x80\x81\xE0\xA5\xA4\xDB\x94\xD8\x8C)]+"},
        {patterns::asian_script_runs,
         "[\xE4\xB8\x80-\xE9\xBF\xBF\xE3\x90\x80-\xE4\xB6\xBF\xE8\xB1\x88-\xEF\xAB\xBF\xE3\x81\x80-\xE3\x82"
         "\x9F\xE3\x82\xA0-\xE3\x83\xBF\xEF\xBD\xA5-\xEF\xBE\x9F\xE2\xBC\x80-\xE2\xBF\x9F\xE0\xB9\x80-\xE0"
         "\xB9\xBF\xE0\xBA\x80-\xE0\xBB\xBF\xE1\x9E\x80-\xE1\x9F\xBF\xE1\x80\x80-\xE1\x82\x9F\xEA\xA9\xA0-"
         "\xEA\xA9\xBF\xEA\xA7\xA0-\xEA\xA7\xBF\xEA\xB0\x80-\xED\x9E\xAF\xE1\x84\x80-\xE1\x87\xBF]+"},
    };
    for (const auto& [pattern, expected] : cases) EXPECT_EQ(pattern, expected);
    // Spot checks of members that normalisation would replace.
    const auto cps = utf8_to_codepoints(std::string(patterns::cased_letter_runs));
    // Decoding yields the pattern's code points, so std::find shows that each of the three values
    // stands literally in the pattern, as a single member or as a range end.
    for (std::uint32_t cp : {0x2126u, 0x212Au, 0x1FBEu})
        EXPECT_NE(std::find(cps.begin(), cps.end(), cp), cps.end()) << std::hex << cp;
    // The range is searched as raw bytes, so this fails if either end or the hyphen between them
    // has been rewritten.
    EXPECT_NE(patterns::asian_script_runs.find("\xE8\xB1\x88-\xEF\xAB\xBF"), std::string_view::npos);
}

// Rows group the indexes that share one pattern list. The out-of-range indexes tried, 48, 1000 and
// -1, all expect the same four-pattern fallback.
TEST(PreTokenizerPatterns, RuleSetsByIndex) {
    using namespace patterns;
    using List = std::vector<std::string_view>;
    // Keeps only the patterns member of the returned set.
    auto list_of = [](std::int32_t index) { return make_pre_tokenizer_regex_set(index).patterns; };
    const List fallback = {punctuation_symbol_runs, space_prefixed_words, number_runs, ascii_digit_triples};
    const std::vector<std::pair<std::vector<std::int32_t>, List>> rows = {
        {{0, 2, 3, 32}, {words_digit_triples}},
        {{1}, {words_digit_triples_space_cascade}},
        {{4},
         {cr_lf, cased_letter_runs, ascii_fullwidth_punctuation_runs, trailing_whitespace, cjk_hangul_runs,
          number_runs}},
        {{5, 6, 7}, {number_triples, cjk_kana_runs, punctuation_prefixed_words}},
        {{8}, {hangul_cjk_punctuation_runs, cased_words_single_numbers}},
        {{9}, {cr_lf, space_letter_runs, space_punctuation_runs, cjk_hangul_runs, single_number}},
        {{10}, {punctuation_symbol_runs_with_grave, space_prefixed_words, ascii_digit_triples}},
        {{11, 12, 13, 14, 15, 16, 17}, {single_number, space_prefixed_words}},
        {{18, 19, 20, 21, 22, 23}, {space_prefixed_words}},
        {{24, 25, 27, 28, 43}, {words_single_digits}},
        {{26}, {words_with_marks_single_digits}},
        {{29, 30, 31}, {non_punctuation_runs}},
        {{33}, {non_punctuation_runs, single_number}},
        {{34}, {case_split_words_single_numbers}},
        {{35},
         {sentinel_tags, image_letter_codes, tab_newline_indents, single_number, single_punctuation,
          space_prefixed_words}},
        {{36, 37}, {case_split_words_number_triples}},
        {{38}, {digit_groups_lookahead, cased_words_number_triples}},
        {{39}, {han_runs}},
        {{40}, {number_runs, thousands_boundaries}},
        {{41}, {words_single_digits_compact}},
        {{42}, {words_single_digits_no_newline_punctuation}},
        {{44}, {digit_groups_from_end, asian_script_runs, punctuation_prefixed_words}},
        {{45}, {spaced_letter_words}},
        {{46, 47}, {newline_runs}},
        {{48, 1000, -1}, fallback},
    };
    // This reaches 48 only if the rows list 48 indexes from 0 to 47. Since no index is repeated,
    // that means every index in that range is checked once.
    int covered = 0;
    for (const auto& [indexes, expected] : rows) {
        for (std::int32_t index : indexes) {
            // expected holds string_views, so it is copied into std::string values to compare with
            // the returned patterns.
            EXPECT_EQ(list_of(index), std::vector<std::string>(expected.begin(), expected.end())) << "index " << index;
            // byte_encode must be true for every index but 46 and 47, the two newline_runs sets,
            // and that includes the fallback indexes.
            EXPECT_EQ(make_pre_tokenizer_regex_set(index).byte_encode, index != 46 && index != 47) << index;
            // The bool adds 0 or 1, so 48, 1000 and -1 are left out of the count.
            covered += index >= 0 && index <= 47;
        }
    }
    EXPECT_EQ(covered, 48);
}

// A raw fragment must lie inside its text: offset at least 0, length above 0, and offset plus
// length at most the text size. Otherwise the constructor throws runtime_error with one fixed
// message.
TEST(PreTokenizerPatterns, FragmentRangeChecks) {
    const std::string text = "hello";
    // Offset 0 and length 5 span all of "hello", the widest range the checks accept.
    const LlamaBpeFragment whole(text, 0, 5);
    EXPECT_EQ(whole.kind, LlamaBpeFragment::kRawText);
    EXPECT_EQ(whole.token_id, -1);
    // Equal addresses show that text() returns the string passed to the constructor, not a copy.
    EXPECT_EQ(&whole.text(), &text);
    // A token fragment carries only its id: its text is empty and its length is 0.
    const LlamaBpeFragment token(42);
    EXPECT_EQ(token.kind, LlamaBpeFragment::kToken);
    EXPECT_EQ(token.token_id, 42);
    EXPECT_EQ(token.text(), "");
    EXPECT_EQ(token.length, 0);
    // Each pair breaks one bound. 5+1 ends at 6, past the 5 bytes; 0 is an empty length; -1 starts
    // before the text; 2+4 also ends at 6.
    for (auto [offset, length] : std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 1}, {0, 0}, {-1, 2}, {2, 4}}) {
        try {
            LlamaBpeFragment bad(text, offset, length);
            // Reached only if the constructor returns instead of throwing.
            ADD_FAILURE() << offset << "+" << length;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "invalid raw fragment passed to llama tokenizer");
        }
    }
}

}  // namespace
}  // namespace engine::tokenizers
