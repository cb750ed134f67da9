#pragma once
// Hand-written splitters that replace the regular-expression engine for the
// most used pre-tokenizer patterns. Offsets are range lengths in code points
// that tile the text; each splitter refines every range on its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::tokenizers {

using SplitOffsets = std::vector<std::uint64_t>;

// Runs the splitter recognised by the pattern's exact text over the decoded
// text. Empty when the pattern is not a known text or no range produced a piece.
SplitOffsets split_by_known_pattern(const std::vector<std::uint32_t>& cps, std::string_view pattern,
                                    const SplitOffsets& offsets);
SplitOffsets split_by_known_pattern(const std::string& text, std::string_view pattern, const SplitOffsets& offsets);

SplitOffsets split_space_prefixed_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_words_digit_triples(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_words_single_digits(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_han_runs_and_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_digit_groups(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_newline_runs(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);

}  // namespace engine::tokenizers
