#include "enhance/rnnoise/rnnoise_gru_pack.h"

#include "enhance/rnnoise/rnnoise_half.h"

namespace engine::enhance {

RnnoiseGruPack rnnoise_pack_gru_weights(const std::vector<float>& values) {
    RnnoiseGruPack pack;
    pack.f16 = rnnoise_exact_half_copy(values.data(), values.size());
    if (!pack.f16.empty()) pack.kind = RnnoiseGruWeightKind::F16;
    return pack;
}

}  // namespace engine::enhance
