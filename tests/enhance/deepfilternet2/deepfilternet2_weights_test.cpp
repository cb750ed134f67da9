/*
 * Tests how DeepFilterNet2 weights are derived, loaded and checked. Derived entries are the
 * "__linear" transpose of a grouped weight and the fused "__bn_scale" and "__bn_bias" of a
 * batch-norm layer. A loaded model holds backend tensors with no host values. Loading refuses bad
 * metadata, missing or misshapen required weights and F16 data. A tensor of another size is
 * refused by its layer name, either at load or when denoise builds the first graph.
 */
#include <gtest/gtest.h>
#include <ggml-cpu.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_model.h"
#include "support/deepfilternet2_model_fixture.h"
#include "support/deepfilternet2_test_weights.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace {

using namespace engine::enhance;
using engine::test::error_of;
using korvel_test::dfn2::NamedWeight;
using korvel_test::dfn2::WeightValues;

// A host-side weight with values and no graph tensor, as derived-weight creation reads it.
DeepFilterNet2Weight host_weight(std::vector<std::int64_t> shape, std::vector<float> values) {
    return DeepFilterNet2Weight{std::move(shape), std::move(values), {}};
}

TEST(DeepFilterNet2Weights, DerivedLinearAndBatchNormFollowTheirFormulas) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        engine::core::BackendWeightStore store(backend, 0, "DeepFilterNet2", 1 << 20);
        std::vector<float> grouped(2 * 3 * 4);
        for (std::size_t i = 0; i < grouped.size(); ++i) grouped[i] = static_cast<float>(i);
        DeepFilterNet2WeightMap map;
        map["g.weight"] = host_weight({2, 3, 4}, grouped);
        map["bn.weight"] = host_weight({3}, {1.0f, 2.0f, -0.5f});
        map["bn.bias"] = host_weight({3}, {0.1f, 0.2f, 0.3f});
        map["bn.running_mean"] = host_weight({3}, {0.5f, -1.0f, 2.0f});
        map["bn.running_var"] = host_weight({3}, {1.0f, 0.25f, 4.0f});
        // No running variance: not a batch-norm layer.
        map["half.weight"] = host_weight({3}, {1.0f, 1.0f, 1.0f});
        map["half.bias"] = host_weight({3}, {0.0f, 0.0f, 0.0f});
        map["half.running_mean"] = host_weight({3}, {0.0f, 0.0f, 0.0f});
        // Derived entries are added to the same map under suffixed names.
        deepfilternet2_create_derived_weights(map, store);

        const DeepFilterNet2Weight& linear = deepfilternet2_find_weight(map, "g.weight.__linear");
        // Grouped [G, I, O] becomes [G, O, I]: (g, i, o) moves to (g * 4 + o) * 3 + i.
        EXPECT_EQ(linear.shape, (std::vector<std::int64_t>{2, 4, 3}));
        for (int g = 0; g < 2; ++g)
            for (int o = 0; o < 4; ++o)
                for (int i = 0; i < 3; ++i) EXPECT_EQ(linear.values[(g * 4 + o) * 3 + i], grouped[(g * 3 + i) * 4 + o]);
        const auto& scale = deepfilternet2_find_weight(map, "bn.__bn_scale").values;
        const auto& bias = deepfilternet2_find_weight(map, "bn.__bn_bias").values;
        const float w[] = {1.0f, 2.0f, -0.5f}, b[] = {0.1f, 0.2f, 0.3f}, m[] = {0.5f, -1.0f, 2.0f},
                    v[] = {1.0f, 0.25f, 4.0f};
        for (int c = 0; c < 3; ++c) {
            // Fused scale is weight / sqrt(var + 1e-5) and bias is b - mean * scale; channel 1
            // gives about 2 / 0.5 = 4 and 0.2 + 4 = 4.2.
            const float s = w[c] / std::sqrt(v[c] + 1e-5f);
            EXPECT_FLOAT_EQ(scale[c], s);
            EXPECT_FLOAT_EQ(bias[c], b[c] - m[c] * s);
        }
        // "half" lacks a running variance, so it gets no fused entries; a one-dimensional weight
        // gets no transpose.
        EXPECT_EQ(map.count("half.__bn_scale"), 0u);
        EXPECT_EQ(map.count("half.__bn_bias"), 0u);
        EXPECT_EQ(map.count("bn.weight.__linear"), 0u);
        EXPECT_EQ(error_of([&] { deepfilternet2_find_weight(map, "nope"); }), "DeepFilterNet2 missing weight: nope");
        // The store must upload after the derived weights are placed in it.
        EXPECT_NO_THROW(store.upload());
    }
    ggml_backend_free(backend);
}

TEST(DeepFilterNet2Weights, LoadedModelHoldsStoredAndDerivedWeightsWithoutHostCopies) {
    const DeepFilterNet2ModelState& state = *korvel_test::dfn2::shared_synthetic_model().model.state();
    const DeepFilterNet2Weight& linear =
        deepfilternet2_find_weight(state.weights, "enc.emb_gru.linear_in.0.weight.__linear");
    EXPECT_EQ(linear.shape, (std::vector<std::int64_t>{8, 32, 128}));
    EXPECT_EQ(deepfilternet2_find_weight(state.weights, "erb_dec.conv0_out.1.__bn_bias").shape,
              (std::vector<std::int64_t>{1}));
    // Every entry, stored or derived, must have released its host values and hold a valid tensor.
    for (const auto& [name, weight] : state.weights) {
        EXPECT_TRUE(weight.values.empty()) << name;
        EXPECT_TRUE(weight.tensor.is_valid()) << name;
    }
}

