/*
 * Writes weight sets to a temporary directory and loads them from there. Wrong shapes and missing
 * tensors must be refused with a message naming the tensor, while block 1 and the conv_post bias
 * are optional. The thread request is clamped, and null inputs and an unloaded model each give
 * their own error. The last test covers how make_flashsr_filter_weight expands 12 filter taps into
 * a 32-channel diagonal weight. Each case starts from make_weights and changes one tensor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enhance/flashsr/flashsr_model.h"
#include "support/error_text.h"
#include "support/flashsr_test_weights.h"
#include "support/temp_dir.h"

namespace engine::enhance {
namespace {

using engine::test::error_of;
using korvel_test::flashsr::make_weights;
using korvel_test::flashsr::NamedWeight;
using korvel_test::flashsr::WeightValues;
using korvel_test::flashsr::write_flashsr_weights;

// Each call writes to its own temporary directory and returns the text of the error that loading
// it raises.
std::string load_error(const WeightValues& weights) {
    const engine::test::TempDir dir;
    write_flashsr_weights(dir.path(), weights);
    return error_of([&] { load_flashsr_default(dir.path()); });
}

TEST(FlashSrWeights, RejectsMisshapenFilterAndActivations) {
    const WeightValues good = make_weights();
    const std::vector<float> taps = good.at("activation_filter").values;
    const std::vector<float> alpha = good.at("resblocks.2.activations.0.alpha").values;
    struct Case {
        std::string name;
        NamedWeight value;
        std::string message;
    };
    // The filter must keep its full rank: the same 12 taps stored as [12] or [1,12] are refused
    // with that shape in the message. Activation parameters stored as [32] or [1,1,32] are refused
    // as well.
    const Case cases[] = {
        {"activation_filter", {{12}, taps}, "FlashSR lowpass filter shape mismatch: [12]"},
        {"activation_filter", {{1, 12}, taps}, "FlashSR lowpass filter shape mismatch: [1,12]"},
        {"resblocks.2.activations.0.alpha",
         {{32}, alpha},
         "FlashSR tensor shape mismatch for resblocks.2.activations.0.alpha: [32]"},
        {"activation_post.inv_beta",
         {{1, 1, 32}, alpha},
         "FlashSR tensor shape mismatch for activation_post.inv_beta: [1,1,32]"},
    };
    for (const Case& c : cases) {
        WeightValues weights = good;
        weights[c.name] = c.value;
        EXPECT_EQ(load_error(weights), c.message) << c.name;
    }
    // A convolution of the wrong shape is refused at upload, naming the tensor.
    WeightValues weights = good;
    // No block has kernel 5, so this tensor is refused when uploaded, with its name in the
    // message.
    weights["resblocks.0.convs2.1.weight"] = NamedWeight{{32, 32, 5}, std::vector<float>(32 * 32 * 5)};
    EXPECT_NE(load_error(weights).find("resblocks.0.convs2.1.weight"), std::string::npos);
    weights = good;
    weights.erase("resblocks.2.convs1.0.bias");
    // A missing convolution bias is refused the same way.
    EXPECT_NE(load_error(weights).find("resblocks.2.convs1.0.bias"), std::string::npos);
}

TEST(FlashSrWeights, RefusesMutatedSizesNamingTheTensor) {
    // Every size of the network is fixed, so a stored dimension that is zero,
    // of another rank or at odds with the layer is refused at load, with the
    // tensor's name, before any graph or engine sees it.
    const auto zeros = [](std::int64_t count) { return std::vector<float>(static_cast<std::size_t>(count)); };
    struct Case {
        std::string name;
        std::vector<std::int64_t> shape;  // empty: the tensor is left out
        std::string message;              // the whole message, or empty when it only has to name the tensor
    };
    // Zero sizes, extra ranks, swapped axes, 64 channels, another block's kernel and missing
    // tensors are each refused. Activation and filter cases must match their whole message.
    const Case cases[] = {
        {"conv_pre.weight", {32, 1, 0}, ""},
        {"conv_pre.bias", {0}, ""},
        {"conv_post.weight", {2, 32, 7}, ""},
        {"resblocks.2.convs1.2.weight", {32, 32, 11, 1}, ""},
        {"resblocks.0.convs1.0.weight", {32, 32, 11}, ""},  // block 0 has kernel 3
        {"resblocks.2.convs2.1.weight", {32, 11, 32}, ""},
        {"resblocks.2.convs2.0.bias", {64}, ""},
        {"resblocks.0.convs2.2.bias", {}, ""},
        {"resblocks.0.activations.5.alpha",
         {1, 0, 1},
         "FlashSR tensor shape mismatch for resblocks.0.activations.5.alpha: [1,0,1]"},
        {"resblocks.2.activations.3.inv_beta",
         {1, 64, 1},
         "FlashSR tensor shape mismatch for resblocks.2.activations.3.inv_beta: [1,64,1]"},
        {"activation_post.alpha",
         {1, 32, 1, 1, 1},
         "FlashSR tensor shape mismatch for activation_post.alpha: [1,32,1,1,1]"},
        {"activation_post.inv_beta", {}, ""},
        {"activation_filter", {1, 1, 0}, "FlashSR lowpass filter shape mismatch: [1,1,0]"},
        {"activation_filter", {1, 1, 24}, "FlashSR lowpass filter shape mismatch: [1,1,24]"},
        {"activation_filter", {1, 1, 1, 1, 12}, "FlashSR lowpass filter shape mismatch: [1,1,1,1,12]"},
    };
    for (const Case& c : cases) {
        WeightValues weights = make_weights();
        if (c.shape.empty()) {
            weights.erase(c.name);
        } else {
            std::int64_t count = 1;
            // The element count is the product of the dimensions, so any zero dimension gives an
            // empty tensor.
            for (const std::int64_t d : c.shape) count *= d;
            weights[c.name] = NamedWeight{c.shape, zeros(count)};
        }
        const std::string error = load_error(weights);
        if (c.message.empty()) {
            EXPECT_NE(error.find(c.name), std::string::npos) << c.name << ": " << error;
        } else {
            EXPECT_EQ(error, c.message) << c.name;
        }
    }
}

TEST(FlashSrWeights, LoadsWithoutBlockOneOrPostBiasAndClampsThreads) {
    // The synthetic file has neither block 1 nor a conv_post bias.
    const engine::test::TempDir dir;
    WeightValues weights = make_weights();
    weights["resblocks.1.convs1.0.weight"] = NamedWeight{{7}, std::vector<float>(7)};  // never read
    write_flashsr_weights(dir.path(), weights);
    // A request of 0 threads becomes 1, while 1 and 3 stay as asked.
    for (const auto& [requested, expected] : {std::pair{0, 1}, {1, 1}, {3, 3}}) {
        const FlashSrModel model = load_flashsr(dir.path(), {runtime::BackendKind::Cpu, 0, requested});
        EXPECT_EQ(model.weights()->threads, expected);
        EXPECT_FALSE(model.weights()->conv_post.bias.has_value());
        // Neither graph nor engine exists right after loading; the super_resolve test shows the
        // engine present after a run.
        EXPECT_EQ(model.graph(), nullptr);
        EXPECT_EQ(model.engine(), nullptr);
    }
    // A null tensor source, null weights and a default-built model each raise their own error.
    EXPECT_EQ(error_of([] { load_flashsr_from_source(nullptr, {}); }), "FlashSR tensor source is missing");
    EXPECT_EQ(error_of([] { FlashSrModel model(nullptr); }), "FlashSR weights are missing");
    EXPECT_EQ(error_of([] { FlashSrModel().super_resolve({1.0f}); }), "FlashSR model is not loaded");
}

TEST(FlashSrWeights, FilterWeightsAreDiagonal) {
    std::vector<float> taps(12);
    for (int k = 0; k < 12; ++k) taps[k] = static_cast<float>(k + 1);
    // Expands the taps into a 32 by 32 by 12 weight, 12288 values, with nonzero taps only where
    // the output channel equals the input channel.
    const std::vector<float> down = make_flashsr_filter_weight(taps, false);
    const std::vector<float> up = make_flashsr_filter_weight(taps, true);
    ASSERT_EQ(down.size(), 12288u);
    auto at = [](const std::vector<float>& w, int o, int i, int k) { return w[(o * 32 + i) * 12 + k]; };
    EXPECT_EQ(at(down, 5, 5, 0), 1.0f);
    EXPECT_EQ(at(down, 5, 5, 11), 12.0f);
    EXPECT_EQ(at(down, 5, 6, 0), 0.0f);
    // The up filter is reversed and doubled: tap 0 is 2 * 12 = 24 and tap 11 is 2 * 1 = 2.
    EXPECT_EQ(at(up, 5, 5, 0), 24.0f);
    EXPECT_EQ(at(up, 5, 5, 11), 2.0f);
    // Eleven taps instead of 12 are refused.
    EXPECT_EQ(error_of([] { make_flashsr_filter_weight(std::vector<float>(11), false); }),
              "FlashSR lowpass filter shape mismatch");
}

}  // namespace
}  // namespace engine::enhance
