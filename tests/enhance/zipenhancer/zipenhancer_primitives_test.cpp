/*
 * Tests the ZipEnhancer graph building blocks one at a time in an NnGraphHarness. The blocks are
 * shape operations, down- and upsampling, BiasNorm, instance norm with PReLU, the SwooshR, SwooshL
 * and shifted softplus activations, convolutions, the relative-position table and constants, and a
 * whole Zipformer layer. The Weights helper puts each weight both into the engine's weight map, as
 * a harness input, and into the host reference's value map. Each test builds nodes from that map,
 * runs them and compares the results with the zt::ref or korvel_test::ref reference within a
 * tolerance relative to the expected value. Argument checks are tested through the text of the
 * error they throw.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "enhance/zipenhancer/zipenhancer_layers.h"
#include "enhance/zipenhancer/zipenhancer_primitives.h"
#include "support/error_text.h"
#include "support/nn_graph_harness.h"
#include "support/nn_reference.h"
#include "support/zipenhancer_reference.h"

namespace {

using engine::enhance::ZipEnhancerWeight;
using engine::enhance::ZipEnhancerWeightMap;
using engine::nn::LogicalTensor;
using engine::nn::TensorShape;
using engine::test::error_of;
using korvel_test::NnGraphHarness;
namespace zt = korvel_test::zipenhancer;
namespace ze = engine::enhance;

// Harness inputs standing in for loaded weights, host values kept.
struct Weights {
    // Holds the harness by reference, so the harness must outlive it and every tensor it
    // registers.
    explicit Weights(NnGraphHarness& harness) : h(harness) {}
    NnGraphHarness& h;
    ZipEnhancerWeightMap map;
    zt::WeightValues values;
    // Registers one weight under `name` in both maps. The engine side gets the shape, the host
    // values and a harness input shaped by zipenhancer_tensor_shape; the reference side gets the
    // shape and values. A name used twice replaces the first entry.
    void add(const std::string& name, std::vector<std::int64_t> shape, std::vector<float> v) {
        ZipEnhancerWeight w;
        w.shape = shape;
        w.values = v;
        w.tensor = h.input(ze::zipenhancer_tensor_shape(shape), v);
        map[name] = w;
        values[name] = zt::NamedWeight{shape, v};
    }
    void random(const std::string& name, std::vector<std::int64_t> shape, std::uint32_t seed, float lo = -1.0f,
                float hi = 1.0f) {
        // The element count is the product of the shape: {64, 1, 31} gives 1984 seeded values
        // between lo and hi.
        std::int64_t n = 1;
        for (auto d : shape) n *= d;
        add(name, shape, korvel_test::random_values(static_cast<std::size_t>(n), seed, lo, hi));
    }
};

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The tolerance grows with the expected value: tol 1e-5 with want 3 allows 4e-5. ASSERT
        // stops at the first miss.
        ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << what << " at " << i;
    }
}

TEST(ZipEnhancerPrimitives, ShapeOperationsCheckTheirArguments) {
    NnGraphHarness h;
    // Seed 1 is drawn again at the end, so the check can index the same values.
    const LogicalTensor x = h.input(TensorShape{2, 3, 4}, korvel_test::random_values(24, 1));
    EXPECT_EQ(error_of([&] {
                  // A repeated axis is refused even though the count matches the rank.
                  ze::zipenhancer_transpose(h.ctx(), x, {0, 0, 2}, 3);
              }),
              "ZipEnhancer transpose axes must be a permutation");
    EXPECT_EQ(error_of([&] {
                  // Four axes for the rank-3 input are refused.
                  ze::zipenhancer_transpose(h.ctx(), x, {0, 1, 2, 3}, 4);
              }),
              "ZipEnhancer transpose rank mismatch");
    EXPECT_EQ(error_of([&] { ze::zipenhancer_concat(h.ctx(), {}, 0); }),
              "ZipEnhancer graph concat requires at least one tensor");
    // Output axis i takes input axis axes[i], so {2, 0, 1} turns {2, 3, 4} into {4, 2, 3}.
    const LogicalTensor t = ze::zipenhancer_transpose(h.ctx(), x, {2, 0, 1}, 3);
    EXPECT_EQ(t.shape, (TensorShape{4, 2, 3}));
    const std::vector<float> got = h.run(t);
    // out[a][b][c] = x[b][c][a]: out[1][0][2] sits at 1·6 + 0·3 + 2 = 8 and must equal x[0][2][1]
    // at 0·12 + 2·4 + 1 = 9.
    EXPECT_EQ(got[1 * 6 + 0 * 3 + 2], korvel_test::random_values(24, 1)[0 * 12 + 2 * 4 + 1]);
}

TEST(ZipEnhancerPrimitives, ResamplingMatchesReference) {
    NnGraphHarness h;
    Weights w(h);
    w.add("down.bias", {2}, {0.3f, -0.2f});
    w.add("even.bias", {2}, {0.0f, 0.0f});
    // 101 steps, an odd count, so the last pair is incomplete.
    zt::Seq x(101, 3, 4);
    x.v = korvel_test::random_values(x.v.size(), 7);
    const LogicalTensor in = h.input(TensorShape{101, 3, 4}, x.v);
    // The two-value bias gives a factor of 2, and 101 steps become 51.
    const LogicalTensor down = ze::zipenhancer_downsample(h.ctx(), w.map, in, "down.bias");
    ASSERT_EQ(down.shape, (TensorShape{51, 3, 4}));
    const LogicalTensor even = ze::zipenhancer_downsample(h.ctx(), w.map, in, "even.bias");
    // 51 steps repeated twice make 102, cut to 101.
    const LogicalTensor up = ze::zipenhancer_upsample(h.ctx(), down, 2, 101);
    ASSERT_EQ(up.shape, (TensorShape{101, 3, 4}));
    // All three run in one graph; got follows the order given.
    const auto got = h.run({down, even, up});
    const zt::Seq want_down = zt::ref::downsample(x, {0.3f, -0.2f});
    expect_near_all(got[0], want_down.v, 1e-5f, "downsample");
    // The last step pairs x[100] with itself.
    EXPECT_NEAR(got[0][50 * 12], x.at(100, 0, 0), 1e-5f);
    // With a zero bias, a pair is averaged with equal weights.
    EXPECT_NEAR(got[1][0], 0.5f * (x.at(0, 0, 0) + x.at(1, 0, 0)), 1e-6f);
    expect_near_all(got[2], zt::ref::upsample(want_down, 2, 101).v, 1e-5f, "upsample");
    // 103 steps exceed the 102 that repetition gives, so the slice is out of bounds.
    EXPECT_EQ(error_of([&] { ze::zipenhancer_upsample(h.ctx(), down, 2, 103); }), "Slice range is out of bounds");
}

TEST(ZipEnhancerPrimitives, NormalisationsAndActivationsMatchReference) {
    NnGraphHarness h;
    Weights w(h);
    w.random("l.norm.bias", {64}, 3, -0.2f, 0.2f);
    // An empty shape registers a scalar log scale.
    w.add("l.norm.log_scale", {}, {0.25f});
    // Instance-norm weights are drawn between 0.5 and 1.5.
    w.random("n.weight", {64}, 4, 0.5f, 1.5f);
    w.random("n.bias", {64}, 5);
    w.random("p.weight", {64}, 6, 0.0f, 0.5f);
    zt::Seq x(5, 2, 64);
    x.v = korvel_test::random_values(x.v.size(), 8, -3.0f, 3.0f);
    zt::Map m(64, 3, 7);
    m.v = korvel_test::random_values(m.v.size(), 9, -2.0f, 4.0f);
    const LogicalTensor seq = h.input(TensorShape{5, 2, 64}, x.v);
    // The 64 × 3 × 7 map gets a leading batch of 1.
    const LogicalTensor map = h.input(TensorShape{1, 64, 3, 7}, m.v);
    const auto got = h.run({ze::zipenhancer_bias_norm(h.ctx(), w.map, seq, "l"),
                            ze::zipenhancer_instance_norm_prelu(h.ctx(), w.map, map, "n.weight", "n.bias", "p.weight"),
                            ze::zipenhancer_swoosh_r(h.ctx(), seq), ze::zipenhancer_swoosh_l(h.ctx(), seq)});
    expect_near_all(got[0], zt::ref::bias_norm(w.values, x, "l").v, 1e-5f, "bias norm");
    // The instance norm gets a looser 1e-4 than the elementwise checks.
    expect_near_all(got[1], zt::ref::instance_norm_prelu(w.values, m, "n", "p").v, 1e-4f, "instance norm");
    std::vector<float> r, l;
    for (float v : x.v) {
        r.push_back(zt::ref::swoosh_r(v));
        l.push_back(zt::ref::swoosh_l(v));
    }
    expect_near_all(got[2], r, 1e-5f, "swoosh r");
    expect_near_all(got[3], l, 1e-5f, "swoosh l");
}

TEST(ZipEnhancerPrimitives, LargeInputsStayFinite) {
    NnGraphHarness h;
    Weights w(h);
    w.add("l.norm.bias", {64}, std::vector<float>(64, 0.0f));
    w.add("l.norm.log_scale", {1}, {0.0f});
    std::vector<float> small = korvel_test::random_values(128, 11, 0.5f, 2.0f);
    // `wide` spans moderate, large and near-maximum magnitudes of both signs.
    std::vector<float> huge = small, wide = {100.0f, 1e4f, 1e30f, -100.0f, -1e4f, -1e30f};
    // The same values times 1e30, up to about 2e30, which the norm must handle without overflow.
    for (float& v : huge) v *= 1e30f;
    const LogicalTensor s = h.input(TensorShape{2, 1, 64}, small);
    const LogicalTensor g = h.input(TensorShape{2, 1, 64}, huge);
    const LogicalTensor a = h.input(TensorShape{6}, wide);
    const auto got = h.run({ze::zipenhancer_bias_norm(h.ctx(), w.map, s, "l"),
                            ze::zipenhancer_bias_norm(h.ctx(), w.map, g, "l"), ze::zipenhancer_swoosh_r(h.ctx(), a),
                            ze::zipenhancer_swoosh_l(h.ctx(), a), ze::zipenhancer_shifted_softplus(h.ctx(), a, 1.0f)});
    // BiasNorm with a zero bias is scale-invariant, however large the scale.
    expect_near_all(got[1], got[0], 1e-5f, "scaled bias norm");
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const double x = wide[i];
        const double softplus = x > 0 ? x - 1.0 : 0.0;  // exact to float precision at these magnitudes
        // The tolerance scales with |x|, reaching 1e24 at x = 1e30.
        EXPECT_NEAR(got[4][i], softplus, 1e-6 * std::fabs(x)) << x;
        // At x = 100 this expects 99 − 8 − 0.3132617 ≈ 90.687.
        EXPECT_NEAR(got[2][i], softplus - 0.08 * x - 0.3132617, 1e-5 * std::fabs(x)) << x;
        // SwooshL is only required to stay finite at these inputs.
        EXPECT_TRUE(std::isfinite(got[3][i])) << x;
    }
}

TEST(ZipEnhancerPrimitives, ConvolutionsCheckTheirWeights) {
    NnGraphHarness h;
    Weights w(h);
    // 64 output channels where the subpixel conv needs twice the input's 64 (128 in the next
    // test).
    w.random("sub.weight", {64, 64, 1, 3}, 1);
    w.random("sub.bias", {64}, 2);
    // A depthwise weight this shape is refused by name.
    w.random("dw.weight", {64, 1, 31}, 3);
    w.random("dw.bias", {64}, 4);
    w.random("flat.weight", {64, 64, 3}, 5);
    const LogicalTensor map = h.input(TensorShape{1, 64, 2, 3}, korvel_test::random_values(384, 6));
    const LogicalTensor seq = h.input(TensorShape{1, 64, 5}, korvel_test::random_values(320, 7));
    EXPECT_EQ(error_of([&] { ze::zipenhancer_subpixel_conv(h.ctx(), w.map, map, "sub.weight", "sub.bias"); }),
              "ZipEnhancer graph subpixel conv channel mismatch: sub.weight");
    EXPECT_EQ(error_of([&] { ze::zipenhancer_depthwise_conv(h.ctx(), w.map, seq, "dw"); }),
              "ZipEnhancer tensor shape mismatch: dw.weight");
    // A 3-D weight given to conv2d is refused, naming the weight.
    EXPECT_EQ(
        error_of([&] { ze::zipenhancer_conv2d(h.ctx(), w.map, map, "flat.weight", "sub.bias", 0, 0, 1, 1, 1, 1); }),
        "ZipEnhancer graph conv2d weight shape mismatch: flat.weight");
}

TEST(ZipEnhancerPrimitives, SubpixelInterleavesChannelPairs) {
    NnGraphHarness h;
    Weights w(h);
    // 128 output channels, two for each of the 64 output channels.
    w.random("sub.weight", {128, 64, 1, 3}, 1, -0.2f, 0.2f);
    w.random("sub.bias", {128}, 2);
    const std::vector<float> x = korvel_test::random_values(64 * 2 * 3, 3);
    const LogicalTensor out =
        ze::zipenhancer_subpixel_conv(h.ctx(), w.map, h.input(TensorShape{1, 64, 2, 3}, x), "sub.weight", "sub.bias");
    // Width doubles from 3 to 6 as channel pairs are interleaved.
    ASSERT_EQ(out.shape, (TensorShape{1, 64, 2, 6}));
    const std::vector<float> got = h.run(out);
    const std::vector<float> bias = w.values["sub.bias"].values;
    const std::vector<float> y =
        korvel_test::ref::conv2d(x, 1, 64, 2, 3, w.values["sub.weight"].values, 128, 1, 3, &bias, 1, 1, 0, 1, 1, 1);
    // out[c][h][2·col + r] = y[2c + r][h][col]. For c = 0, h = 0, col = 1, r = 1, output index 3
    // takes y index ((1·2) + 0)·3 + 1 = 7.
    for (int c = 0; c < 64; ++c)
        for (int hh = 0; hh < 2; ++hh)
            for (int col = 0; col < 3; ++col)
                for (int r = 0; r < 2; ++r)
                    ASSERT_NEAR(got[static_cast<std::size_t>((c * 2 + hh) * 6 + 2 * col + r)],
                                y[static_cast<std::size_t>(((2 * c + r) * 2 + hh) * 3 + col)], 1e-4f);
}

TEST(ZipEnhancerRelativePosition, TableAndConstantsMatchReference) {
    // One step gives one row of 24 values: 1 at even positions and at position 23, 0 elsewhere.
    const std::vector<float> one = ze::zipenhancer_rel_pos_table(1);
    ASSERT_EQ(one.size(), 24u);
    for (int k = 0; k < 24; ++k) EXPECT_EQ(one[static_cast<std::size_t>(k)], k % 2 == 0 || k == 23 ? 1.0f : 0.0f);
    const std::int64_t steps = 7;
    // The table has 2·steps − 1 rows of 24, one per offset from −(steps − 1) to steps − 1.
    const std::vector<float> table = ze::zipenhancer_rel_pos_table(steps);
    const std::vector<double> want = zt::ref::rel_pos_table(steps);
    ASSERT_EQ(table.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(table[i], want[i], 2e-6) << i;

    ZipEnhancerWeight pos;
    pos.shape = {16, 24};
    pos.values = korvel_test::random_values(384, 12);
    const std::vector<float> r = ze::zipenhancer_rel_pos_constant(steps, 2, 3, pos, table);
    // The reference value for an offset is the dot product of its table row, at offset + steps −
    // 1, with row 11 of pos. Offset −6 reads row 0 and offset 6 reads row 12.
    auto dot = [&](std::int64_t offset) {
        double sum = 0.0;
        for (int k = 0; k < 24; ++k) {
            sum += want[static_cast<std::size_t>((offset + steps - 1) * 24 + k)] *
                   pos.values[static_cast<std::size_t>(11 * 24 + k)];
        }
        return sum;
    };
    // r is steps × steps, with r[i·steps + j] using offset j − i: i = 0, j = 2 gives offset 2.
    EXPECT_NEAR(r[0 * steps + 2], dot(2), 1e-5);
    EXPECT_NEAR(r[2 * steps + 0], dot(-2), 1e-5);
    EXPECT_NEAR(r[4 * steps + 4], dot(0), 1e-5);
    EXPECT_NEAR(r[6 * steps + 0], dot(-6), 1e-5);

    // The transposed shape {24, 16} is refused.
    pos.shape = {24, 16};
    EXPECT_EQ(error_of([&] { ze::zipenhancer_rel_pos_constant(steps, 0, 0, pos, table); }),
              "ZipEnhancer tensor shape mismatch: ZipEnhancer relative position weight");
}

TEST(ZipEnhancerLayers, ZipformerLayerMatchesReference) {
    NnGraphHarness h;
    Weights w(h);
    // A seeded maker builds a full layer's weights under the prefix "z", each copied into both
    // maps.
    zt::WeightMaker maker(31);
    zt::WeightValues layer;
    zt::add_zipformer_layer(layer, maker, "z");
    for (const auto& [name, v] : layer) w.add(name, v.shape, v.values);
    zt::Seq x(9, 3, 64);
    x.v = korvel_test::random_values(x.v.size(), 13, -1.5f, 1.5f);
    // Starts empty; building the layer adds its four relative-position constants.
    ze::ZipEnhancerRelPosConstants constants;
    const LogicalTensor out =
        ze::zipenhancer_zipformer_layer(h.ctx(), w.map, constants, h.input(TensorShape{9, 3, 64}, x.v), "z");
    ASSERT_EQ(constants.size(), 4u);
    // The constants are filled only after the harness allocates, the order this test keeps.
    h.allocate();
    ze::zipenhancer_fill_rel_pos_constants(constants);
    expect_near_all(h.run(out), zt::ref::zipformer_layer(w.values, x, "z").v, 2e-4f, "zipformer layer");
}

}  // namespace
