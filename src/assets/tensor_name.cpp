/*
 * Checks and escapes tensor names one byte sequence at a time. Both public functions walk the name
 * with utf8_sequence_at, which gives the length of a strict UTF-8 sequence at an offset or 0.
 * tensor_name_fault stops at the first bad sequence. printable_tensor_name copies good sequences
 * whole, but escapes a bad or control byte and goes on from the very next byte, so a broken lead
 * byte never swallows the bytes after it.
 */
#include "assets/tensor_name.h"

#include <cstdint>

namespace engine::assets {
namespace {

// Length of the well-formed UTF-8 sequence at `offset`, or 0 when the bytes
// there are not one.
std::size_t utf8_sequence_at(std::string_view text, std::size_t offset) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[offset + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // A0 as the lowest second byte after E0 refuses overlong three-byte forms such as E0 80
        // 80, which would encode U+0000.
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // The length test comes first, so byte(1) is never read past the end: a lone trailing C3 gives
    // length 2 against 1 remaining byte and returns 0.
    if (length > text.size() - offset || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

std::optional<std::string> tensor_name_fault(std::string_view name) {
    // NUL is searched for first because 0x00 is below 0x80 and would otherwise pass as a valid
    // one-byte sequence.
    if (name.find('\0') != std::string_view::npos) return std::string("tensor name holds a NUL byte");
    for (std::size_t offset = 0; offset < name.size();) {
        const std::size_t length = utf8_sequence_at(name, offset);
        if (length == 0) return std::string("tensor name is not valid UTF-8");
        offset += length;
    }
    return std::nullopt;
}

std::string printable_tensor_name(std::string_view name) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (std::size_t offset = 0; offset < name.size();) {
        const auto c = static_cast<std::uint8_t>(name[offset]);
        const std::size_t length = utf8_sequence_at(name, offset);
        // Backslash is doubled so that a literal backslash in the name cannot be read as the start
        // of a \xNN escape.
        if (c == '\\') {
            out += "\\\\";
        } else if (length == 0 || c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.append(name.substr(offset, length));
            offset += length;
            continue;
        }
        // An escaped byte advances by one only.
        ++offset;
    }
    return out;
}

}  // namespace engine::assets
