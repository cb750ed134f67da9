/*
 * Checks how RNNoise weights are loaded from safetensors files. Convolution kernels must be
 * re-laid kernel-major in backend tensors. An F16 file must give the same network outputs as an
 * F32 one, and it loads into F32 tensors on a separate backend. Missing or wrongly shaped tensors
 * must fail with an error that names the tensor. The fixture's writer builds each file from a copy
 * of the fixture's tensor map, inside a temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "enhance/rnnoise/rnnoise_model.h"
#include "support/error_text.h"
#include "support/rnnoise_model_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace engine::enhance;
using engine::test::error_of;
using korvel_test::rnnoise::shared_synthetic_model;

std::vector<float> read_back(const engine::nn::LogicalTensor& tensor) {
    // ggml reports the element count, and the whole tensor is copied from backend memory as
    // floats.
    std::vector<float> values(static_cast<std::size_t>(ggml_nelements(tensor.tensor)));
    ggml_backend_tensor_get(tensor.tensor, values.data(), 0, values.size() * sizeof(float));
    return values;
}

TEST(RnnoiseWeightsTest, ConvolutionsAreReLaidKernelMajor) {
    auto& fixture = shared_synthetic_model();
    const RnnoiseWeights& weights = *fixture.model.weights();
    EXPECT_EQ(weights.conv1.rows, 128);
    // 195 = 65 input channels × 3 taps.
    EXPECT_EQ(weights.conv1.cols, 195);
    EXPECT_EQ(weights.conv2.cols, 384);
    // 1152 = 3 × 384.
    EXPECT_EQ(weights.gru3.hidden_projection.out_features, 1152);
    // 1536 = 4 × 384.
    EXPECT_EQ(weights.dense_out.in_features, 1536);
    const std::vector<float> relaid = read_back(weights.conv1.params.weight);
    const std::vector<float>& stored = fixture.weights.at("conv1.weight").values;  // [128][65][3]
    for (std::size_t o = 0; o < 128; ++o) {
        for (std::size_t k = 0; k < 3; ++k) {
            for (std::size_t i = 0; i < 65; ++i) {
                // Stored index (o·65 + i)·3 + k maps to o·195 + k·65 + i. For example, o = 0, k =
                // 1, i = 0 moves from index 1 to index 65.
                ASSERT_EQ(relaid[o * 195 + k * 65 + i], stored[(o * 65 + i) * 3 + k]) << o << " " << k << " " << i;
            }
        }
    }
    // Column 65 is tap 1 of input channel 0.
    EXPECT_EQ(relaid[65], stored[1]);
}

TEST(RnnoiseWeightsTest, F16FilesGiveTheSameNetworkAsF32) {
    auto& fixture = shared_synthetic_model();
    const engine::test::TempDir dir;
    const auto file = dir.path() / "rnnoise_f16.safetensors";
    korvel_test::rnnoise::write_rnnoise_weights(file, fixture.weights, "F16");
    RnnoiseModel half = load_rnnoise_default(file);
    EXPECT_EQ(rnnoise_weight_path_of(half.weights().get()), file);
    // Even from an F16 file, the loaded kernel is an F32 tensor.
    EXPECT_EQ(half.weights()->conv1.params.weight.tensor->type, GGML_TYPE_F32);
    // The second model gets a backend of its own.
    EXPECT_NE(half.weights()->backend, fixture.model.weights()->backend);
    std::vector<float> features(3 * 65);
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = 0.01f * static_cast<float>(i % 97) - 0.4f;
    const auto a = half.infer_feature_sequence(features, 3, 65);
    const auto b = fixture.model.infer_feature_sequence(features, 3, 65);
    // Exact equality: the F16 values here must round-trip to the same outputs.
    EXPECT_EQ(a.gains, b.gains);
    EXPECT_EQ(a.vad, b.vad);
}

TEST(RnnoiseWeightsTest, MissingOrMisshapenTensorsFailTheLoad) {
    auto& fixture = shared_synthetic_model();
    const engine::test::TempDir dir;
    const auto missing = dir.path() / "missing.safetensors";
    // The file is written without the named tensor.
    korvel_test::rnnoise::write_rnnoise_weights(missing, fixture.weights, "F32", {"gru2.bias_hh_l0"});
    EXPECT_EQ(error_of([&] { load_rnnoise_default(missing); }), "missing tensor: gru2.bias_hh_l0");

    auto wide_kernel = fixture.weights;
    wide_kernel["conv1.weight"] = {{128, 65, 5}, std::vector<float>(128 * 65 * 5, 0.0f)};
    // The expected error names only conv1.weight.
    wide_kernel["extra.tensor"] = {{2}, {1.0f, 2.0f}};
    const auto misshapen = dir.path() / "misshapen.safetensors";
    korvel_test::rnnoise::write_rnnoise_weights(misshapen, wide_kernel);
    EXPECT_EQ(error_of([&] { load_rnnoise_default(misshapen); }), "tensor shape mismatch for conv1.weight");

    // The layer sizes are fixed: a tensor of none in one dimension, or of
    // another size in any, is refused by name.
    const struct {
        const char* name;
        std::vector<std::int64_t> shape;
    } cases[] = {
        {"conv1.weight", {0, 65, 3}},    {"conv2.bias", {0}},         {"gru1.weight_ih_l0", {1152, 0}},
        {"gru3.weight_hh_l0", {0, 384}}, {"gru2.bias_ih_l0", {1151}}, {"dense_out.weight", {32, 1535}},
        {"vad_dense.weight", {0, 1536}}, {"vad_dense.bias", {2}},
    };
    for (const auto& c : cases) {
        auto weights = fixture.weights;
        std::int64_t count = 1;
        // The element count is the product of the dimensions, so a zero dimension gives no data.
        for (std::int64_t d : c.shape) count *= d;
        weights[c.name] = {c.shape, std::vector<float>(static_cast<std::size_t>(count), 0.5f)};
        const auto file = dir.path() / "sized.safetensors";
        korvel_test::rnnoise::write_rnnoise_weights(file, weights);
        // denoise runs as well, so a size error counts whether it surfaces at load or at first
        // use.
        EXPECT_EQ(error_of([&] { load_rnnoise_default(file).denoise(std::vector<float>(960, 0.1f)); }),
                  std::string("tensor shape mismatch for ") + c.name);
    }
}

}  // namespace
