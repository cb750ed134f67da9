/*
 * Decodes UTF-8 text into checked code point spans and groups those spans into units for the
 * chunkers. split_utf8_code_points validates the text and records each code point's byte range.
 * split_text_units and split_tag_aware_units then walk the spans, skipping white space and
 * emitting units with code point and byte bounds plus sentence, clause or bracket flags. Malformed
 * input throws std::runtime_error with a message starting with the caller-given name.
 */
#include "tokenizers/text_chunk_units.h"

#include <stdexcept>

namespace engine::tokenizers {
namespace {

[[noreturn]] void fail_utf8(std::string_view name, const char* what) {
    std::string message(name);
    message += what;
    throw std::runtime_error(message);
}

// Length of the code point starting at `offset`, checked.
std::size_t checked_code_point_length(std::string_view text, std::size_t offset, std::string_view name) {
    // The lead byte alone fixes the length: below 0x80 gives 1, 0xC0-0xDF gives 2, 0xE0-0xEF gives
    // 3 and 0xF0-0xF7 gives 4. For example, a lead of 0xE3 gives 3. A continuation byte or
    // 0xF8-0xFF in lead position throws.
    const unsigned char lead = static_cast<unsigned char>(text[offset]);
    std::size_t length = 0;
    if (lead < 0x80) {
        length = 1;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        length = 4;
    } else {
        fail_utf8(name, " contains invalid UTF-8");
    }
    // Compared with the bytes left after offset, so a sequence cut off at the end of the text
    // throws before its continuation bytes are read.
    if (length > text.size() - offset) fail_utf8(name, " contains truncated UTF-8");
    for (std::size_t k = 1; k < length; ++k) {
        if (!is_utf8_continuation_byte(static_cast<unsigned char>(text[offset + k]))) {
            fail_utf8(name, " contains invalid UTF-8 continuation byte");
        }
    }
    return length;
}

bool is_one_of(std::string_view cp, std::initializer_list<std::string_view> set) {
    for (std::string_view item : set) {
        if (cp == item) return true;
    }
    return false;
}

// Index of the next code point at or after `from` that closes an opening
// bracket. Calls must come with non-decreasing `from`, so the scan over the
// text is done once per bracket kind however many brackets stay unclosed.
class PartnerFinder {
public:
    PartnerFinder(const std::vector<CodePointSpan>& code_points, std::string_view opening)
        : code_points_(code_points), opening_(opening) {}

