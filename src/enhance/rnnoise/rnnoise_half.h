// Half-precision copies of weights, made only when they hold exactly the
// same values as the single-precision ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::enhance {

// The values in half precision when every one converts to it and back bit
// for bit (-0 stays -0, a NaN keeps its payload); empty otherwise.
std::vector<std::uint16_t> rnnoise_exact_half_copy(const float* values, std::size_t count);

}  // namespace engine::enhance
