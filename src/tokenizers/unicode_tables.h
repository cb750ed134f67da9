#pragma once
// Unicode 15.1.0 code-point data of the tokenizer layer: general-category
// runs, the White_Space set, simple case mappings and canonical-decomposition
// bases. The tables are constant data (see tools/gen_unicode_tables.mjs);
// the per-code-point flag table is expanded from them on first use.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::tokenizers {

// One 16-bit flag word per code point: exactly one category bit (0-7) plus
// independent property bits (8-11).
using CodepointFlags = std::uint16_t;

namespace codepoint_flag {
constexpr CodepointFlags undefined = 0x0001;    // Cn
constexpr CodepointFlags number = 0x0002;       // Nd Nl No
constexpr CodepointFlags letter = 0x0004;       // Lu Ll Lt Lm Lo
constexpr CodepointFlags separator = 0x0008;    // Zs Zl Zp
constexpr CodepointFlags mark = 0x0010;         // Mn Mc Me
constexpr CodepointFlags punctuation = 0x0020;  // Pc Pd Ps Pe Pi Pf Po
constexpr CodepointFlags symbol = 0x0040;       // Sm Sc Sk So
constexpr CodepointFlags control = 0x0080;      // Cc Cf Cs Co
constexpr CodepointFlags whitespace = 0x0100;   // White_Space property
constexpr CodepointFlags lowercase = 0x0200;    // target of a lower-case mapping
constexpr CodepointFlags uppercase = 0x0400;    // target of an upper-case mapping
constexpr CodepointFlags nfd = 0x0800;          // base of a canonical decomposition
constexpr CodepointFlags category_mask = 0x00FF;
}  // namespace codepoint_flag

constexpr std::uint32_t kCodepointCount = 0x110000;

struct CategoryRun {
    std::uint32_t first;
    CodepointFlags flags;
};

struct CodepointPair {
    std::uint32_t source;
    std::uint32_t target;
};

struct DecompositionRange {
    std::uint32_t first;
    std::uint32_t last;  // inclusive
    std::uint32_t base;
};

constexpr bool operator==(const CategoryRun& a, const CategoryRun& b) {
    return a.first == b.first && a.flags == b.flags;
}
constexpr bool operator==(const CodepointPair& a, const CodepointPair& b) {
    return a.source == b.source && a.target == b.target;
}
constexpr bool operator==(const DecompositionRange& a, const DecompositionRange& b) {
    return a.first == b.first && a.last == b.last && a.base == b.base;
}

// Read-only view of a constant table.
template <typename T>
class TableView {
public:
    template <std::size_t N>
    constexpr TableView(const T (&data)[N]) : data_(data), size_(N) {}
    constexpr const T* begin() const { return data_; }
    constexpr const T* end() const { return data_ + size_; }
    constexpr std::size_t size() const { return size_; }
    constexpr const T& operator[](std::size_t i) const { return data_[i]; }
    constexpr const T& front() const { return data_[0]; }
    constexpr const T& back() const { return data_[size_ - 1]; }

private:
    const T* data_;
    std::size_t size_;
};

// Ascending by first code point; maximal runs covering 0..0x10FFFF, closed by
// the end marker {0x110000, 0}.
extern const TableView<CategoryRun> category_runs;
// The 25 White_Space code points, ascending.
extern const TableView<char32_t> white_space_set;
// Simple case mappings, ascending by source.
extern const TableView<CodepointPair> lowercase_pairs;
extern const TableView<CodepointPair> uppercase_pairs;
// {0, 0, 0} followed by the maximal runs of code points whose canonical
// decomposition starts with the same base code point, ascending.
extern const TableView<DecompositionRange> decomposition_ranges;

// Expands the tables above into one flag word per code point (0x110000 entries).
std::vector<CodepointFlags> build_codepoint_flags_table();

}  // namespace engine::tokenizers
