/*
 * Converts between UTF-8 and code points, and maps each byte to and from a byte-level alphabet
 * that spells any byte string in printable characters. One decoder, decode_at, reports a status
 * instead of throwing. The throwing, replacing and alphabet-checking entry points each choose
 * their own response to a bad sequence. The byte alphabet is computed from one function and cached
 * three ways: as UTF-8 strings by byte, as a reverse hash map, and as a byte table indexed by code
 * point. Character flags are indexed directly, while lowercase_pairs and decomposition_ranges are
 * searched by binary search.
 */
#include "tokenizers/codepoints.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

namespace engine::tokenizers {
namespace {

// The statuses are: decoded; a stray continuation, bad continuation or truncated sequence; or a
// lead byte 0xF8 and up.
enum class DecodeStatus { ok, invalid_character, failed_to_convert };

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Non-throwing core of decode_utf8_codepoint.
DecodeStatus decode_at(const char* data, std::size_t size, std::size_t& offset, std::uint32_t& cp) {
    // The caller must pass offset < size, since the lead byte is read unchecked. The high bits of
    // the lead choose the length: 0xxxxxxx is one byte, 10xxxxxx a stray continuation, 110 two
    // bytes, 1110 three and 11110 four.
    const auto* s = reinterpret_cast<const std::uint8_t*>(data);
    const std::uint8_t b0 = s[offset];
    if (!(b0 & 0x80)) {
        cp = b0;
        offset += 1;
        return DecodeStatus::ok;
    }
    if (!(b0 & 0x40)) return DecodeStatus::invalid_character;
    if (!(b0 & 0x20)) {
        // offset + 1 >= size means the sequence runs past the end. Overlong forms are decoded, not
        // refused, so C0 81 gives 1.
        if (offset + 1 >= size || !is_continuation(s[offset + 1])) return DecodeStatus::invalid_character;
        cp = (std::uint32_t(b0 & 0x1F) << 6) | (s[offset + 1] & 0x3F);
        offset += 2;
        return DecodeStatus::ok;
    }
    if (!(b0 & 0x10)) {
        if (offset + 2 >= size || !is_continuation(s[offset + 1]) || !is_continuation(s[offset + 2]))
            return DecodeStatus::invalid_character;
        // For example, E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC.
        cp = (std::uint32_t(b0 & 0x0F) << 12) | (std::uint32_t(s[offset + 1] & 0x3F) << 6) | (s[offset + 2] & 0x3F);
        offset += 3;
        return DecodeStatus::ok;
    }
    if (!(b0 & 0x08)) {
        if (offset + 3 >= size || !is_continuation(s[offset + 1]) || !is_continuation(s[offset + 2]) ||
            !is_continuation(s[offset + 3]))
            return DecodeStatus::invalid_character;
        cp = (std::uint32_t(b0 & 0x07) << 18) | (std::uint32_t(s[offset + 1] & 0x3F) << 12) |
             (std::uint32_t(s[offset + 2] & 0x3F) << 6) | (s[offset + 3] & 0x3F);
        offset += 4;
        return DecodeStatus::ok;
    }
    // Lead bytes 0xF8 to 0xFF are the only case reported as failed_to_convert.
    return DecodeStatus::failed_to_convert;
}

// Alphabet code point of each byte: the printable Latin-1 bytes stand for
// themselves, the other 68 for U+0100 upwards in byte order.
std::array<std::uint32_t, 256> byte_alphabet() {
    std::array<std::uint32_t, 256> cps{};
    // next counts up for each unprintable byte in byte order. So 0x00 maps to U+0100, the space
    // 0x20 to U+0120, and 0xAD, the last of the 68, to U+0143.
    std::uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        cps[b] = printable ? std::uint32_t(b) : next++;
    }
    return cps;
}

// Indexed by byte value: a complete map of the 256 bytes.
const std::array<std::string, 256>& byte_to_utf8_map() {
    // Built once on first use; initialization of a function-local static is thread-safe in C++11
    // and later.
    static const std::array<std::string, 256> map = [] {
        std::array<std::string, 256> m;
        const auto cps = byte_alphabet();
        for (int b = 0; b < 256; ++b) m[b] = codepoint_to_utf8(cps[b]);
        return m;
    }();
    return map;
}

const std::unordered_map<std::string, std::uint8_t>& utf8_to_byte_map() {
    static const std::unordered_map<std::string, std::uint8_t> map = [] {
        std::unordered_map<std::string, std::uint8_t> m;
        const auto cps = byte_alphabet();
        // The 256 alphabet code points are all distinct, so every emplace adds an entry.
        for (int b = 0; b < 256; ++b) m.emplace(codepoint_to_utf8(cps[b]), std::uint8_t(b));
        return m;
    }();
    return map;
}

}  // namespace

