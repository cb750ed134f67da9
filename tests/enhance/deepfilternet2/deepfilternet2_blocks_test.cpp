/*
 * Checks the single-layer DeepFilterNet2 graph builders against hand-written double-precision
 * loops. Each test wraps host values as NnGraphHarness inputs, builds one builder's output, runs
 * the graph and compares every element within a tolerance. It then checks the exact error text
 * thrown for shapes, axes or names that don't fit. The builders covered are the transposed
 * depthwise convolution, the grouped linear layer with its "__linear" companion weight, GRU weight
 * lookup, transpose, and the element-wise builders fed permuted views.
 */
#include <gtest/gtest.h>

#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_blocks.h"
#include "support/error_text.h"
#include "support/nn_graph_harness.h"
#include "support/nn_test_util.h"

namespace {

using namespace engine::enhance;
using engine::nn::TensorShape;
using engine::test::error_of;
using korvel_test::NnGraphHarness;
using korvel_test::random_values;

TEST(DeepFilterNet2Blocks, TransposedDepthwiseConvolutionDoublesTheBins) {
    // C channels, T frames, F bins and K taps; each channel has its own row of K taps.
    const std::int64_t C = 3, T = 2, F = 16, K = 3;
    NnGraphHarness h;
    const auto xv = random_values(C * T * F, 1);
    const auto wv = random_values(C * K, 2);
    // The reference below puts input bin k, tap l at output bin 2k - 1 + l, which is what this
    // call with 2, 1, 1 must reproduce over 2F output bins; "t.0" is the layer name that appears
    // in error text.
    const auto y = deepfilternet2_conv_transpose_depthwise(h.ctx(), h.input({1, C, T, F}, xv),
                                                           h.input({C, 1, 1, K}, wv), 2, 1, 1, "t.0");
    ASSERT_EQ(y.shape, (TensorShape{1, C, T, 2 * F}));
    std::vector<float> expected;
    for (std::int64_t c = 0; c < C; ++c)
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t j = 0; j < 2 * F; ++j) {
                // Each output bin sums every (k, l) pair landing on it, which is at most two
                // pairs: j = 3 gets k = 1, l = 2 (2 - 1 + 2) and k = 2, l = 0 (4 - 1 + 0), while j
                // = 2 gets only k = 1, l = 1.
                double acc = 0.0;
                for (std::int64_t k = 0; k < F; ++k)
                    for (std::int64_t l = 0; l < K; ++l)
                        if (k * 2 - 1 + l == j) acc += double(xv[(c * T + t) * F + k]) * wv[c * K + l];
                expected.push_back(static_cast<float>(acc));
            }
    const std::vector<float> got = h.run(y);
    korvel_test::expect_near_all(got, expected, 1e-5f);
    // Column 0 is input column 0 times tap 1 alone.
    EXPECT_NEAR(got[0], xv[0] * wv[1], 1e-6f);
    // The same taps shaped [C, 1, 3, 1] lie on the wrong axis and must be refused by layer name
    // rather than computed.
    EXPECT_EQ(error_of([&] {
                  deepfilternet2_conv_transpose_depthwise(h.ctx(), h.input({1, C, T, F}, xv), h.input({C, 1, 3, 1}, wv),
                                                          2, 1, 1, "t.0");
              }),
              "DeepFilterNet2 graph conv transpose depthwise shape mismatch: t.0");
}

