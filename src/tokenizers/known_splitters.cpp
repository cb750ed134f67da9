#include "tokenizers/known_splitters.h"

#include <algorithm>
#include <stdexcept>

#include "tokenizers/codepoints.h"
#include "tokenizers/pre_tokenizer_patterns.h"

namespace engine::tokenizers {
namespace {

namespace cf = codepoint_flag;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr CodepointFlags kLNW = cf::letter | cf::number | cf::whitespace;

bool is_cr_lf(std::uint32_t c) { return c == '\r' || c == '\n'; }

// One range [s, e) of the decoded text: code points and flags, with nothing
// (and no flag) outside the range. An open range is the start of a longer
// text whose rest is not decoded yet: every question about a position at or
// past its end is recorded, since the answer may change once the rest is
// known. Rules ask about positions only through has, cp, flags and run.
class Range {
public:
    Range(const std::vector<std::uint32_t>& cps, std::size_t s, std::size_t e, bool open = false)
        : cps_(cps), table_(codepoint_flags_table()), s_(s), e_(e), open_(open) {}
    std::size_t begin() const { return s_; }
    std::size_t end() const { return e_; }
    bool has(std::size_t i) const {
        if (i < e_) return true;
        if (open_) overrun_ = true;
        return false;
    }
    std::uint32_t cp(std::size_t i) const { return has(i) ? cps_[i] : kNone; }
    CodepointFlags flags(std::size_t i) const { return has(i) ? flags_of(cps_[i]) : 0; }
    // End of the maximal run from i of code points whose flags satisfy pred.
    template <typename Pred>
    std::size_t run(std::size_t i, Pred pred) const {
        while (has(i) && pred(cps_[i], flags_of(cps_[i]))) ++i;
        return i;
    }
    // Whether a rule asked about the unknown rest of an open range.
    bool overrun() const { return overrun_; }

private:
    // codepoint_flags, read from the table the range holds.
    CodepointFlags flags_of(std::uint32_t cp) const { return cp < table_.size() ? table_[cp] : cf::undefined; }

