// One synthetic FlashSR model per test process: full-size weights from a
// fixed seed, written to a temporary directory and loaded on a CPU backend.
#pragma once

#include "enhance/flashsr/flashsr_model.h"
#include "support/flashsr_test_weights.h"

namespace korvel_test::flashsr {

struct SyntheticModel {
    WeightValues weights;
    engine::enhance::FlashSrModel model;
};

SyntheticModel& shared_synthetic_model();

// A deterministic test signal of `count` samples in [-0.5, 0.5].
std::vector<float> test_signal(std::size_t count);

}  // namespace korvel_test::flashsr
