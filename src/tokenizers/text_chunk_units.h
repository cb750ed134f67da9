// The pieces the text chunker works with: the code points of a UTF-8 text
// (checked strictly enough that every code point has its bytes), the
// character classes it cuts at, and the units it packs into chunks (words and
// standalone marks; for the tag-aware mode also whole bracket spans).
// Units refer to the text by code-point indices and byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/options.h"

namespace engine::tokenizers {

struct CodePointSpan {
    std::size_t start_byte = 0;  // offset of its first byte
    std::size_t end_byte = 0;    // offset just after its last byte
    std::string_view bytes;      // its 1 to 4 bytes
};

struct TextUnit {
    std::size_t first = 0;  // index of its first code point
    std::size_t end = 0;    // index just after its last code point
    std::size_t start_byte = 0;
    std::size_t end_byte = 0;
    bool ends_sentence = false;
    bool ends_clause = false;
};

struct TagAwareUnit {
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t start_byte = 0;
    std::size_t end_byte = 0;
    bool bracketed = false;  // a whole span from '[' to ']' or '<' to '>'
    bool ends_sentence = false;
};

// Units [first, end) of a unit list; one sentence group of the tag-aware mode.
struct UnitRange {
    std::size_t first = 0;
    std::size_t end = 0;
};

// Code-point counting by lead byte; malformed input throws std::runtime_error
// "<name> contains invalid UTF-8" (a lead byte 0x80-0xBF or 0xF8-0xFF),
// "<name> contains truncated UTF-8" or "<name> contains invalid UTF-8
// continuation byte". Overlong forms, surrogates and values above U+10FFFF
// count as one code point each.
std::uint64_t count_utf8_code_points(std::string_view text, std::string_view name);
// The code points of the text, validated whole (as above) before any is listed.
std::vector<CodePointSpan> split_utf8_code_points(std::string_view text, std::string_view name);

// Character classes; each looks at the exact bytes of one code point.
bool is_utf8_continuation_byte(unsigned char byte);
bool is_space_code_point(std::string_view cp);  // the six ASCII white-space bytes
bool is_horizontal_space(std::string_view cp);  // space, tab, vertical tab, form feed
bool is_line_break(std::string_view cp);        // line feed, carriage return
bool is_sentence_end(std::string_view cp);      // . ! ? and U+3002 U+FF01 U+FF1F
bool is_clause_mark(std::string_view cp);       // , ; : and U+FF0C U+3001 U+FF1B U+FF1A
bool is_standalone_mark(std::string_view cp);   // the non-ASCII sentence-end and clause marks
bool is_opening_bracket(std::string_view cp);   // [ <
bool closes_bracket(std::string_view cp, std::string_view opening);

// Words between ASCII white space, with each non-ASCII mark a unit of its own.
std::vector<TextUnit> split_text_units(const std::vector<CodePointSpan>& code_points);
// Whole bracket spans, and words that also end after a sentence-end mark and
// before an opening bracket.
std::vector<TagAwareUnit> split_tag_aware_units(const std::vector<CodePointSpan>& code_points);

// Code points from the first unit of the run to the end of its last, white
// space between the units included; 0 for an empty run.
template <typename Unit>
std::uint64_t unit_range_length(const std::vector<Unit>& units, std::size_t first, std::size_t end) {
    return first < end ? units[end - 1].end - units[first].first : 0;
}

// The run's bytes without surrounding white space; empty for an empty run.
template <typename Unit>
std::string unit_range_text(std::string_view text, const std::vector<Unit>& units, std::size_t first, std::size_t end) {
    if (first >= end) return {};
    const std::size_t from = units[first].start_byte;
    return std::string(runtime::trim_whitespace_view(text.substr(from, units[end - 1].end_byte - from)));
}

}  // namespace engine::tokenizers
