// The weights of a GTCRN denoiser: one record per layer, as the network reads
// them, and the shared state that holds them on one backend.
#pragma once

#include <ggml-backend.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "assets/tensor_source.h"
#include "core/backend_weight_store.h"
#include "nn/logical_tensor.h"

namespace engine::enhance {

inline constexpr std::size_t kGTCRNWeightContextBytes = 4194304;

struct GTCRNConvLayer {
    std::int64_t in_channels = 1;
    std::int64_t out_channels = 1;
    std::int64_t kernel_h = 1;
    std::int64_t kernel_w = 1;
    std::int32_t stride_h = 1, stride_w = 1;
    std::int32_t padding_h = 0, padding_w = 0;
    std::int32_t dilation_h = 1, dilation_w = 1;
    std::int32_t groups = 1;
    nn::WeightAndBias weights;  // [out, in / groups, kernel_h, kernel_w] and [out]
};

// Inference batch norm folded into x * scale + bias per channel.
struct GTCRNBatchNorm {
    nn::LogicalTensor scale;
    nn::LogicalTensor bias;
    std::int64_t channels = 1;
};

// One PReLU slope: the tensor, and its value for the graph's leaky-ReLU operator.
struct GTCRNPReLU {
    nn::LogicalTensor slope;  // [1]
    float value = 0.0f;
};

struct GTCRNConvBlock {
    GTCRNConvLayer conv;
    GTCRNBatchNorm bn;
    GTCRNPReLU act;  // unset when is_last
    bool is_last = false;
};

// One GRU layer; gates stacked reset, update, new.
struct GTCRNGRU {
    nn::WeightAndBias ih;  // [3H, input], [3H]
    nn::WeightAndBias hh;  // [3H, H], [3H]
    std::int64_t input_size = 1;
    std::int64_t hidden_size = 1;
};

struct GTCRNGroupedRNN {
    GTCRNGRU rnn1;  // first half of the features
    GTCRNGRU rnn2;  // second half
};

struct GTCRNBiGroupedRNN {
    GTCRNGroupedRNN forward;
    GTCRNGroupedRNN reverse;
};

struct GTCRNTRA {
    GTCRNGRU att_gru;          // input 8, hidden 16
    nn::WeightAndBias att_fc;  // [8, 16], [8]
};

struct GTCRNGTConvBlock {
    GTCRNConvLayer point_conv1;  // 24 -> 16, 1 x 1
    GTCRNBatchNorm point_bn1;
    GTCRNPReLU point_act;
    GTCRNConvLayer depth_conv;  // 16 -> 16, 3 x 3, groups 16, dilated in time
    GTCRNBatchNorm depth_bn;
    GTCRNPReLU depth_act;
    GTCRNConvLayer point_conv2;  // 16 -> 8, 1 x 1
    GTCRNBatchNorm point_bn2;
    GTCRNTRA tra;
    std::int64_t dilation = 1;
};

struct GTCRNDPGRNN {
    GTCRNBiGroupedRNN intra_rnn;  // four GRUs, input 8, hidden 4
    nn::WeightAndBias intra_fc;   // [16, 16], [16]
    nn::NormWeights intra_ln;     // [33, 16] each
    GTCRNGroupedRNN inter_rnn;    // two GRUs, input 8, hidden 8
    nn::WeightAndBias inter_fc;
    nn::NormWeights inter_ln;
};

struct GTCRNModelState {
    std::filesystem::path path;
    ggml_backend_t backend = nullptr;  // owned
    std::int32_t backend_kind = 0;
    std::shared_ptr<core::BackendWeightStore> weights;
    nn::WeightAndBias erb_fc;                      // [64, 192]
    nn::WeightAndBias ierb_fc;                     // [192, 64]
    std::array<GTCRNConvBlock, 2> en_conv_blocks;  // en_convs.0, .1
    std::array<GTCRNGTConvBlock, 3> en_gt_blocks;  // en_convs.2, .3, .4
    GTCRNDPGRNN dpgrnn1;
    GTCRNDPGRNN dpgrnn2;
    std::array<GTCRNGTConvBlock, 3> de_gt_blocks;  // de_convs.0, .1, .2
    std::array<GTCRNConvBlock, 2> de_conv_blocks;  // de_convs.3, .4

    GTCRNModelState() = default;
    ~GTCRNModelState();
    GTCRNModelState(const GTCRNModelState&) = delete;
    GTCRNModelState& operator=(const GTCRNModelState&) = delete;
};

// Declares every weight of the network in `state.weights`, reading the
// PReLU slopes from `source` at once; the rest is filled at upload.
void declare_gtcrn_weights(GTCRNModelState& state, assets::TensorSource& source);

}  // namespace engine::enhance
