#pragma once
// UTF-8 conversion and per-code-point queries of the tokenizer layer, and the
// byte-level BPE alphabet (a fixed one-to-one mapping of the 256 byte values
// onto printable code points).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizers/unicode_tables.h"

namespace engine::tokenizers {

// Length 1 to 4 of a UTF-8 sequence from its lead byte's high nibble
// (continuation bytes count as 1, 0xF8-0xFF as 4).
std::size_t utf8_sequence_length(std::uint8_t lead);

// Decodes the sequence starting at `offset` (< text.size()) and advances the
// offset past it. Malformed input throws std::invalid_argument ("invalid
// character", or "failed to convert utf8 to codepoint" for lead bytes
// 0xF8-0xFF) and leaves the offset unchanged. Overlong forms, surrogates and
// values up to 0x1FFFFF are returned as decoded.
std::uint32_t decode_utf8_codepoint(const std::string& text, std::size_t& offset);

// All code points of the text; U+FFFD for each byte at which decoding fails.
std::vector<std::uint32_t> utf8_to_codepoints(const std::string& text);
// Appends at most `count` code points decoded (as above) from byte `offset`
// on; returns the byte offset after them. Decoding a text in steps this way
// gives the same code points as decoding it whole.
std::size_t append_utf8_codepoints(const std::string& text, std::size_t offset, std::size_t count,
                                   std::vector<std::uint32_t>& out);

// UTF-8 of a code point; std::invalid_argument "invalid codepoint" above 0x10FFFF.
std::string codepoint_to_utf8(std::uint32_t cp);
// Appends the UTF-8 of a code point (same rules as codepoint_to_utf8).
void append_codepoint_utf8(std::string& out, std::uint32_t cp);

// Flag word of a code point; `undefined` for values from 0x110000 up.
CodepointFlags codepoint_flags(std::uint32_t cp);
// The flag words of code points 0 to 0x10FFFF, indexed by code point.
const std::vector<CodepointFlags>& codepoint_flags_table();
// Flags of the first code point of the text; `undefined` for an empty text.
CodepointFlags first_codepoint_flags(const std::string& text);

// Simple lower-case mapping, or the code point itself.
std::uint32_t to_lower_codepoint(std::uint32_t cp);
// Each code point replaced by the first code point of its canonical decomposition.
std::vector<std::uint32_t> nfd_base_codepoints(const std::vector<std::uint32_t>& cps);
// Inside one of the nine CJK ideograph ranges.
bool is_han_codepoint(std::uint32_t cp);

// UTF-8 of the byte's alphabet code point.
std::string byte_to_utf8(std::uint8_t byte);
// The byte whose alphabet code point the string encodes; std::out_of_range
// when the string is not one of the 256 alphabet characters.
std::uint8_t utf8_to_byte(const std::string& utf8);
// Non-throwing form: false when the string is not an alphabet character.
bool find_utf8_byte(const std::string& utf8, std::uint8_t& byte);
// Each word's bytes (after replacing invalid UTF-8 by U+FFFD) spelled in the
// byte alphabet. A sequence decoding above 0x10FFFF fails with "invalid codepoint".
// Appends each byte of `bytes` spelled as its alphabet character.
void append_byte_level(std::string& out, const char* bytes, std::size_t size);
std::vector<std::string> byte_level_encode_words(const std::vector<std::string>& words);

}  // namespace engine::tokenizers
