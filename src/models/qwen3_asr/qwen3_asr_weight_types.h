// The storage types the Qwen3 ASR components accept for their matrices, as
// the recognition and forced-aligner sessions check them; `key` is the
// session option that chose the type and starts the message.
#pragma once

#include <string_view>

#include "assets/tensor_storage_type.h"

namespace engine::models::qwen3_asr {

// native, f32 or f16: else "<key> currently supports only native, f32, and f16".
void check_qwen3_asr_audio_encoder_weight_type(assets::TensorStorageType type, std::string_view key);
// native, f32, f16, bf16 or q8_0: else "<key> currently supports only
// native, f32, f16, bf16, and q8_0".
void check_qwen3_asr_thinker_weight_type(assets::TensorStorageType type, std::string_view key);

}  // namespace engine::models::qwen3_asr
