// The text chunking mode and budget of a request's or session's options.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/options.h"
#include "tokenizers/text_chunker.h"

namespace engine::tokenizers {

// `text_chunk_mode` or `chunk_mode`: "default"/"word_budget",
// "tag_aware"/"tag-aware"/"tagaware", "japanese"/"ja" or "endline", exactly;
// absent when neither key has a value.
std::optional<TextChunkMode> read_text_chunk_mode(const runtime::OptionMap& options);
// `text_chunk_size` or `chunk_size`: a base-10 integer after optional white
// space and sign (anything after the digits is ignored), at least 1.
std::optional<std::int64_t> read_text_chunk_size(const runtime::OptionMap& options);

}  // namespace engine::tokenizers
