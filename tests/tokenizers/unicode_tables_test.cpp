/*
 * Checks the Unicode tables behind the tokenizer: general-category runs, simple lower- and
 * upper-case pairs, decomposition ranges, the white-space set, and the per-code-point flag table
 * that build_codepoint_flags_table returns. Each table is pinned by its size, its first and last
 * entries, and structural rules such as strictly ascending keys, so a table that drifts fails
 * here. The flag-table tests count every bit across all 0x110000 code points and compare whole
 * flag words for sample code points.
 */
#include "tokenizers/unicode_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace engine::tokenizers {
namespace {

// Both helpers copy the first or last n entries into a vector so they compare with EXPECT_EQ; n
// must not exceed the table size.
template <typename T>
std::vector<T> head(const TableView<T>& t, std::size_t n) {
    return std::vector<T>(t.begin(), t.begin() + n);
}
template <typename T>
std::vector<T> tail(const TableView<T>& t, std::size_t n) {
    return std::vector<T>(t.end() - n, t.end());
}

TEST(UnicodeTables, CategoryRunsMatchUnicode151) {
    // Each run starts at first and covers code points up to the next run's first; the closing
    // entry at 0x110000 has flags 0 and only ends the previous run.
    ASSERT_EQ(category_runs.size(), 2273u);
    EXPECT_EQ(head(category_runs, 14), (std::vector<CategoryRun>{{0x0, 0x80},
                                                                 {0x20, 0x08},
                                                                 {0x21, 0x20},
                                                                 {0x24, 0x40},
                                                                 {0x25, 0x20},
                                                                 {0x2B, 0x40},
                                                                 {0x2C, 0x20},
                                                                 {0x30, 0x02},
                                                                 {0x3A, 0x20},
                                                                 {0x3C, 0x40},
                                                                 {0x3F, 0x20},
                                                                 {0x41, 0x04},
                                                                 {0x5B, 0x20},
                                                                 {0x5E, 0x40}}));
    EXPECT_EQ(tail(category_runs, 7), (std::vector<CategoryRun>{{0xE0100, 0x10},
                                                                {0xE01F0, 0x01},
                                                                {0xF0000, 0x80},
                                                                {0xFFFFE, 0x01},
                                                                {0x100000, 0x80},
                                                                {0x10FFFE, 0x01},
                                                                {0x110000, 0x00}}));
    std::map<int, int> per_category;
    // Runs are strictly ascending and maximal, so neighbours always differ, and each carries
    // exactly one bit inside category_mask. The loop stops one short so the closing entry with
    // flags 0 is not held to the one-bit rule.
    for (std::size_t i = 0; i + 1 < category_runs.size(); ++i) {
        const auto& run = category_runs[i];
        ASSERT_LT(run.first, category_runs[i + 1].first) << i;
        ASSERT_NE(run.flags, category_runs[i + 1].flags) << "runs are not maximal at " << i;
        ASSERT_EQ(run.flags & ~codepoint_flag::category_mask, 0);
        ASSERT_EQ(__builtin_popcount(run.flags), 1);
        per_category[run.flags]++;
    }
    // The per-bit run counts sum to 2272, one less than the table size, because the closing entry
    // is not counted.
    EXPECT_EQ(
        per_category,
        (std::map<int, int>{
            {0x01, 707}, {0x02, 137}, {0x04, 660}, {0x08, 8}, {0x10, 310}, {0x20, 191}, {0x40, 233}, {0x80, 26}}));
}

TEST(UnicodeTables, CasePairsMatchUnicode151) {
    ASSERT_EQ(lowercase_pairs.size(), 1433u);
    ASSERT_EQ(uppercase_pairs.size(), 1450u);
    EXPECT_EQ(head(lowercase_pairs, 2), (std::vector<CodepointPair>{{0x41, 0x61}, {0x42, 0x62}}));
    EXPECT_EQ(tail(lowercase_pairs, 2), (std::vector<CodepointPair>{{0x1E920, 0x1E942}, {0x1E921, 0x1E943}}));
    EXPECT_EQ(uppercase_pairs.front(), (CodepointPair{0x61, 0x41}));
    EXPECT_EQ(uppercase_pairs.back(), (CodepointPair{0x1E943, 0x1E921}));
    auto contains = [](const TableView<CodepointPair>& t, CodepointPair p) {
        return std::find(t.begin(), t.end(), p) != t.end();
    };
    // Lowercase mappings need not be one-to-one: 0x1C4 and 0x1C5 both map to 0x1C6.
    for (CodepointPair p : {CodepointPair{0x3A3, 0x3C3},
                            {0x1E9E, 0xDF},
                            {0x2126, 0x3C9},
                            {0x212A, 0x6B},
                            {0x1C4, 0x1C6},
                            {0x1C5, 0x1C6},
                            {0x130, 0x69}})
        EXPECT_TRUE(contains(lowercase_pairs, p)) << std::hex << p.source;
    // Upper-case pairs likewise share targets, for example 0x1C5 and 0x1C6 both map to 0x1C4.
    for (CodepointPair p :
         {CodepointPair{0x131, 0x49}, {0x17F, 0x53}, {0x3C2, 0x3A3}, {0x1C5, 0x1C4}, {0x1C6, 0x1C4}, {0x1F80, 0x1F88}})
        EXPECT_TRUE(contains(uppercase_pairs, p)) << std::hex << p.source;
    // In both tables, sources are strictly ascending and so unique, and no entry maps a code point
    // to itself.
    for (const auto* table : {&lowercase_pairs, &uppercase_pairs}) {
        for (std::size_t i = 0; i < table->size(); ++i) {
            ASSERT_NE((*table)[i].source, (*table)[i].target);
            if (i > 0) {
                ASSERT_LT((*table)[i - 1].source, (*table)[i].source);
            }
            ASSERT_NE((*table)[i].source, 0xDFu) << "U+00DF has no simple upper-case mapping";
        }
    }
}

TEST(UnicodeTables, DecompositionRangesMatchUnicode151) {
    ASSERT_EQ(decomposition_ranges.size(), 1828u);
    EXPECT_EQ(head(decomposition_ranges, 6), (std::vector<DecompositionRange>{{0x0, 0x0, 0x0},
                                                                              {0xC0, 0xC5, 0x41},
                                                                              {0xC7, 0xC7, 0x43},
                                                                              {0xC8, 0xCB, 0x45},
                                                                              {0xCC, 0xCF, 0x49},
                                                                              {0xD1, 0xD1, 0x4E}}));
    EXPECT_EQ(tail(decomposition_ranges, 3),
              (std::vector<DecompositionRange>{
                  {0x2FA1B, 0x2FA1B, 0x9F16}, {0x2FA1C, 0x2FA1C, 0x9F3B}, {0x2FA1D, 0x2FA1D, 0x2A600}}));
    // One entry must span 0xAC00 through 0xAE4B, which is 588 code points.
    EXPECT_NE(
        std::find(decomposition_ranges.begin(), decomposition_ranges.end(), DecompositionRange{0xAC00, 0xAE4B, 0x1100}),
        decomposition_ranges.end());
    std::uint32_t covered = 0;
    // From the second entry on, ranges are non-empty, disjoint and ascending. Their sizes, last
    // minus first plus one (for example 0xC0 to 0xC5 gives 6), sum to 13233, and the first entry
    // is left out of that sum.
    for (std::size_t i = 1; i < decomposition_ranges.size(); ++i) {
        const auto& r = decomposition_ranges[i];
        ASSERT_LE(r.first, r.last);
        ASSERT_GT(r.first, decomposition_ranges[i - 1].last);
        covered += r.last - r.first + 1;
    }
    EXPECT_EQ(covered, 13233u);
}

// The set is compared whole and in ascending order: 25 entries, the same number as the whitespace
// bits counted in the flag table.
TEST(UnicodeTables, WhiteSpaceSet) {
    EXPECT_EQ(std::vector<char32_t>(white_space_set.begin(), white_space_set.end()),
              (std::vector<char32_t>{0x9,    0xA,    0xB,    0xC,    0xD,    0x20,   0x85,   0xA0,   0x1680,
                                     0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                     0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}));
}

// Every code point has exactly one category bit and nothing in bits 12 to 15. The category totals
// sum to 1114112, which is 0x110000, so every code point is counted once.
TEST(UnicodeTables, FlagTableTotals) {
    const std::vector<CodepointFlags> table = build_codepoint_flags_table();
    ASSERT_EQ(table.size(), 0x110000u);
    std::map<int, int> per_category;
    int whitespace = 0, lower = 0, upper = 0, nfd = 0;
    for (std::uint32_t cp = 0; cp < table.size(); ++cp) {
        const CodepointFlags f = table[cp];
        ASSERT_EQ(__builtin_popcount(f & codepoint_flag::category_mask), 1) << std::hex << cp;
        ASSERT_EQ(f & 0xF000, 0) << std::hex << cp;
        per_category[f & codepoint_flag::category_mask]++;
        // The other flag bits are counted separately; a code point can carry several of them along
        // with its category bit.
        whitespace += (f & codepoint_flag::whitespace) != 0;
        lower += (f & codepoint_flag::lowercase) != 0;
        upper += (f & codepoint_flag::uppercase) != 0;
        nfd += (f & codepoint_flag::nfd) != 0;
    }
    EXPECT_EQ(per_category, (std::map<int, int>{{0x01, 824718},
                                                {0x02, 1831},
                                                {0x04, 136726},
                                                {0x08, 19},
                                                {0x10, 2450},
                                                {0x20, 842},
                                                {0x40, 7775},
                                                {0x80, 139751}}));
    EXPECT_EQ(whitespace, 25);
    EXPECT_EQ(lower, 1424);
    EXPECT_EQ(upper, 1423);
    EXPECT_EQ(nfd, 1240);
}

// Whole words are compared, so the category bit and every other flag bit of each sample must match
// exactly.
TEST(UnicodeTables, FlagWordsOfSampleCodepoints) {
    const std::vector<CodepointFlags> table = build_codepoint_flags_table();
    const std::vector<std::pair<std::uint32_t, CodepointFlags>> cases = {
        {0x0000, 0x0880},  {0x0009, 0x0180},  {0x0020, 0x0108}, {0x0041, 0x0C04}, {0x0061, 0x0A04},  {0x0049, 0x0C04},
        {0x0069, 0x0A04},  {0x00AD, 0x0080},  {0x00DF, 0x0204}, {0x0130, 0x0004}, {0x0131, 0x0004},  {0x0300, 0x0810},
        {0x0378, 0x0001},  {0x03C2, 0x0004},  {0x03C3, 0x0204}, {0x1100, 0x0804}, {0x180E, 0x0080},  {0x2002, 0x0908},
        {0xAC00, 0x0004},  {0xD800, 0x0080},  {0xE000, 0x0080}, {0xFFFE, 0x0001}, {0x1F600, 0x0040}, {0x2EBF0, 0x0004},
        {0x10D40, 0x0001}, {0x10FFFF, 0x0001}};
    for (const auto& [cp, flags] : cases) EXPECT_EQ(table[cp], flags) << std::hex << "U+" << cp;
}

}  // namespace
}  // namespace engine::tokenizers
