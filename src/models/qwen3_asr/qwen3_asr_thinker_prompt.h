// The thinker's input: prompt token ids with the audio placeholders expanded
// to one id per audio embedding, made by the text tokenizer (and by the
// forced aligner's prompt builder) and read by the thinker.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::models::qwen3_asr {

struct ThinkerPrompt {
    std::vector<std::int32_t> token_ids;        // the whole prompt, placeholders expanded
    std::vector<std::int32_t> audio_positions;  // indices of the placeholder ids, ascending
    std::vector<std::int32_t> attention_mask;   // one 1 per token id
};

}  // namespace engine::models::qwen3_asr
