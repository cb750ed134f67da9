/*
 * Holds every split pattern as a compile-time string_view constant, which
 * make_pre_tokenizer_regex_set selects by index and copies in order. Most use \p{...} property
 * classes; raw literals keep backslashes as written, while the u8 literals double them (\\s) so
 * the regex still receives a single backslash. With leftmost, first-alternative-wins matching, the
 * order of alternatives inside a constant decides the pieces, so reordering them changes the
 * split.
 */
#pragma once
// The pre-tokenizer's split patterns. Each text is stored exactly as the
// tokenizer files that use it expect it, byte for byte: the non-ASCII members
// are written as universal-character escapes so that no editor or tool can
// normalise them (several are characters that canonical normalisation would
// replace, such as U+2126, U+212A and U+1FBE).

#include <string_view>

namespace engine::tokenizers::patterns {

// Contractions first, then an optional non-letter, non-digit lead unit joined to a letter run,
// then digits in groups of at most three; e.g. "don't 12345" gives "don", "'t", " ", "123", "45".
inline constexpr std::string_view words_digit_triples =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// Whitespace before a non-space is cut into power-of-two blocks; e.g. six spaces then "x" give 4,
// then 1 (\s{1,2}(?!\S) backs off to one space), then " x" via the letter alternative.
inline constexpr std::string_view words_digit_triples_space_cascade =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s{512}(?!\S)|\s{256}(?!\S)|\s{128}(?!\S)|\s{64}(?!\S)|\s{32}(?!\S)|\s{16}(?!\S)|\s{8}(?!\S)|\s{4}(?!\S)|\s{1,2}(?!\S)|\s{1})re";
inline constexpr std::string_view cr_lf = u8"[\r\n]";
inline constexpr std::string_view cased_letter_runs =
    u8"\\s?[A-Za-z\u00B5\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u01BA\u01BC-\u01BF\u01C4-\u0293\u0295-"
    u8"\u02AF\u0370-\u0373\u0376\u0377\u037B-\u037D\u037F\u0386\u0388-\u038A\u038C\u038E-\u03A1"
    u8"\u03A3-\u03F5\u03F7-\u0481\u048A-\u052F\u0531-\u0556\u10A0-\u10C5\u13A0-\u13F5\u13F8-"
    u8"\u13FD\u1C90-\u1CBA\u1CBD-\u1CBF\u1D00-\u1D2B\u1D6B-\u1D77\u1D79-\u1D9A\u1E00-\u1F15\u1F18"
    u8"-\u1F1D\u1F20-\u1F45\u1F48-\u1F4D\u1F50-\u1F57\u1F59\u1F5B\u1F5D\u1F5F-\u1F7D\u1F80-\u1FB4"
    u8"\u1FB6-\u1FBC\u1FBE\u1FC2-\u1FC4\u1FC6-\u1FCC\u1FD0-\u1FD3\u1FD6-\u1FDB\u1FE0-\u1FEC\u1FF2"
    u8"-\u1FF4\u1FF6-\u1FFC\u2102\u2107\u210A-\u2113\u2115\u2119-\u211D\u2124\u2126\u2128\u212A-"
    u8"\u212D\u212F-\u2134\u2139\u213C-\u213F\u2145-\u2149\u214E\u2183\u2184\u2C00-\u2C7B\u2C7E-"
    u8"\u2CE4\u2CEB-\u2CEE\u2CF2\u2CF3\uA640-\uA66D\uA680-\uA69B\uA722-\uA76F\uA771-\uA787\uA78B-"
    u8"\uA78E\uAB70-\uABBF\uFB00-\uFB06\uFB13-\uFB17\uFF21-\uFF3A\uFF41-\uFF5A\U00010400-"
    u8"\U0001044F\U000104B0-\U000104D3\U000104D8-\U000104FB\U00010C80-\U00010CB2\U00010CC0-"
    u8"\U00010CF2\U000118A0-\U000118DF\U0001E900-\U0001E943]+";
inline constexpr std::string_view ascii_fullwidth_punctuation_runs =
    u8"\\s?[!-/:-~\uFF01-\uFF0F\uFF1A-\uFF5E\u2018-\u201F\u3000-\u3002]+";
// Only whitespace that reaches the very end of the text.
inline constexpr std::string_view trailing_whitespace = R"re(\s+$)re";
inline constexpr std::string_view cjk_hangul_runs = u8"[\u4E00-\u9FA5\u0800-\u4E00\uAC00-\uD7FF]+";
// Unlike number_triples below, a digit run stays whole: "12345" is one piece there against "123"
// and "45".
inline constexpr std::string_view number_runs = R"re(\p{N}+)re";
inline constexpr std::string_view number_triples = R"re(\p{N}{1,3})re";
inline constexpr std::string_view cjk_kana_runs = u8"[\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+";
// The first alternative joins one ASCII punctuation mark to following ASCII letters, so ".txt"
// stays one piece.
inline constexpr std::string_view punctuation_prefixed_words =
    R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
inline constexpr std::string_view hangul_cjk_punctuation_runs =
    u8"[\uAC00-\uD7A3\u3131-\u318E]+|[\uFF01\u2026\u201C\u201D\u2018\u2019\u2014\uFF1A\uFF1B"
    u8"\uFF0C\u3001-\u303F\uFE30-\uFE4F]+|[\u3105-\u312F]+|[\u4E00-\u9FA5\u3040-\u309F\u30A0-"
    u8"\u30FF]+";
