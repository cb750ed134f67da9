// A compact copy of a recurrent weight matrix for the per-frame products,
// made only when it holds exactly the same values: every frame reads the
// whole matrix, and the half-size copy stays in the core's L2 cache across
// the frames of a chunk, where the single-precision matrix does not fit.
#pragma once

#include <cstdint>
#include <vector>

namespace engine::enhance {

enum class RnnoiseGruWeightKind { F32, F16 };

struct RnnoiseGruPack {
    RnnoiseGruWeightKind kind = RnnoiseGruWeightKind::F32;  // F32: no copy, the tensor itself is read
    std::vector<std::uint16_t> f16;
};

// Half precision when every value converts to it and back unchanged, else
// no copy (F32).
RnnoiseGruPack rnnoise_pack_gru_weights(const std::vector<float>& values);

}  // namespace engine::enhance