TEST(DeepFilterNet2Weights, LoadErrors) {
    const NamedWeight small{{2}, {1.0f, 2.0f}};
    struct Case {
        const char* label;
        std::string architecture;
        std::function<void(WeightValues&)> edit;
        std::string message;  // the path follows for metadata errors
    };
    // A message ending in a space is completed with the file path at the check below.
    const std::vector<Case> cases = {
        {"no metadata", "", nullptr, "DeepFilterNet2 safetensors is missing DeepFilterNet2 architecture metadata: "},
        {"lower case", "deepfilternet2", nullptr,
         "DeepFilterNet2 safetensors is missing DeepFilterNet2 architecture metadata: "},
        {"missing required", "DeepFilterNet2", nullptr,
         "DeepFilterNet2 missing required weight: enc.erb_conv0.1.weight"},
        {"transposed", "DeepFilterNet2",
         [](WeightValues& w) {
             w["mask.erb_inv_fb"].shape = {481, 32};
         },
         "DeepFilterNet2 required weight shape mismatch: mask.erb_inv_fb"},
    };
    for (const Case& c : cases) {
        engine::test::TempDir dir;
        WeightValues weights;
        // Cases with an edit start from every required weight at its required shape, filled with
        // zeros, then change one weight.
        if (c.edit) {
            // Every required weight with its shape, zeros otherwise.
            for (const DeepFilterNet2RequiredWeight& required : deepfilternet2_required_weights()) {
                std::int64_t count = 1;
                for (std::int64_t d : required.shape) count *= d;
                weights[required.name] =
                    NamedWeight{required.shape, std::vector<float>(static_cast<std::size_t>(count))};
            }
            c.edit(weights);
        } else {
            // Without an edit the file holds one unrelated weight, so either the metadata check or
            // the first required weight fails.
            weights["x"] = small;
        }
        korvel_test::dfn2::write_weights(dir.path(), weights, c.architecture);
        const std::string error = error_of([&] { load_deepfilternet2(dir.path()); });
        // A trailing space marks a message that must be followed by the safetensors path.
        const bool with_path = c.message.back() == ' ';
        EXPECT_EQ(error, with_path ? c.message + (dir.path() / "deepfilternet2.safetensors").string() : c.message)
            << c.label;
    }
    // A stored F16 tensor.
    engine::test::TempDir dir;
    // Two F16 elements take four bytes; only F32 is accepted.
    engine::assets::RawTensor half{"enc.half", "F16", {2}, std::vector<std::uint8_t>(4)};
    engine::assets::write_safetensors_file(dir.path() / "deepfilternet2.safetensors", {half},
                                           {{"architecture", "DeepFilterNet2"}});
    EXPECT_EQ(error_of([&] { load_deepfilternet2(dir.path()); }),
              "DeepFilterNet2 named runtime supports only F32 weights: enc.half");
}

// The network's sizes are fixed by its weights: a tensor of none in one
// dimension is refused when the file is read, one of another size when the
// first graph is built, by the name of its layer and before any backend
// assertion could end the process.
TEST(DeepFilterNet2Weights, TensorsOfAnotherSizeAreRefusedByLayer) {
    // Each case swaps one tensor for another shape and expects the message of the layer that
    // notices it.
    const struct {
        const char* tensor;
        std::vector<std::int64_t> shape;
        std::string message;
    } cases[] = {
        {"enc.erb_conv1.0.weight", {0, 1, 1, 3}, "DeepFilterNet2 tensor shape must be positive"},
        {"erb_dec.emb_gru.gru.bias_hh_l1", {0}, "DeepFilterNet2 tensor shape must be positive"},
        {"enc.erb_conv1.0.weight", {65, 1, 1, 3}, "DeepFilterNet2 graph conv group shape mismatch: enc.erb_conv1.0"},
        {"enc.erb_conv1.1.weight",
         {65, 64, 1, 1},
         "DeepFilterNet2 graph batch norm fused shape mismatch: enc.erb_conv1.2"},
        {"enc.erb_conv0.2.running_var", {65}, "DeepFilterNet2 batch norm shape mismatch: enc.erb_conv0.2"},
        {"enc.df_fc_emb.0.weight",
         {9, 384, 64},
         "DeepFilterNet2 graph grouped linear input shape mismatch: enc.df_fc_emb.0.weight"},
        {"df_dec.df_gru.gru.weight_hh_l1",
         {769, 256},
         "DeepFilterNet2 graph linear shape mismatch: df_dec.df_gru.gru.weight_hh_l1"},
        {"enc.lsnr_fc.0.bias", {2}, "DeepFilterNet2 graph linear bias shape mismatch: enc.lsnr_fc.0"},
        {"erb_dec.conv0_out.0.weight",
         {1, 64, 1, 4},
         "DeepFilterNet2 forward graph output shape mismatch: [1, 1, 12, 31]"},
    };
    const WeightValues original = korvel_test::dfn2::make_weights();
    const std::vector<float> audio(4800, 0.01f);  // 12 frames
    engine::test::TempDir dir;
    for (const auto& c : cases) {
        WeightValues weights = original;
        std::int64_t count = 1;
        for (std::int64_t d : c.shape) count *= d;
        // The swapped tensor is filled with 0.1 at the new shape.
        weights.at(c.tensor) = NamedWeight{c.shape, std::vector<float>(static_cast<std::size_t>(count), 0.1f)};
        korvel_test::dfn2::write_weights(dir.path(), weights);
        // Zero-sized shapes fail while loading; the others fail only when denoise builds its
        // graph.
        EXPECT_EQ(error_of([&] { load_deepfilternet2(dir.path()).denoise(audio); }), c.message) << c.tensor;
    }
}

}  // namespace
