/*
 * Checks a requested matrix storage type against a fixed list for each component and throws a
 * message that starts with the option key and ends with the allowed names, joined.
 */
#include "models/qwen3_asr/qwen3_asr_weight_types.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/options.h"

namespace engine::models::qwen3_asr {
namespace {

using assets::TensorStorageType;

void check_supported(TensorStorageType type, std::string_view key, const std::vector<TensorStorageType>& supported) {
    // Returns silently on a match, so the check has no effect on supported types.
    if (std::find(supported.begin(), supported.end(), type) != supported.end()) return;
    throw std::runtime_error(std::string(key) + " currently supports only " +
                             runtime::join_tensor_storage_type_names(supported));
}

}  // namespace

void check_qwen3_asr_audio_encoder_weight_type(TensorStorageType type, std::string_view key) {
    // The audio encoder's list lacks bf16 and q8_0, which the thinker accepts.
    check_supported(type, key, {TensorStorageType::native, TensorStorageType::f32, TensorStorageType::f16});
}

void check_qwen3_asr_thinker_weight_type(TensorStorageType type, std::string_view key) {
    check_supported(type, key,
                    {TensorStorageType::native, TensorStorageType::f32, TensorStorageType::f16, TensorStorageType::bf16,
                     TensorStorageType::q8_0});
}

}  // namespace engine::models::qwen3_asr
