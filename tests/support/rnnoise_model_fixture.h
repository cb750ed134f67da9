// One full-size synthetic RNNoise model per test process, loaded from an F32
// weight file on a one-thread CPU backend.
#pragma once

#include "enhance/rnnoise/rnnoise_model.h"
#include "support/rnnoise_test_weights.h"

namespace korvel_test::rnnoise {

struct SyntheticModel {
    WeightValues weights;
    engine::enhance::RnnoiseModel model;
};

SyntheticModel& shared_synthetic_model();

}  // namespace korvel_test::rnnoise
