#pragma once
// Pre-tokenizer split: cuts a text into pieces with an ordered list of
// patterns. Known patterns run hand-written splitters; patterns with Unicode
// category classes (\p{L}, \p{N}, ...) run over a category-folded copy of the
// text (one 8-bit unit per code point); all others over the code points.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace engine::tokenizers {

// The pieces of the text, in order (some may be empty); with byte_encode set,
// each piece spelled in the byte-level alphabet. Throws std::runtime_error
// "Failed to process regex" when the engine rejects a pattern, and
// "Regex includes both unicode categories and non-ASCII characters - not
// supported" for a pattern mixing the two.
std::vector<std::string> regex_split_text(const std::string& text, const std::vector<std::string>& patterns,
                                          bool byte_encode);

// The decoded text and the range lengths (in code points) of its pieces.
struct CodepointSplit {
    std::vector<std::uint32_t> codepoints;
    std::vector<std::uint64_t> offsets;
};
CodepointSplit regex_split_codepoints(const std::string& text, const std::vector<std::string>& patterns);

// The same pieces as regex_split_codepoints, handed to `visit` in order as
// code point ranges (valid during the call only) without holding the split
// of the whole text: a single pattern that splits window by window runs over
// windows of about `window` code points, any other list over the whole text.
using PieceVisitor = std::function<void(const std::uint32_t* codepoints, std::size_t count)>;
constexpr std::size_t kSplitWindow = 1u << 16;
void regex_split_visit(const std::string& text, const std::vector<std::string>& patterns, const PieceVisitor& visit,
                       std::size_t window = kSplitWindow);

// One pattern over a folded 8-bit text / over code points; offsets are range
// lengths in units. Engine errors are thrown as RegexError.
std::vector<std::uint64_t> regex_split_ranges(const std::string& text, const std::string& pattern,
                                              const std::vector<std::uint64_t>& offsets);
std::vector<std::uint64_t> regex_split_ranges_wide(const std::u32string& text, const std::u32string& pattern,
                                                   const std::vector<std::uint64_t>& offsets);

}  // namespace engine::tokenizers