TEST(DeepFilterNet2Blocks, GroupedLinearAppliesEachGroupsMatrix) {
    // Eight groups each map 128 inputs to 32 outputs, so a frame carries 8 * 128 = 1024 features
    // in and 8 * 32 = 256 out.
    const std::int64_t G = 8, I = 128, O = 32, T = 2;
    NnGraphHarness h;
    // Stored layout is [G, I, O]: element (g, i, o) sits at (g * I + i) * O + o.
    const auto stored = random_values(G * I * O, 3, -0.1f, 0.1f);
    std::vector<float> linear(stored.size());
    // The [G, O, I] transpose that the builder reads under the "__linear" suffix: stored (g, i, o)
    // moves to (g * O + o) * I + i.
    for (std::int64_t g = 0; g < G; ++g)
        for (std::int64_t i = 0; i < I; ++i)
            for (std::int64_t o = 0; o < O; ++o) linear[(g * O + o) * I + i] = stored[(g * I + i) * O + o];
    DeepFilterNet2WeightMap map;
    // Weight entries hold a shape, empty host values and a graph tensor; both the stored tensor
    // and its transpose are registered.
    map["w"] = DeepFilterNet2Weight{{G, I, O}, {}, h.input({G, I, O}, stored)};
    map["w.__linear"] = DeepFilterNet2Weight{{G, O, I}, {}, h.input({G, O, I}, linear)};
    const auto xv = random_values(T * G * I, 4);
    // With the last argument true the result is expected to be rectified, as the std::max in the
    // reference shows.
    const auto y = deepfilternet2_grouped_linear(h.ctx(), map, h.input({1, T, G * I}, xv), "w", true);
    ASSERT_EQ(y.shape, (TensorShape{1, T, G * O}));
    std::vector<float> expected;
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t g = 0; g < G; ++g)
            for (std::int64_t o = 0; o < O; ++o) {
                double acc = 0.0;
                for (std::int64_t i = 0; i < I; ++i)
                    acc += double(xv[t * G * I + g * I + i]) * stored[(g * I + i) * O + o];
                // Negative sums clamp to zero, which is what the true flag above demands.
                expected.push_back(static_cast<float>(std::max(acc, 0.0)));
            }
    korvel_test::expect_near_all(h.run(y), expected, 1e-5f);
    EXPECT_EQ(
        error_of([&] {
            // 1000 features per frame is not G * I = 1024, so the builder refuses before
            // multiplying.
            deepfilternet2_grouped_linear(h.ctx(), map, h.input({1, T, 1000}, random_values(T * 1000, 5)), "w", false);
        }),
        "DeepFilterNet2 graph grouped linear input shape mismatch: w");
    EXPECT_EQ(error_of([&] {
                  // No entry is named "v", so lookup fails with the missing-weight message.
                  deepfilternet2_grouped_linear(h.ctx(), map, h.input({1, T, 1024}, xv), "v", false);
              }),
              "DeepFilterNet2 missing weight: v");
}

TEST(DeepFilterNet2Blocks, GruSkipNeedsTheStateWidth) {
    NnGraphHarness h;
    DeepFilterNet2WeightMap map;
    // A 768-row input matrix over 512 features and a 768-row recurrent matrix over a 256-wide
    // state, three gate blocks of 256 rows in the usual GRU layout.
    map["g.weight_ih_l0"] = DeepFilterNet2Weight{{768, 512}, {}, h.input({768, 512}, random_values(768 * 512, 1))};
    map["g.weight_hh_l0"] = DeepFilterNet2Weight{{768, 256}, {}, h.input({768, 256}, random_values(768 * 256, 2))};
    map["g.bias_ih_l0"] = DeepFilterNet2Weight{{768}, {}, h.input({768}, random_values(768, 3))};
    map["g.bias_hh_l0"] = DeepFilterNet2Weight{{768}, {}, h.input({768}, random_values(768, 4))};
    const auto x = h.input({1, 3, 512}, random_values(3 * 512, 5));
    // The plain layer builds, but with the last argument true the call must throw because the
    // 512-wide input cannot be added to the 256-wide state.
    EXPECT_NO_THROW(deepfilternet2_gru(h.ctx(), map, x, "g", 1, false));
    EXPECT_ANY_THROW(deepfilternet2_gru(h.ctx(), map, x, "g", 1, true));
    // Asking for two layers needs the "_l1" weights, which the map lacks.
    EXPECT_EQ(error_of([&] { deepfilternet2_gru(h.ctx(), map, x, "g", 2, false); }),
              "DeepFilterNet2 missing weight: g.weight_ih_l1");
}

TEST(DeepFilterNet2Blocks, TransposeChecksItsAxes) {
    NnGraphHarness h;
    const auto x = h.input({1, 2, 3, 4}, random_values(24, 1));
    // Axes {0, 2, 3, 1} move axis 1 to the end: [1, 2, 3, 4] becomes [1, 3, 4, 2].
    EXPECT_EQ(deepfilternet2_transpose(h.ctx(), x, {0, 2, 3, 1}).shape, (TensorShape{1, 3, 4, 2}));
    EXPECT_EQ(error_of([&] {
                  // Three axes for a rank-4 tensor.
                  deepfilternet2_transpose(h.ctx(), x, {0, 1, 2});
              }),
              "DeepFilterNet2 transpose rank mismatch");
    EXPECT_EQ(error_of([&] {
                  // Axis 1 appears twice, so the list is no permutation.
                  deepfilternet2_transpose(h.ctx(), x, {0, 1, 1, 2});
              }),
              "DeepFilterNet2 transpose axes must be a permutation");
}

