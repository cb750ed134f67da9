/*
 * Splits a text into pieces by running an ordered list of patterns, each one re-splitting the
 * ranges the previous one produced. regex_split_codepoints decodes the text once. For each pattern
 * it tries a hand-written splitter first. Otherwise it runs the regex engine over one of two
 * copies: a category-folded 8-bit copy, for patterns with \p{..} classes rewritten by
 * fold_pattern, or the code points with non-ASCII white space mapped to \v. The offsets vector of
 * range lengths carries the state from one pattern to the next, and compiled regexes are cached
 * per thread.
 */
#include "tokenizers/regex_split.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "tokenizers/codepoints.h"
#include "tokenizers/known_splitters.h"
#include "tokenizers/regex_engine.h"

namespace engine::tokenizers {
namespace {

namespace cf = codepoint_flag;

// Category class spellings accepted in patterns, each mapped to one category flag. The letter
// subcategories Lu, Ll, Lt, Lm and Lo all collapse to the whole letter category, so \p{Lu} also
// matches lowercase letters.
const std::map<std::string, CodepointFlags>& category_class_flags() {
    static const std::map<std::string, CodepointFlags> table = {
        {"\\p{N}", cf::number},  {"\\p{L}", cf::letter},  {"\\p{P}", cf::punctuation}, {"\\p{M}", cf::mark},
        {"\\p{S}", cf::symbol},  {"\\p{Lu}", cf::letter}, {"\\p{Ll}", cf::letter},     {"\\p{Lt}", cf::letter},
        {"\\p{Lm}", cf::letter}, {"\\p{Lo}", cf::letter}};
    return table;
}

// The single folded unit that stands for each category. fold_unit must return these same values,
// because the rewritten pattern and the folded text meet only through them. All are at or above
// 0x80, so they never collide with ASCII units, which fold to themselves.
const std::map<CodepointFlags, std::uint8_t>& category_fold_units() {
    static const std::map<CodepointFlags, std::uint8_t> table = {
        {cf::number, 0xD1}, {cf::letter, 0xD2}, {cf::punctuation, 0xD3}, {cf::mark, 0xD4}, {cf::symbol, 0xD5}};
    return table;
}

// ASCII members of each category, as bracket-expression ranges. They are added beside the folded
// unit because ASCII code points are not folded. Marks have none, so \p{M} becomes a bracket
// holding only its folded unit.
const std::map<CodepointFlags, std::string>& category_ascii_members() {
    static const std::map<CodepointFlags, std::string> table = {{cf::number, "0-9"},
                                                                {cf::letter, "A-Za-z"},
                                                                {cf::punctuation, "!-#%-*,-/:-;?-@\\[-\\]_\\{\\}"},
                                                                {cf::mark, ""},
                                                                {cf::symbol, "\\$\\+<->^`\\|"}};
    return table;
}

bool has_category_class(const std::string& pattern) {
    // A plain substring search, so a category name counts wherever it appears in the pattern text.
    for (const auto& [name, bit] : category_class_flags())
        if (pattern.find(name) != std::string::npos) return true;
    return false;
}

// Maps each code point to exactly one 8-bit unit, so the folded text keeps one unit per code point
// and offsets stay in code points. ASCII passes through unchanged. Other white space is tested
// before the category and becomes \v, which the engine's \s matches. The rest fold by category,
// and 0xD0 covers code points in none of the five.
std::uint8_t fold_unit(std::uint32_t cp) {
    if (cp < 0x80) return std::uint8_t(cp);
    const CodepointFlags flags = codepoint_flags(cp);
    if (flags & cf::whitespace) return 0x0B;
    switch (flags & cf::category_mask) {
        case cf::number:
            return 0xD1;
        case cf::letter:
            return 0xD2;
        case cf::punctuation:
            return 0xD3;
        case cf::mark:
            return 0xD4;
        case cf::symbol:
            return 0xD5;
        default:
            return 0xD0;
    }
}

// Category classes replaced by bracket expressions over folded units and
// their ASCII members.
std::string fold_pattern(const std::string& pattern) {
    std::string out;
    bool inside = false;
    // Example: \p{L}+ becomes a bracket holding the letter unit plus A-Za-z, followed by +. In
    // [\p{N}x], only the number unit and 0-9 are spliced into the existing bracket.
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        const bool escaped = i > 0 && pattern[i - 1] == '\\';
        if (c == '[' && !escaped) {
            out += c;
            inside = true;
            continue;
        }
        if (inside && c == ']' && !escaped) {
            out += c;
            inside = false;
            continue;
        }
        if (c == '\\' && i + 3 < pattern.size() && pattern[i + 1] == 'p' && pattern[i + 2] == '{') {
            const std::size_t close = pattern.find('}', i + 3);
            // The span from the backslash to the closing brace may be at most 10 characters.
            // Longer or unknown names are copied through unchanged.
            if (close != std::string::npos && close - i <= 10) {
                const auto& classes = category_class_flags();
                const auto it = classes.find(pattern.substr(i, close - i + 1));
                if (it != classes.end()) {
                    // Outside a bracket the class needs brackets of its own; inside one, its
                    // members join the enclosing set.
                    if (!inside) out += '[';
                    out += char(category_fold_units().at(it->second));
                    out += category_ascii_members().at(it->second);
                    if (!inside) out += ']';
                    // Jump to the closing brace; the loop increment then moves past it.
                    i = close;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

// Compiled patterns are kept per thread; the pattern texts come from a fixed
// catalogue, so the cache stays small.
const Regex& compiled(const std::vector<std::uint32_t>& units, const std::string& key) {
    // Each thread owns its cache, and entries live as long as the thread. When the Regex
    // constructor throws RegexError, nothing is inserted, so a rejected pattern is compiled again
    // on every use.
    thread_local std::unordered_map<std::string, std::unique_ptr<Regex>> cache;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, std::make_unique<Regex>(units)).first;
    return *it->second;
}

std::vector<std::uint32_t> byte_units(const std::string& s) {
    std::vector<std::uint32_t> units;
    units.reserve(s.size());
    for (unsigned char c : s) units.push_back(c);
    return units;
}

}  // namespace

std::vector<std::uint64_t> regex_split_ranges(const std::string& text, const std::string& pattern,
                                              const std::vector<std::uint64_t>& offsets) {
    // The "8:" prefix keeps byte-unit entries apart from wide ones with the same text, since the
    // two compile different unit sequences.
    const Regex& re = compiled(byte_units(pattern), "8:" + pattern);
    return regex_split_units(re, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), offsets);
}

std::vector<std::uint64_t> regex_split_ranges_wide(const std::u32string& text, const std::u32string& pattern,
                                                   const std::vector<std::uint64_t>& offsets) {
    std::vector<std::uint32_t> units(pattern.begin(), pattern.end());
    std::string key = "w:";
    // The key is the pattern re-encoded as UTF-8, with each unit clamped to 0x10FFFF so only
    // in-range code points are appended.
    for (std::uint32_t u : units) append_codepoint_utf8(key, std::min<std::uint32_t>(u, 0x10FFFF));
    const Regex& re = compiled(units, key);
    return regex_split_units(re, text.data(), text.size(), offsets);
}

CodepointSplit regex_split_codepoints(const std::string& text, const std::vector<std::string>& patterns) {
    CodepointSplit split;
    split.codepoints = utf8_to_codepoints(text);
    const std::vector<std::uint32_t>& cps = split.codepoints;
    std::string folded;
    std::u32string wide;
    // Starts as one range covering the whole text. Each pattern replaces the offsets with a finer
    // split of those ranges, so pattern order matters. For example, a text of 5 code points starts
    // as {5}.
    std::vector<std::uint64_t> offsets = {cps.size()};

    for (const std::string& pattern : patterns) {
        std::vector<std::uint64_t> known = split_by_known_pattern(cps, pattern, offsets);
        // An empty result means no hand-written splitter handles this pattern, so the regex engine
        // is used instead.
        if (!known.empty()) {
            offsets = std::move(known);
            continue;
        }
        const std::vector<std::uint32_t> pattern_cps = utf8_to_codepoints(pattern);
        try {
            // Category patterns run over the folded text, where non-ASCII code points collapse to
            // category units, so a non-ASCII literal could never match there; such patterns are
            // rejected.
            if (has_category_class(pattern)) {
                for (std::uint32_t cp : pattern_cps)
                    if (cp >= 0x80)
                        throw std::runtime_error(
                            "Regex includes both unicode categories and non-ASCII characters - not supported");
                // Built on the first category pattern and shared by later ones, since the code
                // points never change between patterns.
                if (folded.empty() && !cps.empty()) {
                    folded.reserve(cps.size());
                    for (std::uint32_t cp : cps) folded.push_back(char(fold_unit(cp)));
                }
                offsets = regex_split_ranges(folded, fold_pattern(pattern), offsets);
            } else {
                if (wide.empty() && !cps.empty()) {
                    wide.reserve(cps.size());
                    for (std::uint32_t cp : cps)
                        wide.push_back(cp > 0x7F && (codepoint_flags(cp) & cf::whitespace) ? U'\v' : char32_t(cp));
                }
                offsets =
                    regex_split_ranges_wide(wide, std::u32string(pattern_cps.begin(), pattern_cps.end()), offsets);
            }
        } catch (const RegexError& e) {
            std::fprintf(stderr, "Failed to process regex: '%s'\n", pattern.c_str());
            std::fprintf(stderr, "Regex error: %s\n", e.what());
            throw std::runtime_error("Failed to process regex");
        }
    }

    split.offsets = std::move(offsets);
    return split;
}

void regex_split_visit(const std::string& text, const std::vector<std::string>& patterns, const PieceVisitor& visit,
                       std::size_t window) {
    // Windowing is used only for a non-empty text with exactly one pattern whose splitter supports
    // it. Otherwise the full split is computed and walked.
    if (text.empty() || patterns.size() != 1 || !known_pattern_splits_windows(patterns.front())) {
        const CodepointSplit split = regex_split_codepoints(text, patterns);
        std::size_t pos = 0;
        for (std::uint64_t len : split.offsets) {
            // Pieces point into split.codepoints, which lives only until this function returns.
            visit(split.codepoints.data() + pos, std::size_t(len));
            pos += std::size_t(len);
        }
        return;
    }
    // Pieces left uncut at a window's end are split again with the next window;
    // a window that cuts none grows until it holds a whole piece.
    std::size_t want = std::max<std::size_t>(window, 1);
    std::vector<std::uint32_t> cps;
    SplitOffsets offsets;
    std::size_t byte = 0;
    for (;;) {
        // Only the shortfall is decoded, appended after the code points kept from the previous
        // window. byte tracks how far the UTF-8 text has been read.
        if (cps.size() < want) byte = append_utf8_codepoints(text, byte, want - cps.size(), cps);
        // Tells the splitter whether more text follows, so it can leave a trailing piece uncut.
        const bool more = byte < text.size();
        offsets.clear();
        const std::size_t covered = split_window_by_known_pattern(cps, patterns.front(), more, offsets);
        std::size_t pos = 0;
        for (std::uint64_t len : offsets) {
            visit(cps.data() + pos, std::size_t(len));
            pos += std::size_t(len);
        }
        if (!more) return;
        if (covered == 0) want *= 2;
        // Drops the code points whose pieces were visited; the uncut rest begins the next window.
        cps.erase(cps.begin(), cps.begin() + std::ptrdiff_t(covered));
    }
}

std::vector<std::string> regex_split_text(const std::string& text, const std::vector<std::string>& patterns,
                                          bool byte_encode) {
    const CodepointSplit split = regex_split_codepoints(text, patterns);
    const std::vector<std::uint32_t>& cps = split.codepoints;
    std::vector<std::string> pieces;
    pieces.reserve(split.offsets.size());
    std::size_t pos = 0;
    for (std::uint64_t len : split.offsets) {
        std::string piece;
        // Each piece's UTF-8 is rebuilt from the decoded code points rather than sliced out of
        // text.
        for (std::size_t k = 0; k < len; ++k) append_codepoint_utf8(piece, cps[pos + k]);
        pieces.push_back(std::move(piece));
        pos += len;
    }
    if (byte_encode) return byte_level_encode_words(pieces);
    return pieces;
}

}  // namespace engine::tokenizers
