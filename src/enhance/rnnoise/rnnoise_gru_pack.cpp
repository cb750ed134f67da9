/*
 * Builds the blocked copy of a row-major recurrent weight matrix. The hidden size is inferred from
 * the value count, and half precision is used when an exact half copy exists, otherwise single
 * precision. Each value is then scattered to its blocked offset, and padding rows stay zero.
 */
#include "enhance/rnnoise/rnnoise_gru_pack.h"

#include <cmath>

#include "enhance/rnnoise/rnnoise_half.h"

namespace engine::enhance {
namespace {

std::int64_t hidden_of(std::size_t count) {
    // Rounding absorbs the square root's error, and the product test rejects counts not of the
    // form 3H²: 27648 values give sqrt(9216) = 96 and pass, while 27649 round to 96 and fail.
    const auto hidden = static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(count) / 3.0)));
    return hidden > 0 && static_cast<std::size_t>(3 * hidden * hidden) == count ? hidden : 0;
}

}  // namespace

RnnoiseGruPack rnnoise_pack_gru_weights(const std::vector<float>& values) {
    RnnoiseGruPack pack;
    const std::int64_t hidden = hidden_of(values.size());
    if (hidden == 0) return pack;
    pack.hidden = hidden;
    const std::vector<std::uint16_t> halves = rnnoise_exact_half_copy(values.data(), values.size());
    const bool half = !halves.empty();
    const std::size_t size = static_cast<std::size_t>(pack.padded_rows() * hidden);
    if (half) {
        pack.kind = RnnoiseGruWeightKind::F16;
        pack.f16.assign(size, 0);
    } else {
        pack.f32.assign(size, 0.0f);
    }
    for (std::int64_t r = 0; r < 3 * hidden; ++r) {
        for (std::int64_t c = 0; c < hidden; ++c) {
            const auto i = static_cast<std::size_t>(r * hidden + c);
            if (half) {
                pack.f16[pack.offset(r, c)] = halves[i];
            } else {
                pack.f32[pack.offset(r, c)] = values[i];
            }
        }
    }
    return pack;
}

}  // namespace engine::enhance
