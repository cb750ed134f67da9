// 1-D convolutions built from the basic modules: depthwise, transposed
// depthwise (zero insertion), pointwise and explicitly padded streaming.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "nn/conv_modules.h"

namespace engine::nn {

struct DepthwiseConv1dConfig {
    int64_t channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    int32_t padding = 0;  // symmetric zero frames
    int32_t dilation = 1;
    bool use_bias = true;
    DepthwiseConv1dConfig(int64_t channel_count, int64_t kernel, int32_t stride_ = 1, int32_t padding_ = 0,
                          int32_t dilation_ = 1, bool bias = true);
    void validate() const;
};

int64_t conv1d_output_frames(const DepthwiseConv1dConfig& config, int64_t frames);

struct DepthwiseConvTranspose1dConfig {
    int64_t channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    DepthwiseConvTranspose1dConfig(int64_t channel_count, int64_t kernel, int32_t stride_);
    void validate() const;
};

struct PointwiseConv1dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    bool use_bias = true;
    bool use_linear = false;
    void validate() const {}
};

enum StreamingConv1dEdge : int32_t { kStreamingEdgeZero = 0, kStreamingEdgeReplicate = 1 };
enum StreamingConv1dPadding : int32_t {
    kStreamingCausalStrided = 0,  // left e + 1 - stride
    kStreamingCausal = 1,         // left e
    kStreamingExplicit = 2,       // explicit left and right
};

struct StreamingConv1dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    int32_t dilation = 1;
    bool use_bias = true;
    int32_t edge_mode = kStreamingEdgeZero;
    int32_t padding_mode = kStreamingCausal;
    int64_t explicit_padding_left = 0;
    int64_t explicit_padding_right = 0;
    StreamingConv1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_ = 1, int32_t dilation_ = 1,
                          bool bias = true, int32_t edge = kStreamingEdgeZero, int32_t padding = kStreamingCausal,
                          int64_t left = 0, int64_t right = 0);
    void validate() const;
};

// (left, right) frames for an effective kernel span of `effective_kernel` (= e + 1).
std::pair<int64_t, int64_t> streaming_padding(const StreamingConv1dConfig& config, int64_t effective_kernel);

KORVEL_NN_CONV_MODULE(DepthwiseConv1dModule, DepthwiseConv1dConfig)
// [channels, frames] or [1, channels, frames] -> L = (frames - 1) stride + kernel; weight [channels, 1, 1, kernel].
KORVEL_NN_CONV_MODULE(DepthwiseConvTranspose1dModule, DepthwiseConvTranspose1dConfig)
// weight [out, in, 1] or [out, in].
KORVEL_NN_CONV_MODULE(PointwiseConv1dModule, PointwiseConv1dConfig)
KORVEL_NN_CONV_MODULE(StreamingConv1dModule, StreamingConv1dConfig)

// Input plus an optional [channels] bias broadcast over [batch, channels, frames].
LogicalTensor add_channel_bias(const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const std::optional<LogicalTensor>& bias);
// [batch, channels, count] made of the first (or last) frame repeated, or of zeros.
LogicalTensor replicate_edge(const ModuleBuildContext& ctx, const LogicalTensor& input, bool last_frame, int64_t count);
LogicalTensor zero_edge(const ModuleBuildContext& ctx, const LogicalTensor& input, bool last_frame, int64_t count);

}  // namespace engine::nn
