/*
 * Exercises DeepFilterNet2Model on one shared synthetic model: forward_features against a
 * plain-loop reference, causality in time, graph reuse by frame count, input validation,
 * node-capacity refusals, and denoise with its segmenting and cross-fade. All tests use the same
 * model object, so the forward graph cached in its state carries from one call to the next. Checks
 * that depend on the cache read it right after their own call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_model.h"
#include "support/deepfilternet2_model_fixture.h"
#include "support/deepfilternet2_reference.h"
#include "support/error_text.h"

namespace {

using namespace engine::enhance;
using engine::test::error_of;
using korvel_test::dfn2::shared_synthetic_model;

// Flat features: erb in [1, 1, T, 32] order and complex in [1, 2, T, 96] order.
struct Features {
    std::vector<float> erb, complex;
    std::int64_t frames;
};

Features random_features(std::int64_t frames, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Features f{std::vector<float>(static_cast<std::size_t>(frames * 32)),
               std::vector<float>(static_cast<std::size_t>(2 * frames * 96)), frames};
    for (float& v : f.erb) v = dist(rng);
    // Complex features are drawn over [-2, 2), twice the erb range.
    for (float& v : f.complex) v = 2.0f * dist(rng);
    return f;
}

// Every call reaches the shared model, so the graph it builds stays cached in the model state.
DeepFilterNet2ForwardOutputs run(const Features& f) {
    return shared_synthetic_model().model.forward_features(f.erb, {1, 1, f.frames, 32}, f.complex,
                                                           {1, 2, f.frames, 96});
}

void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                  const char* label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // The tolerance grows with the expected value once it exceeds 1 in magnitude and is
        // absolute below that.
        ASSERT_NEAR(actual[i], expected[i], tolerance * std::max(1.0f, std::fabs(expected[i]))) << label << " " << i;
    }
}

TEST(DeepFilterNet2Network, OutputsMatchThePlainLoopReference) {
    const Features f = random_features(4, 11);
    const DeepFilterNet2ForwardOutputs out = run(f);
    EXPECT_EQ(out.mask.dims, (std::vector<std::int64_t>{1, 1, 4, 32}));
    EXPECT_EQ(out.coefficients.dims, (std::vector<std::int64_t>{1, 4, 96, 10}));
    EXPECT_EQ(out.lsnr.dims, (std::vector<std::int64_t>{1, 4, 1}));
    EXPECT_EQ(out.alpha.dims, (std::vector<std::int64_t>{1, 4, 1}));
    const korvel_test::dfn2::ReferenceOutputs ref =
        korvel_test::dfn2::reference_forward(shared_synthetic_model().weights, f.erb, f.complex, 4);
    expect_close(out.mask.values, ref.mask, 1e-4f, "mask");
    expect_close(out.coefficients.values, ref.coefficients, 1e-4f, "coefficients");
    expect_close(out.lsnr.values, ref.lsnr, 1e-4f, "lsnr");
    expect_close(out.alpha.values, ref.alpha, 1e-4f, "alpha");
    // The synthetic weights keep activations in range: the outputs are not saturated.
    const auto [lo, hi] = std::minmax_element(out.mask.values.begin(), out.mask.values.end());
    EXPECT_GT(*lo, 0.001f);
    EXPECT_LT(*hi, 0.999f);
}

TEST(DeepFilterNet2Network, IsCausalInTime) {
    // Frame 3 of 6 is perturbed; frames 0 to 2 must not change at all.
    const std::int64_t frames = 6, changed = 3;
    const Features a = random_features(frames, 21);
    Features b = a;
    for (int k = 0; k < 32; ++k) b.erb[changed * 32 + k] += 0.5f;
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 96; ++k) b.complex[(c * frames + changed) * 96 + k] -= 0.7f;
    const DeepFilterNet2ForwardOutputs x = run(a), y = run(b);
    // per_frame is how many values an output holds per frame: earlier frames must match exactly,
    // and the changed frame must differ in at least one value.
    auto check = [&](const DeepFilterNet2OutputTensor& p, const DeepFilterNet2OutputTensor& q, std::size_t per_frame,
                     const char* label) {
        const std::size_t before = changed * per_frame;
        for (std::size_t i = 0; i < before; ++i) ASSERT_EQ(p.values[i], q.values[i]) << label << " " << i;
        bool differs = false;
        for (std::size_t i = before; i < before + per_frame; ++i) differs |= p.values[i] != q.values[i];
        EXPECT_TRUE(differs) << label;
    };
    check(x.mask, y.mask, 32, "mask");
    // 960 values per frame, 96 bins times 10.
    check(x.coefficients, y.coefficients, 960, "coefficients");
    check(x.lsnr, y.lsnr, 1, "lsnr");
    check(x.alpha, y.alpha, 1, "alpha");
}

// A second run with four frames must reuse the same graph object; five frames must replace it with
// a graph built for five.
TEST(DeepFilterNet2Network, GraphIsKeptForItsFrameCountAndReplacedForAnother) {
    DeepFilterNet2ModelState& state = *shared_synthetic_model().model.state();
    run(random_features(4, 1));
    const DeepFilterNet2ForwardGraph* first = state.forward_graph.get();
    run(random_features(4, 2));
    EXPECT_EQ(state.forward_graph.get(), first);
    run(random_features(5, 3));
    ASSERT_NE(state.forward_graph, nullptr);
    EXPECT_EQ(state.forward_graph->frames(), 5);
}

TEST(DeepFilterNet2Network, FeatureInputErrors) {
    DeepFilterNet2Model& model = shared_synthetic_model().model;
    const Features f = random_features(4, 5);
    // 31 bands instead of 32, and complex features for 5 frames against 4 erb frames.
    const std::vector<float> wide(4 * 31);
    const std::vector<float> complex5(2 * 5 * 96);
    EXPECT_EQ(error_of([&] {
                  model.forward_features(wide, {1, 1, 4, 31}, f.complex, {1, 2, 4, 96});
              }),
              "DeepFilterNet2 feature input shape mismatch");
    EXPECT_EQ(error_of([&] {
                  model.forward_features(f.erb, {1, 1, 4, 32}, complex5, {1, 2, 5, 96});
              }),
              "DeepFilterNet2 feature input shape mismatch");
    EXPECT_EQ(error_of([&] {
                  // Batch 2 with 2 frames holds the same 128 values, so only the shape rule
                  // refuses it.
                  model.forward_features(f.erb, {2, 1, 2, 32}, f.complex, {1, 2, 4, 96});
              }),
              "DeepFilterNet2 feat_erb shape must be [1,C,T,F]");
    EXPECT_EQ(error_of([&] {
                  // 95 bins no longer matches the 2 * 4 * 96 values given.
                  model.forward_features(f.erb, {1, 1, 4, 32}, f.complex, {1, 2, 4, 95});
              }),
              "DeepFilterNet2 feat_spec value count mismatch");
    // A default-built model has no state, so both entry points refuse.
    DeepFilterNet2Model empty;
    EXPECT_EQ(error_of([&] { empty.denoise({0.0f}); }), "DeepFilterNet2 model is not initialized");
    EXPECT_EQ(error_of([&] {
                  empty.forward_features(f.erb, {1, 1, 4, 32}, f.complex, {1, 2, 4, 96});
              }),
              "DeepFilterNet2 model is not initialized");
    EXPECT_EQ(error_of([&] { model.denoise({}); }), "DeepFilterNet2 waveform input is empty");
    EXPECT_EQ(error_of([&] {
                  model.denoise({0.1f, NAN, 0.2f});
              }),
              "DeepFilterNet2 waveform input contains non-finite samples");
    // A state with no loaded weights cannot make a model.
    EXPECT_EQ(error_of([] { DeepFilterNet2Model(std::make_shared<DeepFilterNet2ModelState>()); }),
              "DeepFilterNet2 requires loaded named weights");
}

TEST(DeepFilterNet2Network, FrameCountsBeyondTheNodeCapacityAreRefused) {
    DeepFilterNet2Model& model = shared_synthetic_model().model;
    // Past the per-frame lower bound (refused before building) and between it
    // and the exact count (refused after counting the built graph's nodes).
    for (std::int64_t frames : {5000, 800}) {
        const Features f = random_features(frames, 9);
        const std::string error = error_of([&] {
            model.forward_features(f.erb, {1, 1, frames, 32}, f.complex, {1, 2, frames, 96});
        });
        EXPECT_NE(error.find("DeepFilterNet2 forward graph"), std::string::npos) << error;
        EXPECT_NE(error.find("node"), std::string::npos) << error;
        // A refused build leaves no cached graph, so the next test starts without one.
        EXPECT_EQ(model.state()->forward_graph, nullptr);
    }
}

TEST(DeepFilterNet2Denoise, OutputHasTheInputLengthOnOneAndManySegments) {
    DeepFilterNet2Model& model = shared_synthetic_model().model;
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    // 96000 samples run as one 202-frame pass; 96001 and 120000 are split into segments.
    for (std::size_t n : {96000u, 96001u, 120000u}) {
        std::vector<float> x(n);
        for (float& v : x) v = dist(rng);
        const MonoWaveform y = model.denoise(x);
        EXPECT_EQ(y.sample_rate, 48000);
        ASSERT_EQ(y.samples.size(), n);
        for (float v : y.samples) ASSERT_TRUE(std::isfinite(v));
        // One pass up to 202 frames; segments of 48000 samples (102 frames) beyond.
        ASSERT_NE(model.state()->forward_graph, nullptr);
        EXPECT_EQ(model.state()->forward_graph->frames(), n == 96000u ? 202 : 102);
        // The node count must stay within 65536 and is recorded as a test property for both graph
        // sizes.
        const std::int32_t nodes = model.state()->forward_graph->node_count();
        EXPECT_LE(nodes, 65536);
        RecordProperty(n == 96000u ? "graph_nodes_202_frames" : "graph_nodes_102_frames", nodes);
    }
}

// Each sample is the weighted mean of the one-second segments covering it:
// rising (k + 1) / 12001 over the first 12000 samples after an earlier
// segment, falling (48000 - k) / 12001 over the last 12000 before a later one;
// the last segment is completed with zeros.
TEST(DeepFilterNet2Denoise, SegmentsAreCrossFaded) {
    DeepFilterNet2Model& model = shared_synthetic_model().model;
    std::mt19937 rng(5);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    const std::size_t n = 96001;  // segments at 0, 36000 and 72000, the last one padded
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    const MonoWaveform y = model.denoise(x);
    ASSERT_EQ(y.samples.size(), n);
    std::vector<double> sum(n, 0.0), weight(n, 0.0);
    // Three 48000-sample segments start every 36000 samples, so neighbours overlap by 12000.
    for (std::size_t s = 0; s < 3; ++s) {
        std::vector<float> segment(48000, 0.0f);
        for (std::size_t k = 0; k < 48000 && s * 36000 + k < n; ++k) segment[k] = x[s * 36000 + k];
        // Each segment goes through deepfilternet2_process_segment alone, zero-padded past the
        // input end, and must return its full 48000 samples.
        const MonoWaveform part = deepfilternet2_process_segment(*model.state(), segment);
        ASSERT_EQ(part.samples.size(), 48000u);
        for (std::size_t k = 0; k < 48000 && s * 36000 + k < n; ++k) {
            double w = 1.0;
            // Fade-in of a later segment: weight 1/12001 at k = 0, up to 12000/12001 at k = 11999.
            if (s > 0 && k < 12000) w = double(k + 1) / 12001.0;
            // Fade-out before a later segment: 12000/12001 at k = 36000, down to 1/12001 at k =
            // 47999; across an overlap the two weights add up to exactly 1.
            if (s < 2 && k >= 36000) w = double(48000 - k) / 12001.0;
            sum[s * 36000 + k] += w * part.samples[k];
            weight[s * 36000 + k] += w;
        }
    }
    // Samples outside any overlap carry weight 1, so the division changes only overlapped samples.
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(y.samples[i], sum[i] / weight[i], 1e-6) << i;
}

}  // namespace
