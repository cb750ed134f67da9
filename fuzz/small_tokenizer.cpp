/*
 * Builds tokenizer.json text in memory. The vocab holds the 256 byte strings from byte_to_utf8
 * followed by the seven merge results, with ids by position. The merges are listed as "left right"
 * strings, and the special token <|endoftext|> takes the next id, 263.
 */
#include "small_tokenizer.h"

#include <cstdint>
#include <vector>

#include "tokenizers/codepoints.h"

namespace korvel_fuzz {
namespace {

// A JSON string literal of UTF-8 text (quotes and backslashes escaped).
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Only quotes and backslashes are escaped; any other character is copied unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string small_tokenizer_json() {
    using engine::tokenizers::byte_to_utf8;
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.push_back(byte_to_utf8(static_cast<std::uint8_t>(b)));
    const std::string space = byte_to_utf8(' ');
    const std::vector<std::pair<std::string, std::string>> merges = {
        {space, "t"}, {"h", "e"}, {space + "t", "he"}, {"1", "2"}, {"12", "3"}, {"i", "n"}, {space, "in"}};
    for (const auto& [left, right] : merges) tokens.push_back(left + right);

    std::string json = "{\"added_tokens\":[{\"id\":" + std::to_string(tokens.size()) +
                       ",\"content\":\"<|endoftext|>\",\"special\":true}],\"model\":{\"type\":\"BPE\",\"vocab\":{";
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        json += (i ? "," : "") + quoted(tokens[i]) + ":" + std::to_string(i);
    }
    json += "},\"merges\":[";
    for (std::size_t i = 0; i < merges.size(); ++i) {
        json += (i ? "," : "") + quoted(merges[i].first + " " + merges[i].second);
    }
    return json + "]}}";
}

}  // namespace korvel_fuzz