    const std::vector<std::uint32_t>& cps_;
    const std::vector<CodepointFlags>& table_;
    std::size_t s_, e_;
    bool open_;
    mutable bool overrun_ = false;
};

// Shared frame: each rule returns the end of the next piece starting at p.
// Appends the pieces of cps[s, e) and returns the end of the last one; in an
// open range it stops before the first piece whose rule asked about the rest.
template <typename Rule>
std::size_t split_range(const std::vector<std::uint32_t>& cps, std::size_t s, std::size_t e, bool open, Rule rule,
                        SplitOffsets& out) {
    const Range r(cps, s, e, open);
    std::size_t p = s;
    while (p < e) {
        const std::size_t q = std::min<std::size_t>(std::max(rule(r, p), p + 1), e);
        if (r.overrun()) break;
        out.push_back(q - p);
        p = q;
    }
    return p;
}

// Whitespace rule shared by the word splitters; `newline_ends` makes a run
// end after its last CR or LF.
std::size_t whitespace_piece(const Range& r, std::size_t p, bool newline_ends) {
    std::size_t after_newline = 0;
    std::size_t i = p;
    while (r.flags(i) & cf::whitespace) {
        if (is_cr_lf(r.cp(i))) after_newline = i + 1;
        ++i;
    }
    const std::size_t n = i - p;
    if (newline_ends && after_newline != 0) return after_newline;
    if (n >= 2 && r.has(i)) return i - 1;
    if (n >= 1) return i;
    return p + 1;
}

bool is_letter(std::uint32_t, CodepointFlags f) { return (f & cf::letter) != 0; }
bool is_number(std::uint32_t, CodepointFlags f) { return (f & cf::number) != 0; }
bool is_other(std::uint32_t, CodepointFlags f) { return (f & kLNW) == 0; }
bool is_newline(std::uint32_t c, CodepointFlags) { return is_cr_lf(c); }

// Case-insensitive contraction suffix at an apostrophe at p: its length, or 0.
std::size_t contraction_length(const Range& r, std::size_t p) {
    if (r.cp(p) != '\'' || !r.has(p + 1)) return 0;
    const std::uint32_t a = to_lower_codepoint(r.cp(p + 1));
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    if (!r.has(p + 2)) return 0;
    const std::uint32_t b = to_lower_codepoint(r.cp(p + 2));
    if (((a == 'r' || a == 'v') && b == 'e') || (a == 'l' && b == 'l')) return 3;
    return 0;
}

// Flags that decide a space-prefixed rule: those of the next character when
// the current one is a space, else its own.
CodepointFlags lead_flags(const Range& r, std::size_t p) { return r.cp(p) == ' ' ? r.flags(p + 1) : r.flags(p); }

// At most `group` digits: what follows them does not count.
std::size_t number_group(const Range& r, std::size_t p, std::size_t group) {
    std::size_t i = p;
    while (i < p + group && (r.flags(i) & cf::number)) ++i;
    return i;
}

template <std::size_t kDigitGroup>
std::size_t words_rule(const Range& r, std::size_t p) {
    const std::uint32_t c = r.cp(p);
    const CodepointFlags f = r.flags(p);
    if (const std::size_t n = contraction_length(r, p)) return p + n;
    if (!is_cr_lf(c) && !(f & cf::number) && ((f & cf::letter) || (r.flags(p + 1) & cf::letter)))
        return r.run(p + 1, is_letter);
    if (f & cf::number) return number_group(r, p, kDigitGroup);
    if ((lead_flags(r, p) & kLNW) == 0) {
        const std::size_t q = r.run(p + (c == ' ' ? 1 : 0), is_other);
        return r.run(q, is_newline);
    }
    return whitespace_piece(r, p, true);
}

std::size_t space_prefixed_words_rule(const Range& r, std::size_t p) {
    const std::uint32_t c = r.cp(p);
    if (c == '\'' && r.has(p + 1)) {
        const std::uint32_t a = r.cp(p + 1);
        if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
        if (r.has(p + 2)) {
            const std::uint32_t b = r.cp(p + 2);
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return p + 3;
        }
    }
    const CodepointFlags g = lead_flags(r, p);
    const std::size_t body = p + (c == ' ' ? 1 : 0);
    if (g & cf::letter) return r.run(body, is_letter);
    if (g & cf::number) return r.run(body, is_number);
    if ((g & kLNW) == 0 && g != 0) return r.run(body, is_other);
    return whitespace_piece(r, p, false);
}

bool is_han(std::uint32_t c, CodepointFlags) { return is_han_codepoint(c); }
bool is_non_han_letter(std::uint32_t c, CodepointFlags f) { return (f & cf::letter) && !is_han_codepoint(c); }

std::size_t han_runs_and_words_rule(const Range& r, std::size_t p) {
    const std::uint32_t c = r.cp(p);
    const CodepointFlags f = r.flags(p);
    if (is_han_codepoint(c)) return r.run(p, is_han);
    const bool prefixed =
        !is_cr_lf(c) && !(f & (cf::letter | cf::number)) && is_non_han_letter(r.cp(p + 1), r.flags(p + 1));
    if ((f & cf::letter) || prefixed) {
        const std::size_t q = r.run((f & cf::letter) ? p : p + 1, is_non_han_letter);
        return q + contraction_length(r, q);
    }
    if (f & cf::number) return number_group(r, p, 3);
    const CodepointFlags g = lead_flags(r, p);
    if ((g & kLNW) == 0 && g != 0) {
        const std::size_t q = r.run(p + (c == ' ' ? 1 : 0), is_other);
        return r.run(q, is_newline);
    }
    return whitespace_piece(r, p, true);
}

std::size_t newline_runs_rule(const Range& r, std::size_t p) {
    const bool lf = r.cp(p) == '\n';
    return r.run(p, [lf](std::uint32_t c, CodepointFlags) { return (c == '\n') == lf; });
}

using RangeSplitter = std::size_t (*)(const std::vector<std::uint32_t>&, std::size_t, std::size_t, bool, SplitOffsets&);

template <std::size_t (*kRule)(const Range&, std::size_t)>
std::size_t split_range_by(const std::vector<std::uint32_t>& cps, std::size_t s, std::size_t e, bool open,
                           SplitOffsets& out) {
    return split_range(
        cps, s, e, open, [](const Range& r, std::size_t p) { return kRule(r, p); }, out);
}

// The known patterns whose pieces are cut one after the other, each from the
// text at and after its start.
RangeSplitter range_splitter(std::string_view pattern) {
    static constexpr std::pair<std::string_view, RangeSplitter> kRules[] = {
        {patterns::space_prefixed_words, split_range_by<space_prefixed_words_rule>},
        {patterns::words_digit_triples, split_range_by<words_rule<3>>},
        {patterns::case_insensitive_words_digit_triples, split_range_by<words_rule<3>>},
        {patterns::words_single_digits, split_range_by<words_rule<1>>},
        {patterns::han_runs, split_range_by<han_runs_and_words_rule>},
        {patterns::newline_runs, split_range_by<newline_runs_rule>},
    };
    for (const auto& [text, splitter] : kRules)
        if (text == pattern) return splitter;
    return nullptr;
}

SplitOffsets split_each_range(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets,
                              RangeSplitter splitter) {
    SplitOffsets out;
    std::size_t start = 0;
    for (std::uint64_t len : offsets) {
        splitter(cps, start, start + len, false, out);
        start += len;
    }
    return out;
}

}  // namespace

SplitOffsets split_space_prefixed_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
    return split_each_range(cps, offsets, split_range_by<space_prefixed_words_rule>);
}

