#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "enhance/flashsr/flashsr_dsp_engine.h"
#include "enhance/flashsr/flashsr_graph.h"
#include "support/error_text.h"
#include "support/flashsr_model_fixture.h"
#include "support/flashsr_reference.h"
#include "support/nn_test_util.h"

namespace engine::enhance {
namespace {

using korvel_test::max_abs_difference;

using engine::test::error_of;
using korvel_test::flashsr::shared_synthetic_model;
using korvel_test::flashsr::test_signal;

TEST(FlashSrNetwork, GraphAndEngineMatchThePlainLoopNetwork) {
    auto& fixture = shared_synthetic_model();
    const FlashSrWeights& weights = *fixture.model.weights();
    const FlashSrDspEngine engine(weights);
    // Output frames [first, first + count) of an input of `length` samples.
    // The upsampling's source positions grow with the output frame; the long
    // input (the one-pass limit) is checked past a window's length and at its
    // end, where positions held in floats would be off by thousandths of a
    // frame.
    struct Case {
        std::int64_t length, first, count;
    };
    const Case cases[] = {{1, 0, 3}, {50, 0, 150}, {128000, 192000, 600}, {128000, 383400, 600}};
    std::int64_t run_length = 0;
    std::vector<float> input, from_graph, from_engine;
    for (const Case& c : cases) {
        if (c.length != run_length) {
            run_length = c.length;
            input = test_signal(static_cast<std::size_t>(c.length));
            FlashSrGraph graph(weights, c.length);
            from_graph = graph.run(input);
            from_engine = engine.forward(input);
            ASSERT_EQ(from_graph.size(), static_cast<std::size_t>(3 * c.length));
        }
        const std::vector<float> expected =
            korvel_test::flashsr::reference_forward_frames(fixture.weights, input, c.first, c.count);
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.count));
        const auto span = [&](const std::vector<float>& all) {
            return std::vector<float>(all.begin() + c.first, all.begin() + c.first + c.count);
        };
        EXPECT_LT(max_abs_difference(span(from_graph), expected), 2e-5f) << c.length << " from " << c.first;
        EXPECT_LT(max_abs_difference(span(from_engine), expected), 2e-5f) << c.length << " from " << c.first;
        // The output is not trivially small, so the comparison means something.
        float peak = 0.0f;
        for (float v : expected) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.05f);
    }
    // The span reference agrees with the whole-signal one away from the ends.
    const std::vector<float> short_input = test_signal(400);
    const std::vector<float> whole = korvel_test::flashsr::reference_forward(fixture.weights, short_input);
    EXPECT_EQ(korvel_test::flashsr::reference_forward_frames(fixture.weights, short_input, 500, 100),
              std::vector<float>(whole.begin() + 500, whole.begin() + 600));
}

TEST(FlashSrNetwork, EngineEqualsGraphAcrossLengths) {
    auto& fixture = shared_synthetic_model();
    const FlashSrWeights& weights = *fixture.model.weights();
    const FlashSrDspEngine engine(weights);
    for (const std::int64_t length : {1, 2, 1000, 64000}) {
        const std::vector<float> input = test_signal(static_cast<std::size_t>(length));
        FlashSrGraph graph(weights, length);
        const std::vector<float> from_graph = graph.run(input);
        ASSERT_EQ(from_graph.size(), static_cast<std::size_t>(3 * length));
        EXPECT_LT(max_abs_difference(engine.forward(input), from_graph), 2e-5f) << length;
        if (length == 64000) {
            EXPECT_EQ(error_of([&] { graph.run(std::vector<float>(63999)); }),
                      "FlashSR input size changed without rebuilding graph");
        }
    }
    // Zero input still gives output through the biases.
    const std::vector<float> silent = engine.forward(std::vector<float>(4, 0.0f));
    EXPECT_TRUE(std::any_of(silent.begin(), silent.end(), [](float v) { return v != 0.0f; }));
    EXPECT_EQ(error_of([&] { FlashSrGraph(weights, 0); }), "FlashSR graph input length must be positive");
}

TEST(FlashSrNetwork, EngineWorkspaceKeepsResultsAcrossCallsAndLengths) {
    auto& fixture = shared_synthetic_model();
    const FlashSrDspEngine engine(*fixture.model.weights());
    FlashSrEngineWorkspace workspace;
    // Same length twice (kept signals, other values: a frame left unwritten
    // would show), then shorter and longer ones (new signals).
    const std::size_t lengths[] = {700, 700, 3, 900};
    for (std::size_t call = 0; call < 4; ++call) {
        const std::size_t length = lengths[call];
        std::vector<float> input = test_signal(length);
        for (float& v : input) v *= 0.5f + static_cast<float>(call) * 0.1f;
        EXPECT_EQ(engine.forward(input, workspace), engine.forward(input)) << length;
    }
}

}  // namespace
}  // namespace engine::enhance
