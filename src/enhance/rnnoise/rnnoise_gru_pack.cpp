#include "enhance/rnnoise/rnnoise_gru_pack.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace engine::enhance {
namespace {

// Codes of values * 2^shift when all are integers in [-128, 127].
bool pack_i8(const std::vector<float>& values, int shift, std::vector<std::int8_t>& codes) {
    codes.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float q = std::ldexp(values[i], shift);
        if (!(q >= -128.0f && q <= 127.0f) || q != std::nearbyint(q)) return false;
        codes[i] = static_cast<std::int8_t>(q);
    }
    return true;
}

bool pack_f16(const std::vector<float>& values, std::vector<std::uint16_t>& halves) {
    halves.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const ggml_fp16_t h = ggml_fp32_to_fp16(values[i]);
        const float back = ggml_fp16_to_fp32(h);
        if (std::memcmp(&back, &values[i], sizeof(float)) != 0) return false;
        halves[i] = h;
    }
    return true;
}

}  // namespace

RnnoiseGruPack rnnoise_pack_gru_weights(const std::vector<float>& values) {
    RnnoiseGruPack pack;
    float largest = 0.0f;
    for (float v : values) {
        if (!std::isfinite(v)) return pack;
        largest = std::max(largest, std::fabs(v));
    }
    int exponent = 0;  // largest = m * 2^exponent, m in [0.5, 1)
    std::frexp(largest, &exponent);
    // The finest scale that keeps the largest value within 8 bits; where that
    // fails, values of one bit less precision may still fit.
    for (const int shift : {8 - exponent, 7 - exponent}) {
        if (largest == 0.0f || shift > 126 || shift < -126) break;
        if (pack_i8(values, shift, pack.i8)) {
            pack.kind = RnnoiseGruWeightKind::I8;
            pack.scale = std::ldexp(1.0f, -shift);
            return pack;
        }
    }
    pack.i8.clear();
    if (largest == 0.0f || pack_f16(values, pack.f16)) {
        if (largest == 0.0f) pack.f16.assign(values.size(), 0);
        pack.kind = RnnoiseGruWeightKind::F16;
        return pack;
    }
    pack.f16.clear();
    return pack;
}

}  // namespace engine::enhance
