// The thinker's prompt: one token id per position after the audio
// placeholders were expanded, and the positions of those placeholders, which
// the audio embeddings replace row by row.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::models::qwen3_asr {

struct ThinkerPrompt {
    std::vector<std::int32_t> token_ids;
    std::vector<std::int32_t> audio_positions;  // in order, one per audio embedding row
    std::vector<std::int32_t> attention_mask;   // one 1 per token id; not read by the thinker
};

}  // namespace engine::models::qwen3_asr
