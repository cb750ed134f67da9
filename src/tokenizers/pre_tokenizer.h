#pragma once
// Pre-tokenizer rule sets (ordered split patterns with a byte-level switch)
// and the input fragments of the BPE encoder.

#include <cstdint>
#include <string>
#include <vector>

namespace engine::tokenizers {

struct LlamaBpeRegexSet {
    // Applied in order: the first cuts the whole text, each later one cuts the
    // pieces left by the previous ones.
    std::vector<std::string> patterns;
    // Re-encode the final pieces into the byte-level alphabet.
    bool byte_encode = true;
};

// The rule set of an internal pre-tokenizer index; indexes without a row of
// their own (negative or above 47) get the default list.
LlamaBpeRegexSet make_pre_tokenizer_regex_set(std::int32_t index);

// One stretch of the encoder's input: raw text (offset and length into the
// input) or a token id.
struct LlamaBpeFragment {
    static constexpr std::int32_t kToken = 0;
    static constexpr std::int32_t kRawText = 1;

    // Raw text; throws std::runtime_error "invalid raw fragment passed to llama
    // tokenizer" unless 0 <= offset, 1 <= length and offset + length <= size.
    LlamaBpeFragment(const std::string& text, std::int64_t offset, std::int64_t length);
    // A token.
    explicit LlamaBpeFragment(std::int32_t token_id);

    // The referenced input for raw text, an empty text for a token.
    const std::string& text() const { return text_ != nullptr ? *text_ : own_text_; }

    std::int32_t kind;
    std::int32_t token_id;
    std::int64_t offset;
    std::int64_t length;

private:
    std::string own_text_;
    const std::string* text_;
};

}  // namespace engine::tokenizers
