/*
 * Turns a feature frame count into an audio token count: 250 frames give 13 * 2 + (50 + 7) / 8 =
 * 33 tokens.
 */
#include "models/qwen3_asr/qwen3_asr_audio_features.h"

#include <stdexcept>

namespace engine::models::qwen3_asr {

std::int64_t qwen3_asr_audio_token_count(std::int64_t frames) {
    if (frames <= 0) throw std::runtime_error("Qwen3 ASR requires positive feature frame count");
    const std::int64_t rest = frames % 100;
    return 13 * (frames / 100) + (rest + 7) / 8;
}

}  // namespace engine::models::qwen3_asr
