/*
 * Implements the four chunking modes declared in text_chunker.h on top of the code-point and unit
 * splitting of text_chunk_units.h. Each mode checks the budget, trims the text and splits it into
 * code points. If the whole text fits, it comes back unchanged as one chunk; otherwise units or
 * code points are packed greedily into ordered chunks. The Default and Japanese modes both shorten
 * each greedy window with choose_cut. Tag-aware packs whole sentence groups, and Endline cuts at
 * line-closing sentence ends and hands long segments to the Japanese mode.
 */
#include "tokenizers/text_chunker.h"

#include <algorithm>
#include <stdexcept>

#include "tokenizers/text_chunk_units.h"

namespace engine::tokenizers {
namespace {

// The budget is checked before the text is looked at, also for an empty text.
std::string_view checked_trimmed_text(std::string_view text, std::int64_t budget) {
    if (budget < 1) throw std::runtime_error("text chunk budget must be positive");
    return runtime::trim_whitespace_view(text);
}

// length <= budget for a budget already known to be >= 1.
bool fits(std::uint64_t length, std::int64_t budget) { return length <= static_cast<std::uint64_t>(budget); }

// Largest k in [low, high] whose item k - 1 passes `test`; 0 when none does.
template <typename Test>
std::size_t last_cut_where(std::size_t low, std::size_t high, Test test) {
    // Callers pass low = first + 2, which is at least 2, so k stops at low - 1 without wrapping
    // below zero, and `test` sees indices from high - 1 down to low - 1.
    for (std::size_t k = high; k >= low; --k) {
        if (test(k - 1)) return k;
    }
    return 0;
}

// Where a window [first, end) of `count` items is cut: after the last
// sentence end, else the last clause mark, from item first + 1 on; at `end`
// when nothing remains after the window or no mark is found.
template <typename EndsSentence, typename EndsClause>
std::size_t choose_cut(std::size_t first, std::size_t end, std::size_t count, EndsSentence ends_sentence,
                       EndsClause ends_clause) {
    // A window that already reaches the last item, or that holds a single item, is taken whole.
    // Otherwise, with first = 0, end = 5 and a sentence end at item 2, the scan tests items 4, 3
    // and 2 and returns 3, so the chunk is items 0 to 2. A cut is never made before item first +
    // 1.
    if (end >= count || end < first + 2) return end;
    if (const std::size_t k = last_cut_where(first + 2, end, ends_sentence)) return k;
    if (const std::size_t k = last_cut_where(first + 2, end, ends_clause)) return k;
    return end;
}

void append_if_not_empty(std::vector<std::string>& chunks, std::string chunk) {
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
}

// Greedy packing of the units [first, end) of one sentence group.
void pack_tag_aware_units(std::string_view text, const std::vector<TagAwareUnit>& units, std::size_t first,
                          std::size_t end, std::int64_t budget, std::vector<std::string>& chunks) {
    for (std::size_t s = first; s < end;) {
        std::size_t e = s;
        while (e < end && fits(units[e].end - units[s].first, budget)) ++e;
        // A unit longer than the budget becomes a chunk of its own, over budget, so the loop
        // always advances.
        if (e == s) e = s + 1;
        append_if_not_empty(chunks, unit_range_text(text, units, s, e));
        s = e;
    }
}

std::vector<UnitRange> sentence_groups(const std::vector<TagAwareUnit>& units) {
    std::vector<UnitRange> groups;
    std::size_t first = 0;
    // A group ends at each unit that ends a sentence; units after the last such unit form a final
    // group, and no units give no groups.
    for (std::size_t u = 0; u < units.size(); ++u) {
        if (units[u].ends_sentence) {
            groups.push_back({first, u + 1});
            first = u + 1;
        }
    }
    if (first < units.size()) groups.push_back({first, units.size()});
    return groups;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, std::int64_t budget, TextChunkMode mode) {
    switch (mode) {
        case TextChunkMode::TagAware:
            return chunk_text_tag_aware(text, budget);
        case TextChunkMode::Japanese:
            return chunk_text_japanese(text, budget);
        case TextChunkMode::Endline:
            return chunk_text_endline(text, budget);
        case TextChunkMode::Default:
        // Enum values outside the named four reach this label.
        default:
            return chunk_text_default(text, budget);
    }
}

std::string_view text_chunk_mode_name(TextChunkMode mode) {
    switch (mode) {
        case TextChunkMode::Default:
            return "default";
        case TextChunkMode::TagAware:
            return "tag_aware";
        case TextChunkMode::Japanese:
            return "japanese";
        case TextChunkMode::Endline:
            return "endline";
    }
    // Reached only for enum values outside the four named ones.
    return "unknown";
}

std::vector<std::string> chunk_text_default(std::string_view text, std::int64_t budget) {
    const std::string_view trimmed = checked_trimmed_text(text, budget);
    if (trimmed.empty()) return {};
    const std::vector<CodePointSpan> code_points = split_utf8_code_points(trimmed, "text chunk");
    if (fits(code_points.size(), budget)) return {std::string(trimmed)};

    const std::vector<TextUnit> units = split_text_units(code_points);
    std::vector<std::string> chunks;
    for (std::size_t s = 0; s < units.size();) {
        std::size_t e = s;
        while (e < units.size() && fits(units[e].end - units[s].first, budget)) ++e;
        if (e == s) e = s + 1;
        // choose_cut returns either e or a k of at least s + 2, so cut > s and the loop ends.
        const std::size_t cut = choose_cut(
            s, e, units.size(), [&](std::size_t k) { return units[k].ends_sentence; },
            [&](std::size_t k) { return units[k].ends_clause; });
        append_if_not_empty(chunks, unit_range_text(trimmed, units, s, cut));
        s = cut;
    }
    return chunks;
}

std::vector<std::string> chunk_text_japanese(std::string_view text, std::int64_t budget) {
    const std::string_view trimmed = checked_trimmed_text(text, budget);
    if (trimmed.empty()) return {};
    const std::vector<CodePointSpan> cps = split_utf8_code_points(trimmed, "Japanese text chunk");
    const std::size_t n = cps.size();
    if (fits(n, budget)) return {std::string(trimmed)};

    std::vector<std::string> chunks;
    for (std::size_t i = 0;;) {
        while (i < n && is_space_code_point(cps[i].bytes)) ++i;
        if (i >= n) break;
        // With n = 25, i = 0 and budget 10, the window ends at 10. A sentence end at index 6 then
        // gives cut = 7, so the chunk is code points 0 to 6.
        const std::size_t end = fits(n - i, budget) ? n : i + static_cast<std::size_t>(budget);
        const std::size_t cut = choose_cut(
            i, end, n, [&](std::size_t k) { return is_sentence_end(cps[k].bytes); },
            [&](std::size_t k) { return is_clause_mark(cps[k].bytes); });
        const std::size_t from = cps[i].start_byte;
        append_if_not_empty(
            chunks, std::string(runtime::trim_whitespace_view(trimmed.substr(from, cps[cut - 1].end_byte - from))));
        i = cut;
    }
    return chunks;
}

std::optional<TaggedText> split_leading_tag(std::string_view text) {
    if (text.empty() || text.front() != '(') return std::nullopt;
    const std::size_t close = text.find(')');
    // A ')' that is the last byte leaves nothing after the tag, so there is no split.
    if (close == std::string_view::npos || close + 1 == text.size()) return std::nullopt;
    TaggedText tagged{std::string(runtime::trim_whitespace_view(text.substr(0, close + 1))),
                      std::string(runtime::trim_whitespace_view(text.substr(close + 1)))};
    if (tagged.tag.empty() || tagged.rest.empty()) return std::nullopt;
    return tagged;
}

std::vector<std::string> chunk_tag_aware_body(std::string_view text, std::int64_t budget) {
    const std::vector<CodePointSpan> code_points = split_utf8_code_points(text, "tag-aware text chunk");
    if (fits(code_points.size(), budget)) return {std::string(text)};
    const std::vector<TagAwareUnit> units = split_tag_aware_units(code_points);
    const std::vector<UnitRange> groups = sentence_groups(units);

    std::vector<std::string> chunks;
    for (std::size_t g = 0; g < groups.size();) {
        const std::size_t first = groups[g].first;
        // A group that is over budget on its own is packed unit by unit and never merged with
        // neighbouring groups.
        if (!fits(unit_range_length(units, first, groups[g].end), budget)) {
            pack_tag_aware_units(text, units, first, groups[g].end, budget, chunks);
            ++g;
            continue;
        }
        std::size_t h = g;
        while (h < groups.size() && fits(unit_range_length(units, first, groups[h].end), budget)) ++h;
        append_if_not_empty(chunks, unit_range_text(text, units, first, groups[h - 1].end));
        g = h;
    }
    return chunks;
}

std::vector<std::string> chunk_text_tag_aware(std::string_view text, std::int64_t budget) {
    const std::string_view trimmed = checked_trimmed_text(text, budget);
    if (trimmed.empty()) return {};
    const std::optional<TaggedText> tagged = split_leading_tag(trimmed);
    if (!tagged) return chunk_tag_aware_body(trimmed, budget);

    const std::uint64_t tag_length = count_utf8_code_points(tagged->tag, "tag-aware leading text chunk tag");
    // budget - tag - 1, at least 1, without leaving the signed range.
    const std::int64_t rest_budget =
        fits(tag_length + 1, budget - 1) ? budget - static_cast<std::int64_t>(tag_length) - 1 : 1;
    std::vector<std::string> chunks = chunk_tag_aware_body(tagged->rest, rest_budget);
    // The tag and one space are prepended to every chunk, after packing.
    for (std::string& chunk : chunks) chunk = tagged->tag + " " + chunk;
    return chunks;
}

void append_endline_segment(std::string_view segment, std::int64_t budget, std::vector<std::string>& chunks) {
    const std::string_view trimmed = runtime::trim_whitespace_view(segment);
    if (trimmed.empty()) return;
    // A segment that fits stays one chunk, whether or not it ends in a sentence end.
    if (fits(count_utf8_code_points(trimmed, "endline text chunk"), budget)) {
        chunks.emplace_back(trimmed);
        return;
    }
    for (std::string& chunk : chunk_text_japanese(trimmed, budget)) chunks.push_back(std::move(chunk));
}

std::vector<std::string> chunk_text_endline(std::string_view text, std::int64_t budget) {
    const std::string_view trimmed = checked_trimmed_text(text, budget);
    if (trimmed.empty()) return {};
    const std::vector<CodePointSpan> cps = split_utf8_code_points(trimmed, "endline text chunk");
    const std::size_t n = cps.size();

    std::vector<std::string> chunks;
    // first and last are inclusive code-point indices.
    auto emit = [&](std::size_t first, std::size_t last) {
        const std::size_t from = cps[first].start_byte;
        append_endline_segment(trimmed.substr(from, cps[last].end_byte - from), budget, chunks);
    };
    std::size_t start = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!is_sentence_end(cps[k].bytes)) continue;
        std::size_t next = k + 1;
        while (next < n && is_horizontal_space(cps[next].bytes)) ++next;
        // A sentence end cuts only when nothing but spaces or tabs separates it from a line break
        // or the end of the text. In "Hi. there.\nNext", the first '.' is followed by 't' and is
        // skipped, while the second '.' closes "Hi. there.". The next segment begins with "\n",
        // which append_endline_segment trims away.
        if (next == n || is_line_break(cps[next].bytes)) {
            emit(start, k);
            start = k + 1;
        }
    }
    // This covers the text after the last cut; with no qualifying sentence end, the whole text is
    // one segment.
    if (start < n) emit(start, n - 1);
    return chunks;
}

}  // namespace engine::tokenizers
