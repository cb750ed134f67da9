// Convolutions over channel-first tensors: 1-D, 2-D, 3-D, depthwise 2-D and
// transposed 1-D (with an accelerator lowering through col2im).
#pragma once

#include <cstdint>
#include <optional>

#include "nn/logical_tensor.h"

namespace engine::nn {

int64_t conv_output_length(int64_t length, int64_t kernel, int64_t stride, int64_t padding, int64_t dilation);

struct Conv1dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    int32_t padding = 0;
    int32_t dilation = 1;
    bool use_bias = true;

    Conv1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_ = 1, int32_t padding_ = 0,
                 int32_t dilation_ = 1, bool bias = true);
    void validate() const;
    int64_t output_length(int64_t length) const;
};

struct ConvTranspose1dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_size = 0;
    int32_t stride = 1;
    int32_t padding = 0;
    int32_t dilation = 1;
    bool use_bias = true;

    ConvTranspose1dConfig(int64_t in, int64_t out, int64_t kernel, int32_t stride_ = 1, int32_t padding_ = 0,
                          int32_t dilation_ = 1, bool bias = true);
    void validate() const;
};

int64_t conv_transpose_output_length(const ConvTranspose1dConfig& config, int64_t length);

struct Conv2dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_height = 0;
    int64_t kernel_width = 0;
    int32_t stride_height = 1;
    int32_t stride_width = 1;
    int32_t padding_height = 0;
    int32_t padding_width = 0;
    int32_t dilation_height = 1;
    int32_t dilation_width = 1;
    bool use_bias = true;

    Conv2dConfig(int64_t in, int64_t out, int64_t kh, int64_t kw, int32_t sh = 1, int32_t sw = 1, int32_t ph = 0,
                 int32_t pw = 0, int32_t dh = 1, int32_t dw = 1, bool bias = true);
    void validate() const;
};

struct Conv3dConfig {
    int64_t in_channels = 0;
    int64_t out_channels = 0;
    int64_t kernel_depth = 0;
    int64_t kernel_height = 0;
    int64_t kernel_width = 0;
    int32_t stride_depth = 1, stride_height = 1, stride_width = 1;
    int32_t padding_depth = 0, padding_height = 0, padding_width = 0;
    int32_t dilation_depth = 1, dilation_height = 1, dilation_width = 1;
    bool use_bias = true;

    Conv3dConfig(int64_t in, int64_t out, int64_t kd, int64_t kh, int64_t kw, int32_t sd = 1, int32_t sh = 1,
                 int32_t sw = 1, int32_t pd = 0, int32_t ph = 0, int32_t pw = 0, int32_t dd = 1, int32_t dh = 1,
                 int32_t dw = 1, bool bias = true);
    void validate() const;
};

struct DepthwiseConv2dConfig {
    int64_t channels = 0;
    int64_t kernel_height = 0;
    int64_t kernel_width = 0;
    int32_t stride_height = 1;
    int32_t stride_width = 1;
    int32_t padding_height = 0;
    int32_t padding_width = 0;
    int32_t dilation_height = 1;
    int32_t dilation_width = 1;
    bool use_bias = true;

    DepthwiseConv2dConfig(int64_t channel_count, int64_t kh, int64_t kw, int32_t sh = 1, int32_t sw = 1, int32_t ph = 0,
                          int32_t pw = 0, int32_t dh = 1, int32_t dw = 1, bool bias = true);
    void validate() const;
};

template <typename Config>
class ConvModuleBase {
public:
    explicit ConvModuleBase(Config config) : config_(config) { config_.validate(); }
    const Config& config() const { return config_; }

protected:
    Config config_;
};

#define KORVEL_NN_CONV_MODULE(Name, Config)                                                                         \
    class Name : public ConvModuleBase<Config> {                                                                    \
    public:                                                                                                         \
        using ConvModuleBase::ConvModuleBase;                                                                       \
        LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input,                              \
                            const WeightAndBias& weights) const {                                                   \
            return build(config_, ctx, input, weights);                                                             \
        }                                                                                                           \
        static LogicalTensor build(const Config& config, const ModuleBuildContext& ctx, const LogicalTensor& input, \
                                   const WeightAndBias& weights);                                                   \
    };

// [batch, in, frames] -> [batch, out, frames_out]; weight [out, in, kernel].
KORVEL_NN_CONV_MODULE(Conv1dModule, Conv1dConfig)
// [batch, in, height, width] -> [batch, out, h_out, w_out]; weight [out, in, kh, kw].
KORVEL_NN_CONV_MODULE(Conv2dModule, Conv2dConfig)
// [batch * in, depth, height, width] -> [batch * out, ...]; weight [out * in, kd, kh, kw].
KORVEL_NN_CONV_MODULE(Conv3dModule, Conv3dConfig)
// [batch, channels, height, width]; weight [channels, 1, kh, kw].
KORVEL_NN_CONV_MODULE(DepthwiseConv2dModule, DepthwiseConv2dConfig)
// [batch, in, frames] -> [batch, out, stride (frames - 1) + dilation (kernel - 1) - 2 padding + 1];
// weight [in, out, kernel].
KORVEL_NN_CONV_MODULE(ConvTranspose1dModule, ConvTranspose1dConfig)

// Weight type preparation (densified, converted to what the operator accepts).
LogicalTensor prepare_conv_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight, const char* module_name);
LogicalTensor prepare_conv_transpose_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight);
LogicalTensor prepare_depthwise_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight);

// True on an accelerator backend (cuda, hip, vulkan, metal) with dilation 1.
bool is_col2im_eligible(const ModuleBuildContext& ctx, const ConvTranspose1dConfig& config);
bool is_cuda_or_hip_backend(const ModuleBuildContext& ctx);

// Adds an optional [channels] bias to [batch, channels, frames] / [batch, channels, h, w].
LogicalTensor add_channel_bias_3d(const ModuleBuildContext& ctx, const LogicalTensor& output, int64_t channels,
                                  const std::optional<LogicalTensor>& bias);
LogicalTensor add_channel_bias_4d(const ModuleBuildContext& ctx, const LogicalTensor& output, int64_t channels,
                                  const std::optional<LogicalTensor>& bias);

// The [channels, frames] view of one item of a [batch, channels, frames] tensor.
LogicalTensor batch_item_view(const ModuleBuildContext& ctx, const LogicalTensor& tensor, int64_t item,
                              int64_t channels, int64_t frames);

LogicalTensor build_conv_transpose_1d_col2im(const ModuleBuildContext& ctx, const ConvTranspose1dConfig& config,
                                             const LogicalTensor& input, const WeightAndBias& weights,
                                             const TensorShape& expected_output);

// Joins per-item results along axis 0, starting from an empty accumulator.
LogicalTensor append_batch_item(const ModuleBuildContext& ctx, const LogicalTensor& accumulated,
                                const LogicalTensor& item);

}  // namespace engine::nn
