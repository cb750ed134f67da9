/*
 * Unit tests for the UTF-8 helpers. They cover decoding one codepoint at an offset, whole-string
 * decoding that replaces bad bytes, encoding a codepoint, lead-byte lengths and category flags,
 * lowercase and NFD base mapping, and Han range checks. They also cover the 256-entry byte
 * alphabet with its reverse lookups and whole-word byte-level encoding. Each test calls the
 * helpers directly on literal byte strings built with bytes() and compares exact results and
 * exception messages; no state is shared between tests.
 */
#include "tokenizers/codepoints.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace engine::tokenizers {
namespace {

using Cps = std::vector<std::uint32_t>;

// Builds a string from integer byte values so a test can spell invalid or non-ASCII sequences
// without relying on string-literal hex escapes.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(char(v));
    return s;
}

TEST(Codepoints, DecodeUtf8Codepoint) {
    struct Case {
        std::string text;
        std::uint32_t cp;
        std::size_t advance;
    };
    // The decoder is permissive. An overlong two-byte form (C0 80) yields 0, a surrogate form
    // yields 0xD800, and four-byte forms above U+10FFFF yield 0x110000 and 0x1FFFFF. Each case
    // advances the offset by the full sequence length.
    for (const Case& c :
         {Case{bytes({0xC3, 0xA9}), 0xE9, 2}, Case{bytes({0xC0, 0x80}), 0, 2},
          Case{bytes({0xED, 0xA0, 0x80}), 0xD800, 3}, Case{bytes({0xF4, 0x90, 0x80, 0x80}), 0x110000, 4},
          Case{bytes({0xF7, 0xBF, 0xBF, 0xBF}), 0x1FFFFF, 4}, Case{"A", 0x41, 1}}) {
        std::size_t offset = 0;
        EXPECT_EQ(decode_utf8_codepoint(c.text, offset), c.cp);
        EXPECT_EQ(offset, c.advance);
    }
    struct Bad {
        std::string text;
        const char* message;
    };
    // A stray continuation byte, a lead byte followed by ASCII, and a truncated sequence all
    // report "invalid character". A lead byte of 0xF8 fails with a different message.
    for (const Bad& b :
         {Bad{bytes({0x80}), "invalid character"}, Bad{bytes({0xC3, 0x41}), "invalid character"},
          Bad{bytes({0xE2, 0x82}), "invalid character"}, Bad{bytes({0xF8}), "failed to convert utf8 to codepoint"}}) {
        std::size_t offset = 0;
        try {
            decode_utf8_codepoint(b.text, offset);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
        // On every failure the offset stays at its starting value, so a caller can substitute a
        // replacement and step past the bad byte itself.
        EXPECT_EQ(offset, 0u);
    }
}

// utf8_to_codepoints never throws here. A bad sequence is replaced one byte at a time and decoding
// resumes at the next byte, so in C3 41 the letter after the bad lead byte survives.
TEST(Codepoints, Utf8ToCodepointsReplacesEachBadByte) {
    EXPECT_EQ(utf8_to_codepoints(""), Cps{});
    // The truncated three-byte sequence gives two U+FFFD values, one per byte, not one for the
    // whole sequence.
    EXPECT_EQ(utf8_to_codepoints(bytes({0x61, 0xE2, 0x82})), (Cps{0x61, 0xFFFD, 0xFFFD}));
    EXPECT_EQ(utf8_to_codepoints(bytes({0xC3, 0x41})), (Cps{0xFFFD, 0x41}));
    EXPECT_EQ(utf8_to_codepoints(bytes({0xFF})), (Cps{0xFFFD}));
    EXPECT_EQ(utf8_to_codepoints("a\xE2\x82\xAC\xF0\x9F\x98\x80"), (Cps{0x61, 0x20AC, 0x1F600}));
}

// The cases sit on each length boundary (0x7F/0x80, 0x7FF/0x800, 0xFFFF/0x10000) plus the highest
// codepoint. The surrogate 0xD800 is encoded rather than refused.
TEST(Codepoints, CodepointToUtf8) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {{0x7F, bytes({0x7F})},
                                                                      {0x80, bytes({0xC2, 0x80})},
                                                                      {0x7FF, bytes({0xDF, 0xBF})},
                                                                      {0x800, bytes({0xE0, 0xA0, 0x80})},
                                                                      {0xD800, bytes({0xED, 0xA0, 0x80})},
                                                                      {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
                                                                      {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
                                                                      {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})}};
    for (const auto& [cp, utf8] : cases) EXPECT_EQ(codepoint_to_utf8(cp), utf8) << std::hex << cp;
    // The inner handler checks the message, then rethrows so EXPECT_THROW still sees the exception
    // type. 0x110000 is the first value refused.
    EXPECT_THROW(
        {
            try {
                codepoint_to_utf8(0x110000);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "invalid codepoint");
                throw;
            }
        },
        std::invalid_argument);
}

TEST(Codepoints, SequenceLengthAndFlags) {
    // Every lead byte below 0xC0, including the continuation byte 0x9F, reports length 1, and 0xFF
    // reports 4. No lead byte in these cases reports 0.
    for (auto [lead, len] :
         std::vector<std::pair<int, std::size_t>>{{0x41, 1}, {0x9F, 1}, {0xC3, 2}, {0xE2, 3}, {0xF0, 4}, {0xFF, 4}})
        EXPECT_EQ(utf8_sequence_length(std::uint8_t(lead)), len) << lead;
    EXPECT_EQ(codepoint_flags(0x41), 0x0C04);
    // Codepoints past U+10FFFF, up to the full 32-bit maximum, all get the same 0x0001 result.
    for (std::uint32_t cp : {0x110000u, 0x200000u, 0xFFFFFFFFu}) EXPECT_EQ(codepoint_flags(cp), 0x0001);
    // Empty text gets the same 0x0001 result as an out-of-range codepoint. Only the first
    // codepoint is read, so the trailing 'x' on the next line has no effect.
    EXPECT_EQ(first_codepoint_flags(""), 0x0001);
    EXPECT_EQ(first_codepoint_flags("\xE4\xB8\x80x"), codepoint_flag::letter);
    // Unlike utf8_to_codepoints, this helper throws on a bad lead byte instead of replacing it.
    EXPECT_THROW(first_codepoint_flags(bytes({0x80, 0x41})), std::invalid_argument);
}

