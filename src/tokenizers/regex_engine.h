#pragma once
// A small backtracking regular-expression engine with ECMAScript syntax
// (ordered alternation, greedy and lazy quantifiers, groups, lookahead,
// bracket expressions, \s \S \d \D \w \W \b \B, ^ and $), case-sensitive,
// over sequences of 8-bit units or code points. It keeps its backtracking
// state on the heap, so the input length never deepens the call stack, and
// its character classes are fixed: \s is U+0009-U+000D and U+0020, \d the
// ASCII digits, \w [A-Za-z0-9_], whatever the host's locale.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::tokenizers {

class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Regex {
public:
    // Compiles a pattern given as units (bytes or code points); throws RegexError.
    explicit Regex(const std::vector<std::uint32_t>& pattern);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    struct SearchOptions {
        bool prev_avail = false;  // the unit before `from` may be looked at
        bool not_null = false;    // only matches of length > 0
        bool continuous = false;  // only a match starting at `from`
    };

    // Finds the first match in [from, end) of the subject [begin, end), trying
    // start positions from `from` onward. Returns false when there is none.
    bool search(const std::uint8_t* begin, const std::uint8_t* end, std::size_t from, SearchOptions options,
                std::size_t& match_begin, std::size_t& match_end) const;
    bool search(const char32_t* begin, const char32_t* end, std::size_t from, SearchOptions options,
                std::size_t& match_begin, std::size_t& match_end) const;

    struct Program;
    const Program& program() const { return *program_; }

private:
    std::unique_ptr<Program> program_;
};

// Lengths of the successive pieces of each range of `offsets` in `units`, as a
// regex iterator confined to that range yields them: unmatched stretches and
// matches (empty ones included) each become a piece.
std::vector<std::uint64_t> regex_split_units(const Regex& re, const std::uint8_t* units, std::size_t size,
                                             const std::vector<std::uint64_t>& offsets);
std::vector<std::uint64_t> regex_split_units(const Regex& re, const char32_t* units, std::size_t size,
                                             const std::vector<std::uint64_t>& offsets);

}  // namespace engine::tokenizers
