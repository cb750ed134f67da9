/*
 * Tests loading a ZipEnhancer package, a directory holding zipenhancer.safetensors, and the checks
 * that follow it. Reading the file refuses F16 and BF16 tensors, a rank-five tensor and a
 * dimension of zero. Other wrong sizes and missing tensors load without complaint and are reported
 * by the first denoise, when the forward graph is built; a failed build leaves forward_graph null.
 * The tests also check which host values the loader keeps per tensor, and that an unloaded model,
 * an empty waveform and a NaN sample are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "enhance/zipenhancer/zipenhancer_model.h"
#include "support/error_text.h"
#include "support/temp_dir.h"
#include "support/zipenhancer_model_fixture.h"

namespace {

using engine::enhance::load_zipenhancer;
using engine::test::error_of;
using engine::test::TempDir;
namespace zt = korvel_test::zipenhancer;

// Writes the tensors as the package's single file inside the temporary directory.
void write_tensors(const TempDir& dir, const std::vector<engine::assets::RawTensor>& tensors) {
    engine::assets::write_safetensors_file(dir.path() / "zipenhancer.safetensors", tensors);
}

// A zero-filled F32 tensor of `values` elements at 4 bytes each: 2 values give 8 bytes, whatever
// the shape says.
engine::assets::RawTensor f32(const std::string& name, std::vector<std::int64_t> shape, std::size_t values) {
    return engine::assets::RawTensor{name, "F32", std::move(shape), std::vector<std::uint8_t>(values * 4, 0)};
}

TEST(ZipEnhancerLoader, RefusesFilesTheGraphCannotUse) {
    struct Case {
        const char* label;
        engine::assets::RawTensor tensor;
        std::string message;
    };
    // The F16 and BF16 cases carry 4 bytes for 2 elements, their right size, so only the type is
    // at fault.
    const std::vector<Case> cases = {
        {"f16",
         {"a.weight", "F16", {2}, std::vector<std::uint8_t>(4, 0)},
         "ZipEnhancer only supports F32 tensors: a.weight"},
        {"bf16",
         {"b.weight", "BF16", {2}, std::vector<std::uint8_t>(4, 0)},
         "ZipEnhancer only supports F32 tensors: b.weight"},
        {"five dims", f32("c.weight", {1, 1, 1, 1, 2}, 2), "ZipEnhancer tensor rank exceeds GGML wrapper rank"},
    };
    for (const Case& c : cases) {
        // A fresh directory per case, so each load sees only that case's tensor.
        const TempDir dir;
        write_tensors(dir, {c.tensor});
        EXPECT_EQ(error_of([&] { load_zipenhancer(dir.path()); }), c.message) << c.label;
    }
    const TempDir empty;
    // An empty directory must fail in some way; error_of yields "<no error>" only when nothing
    // threw, and the text itself is not pinned.
    EXPECT_NE(error_of([&] { load_zipenhancer(empty.path()); }), "<no error>");
}

TEST(ZipEnhancerLoader, KeepsOnlyTheHostValuesTheBuildersRead) {
    const auto& state = zt::shared_synthetic_model().model.state();
    const std::string layer = "TSConformer.encoders.0.f_layers.0";
    const auto& log_scale = engine::enhance::zipenhancer_find_weight(state->weights, layer + ".norm.log_scale");
    // The log scale keeps its single host value, and a scalar stored without dims reads back as
    // shape {1}.
    EXPECT_EQ(log_scale.values.size(), 1u);
    EXPECT_EQ(log_scale.tensor.shape, engine::nn::TensorShape{1});  // stored without dims
    // Norm biases keep no host values, while the relative-position weight (384 values) and the
    // downsample bias (2 values) keep theirs.
    EXPECT_TRUE(engine::enhance::zipenhancer_find_weight(state->weights, layer + ".norm.bias").values.empty());
    EXPECT_EQ(engine::enhance::zipenhancer_find_weight(state->weights, layer + ".self_attn_weights.linear_pos.weight")
                  .values.size(),
              384u);
    EXPECT_EQ(engine::enhance::zipenhancer_find_weight(state->weights, "TSConformer.encoders.1.downsample_t.bias")
                  .values.size(),
              2u);
    EXPECT_EQ(error_of([&] { engine::enhance::zipenhancer_find_weight(state->weights, "nope"); }),
              "missing ZipEnhancer tensor: nope");
}

// Loading succeeds without the bias; only the first denoise, which builds the graph, names it.
TEST(ZipEnhancerLoader, MissingWeightIsReportedByTheFirstDenoise) {
    zt::WeightValues weights = zt::make_weights();
    weights.erase("dense_encoder.dense_conv_1.0.bias");
    const TempDir dir;
    zt::write_package(dir.path(), weights);
    engine::enhance::ZipEnhancerModel model = load_zipenhancer(dir.path());
    const std::vector<float> input(400, 0.5f);
    EXPECT_EQ(error_of([&] { model.denoise(input); }), "missing ZipEnhancer tensor: dense_encoder.dense_conv_1.0.bias");
    // The failed build must leave no forward graph behind.
    EXPECT_EQ(model.state()->forward_graph, nullptr);
}

TEST(ZipEnhancerLoader, UnloadedModelAndBadInputAreRefused) {
    engine::enhance::ZipEnhancerModel unloaded;
    // A default-constructed model holds no state and refuses before the input is looked at.
    EXPECT_EQ(error_of([&] { unloaded.denoise({1.0f}); }), "ZipEnhancerModel is not loaded");
    auto& model = zt::shared_synthetic_model().model;
    EXPECT_EQ(error_of([&] { model.denoise({}); }), "ZipEnhancer input waveform is empty");
    std::vector<float> bad(100, 0.1f);
    // One NaN among 100 samples is enough for refusal.
    bad[7] = std::nanf("");
    EXPECT_EQ(error_of([&] { model.denoise(bad); }), "ZipEnhancer input waveform contains non-finite samples");
}

// Sizes come from the stored tensors: one of none in a dimension is refused
// when the file is read, one of another size when the first graph is built,
// before any backend assertion could end the process. A downsampling bias
// sets the step count: more values than the block's factor of 2 are refused
// by name before its nodes are made, fewer run.
TEST(ZipEnhancerLoader, TensorsOfAnotherSizeAreRefused) {
    const std::string down_t = "TSConformer.encoders.1.downsample_t.bias";
    const std::string down_f = "TSConformer.encoders.2.downsample_f.bias";
    const std::string longer = "ZipEnhancer downsample bias is longer than its block's factor: ";
    const struct {
        std::string tensor;
        std::vector<std::int64_t> shape;
        std::string message;
    } cases[] = {
        {"dense_encoder.dense_conv_1.0.weight", {0, 2, 1, 1}, "Tensor dimensions must be positive"},
        {"TSConformer.encoders.0.f_layers.0.norm.log_scale", {0}, "Tensor dimensions must be positive"},
        {down_t, {0}, "Tensor dimensions must be positive"},
        {down_t, {3}, longer + down_t},
        {down_f, {100000}, longer + down_f},
        {down_f, {1}, "<no error>"},
        {"TSConformer.encoders.1.out_combiner.bypass_scale",
         {65},
         "ZipEnhancer channel scale shape mismatch: expected [64], got [65]"},
        {"TSConformer.encoders.0.t_layers.0.self_attn1.out_proj.weight",
         {65, 32},
         "weight shape mismatch: expected [64, 32], got [65, 32]"},
        {"dense_encoder.dense_block.dense_block.0.1.bias", {65}, "bias shape mismatch: expected [64], got [65]"},
    };
    const zt::WeightValues original = zt::make_weights();
    const std::vector<float> audio(3200, 0.01f);
    // One directory serves all cases and is written again for each.
    const TempDir dir;
    for (const auto& c : cases) {
        // Each case starts from an unmodified copy, so exactly one tensor differs.
        zt::WeightValues weights = original;
        std::int64_t count = 1;
        // The product of the new shape: {65, 32} gives 2080 values of 0.1, and {0} gives none.
        for (std::int64_t d : c.shape) count *= d;
        weights.at(c.tensor) = zt::NamedWeight{c.shape, std::vector<float>(static_cast<std::size_t>(count), 0.1f)};
        zt::write_package(dir.path(), weights);
        // Loading and denoising in one call catches both read-time errors and those of the first
        // graph build; 3200 samples of 0.01 make the input.
        EXPECT_EQ(error_of([&] { load_zipenhancer(dir.path()).denoise(audio); }), c.message)
            << c.tensor << " " << count;
    }
}

}  // namespace
