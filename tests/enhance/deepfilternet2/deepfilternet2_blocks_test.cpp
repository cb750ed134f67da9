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
    const std::int64_t C = 3, T = 2, F = 16, K = 3;
    NnGraphHarness h;
    const auto xv = random_values(C * T * F, 1);
    const auto wv = random_values(C * K, 2);
    const auto y = deepfilternet2_conv_transpose_depthwise(h.ctx(), h.input({1, C, T, F}, xv),
                                                           h.input({C, 1, 1, K}, wv), 2, 1, 1, "t.0");
    ASSERT_EQ(y.shape, (TensorShape{1, C, T, 2 * F}));
    std::vector<float> expected;
    for (std::int64_t c = 0; c < C; ++c)
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t j = 0; j < 2 * F; ++j) {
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
    EXPECT_EQ(error_of([&] {
                  deepfilternet2_conv_transpose_depthwise(h.ctx(), h.input({1, C, T, F}, xv), h.input({C, 1, 3, 1}, wv),
                                                          2, 1, 1, "t.0");
              }),
              "DeepFilterNet2 graph conv transpose depthwise shape mismatch: t.0");
}

TEST(DeepFilterNet2Blocks, GroupedLinearAppliesEachGroupsMatrix) {
    const std::int64_t G = 8, I = 128, O = 32, T = 2;
    NnGraphHarness h;
    const auto stored = random_values(G * I * O, 3, -0.1f, 0.1f);
    std::vector<float> linear(stored.size());
    for (std::int64_t g = 0; g < G; ++g)
        for (std::int64_t i = 0; i < I; ++i)
            for (std::int64_t o = 0; o < O; ++o) linear[(g * O + o) * I + i] = stored[(g * I + i) * O + o];
    DeepFilterNet2WeightMap map;
    map["w"] = DeepFilterNet2Weight{{G, I, O}, {}, h.input({G, I, O}, stored)};
    map["w.__linear"] = DeepFilterNet2Weight{{G, O, I}, {}, h.input({G, O, I}, linear)};
    const auto xv = random_values(T * G * I, 4);
    const auto y = deepfilternet2_grouped_linear(h.ctx(), map, h.input({1, T, G * I}, xv), "w", true);
    ASSERT_EQ(y.shape, (TensorShape{1, T, G * O}));
    std::vector<float> expected;
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t g = 0; g < G; ++g)
            for (std::int64_t o = 0; o < O; ++o) {
                double acc = 0.0;
                for (std::int64_t i = 0; i < I; ++i)
                    acc += double(xv[t * G * I + g * I + i]) * stored[(g * I + i) * O + o];
                expected.push_back(static_cast<float>(std::max(acc, 0.0)));
            }
    korvel_test::expect_near_all(h.run(y), expected, 1e-5f);
    EXPECT_EQ(
        error_of([&] {
            deepfilternet2_grouped_linear(h.ctx(), map, h.input({1, T, 1000}, random_values(T * 1000, 5)), "w", false);
        }),
        "DeepFilterNet2 graph grouped linear input shape mismatch: w");
    EXPECT_EQ(error_of([&] {
                  deepfilternet2_grouped_linear(h.ctx(), map, h.input({1, T, 1024}, xv), "v", false);
              }),
              "DeepFilterNet2 missing weight: v");
}

TEST(DeepFilterNet2Blocks, GruSkipNeedsTheStateWidth) {
    NnGraphHarness h;
    DeepFilterNet2WeightMap map;
    map["g.weight_ih_l0"] = DeepFilterNet2Weight{{768, 512}, {}, h.input({768, 512}, random_values(768 * 512, 1))};
    map["g.weight_hh_l0"] = DeepFilterNet2Weight{{768, 256}, {}, h.input({768, 256}, random_values(768 * 256, 2))};
    map["g.bias_ih_l0"] = DeepFilterNet2Weight{{768}, {}, h.input({768}, random_values(768, 3))};
    map["g.bias_hh_l0"] = DeepFilterNet2Weight{{768}, {}, h.input({768}, random_values(768, 4))};
    const auto x = h.input({1, 3, 512}, random_values(3 * 512, 5));
    EXPECT_NO_THROW(deepfilternet2_gru(h.ctx(), map, x, "g", 1, false));
    EXPECT_ANY_THROW(deepfilternet2_gru(h.ctx(), map, x, "g", 1, true));
    EXPECT_EQ(error_of([&] { deepfilternet2_gru(h.ctx(), map, x, "g", 2, false); }),
              "DeepFilterNet2 missing weight: g.weight_ih_l1");
}

TEST(DeepFilterNet2Blocks, TransposeChecksItsAxes) {
    NnGraphHarness h;
    const auto x = h.input({1, 2, 3, 4}, random_values(24, 1));
    EXPECT_EQ(deepfilternet2_transpose(h.ctx(), x, {0, 2, 3, 1}).shape, (TensorShape{1, 3, 4, 2}));
    EXPECT_EQ(error_of([&] {
                  deepfilternet2_transpose(h.ctx(), x, {0, 1, 2});
              }),
              "DeepFilterNet2 transpose rank mismatch");
    EXPECT_EQ(error_of([&] {
                  deepfilternet2_transpose(h.ctx(), x, {0, 1, 1, 2});
              }),
              "DeepFilterNet2 transpose axes must be a permutation");
}

}  // namespace