std::size_t utf8_sequence_length(std::uint8_t lead) {
    // The table is indexed by the lead's top four bits. Nibbles 0x0 to 0xB give 1, continuation
    // bytes included; 0xC and 0xD give 2, 0xE gives 3, and 0xF gives 4, which covers 0xF8 to 0xFF
    // too.
    static constexpr std::uint8_t kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLengths[lead >> 4];
}

std::uint32_t decode_utf8_codepoint(const std::string& text, std::size_t& offset) {
    std::uint32_t cp = 0;
    switch (decode_at(text.data(), text.size(), offset, cp)) {
        case DecodeStatus::ok:
            return cp;
        case DecodeStatus::invalid_character:
            throw std::invalid_argument("invalid character");
        case DecodeStatus::failed_to_convert:
            break;
    }
    throw std::invalid_argument("failed to convert utf8 to codepoint");
}

std::size_t append_utf8_codepoints(const std::string& text, std::size_t offset, std::size_t count,
                                   std::vector<std::uint32_t>& out) {
    // count limits code points, not bytes. A bad byte is skipped alone and becomes U+FFFD, so each
    // pass advances. The returned offset lets a caller resume.
    for (; count > 0 && offset < text.size(); --count) {
        std::uint32_t cp = 0;
        if (decode_at(text.data(), text.size(), offset, cp) == DecodeStatus::ok) {
            out.push_back(cp);
        } else {
            ++offset;
            out.push_back(0xFFFD);
        }
    }
    return offset;
}

std::vector<std::uint32_t> utf8_to_codepoints(const std::string& text) {
    std::vector<std::uint32_t> out;
    // A text has at most one code point per byte, so this reserve is enough and passing
    // text.size() as count never cuts the text short.
    out.reserve(text.size());
    append_utf8_codepoints(text, 0, text.size(), out);
    return out;
}

