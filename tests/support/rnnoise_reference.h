// Plain-loop RNNoise network for the tests: the weights as stored in the file
// (convolutions [out][in][kernel]), one frame at a time.
#pragma once

#include <vector>

#include "support/rnnoise_test_weights.h"

namespace korvel_test::rnnoise {

struct ReferenceState {
    std::vector<std::vector<float>> features;  // the two previous feature frames, oldest first
    std::vector<std::vector<float>> conv1;     // the two previous conv1 outputs, oldest first
    std::vector<float> h1, h2, h3;

    ReferenceState();
};

struct ReferenceOutput {
    std::vector<float> gains;
    float vad = 0.0f;
};

ReferenceOutput reference_step(const WeightValues& weights, ReferenceState& state, const std::vector<float>& features);

}  // namespace korvel_test::rnnoise
