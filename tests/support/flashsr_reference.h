// Plain-loop FlashSR network, written from the layer descriptions with the
// dense filter weights (transposed convolution and strided convolution), for
// checking the graph and the host engine.
#pragma once

#include <cstdint>
#include <vector>

#include "support/flashsr_test_weights.h"

namespace korvel_test::flashsr {

// T samples in, 3T out.
std::vector<float> reference_forward(const WeightValues& weights, const std::vector<float>& input);
// Output frames [first, first + count) of the same network, from the
// upsampled frames around them only: cheap for long inputs.
std::vector<float> reference_forward_frames(const WeightValues& weights, const std::vector<float>& input,
                                            std::int64_t first, std::int64_t count);

}  // namespace korvel_test::flashsr
