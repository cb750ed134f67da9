#include "enhance/rnnoise/rnnoise_gru_pack.h"

#include <ggml.h>

#include <cmath>
#include <cstring>

namespace engine::enhance {
namespace {

std::int64_t hidden_of(std::size_t count) {
    const auto hidden = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(count) / 3.0)));
    return hidden > 0 && static_cast<std::size_t>(3 * hidden * hidden) == count ? hidden : 0;
}

bool exact_in_half(float value) {
    const float back = ggml_fp16_to_fp32(ggml_fp32_to_fp16(value));
    // Bitwise: -0 must stay -0, and a NaN keep its payload.
    return std::memcmp(&back, &value, sizeof(float)) == 0;
}

}  // namespace

RnnoiseGruPack rnnoise_pack_gru_weights(const std::vector<float>& values) {
    RnnoiseGruPack pack;
    const std::int64_t hidden = hidden_of(values.size());
    if (hidden == 0) return pack;
    pack.hidden = hidden;
    bool half = true;
    for (const float v : values) half = half && exact_in_half(v);
    const std::size_t size = static_cast<std::size_t>(pack.padded_rows() * hidden);
    if (half) {
        pack.kind = RnnoiseGruWeightKind::F16;
        pack.f16.assign(size, ggml_fp32_to_fp16(0.0f));
    } else {
        pack.f32.assign(size, 0.0f);
    }
    for (std::int64_t r = 0; r < 3 * hidden; ++r) {
        for (std::int64_t c = 0; c < hidden; ++c) {
            const float v = values[static_cast<std::size_t>(r * hidden + c)];
            if (half) {
                pack.f16[pack.offset(r, c)] = ggml_fp32_to_fp16(v);
            } else {
                pack.f32[pack.offset(r, c)] = v;
            }
        }
    }
    return pack;
}

}  // namespace engine::enhance
