/*
 * Maps a pre-tokenizer index to its ordered split patterns and byte-level flag, and builds the
 * encoder's input fragments. The chosen pattern texts are copied out of the patterns header, so
 * the returned set owns its strings. A raw-text fragment keeps only a pointer to the caller's
 * string plus a checked range, so that string must outlive the fragment; a token fragment carries
 * just an id.
 */
#include "tokenizers/pre_tokenizer.h"

#include <stdexcept>

#include "tokenizers/pre_tokenizer_patterns.h"

namespace engine::tokenizers {

LlamaBpeRegexSet make_pre_tokenizer_regex_set(std::int32_t index) {
    using namespace patterns;
    // Copies each view into an owned std::string in list order, since that order decides which
    // pattern cuts first; only the newline rows pass byte_encode false.
    auto set = [](std::initializer_list<std::string_view> list, bool byte_encode = true) {
        LlamaBpeRegexSet s;
        for (std::string_view p : list) s.patterns.emplace_back(p);
        s.byte_encode = byte_encode;
        return s;
    };
    // The unsigned cast turns every negative index into a value above 47, so negatives reach
    // default without a separate test; e.g. -1 becomes 4294967295.
    switch (static_cast<std::uint32_t>(index)) {
        case 0:
        case 2:
        case 3:
        case 32:
            return set({words_digit_triples});
        case 1:
            return set({words_digit_triples_space_cascade});
        case 4:
            return set({cr_lf, cased_letter_runs, ascii_fullwidth_punctuation_runs, trailing_whitespace,
                        cjk_hangul_runs, number_runs});
        case 5:
        case 6:
        case 7:
            return set({number_triples, cjk_kana_runs, punctuation_prefixed_words});
        case 8:
            return set({hangul_cjk_punctuation_runs, cased_words_single_numbers});
        case 9:
            return set({cr_lf, space_letter_runs, space_punctuation_runs, cjk_hangul_runs, single_number});
        case 10:
            return set({punctuation_symbol_runs_with_grave, space_prefixed_words, ascii_digit_triples});
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
        case 17:
            return set({single_number, space_prefixed_words});
        case 18:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
            return set({space_prefixed_words});
        case 24:
        case 25:
        case 27:
        case 28:
        case 43:
            return set({words_single_digits});
        case 26:
            return set({words_with_marks_single_digits});
        case 29:
        case 30:
        case 31:
            return set({non_punctuation_runs});
        case 33:
            return set({non_punctuation_runs, single_number});
        case 34:
            return set({case_split_words_single_numbers});
        case 35:
            return set({sentinel_tags, image_letter_codes, tab_newline_indents, single_number, single_punctuation,
                        space_prefixed_words});
        case 36:
        case 37:
            return set({case_split_words_number_triples});
        case 38:
            return set({digit_groups_lookahead, cased_words_number_triples});
        case 39:
            return set({han_runs});
        case 40:
            return set({number_runs, thousands_boundaries});
        case 41:
            return set({words_single_digits_compact});
        case 42:
            return set({words_single_digits_no_newline_punctuation});
        case 44:
            return set({digit_groups_from_end, asian_script_runs, punctuation_prefixed_words});
        case 45:
            return set({spaced_letter_words});
        case 46:
        case 47:
            // The only row with byte re-encoding off; its pieces are lines and newline runs, e.g.
            // "a\nb" gives "a", "\n" and "b".
            return set({newline_runs}, false);
        default:
            return set({punctuation_symbol_runs, space_prefixed_words, number_runs, ascii_digit_triples});
    }
}

// Stores the address of text, not a copy, and text() reads it later, so the caller's string must
// stay alive while the fragment is in use.
LlamaBpeFragment::LlamaBpeFragment(const std::string& text, std::int64_t offset, std::int64_t length)
    : kind(kRawText), token_id(-1), offset(offset), length(length), text_(&text) {
    // The negative-offset test runs first, so the casts cannot wrap it, and the 64-bit unsigned
    // sum cannot overflow; e.g. offset 5 with length 3 passes on an 8-byte text, length 4 throws.
    if (offset < 0 || length < 1 ||
        static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(length) > text.size())
        throw std::runtime_error("invalid raw fragment passed to llama tokenizer");
}

// text_ stays null, so text() falls back to the empty own_text_; offset and length are zero.
LlamaBpeFragment::LlamaBpeFragment(std::int32_t token_id)
    : kind(kToken), token_id(token_id), offset(0), length(0), text_(nullptr) {}

}  // namespace engine::tokenizers
