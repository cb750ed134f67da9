// Detection options of the Silero voice-activity model and the reader of its
// weight-type session option.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "assets/tensor_storage_type.h"
#include "runtime/task_records.h"

namespace engine::models::silero_vad {

using OptionMap = runtime::StringMap;

struct SileroVADOptions {
    float threshold = 0.5f;
    std::int32_t min_speech_duration_ms = 250;
    std::int32_t min_silence_duration_ms = 100;
    std::int32_t speech_pad_ms = 30;
    float max_speech_duration_s = 1e9f;
    float neg_threshold = -1.0f;  // negative: max(threshold - 0.15, 0.01)
    std::int32_t min_silence_at_max_speech_ms = 98;
    bool use_max_poss_sil_at_max_speech = true;
};

// Silence threshold in effect for the options.
inline float silero_negative_threshold(const SileroVADOptions& options) {
    if (options.neg_threshold >= 0.0f) return options.neg_threshold;
    return std::max(options.threshold - 0.15f, 0.01f);
}

// Each field read from its own key over `base` (or the defaults); absent or
// empty values keep the field. No range is checked.
SileroVADOptions read_silero_vad_options(const OptionMap& options,
                                         const std::optional<SileroVADOptions>& base = std::nullopt);

// "silero_vad.weight_type": native when absent; native, f32, f16, bf16 and
// q8_0 are accepted.
assets::TensorStorageType read_silero_vad_weight_type(const OptionMap& options);

}  // namespace engine::models::silero_vad