SplitOffsets split_words_digit_triples(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
    return split_each_range(cps, offsets, split_range_by<words_rule<3>>);
}

SplitOffsets split_words_single_digits(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
    return split_each_range(cps, offsets, split_range_by<words_rule<1>>);
}

SplitOffsets split_han_runs_and_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
    return split_each_range(cps, offsets, split_range_by<han_runs_and_words_rule>);
}

SplitOffsets split_newline_runs(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
    return split_each_range(cps, offsets, split_range_by<newline_runs_rule>);
}

SplitOffsets split_digit_groups(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
    SplitOffsets out;
    std::size_t start = 0;
    for (std::uint64_t len : offsets) {
        const Range r(cps, start, start + len);
        std::size_t p = r.begin();
        std::size_t t = r.begin();
        while (t < r.end()) {
            if (!(r.flags(t) & cf::number)) {
                ++t;
                continue;
            }
            const std::size_t run_start = t;
            t = r.run(t, is_number);
            const std::size_t head = (t - run_start) % 3;
            const std::size_t cut = run_start + (head != 0 ? head : 3);
            out.push_back(cut - p);
            p = cut;
            for (; p < t; p += 3) out.push_back(3);
        }
        if (p < r.end()) out.push_back(r.end() - p);
        start += len;
    }
    return out;
}

SplitOffsets split_thousands_boundaries(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
    const auto is_digit = [](std::uint32_t c) { return c >= '0' && c <= '9'; };
    SplitOffsets out;
    std::size_t start = 0;
    for (std::uint64_t len : offsets) {
        const std::size_t end = start + len;
        std::size_t last = start;
        std::size_t t = start;
        while (t < end) {
            if (!is_digit(cps[t])) {
                ++t;
                continue;
            }
            std::size_t run_end = t;
            while (run_end < end && is_digit(cps[run_end])) ++run_end;
            // A boundary lies before each digit followed by a whole number of
            // triples up to the run's end.
            for (std::size_t p = t + (run_end - t) % 3; p < run_end; p += 3) {
                if (p > last) out.push_back(p - last);
                out.push_back(0);
                last = p;
            }
            t = run_end;
        }
        if (last < end) out.push_back(end - last);
        start = end;
    }
    return out;
}

SplitOffsets split_by_known_pattern(const std::vector<std::uint32_t>& cps, std::string_view pattern,
                                    const SplitOffsets& offsets) {
    if (pattern == patterns::digit_groups_from_end || pattern == patterns::digit_groups_lookahead)
        return split_digit_groups(cps, offsets);
    if (pattern == patterns::thousands_boundaries) return split_thousands_boundaries(cps, offsets);
    if (const RangeSplitter splitter = range_splitter(pattern)) return split_each_range(cps, offsets, splitter);
    return {};
}

SplitOffsets split_by_known_pattern(const std::string& text, std::string_view pattern, const SplitOffsets& offsets) {
    return split_by_known_pattern(utf8_to_codepoints(text), pattern, offsets);
}

bool known_pattern_splits_windows(std::string_view pattern) { return range_splitter(pattern) != nullptr; }

std::size_t split_window_by_known_pattern(const std::vector<std::uint32_t>& window, std::string_view pattern,
                                          bool more_follows, SplitOffsets& out) {
    const RangeSplitter splitter = range_splitter(pattern);
    if (splitter == nullptr) throw std::invalid_argument("pattern does not split windows");
    return splitter(window, 0, window.size(), more_follows, out);
}

}  // namespace engine::tokenizers
