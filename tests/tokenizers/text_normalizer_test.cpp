/*
 * Checks TextNormalizer, which reads a tokenizer's normalizer JSON into a list of Unicode normal
 * forms and applies them in order to UTF-8 text. The tests pin which JSON shapes are read or
 * refused, hand-worked cases for each form, the report of no change, and a randomized comparison
 * against utf8proc normalizing the same text in a single call. normalize returns whether the text
 * changed and writes its output only when it did.
 */
#include "tokenizers/text_normalizer.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <random>
#include <string>

#include "spec/json_value.h"
#include "support/error_text.h"
#include "tokenizers/codepoints.h"

namespace engine::tokenizers {
namespace {

using engine::test::error_of;

// Returns the output when normalize reports a change and the input otherwise, so each case
// compares one string whatever the report.
std::string normalized(const TextNormalizer& normalizer, const std::string& text) {
    std::string out = "untouched";
    return normalizer.normalize(text, out) ? out : text;
}

// The parsed value stays alive for the call; from_json takes a pointer and also accepts nullptr
// for an absent normalizer.
TextNormalizer from_json_text(const std::string& json) {
    const spec::JsonValue value = spec::parse_json(json);
    return TextNormalizer::from_json(&value);
}

// Nested Sequences flatten into one list in document order. An unsupported type is named in the
// error. A Sequence without normalizers, a null entry, a missing type key or a non-object value is
// reported as malformed.
TEST(TextNormalizer, ReadsTheDeclaredForms) {
    EXPECT_TRUE(TextNormalizer::from_json(nullptr).empty());
    EXPECT_TRUE(from_json_text("null").empty());
    EXPECT_EQ(from_json_text(R"({"type":"NFKD"})").forms(), std::vector<NormalForm>{NormalForm::kNfkd});
    EXPECT_EQ(from_json_text(R"({"type":"Sequence","normalizers":[{"type":"NFD"},
      {"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"NFC"}]}]})")
                  .forms(),
              (std::vector<NormalForm>{NormalForm::kNfd, NormalForm::kNfkc, NormalForm::kNfc}));
    const std::pair<const char*, std::string> refused[] = {
        {R"({"type":"Lowercase"})", "llama BPE tokenizer does not support the normalizer: Lowercase"},
        {R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Replace"}]})",
         "llama BPE tokenizer does not support the normalizer: Replace"},
        {R"({"type":"Sequence"})", "llama BPE tokenizer normalizer is malformed"},
        {R"({"type":"Sequence","normalizers":[null]})", "llama BPE tokenizer normalizer is malformed"},
        {R"({"kind":"NFC"})", "llama BPE tokenizer normalizer is malformed"},
        {R"("NFC")", "llama BPE tokenizer normalizer is malformed"},
    };
    // Each refused JSON text doubles as its failure label.
    for (const auto& [json, message] : refused) EXPECT_EQ(error_of([&] { from_json_text(json); }), message) << json;
    EXPECT_STREQ(normalizer_unicode_version(), "15.0.0");
}

TEST(TextNormalizer, NormalizesEachForm) {
    const TextNormalizer nfc({NormalForm::kNfc}), nfd({NormalForm::kNfd});
    const TextNormalizer nfkc({NormalForm::kNfkc}), nfkd({NormalForm::kNfkd});
    struct Case {
        const TextNormalizer& form;
        std::string in, out;
    };
    const Case cases[] = {
        {nfc, "cafe\xCC\x81!", "caf\xC3\xA9!"},
        {nfc, "\xE2\x84\xAB", "\xC3\x85"},  // U+212B ANGSTROM SIGN -> U+00C5
        {nfc,
         "a=\xCC\xB8"
         "b",
         "a\xE2\x89\xA0"
         "b"},                                                          // = U+0338 -> U+2260
        {nfc, "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", "\xEA\xB0\x81"},  // Hangul L V T -> U+AC01
        {nfc, "\xEA\xB0\x80\xE1\x86\xA8", "\xEA\xB0\x81"},              // LV syllable + T
        {nfc, "\xE0\xAD\x87\xE0\xAC\xBE", "\xE0\xAD\x8B"},              // Oriya: a second of class 0
        {nfc, "q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"},                // reordered, nothing composes
        {nfc, "e\xFF\xCC\x81", "e\xFF\xCC\x81"},                        // nothing composes across a bad byte
        {nfc,
         "\xCC\x81"
         "e\xCC\x81",
         "\xCC\x81\xC3\xA9"},                   // a leading mark stays
        {nfc, "\xEF\xAC\x81", "\xEF\xAC\x81"},  // U+FB01 ligature is canonical
        {nfd, "caf\xC3\xA9", "cafe\xCC\x81"},
        {nfd, "\xEA\xB0\x81", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"},
        {nfkc,
         "\xEF\xAC\x81"
         "x\xC2\xB2",
         "fix2"},
        {nfkc, "\xEF\xBC\xA1\xCC\x81", "\xC3\x81"},                      // fullwidth A + acute -> U+00C1
        {nfkd, "\xEF\xBD\xB6\xEF\xBE\x9E", "\xE3\x82\xAB\xE3\x82\x99"},  // halfwidth ka + voiced mark
    };
    for (const Case& c : cases) EXPECT_EQ(normalized(c.form, c.in), c.out) << c.in;

    // Text already in the form reports no change, and a sequence applies its forms in turn.
    std::string out = "untouched";
    // Already-normal texts, the empty one included, report no change and leave out as it was, so
    // out is only written on change.
    for (const char* text :
         {"plain ASCII", "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", ""})
        EXPECT_FALSE(nfc.normalize(text, out)) << text;
    EXPECT_EQ(out, "untouched");
    // A sequence runs its forms in turn: NFD then NFC ends composed, while NFC then NFD gives back
    // the input unchanged, so here the last form decides the result.
    EXPECT_EQ(normalized(TextNormalizer({NormalForm::kNfd, NormalForm::kNfc}), "\xE2\x84\xAB"), "\xC3\x85");
    EXPECT_EQ(normalized(TextNormalizer({NormalForm::kNfc, NormalForm::kNfd}), "e\xCC\x81"), "e\xCC\x81");
}

// Random text from characters that compose, decompose, reorder or block,
// against the library's own normalization of the whole text at once.
TEST(TextNormalizer, MatchesWholeTextNormalization) {
    const std::uint32_t pool[] = {'a',    'e',     'A',     'q',     ' ',    '=',    0xE9,   0xC5,   0x212B, 0x2126,
                                  0x0300, 0x0301,  0x0308,  0x0323,  0x0327, 0x0338, 0x0344, 0x0345, 0x03B1, 0x0391,
                                  0x1F00, 0x0B47,  0x0B3E,  0x0B57,  0x0DD9, 0x0DCF, 0x0DDF, 0x1100, 0x1161, 0x11A8,
                                  0xAC00, 0xAC01,  0x3099,  0x309A,  0x304B, 0x30AB, 0xFF76, 0xFF9E, 0xFB01, 0x00B2,
                                  0x2460, 0xF900,  0x0F71,  0x0F72,  0x0F73, 0x0F80, 0x1E0B, 0x1E63, 0x0CC6, 0x0CC2,
                                  0x0CD5, 0x110BA, 0x11099, 0x1D15E, 0x4E00};
    // Each form is paired with the utf8proc options that produce it, all with UTF8PROC_STABLE, so
    // the expected text comes from the library in one call.
    const std::pair<NormalForm, utf8proc_option_t> forms[] = {
        {NormalForm::kNfc, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE)},
        {NormalForm::kNfd, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE)},
        {NormalForm::kNfkc, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT)},
        {NormalForm::kNfkd, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT)},
    };
    // The fixed seed makes every run draw the same 1600 texts, 400 per form, so a failure
    // reproduces exactly.
    std::mt19937 rng(31);
    for (const auto& [form, options] : forms) {
        const TextNormalizer normalizer({form});
        for (int trial = 0; trial < 400; ++trial) {
            std::string text;
            // Each text has 1 to 12 code points, since rng() % 12 ranges 0 to 11, drawn with
            // repeats from the pool.
            for (int n = 1 + int(rng() % 12); n > 0; --n) append_codepoint_utf8(text, pool[rng() % std::size(pool)]);
            utf8proc_uint8_t* whole = nullptr;
            // utf8proc_map mallocs the result and returns its length, negative on error; the
            // buffer is copied into a string and then freed with std::free.
            const utf8proc_ssize_t length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                                         utf8proc_ssize_t(text.size()), &whole, options);
            ASSERT_GE(length, 0);
            const std::string expected(reinterpret_cast<const char*>(whole), std::size_t(length));
            std::free(whole);
            EXPECT_EQ(normalized(normalizer, text), expected) << "form " << int(form) << ": " << text;
        }
    }
}

}  // namespace
}  // namespace engine::tokenizers
