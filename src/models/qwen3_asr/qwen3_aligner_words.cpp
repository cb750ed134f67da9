/*
 * Splits a transcript into the word units the forced aligner times. decode_utf8 turns the bytes
 * into code points, each paired with its original bytes, and the character-class predicates decide
 * which characters are kept. segment_words walks the decoded characters and feeds a WordBuffer.
 * For Chinese and Cantonese each ideograph becomes its own word and any character that is not kept
 * ends a run. Other languages break only at whitespace, and non-kept characters are dropped and
 * ideographs split out when the buffer flushes.
 */
#include "models/qwen3_asr/qwen3_aligner_words.h"

#include <stdexcept>

#include "assets/tensor_storage_type.h"

namespace engine::models::qwen3_asr {
namespace {

bool in_range(std::int32_t c, std::int32_t low, std::int32_t high) { return c >= low && c <= high; }

bool is_separator(std::int32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters since the last flush; a flush appends their kept bytes as one
// word, or as the pieces of its split at the ideographs.
class WordBuffer {
public:
    // words_ refers to the caller's vector, so the buffer must not outlive it.
    WordBuffer(std::vector<std::string>& words, bool split) : words_(words), split_(split) {}

    void append(const std::string& bytes) { pending_ += bytes; }

    // Filtering runs over the whole pending token at flush, so "(hello)," yields "hello" and a
    // token of pure punctuation yields no word.
    void flush() {
        const std::string kept = keep_alignable_chars(pending_);
        pending_.clear();
        if (kept.empty()) return;
        if (!split_) {
            words_.push_back(kept);
            return;
        }
        // With splitting on, "ab中c" yields "ab", "中" and "c".
        for (std::string& piece : split_cjk(kept)) words_.push_back(std::move(piece));
    }

private:
    std::vector<std::string>& words_;
    bool split_;
    std::string pending_;
};

}  // namespace

std::vector<DecodedChar> decode_utf8(std::string_view text) {
    std::vector<DecodedChar> out;
    // Each character takes at least one byte, so the byte count bounds the number of characters.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::int32_t code = 0;
        // The lead byte's high bits give the sequence length and its low bits start the code
        // point. A stray continuation byte (10xxxxxx) or a lead of 0xF8 and above reaches the
        // error branch.
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            throw std::runtime_error("Qwen3 forced aligner encountered invalid UTF-8");
        }
        // Checked before the continuation bytes are read, so no read goes past the end of the
        // text.
        if (text.size() - i < length) throw std::runtime_error("Qwen3 forced aligner encountered truncated UTF-8");
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                throw std::runtime_error("Qwen3 forced aligner encountered invalid UTF-8 continuation byte");
            }
            // Each continuation byte adds six bits. Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 =
            // 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        out.push_back({code, std::string(text.substr(i, length))});
        i += length;
    }
    return out;
}

bool is_ascii_alnum(std::int32_t c) { return in_range(c, 'A', 'Z') || in_range(c, 'a', 'z') || in_range(c, '0', '9'); }

bool is_kept_letter(std::int32_t c) {
    return in_range(c, 0x00C0, 0x02AF) || in_range(c, 0x0370, 0x052F) || in_range(c, 0x0E00, 0x0E7F) ||
           in_range(c, 0x3040, 0x30FF) || in_range(c, 0xAC00, 0xD7AF);
}

bool is_cjk_ideograph(std::int32_t c) {
    return in_range(c, 0x4E00, 0x9FFF) || in_range(c, 0x3400, 0x4DBF) || in_range(c, 0x20000, 0x2A6DF) ||
           in_range(c, 0x2A700, 0x2CEAF) || in_range(c, 0xF900, 0xFAFF);
}

bool is_alignable_char(std::int32_t c) {
    return c == '\'' || is_ascii_alnum(c) || is_cjk_ideograph(c) || is_kept_letter(c);
}

std::string keep_alignable_chars(std::string_view text) {
    std::string out;
    for (const DecodedChar& c : decode_utf8(text)) {
        if (is_alignable_char(c.code_point)) out += c.bytes;
    }
    return out;
}

std::vector<std::string> split_cjk(std::string_view word) {
    std::vector<std::string> pieces;
    std::string pending;
    for (const DecodedChar& c : decode_utf8(word)) {
        if (!is_cjk_ideograph(c.code_point)) {
            pending += c.bytes;
            continue;
        }
        if (!pending.empty()) pieces.push_back(std::move(pending));
        pending.clear();
        pieces.push_back(c.bytes);
    }
    if (!pending.empty()) pieces.push_back(std::move(pending));
    return pieces;
}

std::vector<std::string> segment_words(std::string_view text, std::string_view language) {
    const std::string lower = assets::ascii_lower(language);
    // The language is compared in ASCII lower case. For these two languages the buffer does not
    // split, because ideographs are already emitted one by one below.
    const bool chinese = lower == "chinese" || lower == "cantonese";
    std::vector<std::string> words;
    WordBuffer buffer(words, !chinese);
    for (const DecodedChar& c : decode_utf8(text)) {
        if (chinese) {
            if (is_cjk_ideograph(c.code_point)) {
                // Flushing first keeps the pending run before the ideograph in word order.
                buffer.flush();
                words.push_back(c.bytes);
            } else if (is_alignable_char(c.code_point)) {
                buffer.append(c.bytes);
            } else {
                buffer.flush();
            }
        } else if (is_separator(c.code_point)) {
            buffer.flush();
        } else {
            buffer.append(c.bytes);
        }
    }
    // Emits the trailing run when the text does not end with a separator.
    buffer.flush();
    return words;
}

bool has_alignable_words(std::string_view text, std::string_view language) {
    return !segment_words(text, language).empty();
}

}  // namespace engine::models::qwen3_asr
