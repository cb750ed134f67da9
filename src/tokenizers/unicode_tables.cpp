/*
 * Expands the constant Unicode tables into one flag word per code point: category runs are laid
 * down first, each spanning up to the next run's start, then whitespace, case-target and
 * decomposition-base bits are OR-ed on top.
 */
#include "tokenizers/unicode_tables.h"

namespace engine::tokenizers {

std::vector<CodepointFlags> build_codepoint_flags_table() {
    std::vector<CodepointFlags> table(kCodepointCount, codepoint_flag::undefined);
    // Starts at 1 so each run takes its end from the following entry; the closing marker only ends
    // a span and is never applied itself.
    for (std::size_t i = 1; i < category_runs.size(); ++i) {
        const CategoryRun& run = category_runs[i - 1];
        const std::uint32_t end = category_runs[i].first;
        for (std::uint32_t cp = run.first; cp < end && cp < kCodepointCount; ++cp) table[cp] = run.flags;
    }
    for (char32_t cp : white_space_set) table[cp] |= codepoint_flag::whitespace;
    for (const CodepointPair& p : lowercase_pairs) table[p.target] |= codepoint_flag::lowercase;
    for (const CodepointPair& p : uppercase_pairs) table[p.target] |= codepoint_flag::uppercase;
    for (const DecompositionRange& r : decomposition_ranges) table[r.base] |= codepoint_flag::nfd;
    return table;
}

}  // namespace engine::tokenizers
