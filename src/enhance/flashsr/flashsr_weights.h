// FlashSR weights: the generator's convolutions, SnakeBeta activations and the
// two anti-aliasing filters, uploaded to one backend buffer.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/tensor_source.h"
#include "core/backend_weight_store.h"
#include "nn/logical_tensor.h"
#include "runtime/backend_options.h"

namespace engine::enhance {

inline constexpr std::int64_t kFlashSrChannels = 32;
inline constexpr std::int64_t kFlashSrFilterTaps = 12;
inline constexpr std::size_t kFlashSrWeightContextBytes = 33554432;

struct FlashSrConv1dWeights {
    std::int64_t out_channels = 0;
    std::int64_t in_channels = 0;
    std::int64_t kernel_size = 0;
    nn::LogicalTensor weight;               // [out, in, kernel]
    std::optional<nn::LogicalTensor> bias;  // [out]
};

struct FlashSrSnakeWeights {
    nn::LogicalTensor alpha;     // [32]
    nn::LogicalTensor inv_beta;  // [32]
};

struct FlashSrResblockWeights {
    FlashSrConv1dWeights convs1[3];
    FlashSrConv1dWeights convs2[3];
    FlashSrSnakeWeights activations[6];
};

struct FlashSrWeights {
    ggml_backend_t backend = nullptr;  // owned; freed after the store
    std::int32_t backend_kind = 0;
    std::int32_t threads = 1;
    std::shared_ptr<core::BackendWeightStore> store;
    FlashSrConv1dWeights conv_pre;
    FlashSrConv1dWeights conv_post;
    FlashSrResblockWeights resblock_a;  // file block 2, kernel 11
    FlashSrResblockWeights resblock_b;  // file block 0, kernel 3
    FlashSrSnakeWeights activation_post;
    nn::LogicalTensor downsample_filter;  // [32, 32, 12], W[c][c][k] = f[k]
    nn::LogicalTensor upsample_filter;    // [32, 32, 12], U[c][c][k] = 2 f[11 - k]

    FlashSrWeights() = default;
    ~FlashSrWeights();
    FlashSrWeights(const FlashSrWeights&) = delete;
    FlashSrWeights& operator=(const FlashSrWeights&) = delete;
};

// The weights and filters of a loaded file, with the backend made from `options`.
std::shared_ptr<FlashSrWeights> load_flashsr_weights(const std::shared_ptr<assets::TensorSource>& source,
                                                     const runtime::BackendOptions& options);

FlashSrConv1dWeights load_flashsr_conv1d(core::BackendWeightStore& store, assets::TensorSource& source,
                                         const std::string& weight_name, const std::string& bias_name,
                                         std::int64_t out_channels, std::int64_t in_channels, std::int64_t kernel_size);
FlashSrSnakeWeights load_flashsr_snake(core::BackendWeightStore& store, assets::TensorSource& source,
                                       const std::string& prefix);
FlashSrResblockWeights load_flashsr_resblock(core::BackendWeightStore& store, assets::TensorSource& source,
                                             const std::string& block_index, std::int64_t kernel_size);
// The 32 values of a per-channel vector stored as [1, 32, 1].
std::vector<float> read_flashsr_channel_vector(assets::TensorSource& source, const std::string& name);
// "[d0,d1,...]" without blanks.
std::string format_tensor_shape(const std::vector<std::int64_t>& dims);
// The dense [32, 32, 12] diagonal filter of 12 taps: as stored for the
// downsampling filter, or reversed and doubled for the upsampling filter.
std::vector<float> make_flashsr_filter_weight(const std::vector<float>& taps, bool upsample);

}  // namespace engine::enhance
