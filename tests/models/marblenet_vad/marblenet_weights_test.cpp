/*
 * Checks that read_marblenet_weights turns a written test package into a per-block description of
 * the checkpoint, and that it refuses tensors that are missing or have the wrong shape. It also
 * checks that load_marblenet_weights hands out one shared record per file while a caller holds it.
 * Each test writes a small model into a temporary directory with the testing helpers, then reads
 * it back. Errors are compared as text through error_of.
 */
#include "models/marblenet_vad/marblenet_weights.h"

#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/marblenet_test_package.h"
#include "support/temp_dir.h"

namespace engine::models::marblenet_vad {
namespace {

using test::error_of;

TEST(MarbleNetWeights, DescribesEveryBlockFromTheCheckpoint) {
    test::TempDir dir;
    // The small spec gives five encoder blocks; every name, size and shape expected below comes
    // from it.
    const testing::TestModel model = testing::make_test_model(testing::small_model_spec());
    const auto path = testing::write_test_package(model, dir.path());
    const MarbleNetWeights w = read_marblenet_weights(path);

    EXPECT_EQ(w.window, model.get("preprocessor.featurizer.window"));
    EXPECT_EQ(w.filterbank, model.get("preprocessor.featurizer.fb"));
    ASSERT_EQ(w.blocks.size(), 5u);
    // Separable block 0: depthwise over the 16 mel channels with the block's stride.
    const MarbleNetConvWeights& dw0 = w.blocks[0].separable_repeats[0].depthwise;
    EXPECT_EQ(dw0.weight_name, "encoder.encoder.0.mconv.0.conv.weight");
    // Groups equal to the channel count (16) make the convolution depthwise, with one filter per
    // channel.
    EXPECT_EQ(dw0.groups, 16);
    EXPECT_EQ(dw0.in_channels, 16);
    EXPECT_EQ(dw0.out_channels, 16);
    EXPECT_EQ(dw0.kernel_size, 5);
    EXPECT_EQ(dw0.stride, 2);
    // A padding of (5 - 1) / 2 = 2 keeps the length before the stride of 2 is applied.
    EXPECT_EQ(dw0.padding, 2);
    // The second repeat of block 2 reads mconv.5 / 6 / 7, with the block's own filters as groups.
    const MarbleNetSeparableWeights& r = w.blocks[2].separable_repeats[1];
    // Repeat 0 of a block starts at mconv.0 and repeat 1 here starts at mconv.5, so separable
    // repeats are five mconv indices apart in this layout.
    EXPECT_EQ(r.depthwise.weight_name, "encoder.encoder.2.mconv.5.conv.weight");
    EXPECT_EQ(r.pointwise.weight_name, "encoder.encoder.2.mconv.6.conv.weight");
    EXPECT_EQ(r.depthwise.groups, 24);
    EXPECT_EQ(r.batch_norm.running_var, model.get("encoder.encoder.2.mconv.7.running_var"));
    // (32 - 1) / 2 rounds down to 15, so an even kernel gets one sample less padding than its
    // width suggests.
    EXPECT_EQ(w.blocks[1].separable_repeats[0].depthwise.padding, 15);  // kernel 32
    // Regular block 3 (dilation 2): mconv.0 and mconv.3, padding (3 - 1) x 2 / 2.
    ASSERT_EQ(w.blocks[3].repeats.size(), 2u);
    EXPECT_EQ(w.blocks[3].repeats[1].conv.weight_name, "encoder.encoder.3.mconv.3.conv.weight");
    // With kernel 3 and dilation 2 the padding is (3 - 1) x 2 / 2 = 2. Regular repeats step by
    // three mconv indices (0, then 3).
    EXPECT_EQ(w.blocks[3].repeats[1].conv.padding, 2);
    EXPECT_EQ(w.blocks[3].repeats[1].batch_norm.channels, 16);
    EXPECT_TRUE(w.blocks[3].has_residual);
    EXPECT_EQ(w.blocks[3].residual.conv.weight_name, "encoder.encoder.3.res.0.0.conv.weight");
    // The residual takes block 2's 24 output channels, while the block's own repeats hold 16.
    EXPECT_EQ(w.blocks[3].residual.conv.in_channels, 24);
    // A block fills either separable_repeats or repeats, not both.
    EXPECT_TRUE(w.blocks[2].separable_repeats.size() == 2 && w.blocks[3].separable_repeats.empty());
    // Two classes from 16 channels, read as a kernel-1 layer with an optional bias.
    EXPECT_EQ(w.decoder.weight_shape, (std::vector<std::int64_t>{2, 16}));
    EXPECT_EQ(w.decoder.kernel_size, 1);
    EXPECT_EQ(*w.decoder.bias_name, "decoder.layer0.bias");
}

// Each case writes a fresh model with one tensor reshaped or left out, and expects the reader's
// error for that tensor.
TEST(MarbleNetWeights, RefusesCheckpointsThatDoNotFitTheConfiguration) {
    test::TempDir dir;
    const auto path = dir.path() / "marblenet_vad.safetensors";
    // The whole package is written once; each case then overwrites only the weights file at path.
    testing::write_test_package(testing::make_test_model(testing::small_model_spec()), dir.path());
    // The value count is the product of the shape, so the file stays self-consistent. Only the
    // shape disagrees with the configuration.
    const auto with = [&](const std::string& name, std::vector<std::int64_t> shape, bool drop = false) {
        testing::TestModel model = testing::make_test_model(testing::small_model_spec());
        if (!drop) {
            testing::TestTensor& t = model.tensors[name];
            std::int64_t count = 1;
            for (std::int64_t d : shape) count *= d;
            t.shape = std::move(shape);
            t.values.assign(static_cast<std::size_t>(count), 0.5f);
        }
        // An empty name drops nothing; with drop set, the named tensor is left out of the file.
        testing::write_test_weights(model, path, drop ? name : "");
        return error_of([&] { read_marblenet_weights(path); });
    };
    EXPECT_EQ(with("decoder.layer0.bias", {}, true), "missing tensor: decoder.layer0.bias");
    EXPECT_EQ(with("encoder.encoder.1.mconv.0.conv.weight", {24, 32}),
              "conv weight must be 3D at encoder.encoder.1.mconv.0.conv");
    EXPECT_EQ(with("decoder.layer0.weight", {2, 16, 1}), "linear weight must be 2D at decoder.layer0");
    EXPECT_EQ(with("encoder.encoder.0.mconv.2.weight", {24, 1}),
              "batch norm weight must be 1D at encoder.encoder.0.mconv.2");
    EXPECT_EQ(with("encoder.encoder.0.mconv.2.running_var", {23}),
              "tensor shape mismatch for encoder.encoder.0.mconv.2.running_var");
    EXPECT_EQ(with("preprocessor.featurizer.fb", {16, 129}), "tensor shape mismatch for preprocessor.featurizer.fb");
    EXPECT_EQ(with("preprocessor.featurizer.window", {239}),
              "tensor shape mismatch for preprocessor.featurizer.window");
}

TEST(MarbleNetWeights, OneRecordPerFileWhileHeld) {
    test::TempDir dir;
    const auto path = testing::write_test_package(testing::make_test_model(testing::small_model_spec()), dir.path());
    std::shared_ptr<const MarbleNetWeights> first = load_marblenet_weights(path);
    // A path through "." reaches the same cached record, so the cache keys on the resolved file,
    // not the spelling.
    EXPECT_EQ(load_marblenet_weights(dir.path() / "." / "marblenet_vad.safetensors"), first);
    std::weak_ptr<const MarbleNetWeights> watch = first;
    first.reset();
    // The cache keeps no strong reference: once the last caller releases the record, it is freed.
    EXPECT_TRUE(watch.expired());
    std::shared_ptr<const MarbleNetWeights> again = load_marblenet_weights(path);
    // A load after expiry reads the file again rather than failing.
    EXPECT_TRUE(again != nullptr);
}

}  // namespace
}  // namespace engine::models::marblenet_vad
