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

// Whether the known pattern cuts its pieces one after the other, each from
// the text at and after its start, so that it can split a text window by window.
bool known_pattern_splits_windows(std::string_view pattern);
// Appends the pieces of a window of decoded text split with such a pattern;
// returns the code points they cover. With `more_follows` the window is the
// start of a longer text: only the pieces that no continuation can change are
// appended (possibly none); the rest is to be split again with what follows.
// Without it the pieces cover the whole window. std::invalid_argument when
// the pattern is not one of these.
std::size_t split_window_by_known_pattern(const std::vector<std::uint32_t>& window, std::string_view pattern,
                                          bool more_follows, SplitOffsets& out);

SplitOffsets split_space_prefixed_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_words_digit_triples(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_words_single_digits(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_han_runs_and_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_digit_groups(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
// The zero-width thousands boundaries of ASCII digit runs: a cut (recorded
// as an empty piece, as a zero-width match is) before every digit that the
// rest of its run follows in whole triples.
SplitOffsets split_thousands_boundaries(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);
SplitOffsets split_newline_runs(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets);

}  // namespace engine::tokenizers
