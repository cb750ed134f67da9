#include "enhance/rnnoise/rnnoise_gru_pack.h"

#include <ggml.h>

#include <cstring>

namespace engine::enhance {

RnnoiseGruPack rnnoise_pack_gru_weights(const std::vector<float>& values) {
    RnnoiseGruPack pack;
    pack.f16.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const ggml_fp16_t half = ggml_fp32_to_fp16(values[i]);
        const float back = ggml_fp16_to_fp32(half);
        // Bitwise: -0 must stay -0, and a NaN keep its payload.
        if (std::memcmp(&back, &values[i], sizeof(float)) != 0) {
            pack.f16.clear();
            return pack;
        }
        pack.f16[i] = half;
    }
    pack.kind = RnnoiseGruWeightKind::F16;
    return pack;
}

}  // namespace engine::enhance