// Splits mixed case: an optional upper-case prefix then lower-case letters, or upper-case then
// optional lower-case, each with an optional contraction; e.g. "HelloWorld's" gives "Hello" and
// "World's". Digits come out singly and punctuation may carry trailing newlines or slashes.
inline constexpr std::string_view cased_words_single_numbers =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
inline constexpr std::string_view space_letter_runs = R"re(\s?\p{L}+)re";
inline constexpr std::string_view space_punctuation_runs = R"re(\s?\p{P}+)re";
inline constexpr std::string_view single_number = R"re(\p{N})re";
inline constexpr std::string_view punctuation_symbol_runs_with_grave = R"re([\p{P}\$\+<=>\^~\|`]+)re";
// Contractions here are lower-case only, and at most one space joins the next run; e.g. " hello
// world" gives " hello" and " world".
inline constexpr std::string_view space_prefixed_words =
    R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))re";
// Exactly three ASCII digits; shorter leftovers are not matched by this pattern.
inline constexpr std::string_view ascii_digit_triples = R"re([0-9][0-9][0-9])re";
// Same as words_digit_triples except digits come out one per piece: "123" gives "1", "2", "3".
inline constexpr std::string_view words_single_digits =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// Letter runs also absorb combining marks (\p{M}), and marks are excluded from the punctuation
// run.
inline constexpr std::string_view words_with_marks_single_digits =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
inline constexpr std::string_view non_punctuation_runs = u8" ?[^(\\s|.,!?\u2026\u3002\uFF0C\u3001\u0964\u06D4\u060C)]+";
// Each (?=[\p{L}])([^a-z]) step matches one letter outside a-z, and ([^A-Z]) one outside A-Z, so
// "HelloWorld" splits into "Hello" and "World" without using case properties.
inline constexpr std::string_view case_split_words_single_numbers =
    R"re([^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))*((?=[\p{L}])([^A-Z]))+|[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))+((?=[\p{L}])([^A-Z]))*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// Matches "<sentinel:" followed by one or more ASCII digits and ">".
inline constexpr std::string_view sentinel_tags = R"re(<sentinel:[0-9]+>)re";
// Matches "IMGIMG", then one to four letters from A to I, then "Z".
inline constexpr std::string_view image_letter_codes = R"re((IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z)re";
// Four spaces are tried before two, so three spaces yield "  " and leave one space unmatched by
// this pattern.
inline constexpr std::string_view tab_newline_indents = R"re(([\t\n]|    |  ))re";
inline constexpr std::string_view single_punctuation = R"re([\p{P}!-/:-@\[-`{-~])re";
inline constexpr std::string_view case_split_words_number_triples =
    R"re([^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))*((?=[\p{L}])([^A-Z]))+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))+((?=[\p{L}])([^A-Z]))*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// Cuts digit runs into groups of three counted from the end: "1234567" gives "1", "234", "567",
// because only a one-digit head leaves a multiple of three before a word boundary.
inline constexpr std::string_view digit_groups_lookahead = R"re(\d{1,3}(?=(?:\d{3})*\b))re";
inline constexpr std::string_view cased_words_number_triples =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
inline constexpr std::string_view han_runs = R"re(\p{Han}+)re";
// Zero-width: matches positions followed by whole groups of three digits up to a non-digit; in
// "1234567" these are positions 1 and 4.
inline constexpr std::string_view thousands_boundaries = R"re((?=(\d{3})+(?!\d)))re";
// Unlike words_single_digits, the newline alternative takes a single line break per piece.
inline constexpr std::string_view words_single_digits_compact =
    R"re('(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)re";
// The punctuation run may not contain \r or \n and takes no trailing newlines.
inline constexpr std::string_view words_single_digits_no_newline_punctuation =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1}| ?[^\s\p{L}\p{N}\r\n]+|\s*[\r\n]+|\s+(?!\S)|\s+)re";
inline constexpr std::string_view digit_groups_from_end = R"re(\p{AFMoE_digits})re";
inline constexpr std::string_view asian_script_runs =
    u8"[\u4E00-\u9FFF\u3400-\u4DBF\u8C48-\uFAFF\u3040-\u309F\u30A0-\u30FF\uFF65-\uFF9F\u2F00-"
    u8"\u2FDF\u0E40-\u0E7F\u0E80-\u0EFF\u1780-\u17FF\u1000-\u109F\uAA60-\uAA7F\uA9E0-\uA9FF\uAC00"
    u8"-\uD7AF\u1100-\u11FF]+";
// Letters separated by single spaces stay together: "a b c" is one piece.
inline constexpr std::string_view spaced_letter_words =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?(?:\p{L}\p{M}*(?: \p{L}\p{M}*)*)+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]?|\s*[\r\n]|\s+(?!\S)|\s+)re";
// Alternates between runs of non-newline text and runs of newlines, so every unit lands in some
// match.
inline constexpr std::string_view newline_runs = R"re([^\n]+|[\n]+)re";
// Same as punctuation_symbol_runs_with_grave but without the backtick.
inline constexpr std::string_view punctuation_symbol_runs = R"re([\p{P}\$\+<=>\^~\|]+)re";

// A case-insensitive variant of words_digit_triples; not a valid ECMAScript
// pattern, it is only ever run by the hand-written splitter.
inline constexpr std::string_view case_insensitive_words_digit_triples =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";

}  // namespace engine::tokenizers::patterns
