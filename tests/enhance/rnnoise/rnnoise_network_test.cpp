/*
 * Checks that the RNNoise inference paths agree with one another. The streaming frame graph is
 * compared with a plain-loop reference network from test support, and the chunked sequence graph
 * and a capacity-one sequence graph are each compared with the frame graph. The tests also cover
 * the node budget and capacity limits of the sequence graph, the conv history push helper, and the
 * shape checks on feature-sequence input. Seeded normal random features drive every comparison, so
 * failures can be reproduced.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "enhance/rnnoise/rnnoise_graph.h"
#include "enhance/rnnoise/rnnoise_model.h"
#include "support/error_text.h"
#include "support/rnnoise_model_fixture.h"
#include "support/rnnoise_reference.h"

namespace {

using namespace engine::enhance;
using korvel_test::rnnoise::shared_synthetic_model;

std::vector<float> random_features(std::size_t frames, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    // Holds frames rows of kRnnoiseFeatures values each, stored row after row.
    std::vector<float> f(frames * kRnnoiseFeatures);
    for (float& v : f) v = d(rng);
    return f;
}

TEST(RnnoiseNetworkTest, FrameGraphMatchesThePlainLoopNetwork) {
    auto& fixture = shared_synthetic_model();
    const std::size_t frames = 5;
    const std::vector<float> features = random_features(frames, 1);
    auto session = fixture.model.open_stream();
    // The reference carries its own recurrent state across steps, in the same way the session
    // does.
    korvel_test::rnnoise::ReferenceState reference;
    for (std::size_t t = 0; t < frames; ++t) {
        SCOPED_TRACE(t);
        const float* row = features.data() + t * kRnnoiseFeatures;
        const RnnoiseFrameResult got = session->run_frame_features(row, kRnnoiseFeatures);
        const auto expected = korvel_test::rnnoise::reference_step(fixture.weights, reference,
                                                                   std::vector<float>(row, row + kRnnoiseFeatures));
        // The network returns one gain for each of the 32 bands.
        ASSERT_EQ(got.gains.size(), 32u);
        for (std::size_t b = 0; b < 32; ++b) {
            EXPECT_NEAR(got.gains[b], expected.gains[b], 2e-5f) << b;
            // Gains must lie strictly inside (0, 1), not just near the reference values.
            EXPECT_GT(got.gains[b], 0.0f);
            EXPECT_LT(got.gains[b], 1.0f);
        }
        EXPECT_NEAR(got.vad, expected.vad, 2e-5f);
    }
}

TEST(RnnoiseNetworkTest, SequenceInferenceMatchesTheFrameGraphAcrossChunks) {
    auto& fixture = shared_synthetic_model();
    // 70 frames: a chunk of 64, then one of 6 with zero rows behind it.
    const std::int64_t frames = 70;
    const std::vector<float> features = random_features(static_cast<std::size_t>(frames), 2);
    // 65 is the per-frame feature width.
    const RnnoiseFeatureSequenceResult sequence = fixture.model.infer_feature_sequence(features, frames, 65);
    ASSERT_EQ(sequence.frames, frames);
    ASSERT_EQ(sequence.band_count, 32);
    ASSERT_EQ(sequence.gains.size(), static_cast<std::size_t>(frames * 32));
    ASSERT_EQ(sequence.vad.size(), static_cast<std::size_t>(frames));
    // 70 frames exceed the cap, so the graph is sized to 64 frames.
    EXPECT_EQ(fixture.model.weights()->sequence_graph->capacity(), 64);

    auto session = fixture.model.open_stream();
    for (std::int64_t t = 0; t < frames; ++t) {
        const RnnoiseFrameResult step =
            session->run_frame_features(features.data() + t * kRnnoiseFeatures, kRnnoiseFeatures);
        for (std::size_t b = 0; b < 32; ++b) {
            // Gains are stored frame-major, so band b of frame t is at index t * 32 + b.
            ASSERT_NEAR(sequence.gains[static_cast<std::size_t>(t) * 32 + b], step.gains[b], 1e-5f) << t << " " << b;
        }
        ASSERT_NEAR(sequence.vad[static_cast<std::size_t>(t)], step.vad, 1e-5f) << t;
    }
}

TEST(RnnoiseNetworkTest, CapacityOneSequenceGraphStepsLikeTheFrameGraph) {
    auto& fixture = shared_synthetic_model();
    const std::vector<float> features = random_features(3, 3);
    // With capacity one, each compute call takes exactly one frame, and the recurrence lives in
    // state between calls.
    RnnoiseSequenceGraph graph(*fixture.model.weights(), 1);
    RnnoiseRecurrentState state(fixture.model.weights()->config);
    auto session = fixture.model.open_stream();
    RnnoiseRecurrentState reference(fixture.model.weights()->config);
    for (std::size_t t = 0; t < 3; ++t) {
        const float* row = features.data() + t * kRnnoiseFeatures;
        const RnnoiseSequenceResult got = graph.compute(row, 1, state);
        const RnnoiseFrameResult expected = session->run_frame_features(row, kRnnoiseFeatures);
        for (std::size_t b = 0; b < 32; ++b) EXPECT_NEAR(got.gains[b], expected.gains[b], 1e-6f);
        EXPECT_NEAR(got.vad[0], expected.vad, 1e-6f);
    }
    // The same histories as the session's pushes: the last two feature frames.
    const std::vector<float> last_two(features.begin() + kRnnoiseFeatures, features.end());
    // Compared exactly: after three steps, the history must hold exactly feature rows 1 and 2.
    EXPECT_EQ(state.conv1_history, last_two);
    // A capacity-one graph refuses two frames.
    EXPECT_EQ(engine::test::error_of([&] { graph.compute(features.data(), 2, state); }),
              "RNNoise sequence graph input shape mismatch");
    EXPECT_EQ(engine::test::error_of([&] { RnnoiseSequenceGraph(*fixture.model.weights(), 0); }),
              "RNNoise sequence graph capacity must be positive");
}

TEST(RnnoiseNetworkTest, LargestSequenceGraphFitsItsNodeBudget) {
    auto& weights = *shared_synthetic_model().model.weights();
    // The message below shows that the maximum capacity is 512 frames.
    const RnnoiseSequenceGraph largest(weights, kRnnoiseSequenceGraphMaxCapacity);
    EXPECT_LT(largest.node_count(), static_cast<int>(kRnnoiseSequenceGraphNodes));
    EXPECT_EQ(engine::test::error_of([&] { RnnoiseSequenceGraph(weights, kRnnoiseSequenceGraphMaxCapacity + 1); }),
              "RNNoise sequence graph capacity exceeds 512 frames");
}

TEST(RnnoiseNetworkTest, PushHistoryKeepsTheNewestFramesAndChecksSizes) {
    std::vector<float> history{1, 2, 3, 4};
    // With rows of 2 values and a last argument of 3, the history holds two rows (4 values). The
    // oldest row, 1 and 2, is dropped and 5 and 6 are appended.
    rnnoise_push_history(history, std::vector<float>{5, 6}, 2, 3);
    EXPECT_EQ(history, (std::vector<float>{3, 4, 5, 6}));
    std::vector<float> short_history(129);
    // 129 is one value short of two 65-value rows, so the size check fails.
    EXPECT_EQ(engine::test::error_of([&] { rnnoise_push_history(short_history, std::vector<float>(65), 65, 3); }),
              "RNNoise tensor size mismatch: conv memory");
}

TEST(RnnoiseNetworkTest, FeatureSequenceShapeIsChecked) {
    auto& model = shared_synthetic_model().model;
    const std::string message = "RNNoise feature sequence shape mismatch";
    // The element count matches 2 × 64, but a width of 64 is refused.
    EXPECT_EQ(engine::test::error_of([&] { model.infer_feature_sequence(std::vector<float>(128), 2, 64); }), message);
    // 131 is not 2 × 65 = 130.
    EXPECT_EQ(engine::test::error_of([&] { model.infer_feature_sequence(std::vector<float>(131), 2, 65); }), message);
    // Zero frames are refused as a shape mismatch.
    EXPECT_EQ(engine::test::error_of([&] { model.infer_feature_sequence({}, 0, 65); }), message);
    // INT64_MAX / 2 frames times 65 overflows int64, and the shape check must still refuse it.
    EXPECT_EQ(engine::test::error_of([&] { model.infer_feature_sequence(std::vector<float>(65), INT64_MAX / 2, 65); }),
              message);
}

}  // namespace
