// The units of a transcript that the forced aligner times: for Chinese and
// Cantonese every CJK ideograph alone and runs of other kept letters; for
// other languages the whitespace-separated tokens without their punctuation,
// with CJK ideographs split off. Only a fixed set of scripts is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::models::qwen3_asr {

struct DecodedChar {
    std::int32_t code_point = 0;
    std::string bytes;  // its UTF-8 bytes as found in the text
};

// "Qwen3 forced aligner encountered invalid UTF-8" (bad lead byte),
// "... truncated UTF-8", "... invalid UTF-8 continuation byte". Overlong
// forms and surrogates are decoded as they stand.
std::vector<DecodedChar> decode_utf8(std::string_view text);

bool is_ascii_alnum(std::int32_t code_point);
// Latin extensions, Greek/Cyrillic, Thai, kana and Hangul syllables.
bool is_kept_letter(std::int32_t code_point);
bool is_cjk_ideograph(std::int32_t code_point);
// The apostrophe, ASCII letters and digits, CJK ideographs and the kept letters.
bool is_alignable_char(std::int32_t code_point);

// The bytes of the kept characters, in order.
std::string keep_alignable_chars(std::string_view text);
// Every CJK ideograph alone; the characters between them as pieces.
std::vector<std::string> split_cjk(std::string_view word);
std::vector<std::string> segment_words(std::string_view text, std::string_view language);
bool has_alignable_words(std::string_view text, std::string_view language);

}  // namespace engine::models::qwen3_asr