    // code_points.size() when there is none.
    std::size_t next_from(std::size_t from) {
        // Rescans only when the cached closer lies before from. Example: with closers at 7 and 12,
        // next_from(2) scans to 7, next_from(5) returns 7 without scanning, and next_from(8) scans
        // on to 12.
        if (found_ < from || !scanned_) {
            found_ = from;
            while (found_ < code_points_.size() && !closes_bracket(code_points_[found_].bytes, opening_)) ++found_;
            scanned_ = true;
        }
        return found_;
    }

private:
    const std::vector<CodePointSpan>& code_points_;
    std::string_view opening_;
    // Index of the last closer found, or code_points_.size() when none was found; meaningful only
    // once scanned_ is set.
    std::size_t found_ = 0;
    bool scanned_ = false;
};

// first and end are code point indices with first < end, and the byte bounds come from the first
// and last spans.
template <typename Unit>
Unit make_unit(const std::vector<CodePointSpan>& code_points, std::size_t first, std::size_t end) {
    Unit unit;
    unit.first = first;
    unit.end = end;
    unit.start_byte = code_points[first].start_byte;
    unit.end_byte = code_points[end - 1].end_byte;
    return unit;
}

}  // namespace

bool is_utf8_continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Only single-byte ASCII white space counts; multibyte spaces are not treated as space.
bool is_space_code_point(std::string_view cp) {
    return cp.size() == 1 &&
           (cp[0] == ' ' || cp[0] == '\t' || cp[0] == '\n' || cp[0] == '\v' || cp[0] == '\f' || cp[0] == '\r');
}

bool is_horizontal_space(std::string_view cp) {
    return cp.size() == 1 && (cp[0] == ' ' || cp[0] == '\t' || cp[0] == '\v' || cp[0] == '\f');
}

bool is_line_break(std::string_view cp) { return cp.size() == 1 && (cp[0] == '\n' || cp[0] == '\r'); }

bool is_sentence_end(std::string_view cp) {
    return is_one_of(cp, {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"});
}

bool is_clause_mark(std::string_view cp) {
    return is_one_of(cp, {",", ";", ":", "\xEF\xBC\x8C", "\xE3\x80\x81", "\xEF\xBC\x9B", "\xEF\xBC\x9A"});
}

// A multibyte sentence or clause mark becomes a unit of its own, while ASCII marks stay attached
// to their word.
bool is_standalone_mark(std::string_view cp) { return cp.size() > 1 && (is_sentence_end(cp) || is_clause_mark(cp)); }

bool is_opening_bracket(std::string_view cp) { return cp == "[" || cp == "<"; }

bool closes_bracket(std::string_view cp, std::string_view opening) {
    return (opening == "[" && cp == "]") || (opening == "<" && cp == ">");
}

std::uint64_t count_utf8_code_points(std::string_view text, std::string_view name) {
    std::uint64_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count) offset += checked_code_point_length(text, offset, name);
    return count;
}

std::vector<CodePointSpan> split_utf8_code_points(std::string_view text, std::string_view name) {
    std::vector<CodePointSpan> code_points;
    // Counting first validates the whole text and sizes the vector exactly before anything is
    // stored. Each span's bytes is a view into text, which must outlive the result.
    code_points.reserve(static_cast<std::size_t>(count_utf8_code_points(text, name)));
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t length = checked_code_point_length(text, offset, name);
        code_points.push_back({offset, offset + length, text.substr(offset, length)});
        offset += length;
    }
    return code_points;
}

// Example: "Hi, you. ok" gives the units "Hi," (ends_clause), "you." (ends_sentence) and "ok".
// Inner punctuation as in "a.b" stays inside one unit, and the flags come from the last code point
// only.
std::vector<TextUnit> split_text_units(const std::vector<CodePointSpan>& code_points) {
    std::vector<TextUnit> units;
    const std::size_t n = code_points.size();
    for (std::size_t i = 0; i < n;) {
        if (is_space_code_point(code_points[i].bytes)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        if (!is_standalone_mark(code_points[i].bytes)) {
            while (end < n && !is_space_code_point(code_points[end].bytes) &&
                   !is_standalone_mark(code_points[end].bytes)) {
                ++end;
            }
        }
        TextUnit unit = make_unit<TextUnit>(code_points, i, end);
        unit.ends_sentence = is_sentence_end(code_points[end - 1].bytes);
        unit.ends_clause = is_clause_mark(code_points[end - 1].bytes);
        units.push_back(unit);
        i = end;
    }
    return units;
}

std::vector<TagAwareUnit> split_tag_aware_units(const std::vector<CodePointSpan>& code_points) {
    std::vector<TagAwareUnit> units;
    const std::size_t n = code_points.size();
    // One finder per bracket kind. Each receives non-decreasing positions because i only grows.
    PartnerFinder square(code_points, "[");
    PartnerFinder angle(code_points, "<");
    for (std::size_t i = 0; i < n;) {
        const std::string_view cp = code_points[i].bytes;
        if (is_space_code_point(cp)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        bool bracketed = false;
        if (is_opening_bracket(cp)) {
            // A bracket whose closer appears anywhere later, even across spaces, becomes one
            // bracketed unit through that closer. For example, "[a b] c" gives "[a b]" and then
            // "c".
            const std::size_t partner = (cp == "[" ? square : angle).next_from(i + 1);
            if (partner < n) {
                end = partner + 1;
                bracketed = true;
            } else {
                // With no closer, the bracket starts an ordinary word that stops at a space or
                // another opening bracket.
                while (end < n && !is_space_code_point(code_points[end].bytes) &&
                       !is_opening_bracket(code_points[end].bytes)) {
                    ++end;
                }
            }
        } else if (!is_sentence_end(cp)) {
            while (end < n && !is_space_code_point(code_points[end].bytes) &&
                   !is_opening_bracket(code_points[end].bytes)) {
                ++end;
                if (is_sentence_end(code_points[end - 1].bytes)) break;
            }
        }
        TagAwareUnit unit = make_unit<TagAwareUnit>(code_points, i, end);
        unit.bracketed = bracketed;
        unit.ends_sentence = !bracketed && is_sentence_end(code_points[end - 1].bytes);
        units.push_back(unit);
        i = end;
    }
    return units;
}

}  // namespace engine::tokenizers
