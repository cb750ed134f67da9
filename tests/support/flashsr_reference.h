// Plain-loop FlashSR network, written from the layer descriptions with the
// dense filter weights (transposed convolution and strided convolution), for
// checking the graph and the host engine.
#pragma once

#include <vector>

#include "support/flashsr_test_weights.h"

namespace korvel_test::flashsr {

// T samples in, 3T out.
std::vector<float> reference_forward(const WeightValues& weights, const std::vector<float>& input);

}  // namespace korvel_test::flashsr