void append_codepoint_utf8(std::string& out, std::uint32_t cp) {
    if (cp <= 0x7F) {
        out.push_back(char(cp));
    } else if (cp <= 0x7FF) {
        out.push_back(char(0xC0 | ((cp >> 6) & 0x1F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(char(0xE0 | ((cp >> 12) & 0x0F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(char(0xF0 | ((cp >> 18) & 0x07)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        // Values above U+10FFFF have no UTF-8 form here and throw.
        throw std::invalid_argument("invalid codepoint");
    }
}

std::string codepoint_to_utf8(std::uint32_t cp) {
    std::string out;
    append_codepoint_utf8(out, cp);
    return out;
}

const std::vector<CodepointFlags>& codepoint_flags_table() {
    static const std::vector<CodepointFlags> table = build_codepoint_flags_table();
    return table;
}

CodepointFlags codepoint_flags(std::uint32_t cp) {
    const auto& table = codepoint_flags_table();
    // Code points past the end of the table report undefined rather than indexing out of range.
    return cp < table.size() ? table[cp] : codepoint_flag::undefined;
}

CodepointFlags first_codepoint_flags(const std::string& text) {
    if (text.empty()) return codepoint_flag::undefined;
    std::size_t offset = 0;
    // Only the first code point is decoded, and a malformed start throws from
    // decode_utf8_codepoint.
    return codepoint_flags(decode_utf8_codepoint(text, offset));
}

std::uint32_t to_lower_codepoint(std::uint32_t cp) {
    // lowercase_pairs must be sorted by source; a code point with no pair maps to itself.
    const auto it = std::lower_bound(lowercase_pairs.begin(), lowercase_pairs.end(), cp,
                                     [](const CodepointPair& p, std::uint32_t v) { return p.source < v; });
    return it != lowercase_pairs.end() && it->source == cp ? it->target : cp;
}

std::vector<std::uint32_t> nfd_base_codepoints(const std::vector<std::uint32_t>& cps) {
    std::vector<std::uint32_t> out(cps.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const std::uint32_t cp = cps[i];
        // upper_bound finds the first range starting after cp, so the one before it is the last
        // range starting at or below cp. cp takes that range's base only if the range also reaches
        // cp. The table must be sorted by first.
        const auto after = std::upper_bound(decomposition_ranges.begin(), decomposition_ranges.end(), cp,
                                            [](std::uint32_t v, const DecompositionRange& r) { return v < r.first; });
        const DecompositionRange& r = *(after - 1);  // entry {0, 0, 0} always precedes
        out[i] = (cp >= r.first && cp <= r.last) ? r.base : cp;
    }
    return out;
}

bool is_han_codepoint(std::uint32_t cp) {
    // Covers the CJK ideograph blocks, their extensions and the compatibility ideographs, tested
    // in no set order.
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
           (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0x2CEB0 && cp <= 0x2EBEF) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// Returns a copy of the cached alphabet string.
std::string byte_to_utf8(std::uint8_t byte) { return byte_to_utf8_map()[byte]; }

std::uint8_t utf8_to_byte(const std::string& utf8) {
    const auto& map = utf8_to_byte_map();
    const auto it = map.find(utf8);
    // Any string that is not one of the 256 alphabet strings throws.
    if (it == map.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

bool find_utf8_byte(const std::string& utf8, std::uint8_t& byte) {
    // The alphabet's code points all lie below U+0144; index them directly.
    static const std::array<std::int16_t, 0x144> by_codepoint = [] {
        std::array<std::int16_t, 0x144> table;
        table.fill(-1);
        const auto cps = byte_alphabet();
        for (int b = 0; b < 256; ++b) table[cps[b]] = std::int16_t(b);
        return table;
    }();
    // Alphabet strings are one or two UTF-8 bytes, so other lengths are refused before decoding.
    if (utf8.empty() || utf8.size() > 2) return false;
    std::size_t offset = 0;
    std::uint32_t cp = 0;
    // Requiring offset to reach the end refuses a two-byte string that holds two ASCII characters.
    if (decode_at(utf8.data(), utf8.size(), offset, cp) != DecodeStatus::ok || offset != utf8.size()) return false;
    // An overlong form such as C1 A1 still decodes, here to 'a', and is refused by the length
    // check that follows.
    if (cp >= by_codepoint.size() || by_codepoint[cp] < 0) return false;
    // Only the shortest form is an alphabet string.
    if (utf8.size() != (cp < 0x80 ? 1u : 2u)) return false;
    byte = std::uint8_t(by_codepoint[cp]);
    return true;
}

void append_byte_level(std::string& out, const char* bytes, std::size_t size) {
    const auto& alphabet = byte_to_utf8_map();
    // The unsigned cast keeps bytes 0x80 and up from indexing with a negative value.
    for (std::size_t i = 0; i < size; ++i) out += alphabet[static_cast<unsigned char>(bytes[i])];
}

std::vector<std::string> byte_level_encode_words(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    std::string normalized;
    for (const std::string& word : words) {
        // Re-encode the decoded code points: invalid bytes become U+FFFD and
        // overlong forms their shortest encoding.
        normalized.clear();
        std::size_t offset = 0;
        while (offset < word.size()) {
            const auto b = static_cast<std::uint8_t>(word[offset]);
            // ASCII bytes are copied without calling decode_at.
            if (b < 0x80) {
                normalized.push_back(char(b));
                ++offset;
                continue;
            }
            std::uint32_t cp = 0;
            // A bad byte advances the offset by one and becomes U+FFFD (EF BF BD), which then
            // spells as three alphabet characters.
            if (decode_at(word.data(), word.size(), offset, cp) != DecodeStatus::ok) {
                ++offset;
                cp = 0xFFFD;
            }
            append_codepoint_utf8(normalized, cp);
        }
        std::string encoded;
        // Every alphabet code point is below U+0800, so each byte becomes at most two bytes and
        // twice the size is enough.
        encoded.reserve(normalized.size() * 2);
        append_byte_level(encoded, normalized.data(), normalized.size());
        out.push_back(std::move(encoded));
    }
    return out;
}

}  // namespace engine::tokenizers
