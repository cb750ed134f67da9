// Element-wise and gated nonlinearities, the Snake family and the alias-free
// (upsample, activate, downsample) activation.
#pragma once

#include <cstdint>
#include <functional>

#include "nn/logical_tensor.h"

namespace engine::nn {

enum GELUApproximation : int32_t { kGeluExact = 0, kGeluTanh = 1, kGeluQuick = 2 };

struct GELUConfig {
    int32_t approximation = kGeluExact;
};

struct LeakyReLUConfig {
    float negative_slope = 0.01f;
};

struct GLUConfig {
    bool materialize_gate = false;
};

struct Snake1dConfig {
    int64_t hidden_size = 0;
    explicit Snake1dConfig(int64_t hidden);
    void validate() const;
};

struct SnakeBeta1dConfig {
    int64_t hidden_size = 0;
    bool log_scale = false;
    SnakeBeta1dConfig(int64_t hidden, bool log_scale_params);
    void validate() const;
};

struct AliasFreeActivationConfig {
    int64_t channels = 0;
    int64_t kernel_size = 0;
    int64_t upsample_ratio = 2;
    int32_t activation = 0;  // 0: x + inv_beta * sin^2(alpha * x)
    AliasFreeActivationConfig(int64_t channel_count, int64_t kernel, int64_t ratio, int32_t activation_kind = 0);
    void validate() const;
};

struct AliasFreeActivationParams {
    LogicalTensor alpha;           // [channels]
    LogicalTensor inv_beta;        // [channels]
    LogicalTensor up_filter_even;  // [channels, 1, 1, kernel_size / upsample_ratio]
    LogicalTensor up_filter_odd;   // [channels, 1, 1, kernel_size / upsample_ratio]
    LogicalTensor down_filter;     // [channels, 1, 1, kernel_size]
};

// Shared build of a one-input element-wise operator: checks, densifies,
// applies `op` and wraps the result as F32 with the input's shape.
using UnaryOperator = std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>;
LogicalTensor build_unary_activation(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                     const UnaryOperator& op);
// softplus(x - offset) - 0.08 x + bias.
LogicalTensor build_swoosh(const ModuleBuildContext& ctx, const LogicalTensor& input, float offset, float bias);

#define KORVEL_NN_PLAIN_ACTIVATION(Name)                                                       \
    class Name##Module {                                                                       \
    public:                                                                                    \
        static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input); \
    };

KORVEL_NN_PLAIN_ACTIVATION(ReLU)
KORVEL_NN_PLAIN_ACTIVATION(Sigmoid)
KORVEL_NN_PLAIN_ACTIVATION(Tanh)
KORVEL_NN_PLAIN_ACTIVATION(Sqrt)
KORVEL_NN_PLAIN_ACTIVATION(SiLU)
KORVEL_NN_PLAIN_ACTIVATION(SELU)
KORVEL_NN_PLAIN_ACTIVATION(SwooshL)
KORVEL_NN_PLAIN_ACTIVATION(SwooshR)
KORVEL_NN_PLAIN_ACTIVATION(ELU)
KORVEL_NN_PLAIN_ACTIVATION(Softmax)
#undef KORVEL_NN_PLAIN_ACTIVATION

class LeakyReLUModule {
public:
    explicit LeakyReLUModule(LeakyReLUConfig config) : config_(config) {}
    const LeakyReLUConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const LeakyReLUConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input);

private:
    LeakyReLUConfig config_;
};

class GELUModule {
public:
    explicit GELUModule(GELUConfig config) : config_(config) {}
    const GELUConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const GELUConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    GELUConfig config_;
};

// Splits the last axis in half: value * sigmoid(gate).
class GLUModule {
public:
    explicit GLUModule(GLUConfig config) : config_(config) {}
    const GLUConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const GLUConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    GLUConfig config_;
};

// x + sin^2(alpha x) / alpha over [.., channels, frames].
class Snake1dModule {
public:
    explicit Snake1dModule(Snake1dConfig config) : config_(config) { config_.validate(); }
    const Snake1dConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& alpha) const {
        return build(config_, ctx, input, alpha);
    }
    static LogicalTensor build(const Snake1dConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const LogicalTensor& alpha);

private:
    Snake1dConfig config_;
};

// x + sin^2(alpha x) / (beta + 1e-9), alpha and beta exponentiated when log_scale.
class SnakeBeta1dModule {
public:
    explicit SnakeBeta1dModule(SnakeBeta1dConfig config) : config_(config) { config_.validate(); }
    const SnakeBeta1dConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& alpha,
                        const LogicalTensor& beta) const {
        return build(config_, ctx, input, alpha, beta);
    }
    static LogicalTensor build(const SnakeBeta1dConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const LogicalTensor& alpha, const LogicalTensor& beta);

private:
    SnakeBeta1dConfig config_;
};

// Polyphase 2x upsampling, Snake-style activation, filtered 2x downsampling
// of one [1, channels, frames] sequence.
class AliasFreeActivationModule {
public:
    explicit AliasFreeActivationModule(AliasFreeActivationConfig config) : config_(config) { config_.validate(); }
    const AliasFreeActivationConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                        const AliasFreeActivationParams& params) const {
        return build(config_, ctx, input, params);
    }
    static LogicalTensor build(const AliasFreeActivationConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const AliasFreeActivationParams& params);

private:
    AliasFreeActivationConfig config_;
};

// Steps of the alias-free activation, on ggml tensors of ggml shape [frames, channels].
// Two-phase upsampling: returns [ratio * frames, channels], scaled by the ratio.
ggml_tensor* alias_free_upsample(const ModuleBuildContext& ctx, ggml_tensor* frames_by_channels,
                                 ggml_tensor* even_filter, ggml_tensor* odd_filter, int64_t taps, int64_t ratio);
// Left edge replication by kernel_size - 1 frames, then the strided depthwise filter.
ggml_tensor* alias_free_downsample(const ModuleBuildContext& ctx, ggml_tensor* frames_by_channels, ggml_tensor* filter,
                                   int64_t kernel_size, int64_t stride);
// Prepends `count` copies of the first frame (no change for count <= 0).
ggml_tensor* replicate_first_frame_left(const ModuleBuildContext& ctx, ggml_tensor* frames_by_channels, int64_t count);
// One frame of a [frames, channels] tensor repeated `count` times.
ggml_tensor* replicate_frame(const ModuleBuildContext& ctx, ggml_tensor* frames_by_channels, int64_t frame,
                             int64_t count);
// Rank-r shape of ones with `channels` at position r - 2 (r in 2..4).
TensorShape channel_broadcast_shape(uint64_t rank, int64_t channels);

}  // namespace engine::nn
