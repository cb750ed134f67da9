// Cutting a long UTF-8 text into ordered chunks whose length is bounded by a
// budget of Unicode code points, by one of four modes:
//  - Default ("default", alias "word_budget"): packs whole words, preferring
//    to end a chunk after a sentence end, then after a clause mark.
//  - TagAware ("tag_aware"): keeps a leading "(tag)" on every chunk, never
//    splits a "[...]" or "<...>" span, and packs whole sentences.
//  - Japanese ("japanese"): packs code points, for text without spaces.
//  - Endline ("endline"): cuts after each sentence end that closes a line;
//    longer lines are cut as in the Japanese mode.
// Chunks are substrings of the input without surrounding ASCII white space
// (the tag-aware prefix aside); a text that is empty after trimming gives no
// chunk. The budget is a signed 64-bit count and must be at least 1 in every
// mode ("text chunk budget must be positive"); malformed UTF-8 throws a
// runtime error naming the mode's text ("text chunk contains invalid UTF-8").
// Stateless and re-entrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::tokenizers {

// Values outside 0 to 3 are accepted and chunk like Default.
enum class TextChunkMode : std::int32_t {
    Default = 0,
    TagAware = 1,
    Japanese = 2,
    Endline = 3,
};

std::vector<std::string> chunk_text(std::string_view text, std::int64_t budget, TextChunkMode mode);
std::vector<std::string> chunk_text_default(std::string_view text, std::int64_t budget);
std::vector<std::string> chunk_text_tag_aware(std::string_view text, std::int64_t budget);
std::vector<std::string> chunk_text_japanese(std::string_view text, std::int64_t budget);
std::vector<std::string> chunk_text_endline(std::string_view text, std::int64_t budget);

// "default", "tag_aware", "japanese", "endline"; "unknown" otherwise.
std::string_view text_chunk_mode_name(TextChunkMode mode);

// Pieces of the modes, offered for callers that cut text themselves.
struct TaggedText {
    std::string tag;   // "(...)", trimmed
    std::string rest;  // the text after the tag, trimmed
};
// A text whose first byte is '(' and whose first ')' is not its last byte,
// with neither part empty after trimming.
std::optional<TaggedText> split_leading_tag(std::string_view text);
// The tag-aware chunks of a trimmed, non-empty text without its tag.
std::vector<std::string> chunk_tag_aware_body(std::string_view text, std::int64_t budget);
// An endline segment: trimmed, then one chunk when it fits the budget, else
// its Japanese-mode chunks.
void append_endline_segment(std::string_view segment, std::int64_t budget, std::vector<std::string>& chunks);

}  // namespace engine::tokenizers
