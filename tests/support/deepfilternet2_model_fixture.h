// One full-size synthetic DeepFilterNet2 model per test process: weights
// generated from a fixed seed, written to a temporary directory and loaded
// on a one-thread CPU backend.
#pragma once

#include "enhance/deepfilternet2/deepfilternet2_model.h"
#include "support/deepfilternet2_test_weights.h"

namespace korvel_test::dfn2 {

struct SyntheticModel {
    WeightValues weights;
    engine::enhance::DeepFilterNet2Model model;
};

SyntheticModel& shared_synthetic_model();

}  // namespace korvel_test::dfn2
