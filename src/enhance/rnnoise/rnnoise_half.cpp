/*
 * Converts each value to half precision through ggml and back, comparing the bit patterns with
 * memcmp; the first mismatch abandons the whole copy.
 */
#include "enhance/rnnoise/rnnoise_half.h"

#include <ggml.h>

#include <cstring>

namespace engine::enhance {

std::vector<std::uint16_t> rnnoise_exact_half_copy(const float* values, std::size_t count) {
    std::vector<std::uint16_t> halves(count);
    for (std::size_t i = 0; i < count; ++i) {
        const ggml_fp16_t half = ggml_fp32_to_fp16(values[i]);
        const float back = ggml_fp16_to_fp32(half);
        if (std::memcmp(&back, &values[i], sizeof(float)) != 0) return {};
        halves[i] = half;
    }
    return halves;
}

}  // namespace engine::enhance
