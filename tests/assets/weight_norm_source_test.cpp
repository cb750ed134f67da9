/*
 * Tests a source wrapper that folds weight-norm tensor pairs into one weight tensor. A value
 * tensor (suffix .weight_v or .parametrizations.weight.original1) and its scale tensor (.weight_g
 * or .original0) are replaced by a single base.weight holding g[i] · v[i, :] / ||v[i, :]||, but
 * only where the folded name matches one of the given patterns; every other tensor passes through.
 * Missing scales and name collisions are raised when the wrapper is made, while bad rows and bad
 * scale shapes surface only when the folded tensor is read.
 */
#include "assets/weight_norm_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "assets_test_util.h"
#include "memory_tensor_source.h"

namespace engine::assets {
namespace {

using testing::error_of;
using testing::MemoryTensorSource;

using testing::f32_tensor;
using testing::memory;
using testing::names_of;

// Plain reference: w[i, k] = g[i] * v[i, k] / ||v[i, :]||.
std::vector<float> reference_fold(const std::vector<float>& v, const std::vector<float>& g) {
    // Row length d is the total value count over the scale count; the squared norm is summed in
    // double and each element divided by its square root. Row 0 of the test data, {3, 4, 0} with g
    // = 2, has norm 5 and folds to {1.2, 1.6, 0}.
    const std::size_t d = v.size() / g.size();
    std::vector<float> w(v.size());
    for (std::size_t i = 0; i < g.size(); ++i) {
        double s = 0;
        for (std::size_t k = 0; k < d; ++k) s += double(v[i * d + k]) * v[i * d + k];
        for (std::size_t k = 0; k < d; ++k) w[i * d + k] = float(g[i] * v[i * d + k] / std::sqrt(s));
    }
    return w;
}

TEST(WeightNormSource, NamesOfBothConventions) {
    // A value name needs a non-empty prefix joined by a dot: .weight_v qualifies, a bare weight_v
    // does not, and scale names are never value names.
    EXPECT_TRUE(is_weight_norm_value_name("conv.weight_v"));
    EXPECT_TRUE(is_weight_norm_value_name(".weight_v"));
    EXPECT_TRUE(is_weight_norm_value_name("a.parametrizations.weight.original1"));
    EXPECT_FALSE(is_weight_norm_value_name("conv.weight_g"));
    EXPECT_FALSE(is_weight_norm_value_name("weight_v"));
    EXPECT_EQ(weight_norm_scale_name("conv.weight_v"), "conv.weight_g");
    EXPECT_EQ(weight_norm_scale_name("a.parametrizations.weight.original1"), "a.parametrizations.weight.original0");
    // The base drops the whole .parametrizations.weight.original1 suffix; a plain weight name is
    // not a value tensor and is refused.
    EXPECT_EQ(weight_norm_base_name("a.parametrizations.weight.original1"), "a");
    EXPECT_EQ(error_of([] { weight_norm_base_name("conv.weight"); }), "not a weight-norm value tensor: conv.weight");
    // An empty shape is a scalar with one element; zero dims and products beyond int64 are errors
    // naming the tensor.
    EXPECT_EQ(tensor_element_count("t", {}), 1);
    EXPECT_EQ(error_of([] { tensor_element_count("t", {2, 0}); }), "tensor shape contains a non-positive dimension: t");
    // big is 2^62, so big × 2 = 2^63, one past the int64 maximum.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max() / 2 + 1;
    EXPECT_EQ(error_of([] { tensor_element_count("t", {big, 2}); }), "tensor element count overflow: t");
}

TEST(WeightNormSource, FoldsMatchingPairsAndPassesTheRestThrough) {
    const std::vector<float> v = {3, 4, 0, 1, 2, 2, -1, 0.5f, 0.25f, 0, 0, 7};
    const std::vector<float> g = {2, 0.5f, -1, 3};
    // v has shape {4, 1, 3}, four rows of 3, with one scale per row from g of shape {4, 1, 1}.
    auto inner = memory({f32_tensor("dec.conv.weight_v", {4, 1, 3}, v), f32_tensor("dec.conv.weight_g", {4, 1, 1}, g),
                         f32_tensor("dec.conv.bias", {4}, {1, 2, 3, 4}),
                         f32_tensor("enc.parametrizations.weight.original1", {2, 2}, {1, 1, 0, 2}),
                         f32_tensor("enc.parametrizations.weight.original0", {2}, {1, 1})});
    // Only dec.* is folded, so the enc pair keeps both its original names.
    auto source = make_weight_norm_folded_source(inner, {"dec.*"});

    // The expected listing is in name order; both dec inputs vanish and the folded dec.conv.weight
    // takes their place.
    EXPECT_EQ(names_of(*source),
              (std::vector<std::string>{"dec.conv.bias", "dec.conv.weight", "enc.parametrizations.weight.original0",
                                        "enc.parametrizations.weight.original1"}));
    EXPECT_FALSE(source->has("dec.conv.weight_v"));
    // The folded tensor reports F32, and its raw bytes are 12 floats × 4 = 48.
    EXPECT_EQ(source->info("dec.conv.weight").dtype, "F32");
    // The fold rounds its norm in its own order: equal to the reference to a float's last bits.
    EXPECT_THAT(source->read_f32("dec.conv.weight", std::vector<std::int64_t>{4, 1, 3}),
                ::testing::Pointwise(::testing::FloatNear(1e-6f), reference_fold(v, g)));
    const RawTensor raw = source->read_raw("dec.conv.weight");
    EXPECT_EQ(raw.bytes.size(), v.size() * 4);
    EXPECT_EQ(source->read_f32("dec.conv.bias"), (std::vector<float>{1, 2, 3, 4}));
    // The scale tensor is hidden along with the value tensor, so reading it is a missing-tensor
    // error.
    EXPECT_EQ(error_of([&] { source->read_f32("dec.conv.weight_g"); }), "missing tensor: dec.conv.weight_g");
    EXPECT_FALSE(source->try_read_f32("nothing"));

    // With * the enc pair folds too: rows {1, 1} and {0, 2} have norms √2 and 2, and with unit
    // scales become {1/√2, 1/√2} and {0, 1}.
    auto all = make_weight_norm_folded_source(inner, {"*"});
    EXPECT_EQ(names_of(*all), (std::vector<std::string>{"dec.conv.bias", "dec.conv.weight", "enc.weight"}));
    EXPECT_EQ(all->read_f32("enc.weight"), (std::vector<float>{1 / std::sqrt(2.0f), 1 / std::sqrt(2.0f), 0, 1}));
    // An empty pattern list folds nothing and all five inputs remain.
    EXPECT_EQ(names_of(*make_weight_norm_folded_source(inner, {})).size(), 5u);
}

TEST(WeightNormSource, ConstructionErrors) {
    // A value tensor without its scale fails when the wrapper is made, naming the scale it
    // expected.
    EXPECT_EQ(error_of([] {
                  make_weight_norm_folded_source(memory({f32_tensor("c.weight_v", {1, 2}, {1, 1})}), {"*"});
              }),
              "weight-norm fold is missing scale tensor: c.weight_g");
    // Both conventions of one base fold to the same name.
    EXPECT_EQ(error_of([] {
                  make_weight_norm_folded_source(
                      memory({f32_tensor("c.weight_v", {1, 1}, {1}), f32_tensor("c.weight_g", {1}, {1}),
                              f32_tensor("c.parametrizations.weight.original1", {1, 1}, {1}),
                              f32_tensor("c.parametrizations.weight.original0", {1}, {1})}),
                      {"*"});
              }),
              "weight-norm fold produces a duplicate tensor: c.weight");
    // A fold whose output name already exists as a stored tensor is refused the same way.
    EXPECT_EQ(error_of([] {
                  make_weight_norm_folded_source(
                      memory({f32_tensor("c.weight_v", {1, 1}, {1}), f32_tensor("c.weight_g", {1}, {1}),
                              f32_tensor("c.weight", {1, 1}, {1})}),
                      {"c.weight"});
              }),
              "weight-norm fold produces a duplicate tensor: c.weight");
}

TEST(WeightNormSource, BadRowsAreErrorsNamingTensorAndRow) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Row 1 of {1, 1, 0, 0} is all zeros and row 0 of the second case holds a NaN; both fail only
    // on read, naming the value tensor and the row.
    const std::pair<std::vector<float>, const char*> cases[] = {
        {{1, 1, 0, 0}, "weight-norm value tensor has zero norm: c.weight_v row 1"},
        {{1, nan, 1, 1}, "weight-norm value tensor contains NaN: c.weight_v row 0"},
    };
    for (const auto& [v, message] : cases) {
        auto s = make_weight_norm_folded_source(
            memory({f32_tensor("c.weight_v", {2, 2}, v), f32_tensor("c.weight_g", {2}, {1, 1})}), {"c.weight"});
        EXPECT_EQ(error_of([&] { s->read_f32("c.weight"); }), message);
    }
    // Two rows of v against three scales passes construction but fails on read_raw, naming the
    // scale tensor.
    auto s = make_weight_norm_folded_source(
        memory({f32_tensor("c.weight_v", {2, 2}, {1, 1, 1, 1}), f32_tensor("c.weight_g", {3}, {1, 1, 1})}), {"*"});
    EXPECT_EQ(error_of([&] { s->read_raw("c.weight"); }), "weight-norm scale tensor shape mismatch: c.weight_g");
}

}  // namespace
}  // namespace engine::assets