TEST(Codepoints, CaseDecompositionAndHan) {
    for (auto [cp, lower] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x41, 0x61},
                                                                                 {0x130, 0x69},
                                                                                 {0x1E9E, 0xDF},
                                                                                 {0x3A3, 0x3C3},
                                                                                 {0x1C5, 0x1C6},
                                                                                 {0x61, 0x61},
                                                                                 {0x110000, 0x110000}})
        EXPECT_EQ(to_lower_codepoint(cp), lower) << std::hex << cp;
    // Only the first codepoint of each decomposition is kept. Precomposed letters lose their
    // marks, the Hangul syllable 0xAC01 gives 0x1100, and codepoints without a decomposition (0,
    // 0xC6, 0x110000) pass through unchanged.
    EXPECT_EQ(nfd_base_codepoints({0xE9, 0x41, 0xAC01, 0x0, 0xC5, 0xC6, 0x110000}),
              (Cps{0x65, 0x41, 0x1100, 0x0, 0x41, 0xC6, 0x110000}));
    // The range ends are probed: 0x9FFF, 0x2EBEF and 0x2FA1F are inside, and 0x2EBF0, just past
    // one end, is outside.
    for (std::uint32_t cp : {0x4E00u, 0x9FFFu, 0x3400u, 0xF900u, 0x2EBEFu, 0x2FA1Fu}) EXPECT_TRUE(is_han_codepoint(cp));
    for (std::uint32_t cp : {0xA000u, 0x2EBF0u, 0x30000u, 0x41u}) EXPECT_FALSE(is_han_codepoint(cp));
}

TEST(Codepoints, ByteAlphabet) {
    // Printable bytes map to themselves (0x41, 0xFF). The rest are numbered upward from 0x100 in
    // byte order, so 0x00→0x100, 0x0A→0x10A, 0x20→0x120, 0x7F→0x121, 0xA0→0x142 and 0xAD→0x143.
    const std::vector<std::pair<int, std::uint32_t>> cases = {{0x20, 0x120}, {0x0A, 0x10A}, {0x41, 0x41},
                                                              {0x7F, 0x121}, {0xA0, 0x142}, {0xAD, 0x143},
                                                              {0xFF, 0xFF},  {0x00, 0x100}};
    for (auto [b, cp] : cases) EXPECT_EQ(byte_to_utf8(std::uint8_t(b)), codepoint_to_utf8(cp)) << b;
    EXPECT_EQ(byte_to_utf8(0x20), bytes({0xC4, 0xA0}));
    std::set<std::string> distinct;
    // Every byte round-trips through both reverse lookups, and the set size checked below proves
    // no two bytes share a text.
    for (int b = 0; b < 256; ++b) {
        const std::string s = byte_to_utf8(std::uint8_t(b));
        distinct.insert(s);
        EXPECT_EQ(utf8_to_byte(s), b);
        std::uint8_t found = 0;
        EXPECT_TRUE(find_utf8_byte(s, found));
        EXPECT_EQ(found, b);
    }
    std::uint8_t unused = 0;
    // find_utf8_byte returns false for two characters, empty text, an overlong sequence, the
    // codepoint just above 0x143, a non-alphabet character and a lone lead byte.
    for (const std::string& s : {std::string("ab"), std::string(""), bytes({0xC0, 0xA1}), codepoint_to_utf8(0x144),
                                 codepoint_to_utf8(0x4E2D), bytes({0xC4})})
        EXPECT_FALSE(find_utf8_byte(s, unused));
    EXPECT_EQ(distinct.size(), 256u);
    // utf8_to_byte reports an unknown text with std::out_of_range carrying the map's own message,
    // so it must only be given alphabet texts.
    try {
        utf8_to_byte("ab");
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
}

TEST(Codepoints, ByteLevelEncodeWords) {
    // Words are encoded independently, one output per input. The empty word stays empty, and the
    // byte 0xFF is first replaced by U+FFFD, whose three bytes are then mapped one by one.
    const auto encoded = byte_level_encode_words({"hi yo", "", bytes({0x61, 0xFF}), bytes({0xC0, 0x80})});
    ASSERT_EQ(encoded.size(), 4u);
    EXPECT_EQ(encoded[0], "hi" + codepoint_to_utf8(0x120) + "yo");
    EXPECT_EQ(encoded[1], "");
    EXPECT_EQ(encoded[2], "a" + codepoint_to_utf8(0xEF) + codepoint_to_utf8(0xBF) + codepoint_to_utf8(0xBD));
    EXPECT_EQ(encoded[3], codepoint_to_utf8(0x100)) << "an overlong NUL is re-encoded as the byte 0";
    try {
        // A sequence above U+10FFFF is not replaced but fails the whole call with "invalid
        // codepoint".
        byte_level_encode_words({"ok", bytes({0xF5, 0x80, 0x80, 0x80})});
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid codepoint");
    }
}

}  // namespace
}  // namespace engine::tokenizers
