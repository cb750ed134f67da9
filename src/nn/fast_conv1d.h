// Opt-in 1-D convolution lowered through the system's fast 1-D im2col operator.
#pragma once

#include <cstdint>

#include "nn/conv_modules.h"

namespace engine::nn {

enum FastConv1dImplementation : int32_t { kFastConv1dIm2colFast1d = 0 };

int64_t conv1d_output_frames(const Conv1dConfig& config, int64_t frames);

// [batch, in, frames] -> [batch, out, frames_out]; weight [out, in, kernel], optional bias [out].
class FastConv1dModule {
public:
    explicit FastConv1dModule(Conv1dConfig config, int32_t implementation = kFastConv1dIm2colFast1d);
    const Conv1dConfig& config() const { return config_; }
    int32_t implementation() const { return implementation_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const WeightAndBias& weights) const;

private:
    Conv1dConfig config_;
    int32_t implementation_;
};

// The weight-type step of the build: F32 and F16 kept, BF16 cast to F16, anything else refused.
LogicalTensor prepare_fast_conv_weight(const ModuleBuildContext& ctx, const LogicalTensor& weight);

}  // namespace engine::nn
