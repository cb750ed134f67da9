// A compact copy of a recurrent weight matrix for the per-frame products,
// made only when it holds exactly the same values: every frame reads the
// whole matrix, and a smaller copy stays in the core's cache across frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::enhance {

enum class RnnoiseGruWeightKind { F32, F16, I8 };

struct RnnoiseGruPack {
    RnnoiseGruWeightKind kind = RnnoiseGruWeightKind::F32;  // F32: no copy, the tensor itself is read
    float scale = 1.0f;                                     // I8: value = code * scale (a power of two)
    std::vector<std::int8_t> i8;
    std::vector<std::uint16_t> f16;
};

// The smallest exact form of `values`: 8-bit codes times one power-of-two
// scale when every value is such a product, else half precision when every
// value converts to it and back unchanged, else none (F32).
RnnoiseGruPack rnnoise_pack_gru_weights(const std::vector<float>& values);

}  // namespace engine::enhance