// The one-operation builders, fed a transposed view so that each has to read
// through the permutation (or copy it) to be right.
TEST(DeepFilterNet2Blocks, SmallBuildersReadPermutedInputs) {
    NnGraphHarness h;
    const auto xv = random_values(24, 7);
    const auto t = deepfilternet2_transpose(h.ctx(), h.input({1, 2, 3, 4}, xv), {0, 2, 3, 1});  // [1, 3, 4, 2]
    // The transposed values in row-major [3, 4, 2] order: output (a, b, c) comes from input (0, c,
    // a, b).
    std::vector<float> moved;
    for (std::int64_t a = 0; a < 3; ++a)
        for (std::int64_t b = 0; b < 4; ++b)
            for (std::int64_t c = 0; c < 2; ++c) moved.push_back(xv[(c * 3 + a) * 4 + b]);
    // Expected output of an element-wise builder: f applied to each moved value in order.
    const auto map = [&](float (*f)(float)) {
        std::vector<float> out;
        for (float v : moved) out.push_back(f(v));
        return out;
    };
    // 3 * 4 * 2 = 24 = 12 * 2, so reshaping the view must keep the element order of moved.
    const auto reshaped = deepfilternet2_reshape(h.ctx(), t, {1, 12, 2});
    EXPECT_EQ(reshaped.shape, (TensorShape{1, 12, 2}));
    // All seven outputs go into one graph and are computed by a single run.
    const std::vector<engine::nn::LogicalTensor> outputs = {
        deepfilternet2_materialize(h.ctx(), t),
        reshaped,
        deepfilternet2_scale(h.ctx(), t, 2.5f),
        deepfilternet2_scale_bias(h.ctx(), t, 50.0f, -15.0f),
        deepfilternet2_mul(h.ctx(), deepfilternet2_materialize(h.ctx(), t), t),
        deepfilternet2_broadcast_scalar(h.ctx(), h.input({1}, {0.75f}), t),
        deepfilternet2_broadcast_scalar(h.ctx(), h.input({1, 1}, {-2.0f}), reshaped),
    };
    const std::vector<std::vector<float>> expected = {
        moved,
        moved,
        map([](float v) { return v * 2.5f; }),
        map([](float v) { return v * 50.0f - 15.0f; }),
        map([](float v) { return v * v; }),
        std::vector<float>(24, 0.75f),
        std::vector<float>(24, -2.0f),
    };
    // Running a list of outputs returns one value vector per output, in the same order.
    const auto got = h.run(outputs);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(i);
        korvel_test::expect_near_all(got[i], expected[i], 1e-5f);
    }

    // Per-channel values tiled over the frames and bins of a map.
    NnGraphHarness g;
    // The [1, 2, 1, 1] source tiled over 3 frames and 4 bins: channel 0 fills the first 12 values
    // with 3, channel 1 the last 12 with -1, matched with zero tolerance.
    const auto tiled =
        deepfilternet2_repeat_like(g.ctx(), g.input({1, 2, 1, 1}, {3.0f, -1.0f}), g.input({1, 2, 3, 4}, xv));
    ASSERT_EQ(tiled.shape, (TensorShape{1, 2, 3, 4}));
    std::vector<float> channels(12, 3.0f);
    channels.resize(24, -1.0f);
    korvel_test::expect_near_all(g.run(tiled), channels, 0.0f);

    EXPECT_EQ(error_of([&] {
                  // 24 elements cannot become 5, and the message prints both shapes.
                  deepfilternet2_reshape(h.ctx(), t, {1, 5});
              }),
              "DeepFilterNet2 graph reshape mismatch: [1, 3, 4, 2] to [1, 5]");
    EXPECT_EQ(error_of([&] {
                  // A two-element source is not a scalar.
                  deepfilternet2_broadcast_scalar(h.ctx(), h.input({2}, {1.0f, 2.0f}), t);
              }),
              "DeepFilterNet2 graph scalar broadcast requires one element, got [2]");
}

}  // namespace
