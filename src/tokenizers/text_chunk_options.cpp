/*
 * Reads the text chunking mode and chunk size from an option map, accepting either the long or the
 * short key. A value it does not accept raises std::runtime_error naming the key that matched.
 */
#include "tokenizers/text_chunk_options.h"

#include <stdexcept>
#include <string>

namespace engine::tokenizers {

std::optional<TextChunkMode> read_text_chunk_mode(const runtime::OptionMap& options) {
    const auto match = runtime::find_option(options, {"text_chunk_mode", "chunk_mode"});
    if (!match) return std::nullopt;
    const std::string& value = match->value;
    // Values are compared exactly, case included, and anything unlisted reaches the throw.
    if (value == "default" || value == "word_budget") return TextChunkMode::Default;
    if (value == "tag_aware" || value == "tag-aware" || value == "tagaware") return TextChunkMode::TagAware;
    if (value == "japanese" || value == "ja") return TextChunkMode::Japanese;
    if (value == "endline") return TextChunkMode::Endline;
    throw std::runtime_error(match->key +
                             " must be one of default (or alias: word_budget), tag_aware, japanese, endline");
}

std::optional<std::int64_t> read_text_chunk_size(const runtime::OptionMap& options) {
    const auto match = runtime::find_option(options, {"text_chunk_size", "chunk_size"});
    if (!match) return std::nullopt;
    const std::int64_t value = runtime::parse_leading_int64(match->value);
    // Zero and negative sizes are rejected.
    if (value <= 0) throw std::runtime_error(match->key + " must be positive");
    return value;
}

}  // namespace engine::tokenizers
