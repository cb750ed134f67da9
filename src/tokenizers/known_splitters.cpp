#include "tokenizers/known_splitters.h"

#include <algorithm>

#include "tokenizers/codepoints.h"
#include "tokenizers/pre_tokenizer_patterns.h"

namespace engine::tokenizers {
namespace {

namespace cf = codepoint_flag;

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr CodepointFlags kLNW = cf::letter | cf::number | cf::whitespace;

bool is_cr_lf(std::uint32_t c) { return c == '\r' || c == '\n'; }

// One range [s, e) of the decoded text: code points and flags, with nothing
// (and no flag) outside the range.
class Range {
 public:
  Range(const std::vector<std::uint32_t>& cps, std::size_t s, std::size_t e) : cps_(cps), s_(s), e_(e) {}
  std::size_t begin() const { return s_; }
  std::size_t end() const { return e_; }
  std::uint32_t cp(std::size_t i) const { return i < e_ ? cps_[i] : kNone; }
  CodepointFlags flags(std::size_t i) const { return i < e_ ? codepoint_flags(cps_[i]) : 0; }
  // End of the maximal run from i of code points whose flags satisfy pred.
  template <typename Pred>
  std::size_t run(std::size_t i, Pred pred) const {
    while (i < e_ && pred(cps_[i], codepoint_flags(cps_[i]))) ++i;
    return i;
  }

 private:
  const std::vector<std::uint32_t>& cps_;
  std::size_t s_, e_;
};

// Shared frame: each rule returns the end of the next piece starting at p.
template <typename Rule>
SplitOffsets split_each_range(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets, Rule rule) {
  SplitOffsets out;
  std::size_t start = 0;
  for (std::uint64_t len : offsets) {
    const Range r(cps, start, start + len);
    std::size_t p = r.begin();
    while (p < r.end()) {
      const std::size_t q = std::min<std::size_t>(std::max(rule(r, p), p + 1), r.end());
      out.push_back(q - p);
      p = q;
    }
    start += len;
  }
  return out;
}

// Whitespace rule shared by the word splitters; `newline_ends` makes a run
// end after its last CR or LF.
std::size_t whitespace_piece(const Range& r, std::size_t p, bool newline_ends) {
  std::size_t after_newline = 0;
  std::size_t i = p;
  while (i < r.end() && (r.flags(i) & cf::whitespace)) {
    if (is_cr_lf(r.cp(i))) after_newline = i + 1;
    ++i;
  }
  const std::size_t n = i - p;
  if (newline_ends && after_newline != 0) return after_newline;
  if (n >= 2 && i < r.end()) return i - 1;
  if (n >= 1) return i;
  return p + 1;
}

bool is_letter(std::uint32_t, CodepointFlags f) { return (f & cf::letter) != 0; }
bool is_number(std::uint32_t, CodepointFlags f) { return (f & cf::number) != 0; }
bool is_other(std::uint32_t, CodepointFlags f) { return (f & kLNW) == 0; }
bool is_newline(std::uint32_t c, CodepointFlags) { return is_cr_lf(c); }

// Case-insensitive contraction suffix at an apostrophe at p: its length, or 0.
std::size_t contraction_length(const Range& r, std::size_t p) {
  if (r.cp(p) != '\'' || p + 1 >= r.end()) return 0;
  const std::uint32_t a = to_lower_codepoint(r.cp(p + 1));
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
  if (p + 2 >= r.end()) return 0;
  const std::uint32_t b = to_lower_codepoint(r.cp(p + 2));
  if (((a == 'r' || a == 'v') && b == 'e') || (a == 'l' && b == 'l')) return 3;
  return 0;
}

// Flags that decide a space-prefixed rule: those of the next character when
// the current one is a space, else its own.
CodepointFlags lead_flags(const Range& r, std::size_t p) {
  return r.cp(p) == ' ' ? r.flags(p + 1) : r.flags(p);
}

std::size_t number_group(const Range& r, std::size_t p, std::size_t group) {
  return std::min(r.run(p, is_number), p + group);
}

template <std::size_t kDigitGroup>
SplitOffsets split_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
  return split_each_range(cps, offsets, [](const Range& r, std::size_t p) -> std::size_t {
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
  });
}

}  // namespace

SplitOffsets split_space_prefixed_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
  return split_each_range(cps, offsets, [](const Range& r, std::size_t p) -> std::size_t {
    const std::uint32_t c = r.cp(p);
    if (c == '\'' && p + 1 < r.end()) {
      const std::uint32_t a = r.cp(p + 1);
      if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
      if (p + 2 < r.end()) {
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
  });
}

SplitOffsets split_words_digit_triples(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
  return split_words<3>(cps, offsets);
}

SplitOffsets split_words_single_digits(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
  return split_words<1>(cps, offsets);
}

SplitOffsets split_han_runs_and_words(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
  auto non_han_letter = [](std::uint32_t c, CodepointFlags f) { return (f & cf::letter) && !is_han_codepoint(c); };
  return split_each_range(cps, offsets, [&](const Range& r, std::size_t p) -> std::size_t {
    const std::uint32_t c = r.cp(p);
    const CodepointFlags f = r.flags(p);
    if (is_han_codepoint(c)) return r.run(p, [](std::uint32_t x, CodepointFlags) { return is_han_codepoint(x); });
    const bool prefixed = !is_cr_lf(c) && !(f & (cf::letter | cf::number)) && non_han_letter(r.cp(p + 1), r.flags(p + 1));
    if ((f & cf::letter) || prefixed) {
      const std::size_t q = r.run((f & cf::letter) ? p : p + 1, non_han_letter);
      return q + contraction_length(r, q);
    }
    if (f & cf::number) return number_group(r, p, 3);
    const CodepointFlags g = lead_flags(r, p);
    if ((g & kLNW) == 0 && g != 0) {
      const std::size_t q = r.run(p + (c == ' ' ? 1 : 0), is_other);
      return r.run(q, is_newline);
    }
    return whitespace_piece(r, p, true);
  });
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

SplitOffsets split_newline_runs(const std::vector<std::uint32_t>& cps, const SplitOffsets& offsets) {
  return split_each_range(cps, offsets, [](const Range& r, std::size_t p) -> std::size_t {
    const bool lf = r.cp(p) == '\n';
    return r.run(p, [lf](std::uint32_t c, CodepointFlags) { return (c == '\n') == lf; });
  });
}

SplitOffsets split_by_known_pattern(const std::vector<std::uint32_t>& cps, std::string_view pattern,
                                    const SplitOffsets& offsets) {
  using Splitter = SplitOffsets (*)(const std::vector<std::uint32_t>&, const SplitOffsets&);
  static constexpr std::pair<std::string_view, Splitter> kKnown[] = {
      {patterns::space_prefixed_words, split_space_prefixed_words},
      {patterns::words_digit_triples, split_words_digit_triples},
      {patterns::case_insensitive_words_digit_triples, split_words_digit_triples},
      {patterns::words_single_digits, split_words_single_digits},
      {patterns::han_runs, split_han_runs_and_words},
      {patterns::digit_groups_from_end, split_digit_groups},
      {patterns::digit_groups_lookahead, split_digit_groups},
      {patterns::newline_runs, split_newline_runs},
  };
  for (const auto& [text, splitter] : kKnown) {
    if (text == pattern) return splitter(cps, offsets);
  }
  return {};
}

SplitOffsets split_by_known_pattern(const std::string& text, std::string_view pattern, const SplitOffsets& offsets) {
  return split_by_known_pattern(utf8_to_codepoints(text), pattern, offsets);
}

}  // namespace engine::tokenizers
