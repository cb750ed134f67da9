// What passes between the Qwen3 ASR audio front end, the audio encoder and
// the prompt: log-mel features with their audio token count, and the
// encoder's embeddings.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::models::qwen3_asr {

struct Qwen3ASRAudioFeatures {
    std::vector<float> values;  // n_mels rows of n_frames values
    std::vector<std::int32_t> frame_mask;
    std::int64_t n_mels = 0;
    std::int64_t n_frames = 0;
    std::int64_t audio_token_count = 0;
};

struct AudioEmbeddings {
    std::vector<float> values;  // tokens rows of hidden values
    std::int64_t tokens = 0;
    std::int64_t hidden = 0;
};

// Audio tokens of `frames` feature frames: 13 for every full 100 frames and
// ceil(rest / 8) for the rest. "Qwen3 ASR requires positive feature frame
// count" for frames < 1.
std::int64_t qwen3_asr_audio_token_count(std::int64_t frames);

}  // namespace engine::models::qwen3_asr
