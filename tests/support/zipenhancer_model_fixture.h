// One full-size synthetic ZipEnhancer model per test process: weights
// generated from a fixed seed, written to a temporary directory and loaded
// on a CPU backend.
#pragma once

#include "enhance/zipenhancer/zipenhancer_model.h"
#include "support/zipenhancer_test_weights.h"

namespace korvel_test::zipenhancer {

struct SyntheticModel {
    WeightValues weights;
    engine::enhance::ZipEnhancerModel model;
};

SyntheticModel& shared_synthetic_model();

}  // namespace korvel_test::zipenhancer
