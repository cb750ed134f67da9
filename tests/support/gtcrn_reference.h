// Plain-loop GTCRN network for one frame, written straight from the layer
// descriptions (no batching, no lowering): the independent check of the graph.
#pragma once

#include <array>
#include <vector>

#include "support/gtcrn_test_weights.h"

namespace engine::test {

struct GTCRNReferenceHistory {
    std::array<std::vector<float>, 6> conv_caches;   // [16][Tc][33]
    std::array<std::vector<float>, 6> tra_states;    // [16]
    std::array<std::vector<float>, 2> inter_states;  // [33][16]
};

GTCRNReferenceHistory gtcrn_reference_zero_history();

// `frame`: 257 (real, imaginary) pairs; returns the enhanced frame and advances `history`.
std::vector<float> gtcrn_reference_frame(const GTCRNTestWeights& weights, const std::vector<float>& frame,
                                         GTCRNReferenceHistory& history);

}  // namespace engine::test
