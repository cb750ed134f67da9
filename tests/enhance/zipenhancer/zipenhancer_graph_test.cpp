/*
 * Checks the ZipEnhancer forward graph against the host reference on the shared synthetic model. A
 * graph is built for a fixed count of five frames, and an input of two planes is computed with it:
 * magnitudes first, then phases, each 5 × 201. Each of the three outputs is compared with
 * zt::ref::forward. The same input is then computed again and must give identical values, and an
 * input one frame longer must be refused rather than rebuilt. A second test requires construction
 * to fail on a zero frame count, a null backend or a weight map missing one tensor.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "enhance/zipenhancer/zipenhancer_graph.h"
#include "support/error_text.h"
#include "support/nn_graph_harness.h"
#include "support/zipenhancer_model_fixture.h"
#include "support/zipenhancer_reference.h"

namespace {

using engine::enhance::ZipEnhancerForwardGraph;
using engine::enhance::ZipEnhancerHostTensor;
using engine::test::error_of;
namespace zt = korvel_test::zipenhancer;

// Shapes must match first, with d2 against H, d3 against W and then the flat size. The tolerance
// is 2e-3 × (1 + the largest absolute reference value) and is shared by every element: a reference
// peaking at 4.0 allows 0.01 anywhere.
void expect_close(const ZipEnhancerHostTensor& got, const zt::Map& want, const char* what) {
    ASSERT_EQ(got.d2, want.H) << what;
    ASSERT_EQ(got.d3, want.W) << what;
    ASSERT_EQ(got.values.size(), want.v.size()) << what;
    double max_ref = 0.0;
    for (float v : want.v) max_ref = std::max(max_ref, std::fabs(double(v)));
    for (std::size_t i = 0; i < want.v.size(); ++i) {
        ASSERT_NEAR(got.values[i], want.v[i], 2e-3 * (1.0 + max_ref)) << what << " at " << i;
    }
}

TEST(ZipEnhancerForwardGraph, MatchesReferenceAndRepeatsExactly) {
    auto& synthetic = zt::shared_synthetic_model();
    auto& state = *synthetic.model.state();
    const std::int64_t frames = 5;
    ZipEnhancerForwardGraph graph(state.weights, state.backend, state.backend_kind, frames);
    EXPECT_GT(graph.constant_buffer_bytes(), 0u);

    // The map is laid out as two planes of frames × 201. The copies below put the magnitudes,
    // drawn between 0 and 2, in the first frames × 201 values and the phases after them.
    zt::Map input(2, frames, 201);
    const std::vector<float> mag = korvel_test::random_values(frames * 201, 21, 0.0f, 2.0f);
    const std::vector<float> phase = korvel_test::random_values(frames * 201, 22, -3.14f, 3.14f);
    std::copy(mag.begin(), mag.end(), input.v.begin());
    std::copy(phase.begin(), phase.end(), input.v.begin() + frames * 201);
    // Batch 1 with the same 2 × frames × 201 layout, holding the reference map's values, so both
    // paths read the same numbers.
    ZipEnhancerHostTensor host(1, 2, frames, 201);
    host.values = input.v;

    const auto first = graph.compute(host);
    const auto want = zt::ref::forward(synthetic.weights, input);
    expect_close(first.magnitude, want.magnitude, "magnitude");
    expect_close(first.phase_real, want.real, "phase real");
    expect_close(first.phase_imag, want.imag, "phase imag");

    // The constants must survive the first compute.
    const auto second = graph.compute(host);
    // Exact equality, not a tolerance: the second run must reproduce the first run's values
    // exactly.
    EXPECT_EQ(first.magnitude.values, second.magnitude.values);
    EXPECT_EQ(first.phase_real.values, second.phase_real.values);
    EXPECT_EQ(first.phase_imag.values, second.phase_imag.values);

    // One frame more than the graph was built for, which compute must refuse with an error instead
    // of rebuilding.
    ZipEnhancerHostTensor longer(1, 2, frames + 1, 201);
    EXPECT_EQ(error_of([&] { graph.compute(longer); }),
              "ZipEnhancer forward graph input shape changed without rebuild");
}

TEST(ZipEnhancerForwardGraph, RefusesBadConstruction) {
    auto& state = *zt::shared_synthetic_model().model.state();
    EXPECT_EQ(error_of([&] { ZipEnhancerForwardGraph(state.weights, state.backend, state.backend_kind, 0); }),
              "ZipEnhancer forward graph frame count must be positive");
    EXPECT_EQ(error_of([&] { ZipEnhancerForwardGraph(state.weights, nullptr, state.backend_kind, 5); }),
              "ZipEnhancer backend is not initialized");
    // Erasing from a copy leaves the shared model's weights whole for the other tests.
    auto weights = state.weights;
    weights.erase("phase_decoder.phase_conv_i.bias");
    EXPECT_EQ(error_of([&] { ZipEnhancerForwardGraph(weights, state.backend, state.backend_kind, 3); }),
              "missing ZipEnhancer tensor: phase_decoder.phase_conv_i.bias");
}

}  // namespace
