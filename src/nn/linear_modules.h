// Linear projection and the element-wise, matrix and reduction primitives.
#pragma once

#include <cstdint>

#include "nn/logical_tensor.h"

namespace engine::nn {

struct LinearConfig {
    int64_t in_features = 0;
    int64_t out_features = 0;
    bool use_bias = true;
    // ggml matrix-product precision; 0 keeps ggml's default, 10 accumulates in 32 bits.
    int32_t precision = 0;

    LinearConfig(int64_t in, int64_t out, bool bias = true, int32_t prec = 0);
    void validate() const;
};

class LinearModule {
public:
    explicit LinearModule(LinearConfig config) : config_(config) { config_.validate(); }
    const LinearConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const WeightAndBias& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const LinearConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const WeightAndBias& weights);

private:
    LinearConfig config_;
};

// The weight and bias checks of a Linear build on their own.
void validate_linear_parameters(const LinearConfig& config, const WeightAndBias& weights);

class AddModule {
public:
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs);
};

class MulModule {
public:
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs);
};

class ResidualAddModule {
public:
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const LogicalTensor& residual);
};

// [..., M, K] x [..., K, N] -> [..., M, N].
class MatMulModule {
public:
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs);
};

struct ReduceConfig {
    int32_t axis = -1;  // negative counts from the end
};

class ReduceMeanModule {
public:
    explicit ReduceMeanModule(ReduceConfig config) : config_(config) {}
    const ReduceConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const ReduceConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    ReduceConfig config_;
};

class ReduceSumModule {
public:
    explicit ReduceSumModule(ReduceConfig config) : config_(config) {}
    const ReduceConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const ReduceConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    ReduceConfig config_;
};

// original + (transformed - original) * channel_scale, channel_scale [C] over the last axis.
class ScaledBypassModule {
public:
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& original,
                               const LogicalTensor& transformed, const LogicalTensor& channel_scale);
};

// [batch, channels, time, features] times a [batch, time] keep mask.
class TimeMask4dModule {
public:
    static LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const LogicalTensor& time_mask);
};

// Shape helpers of this family.
TensorShape rows_by_last_shape(const TensorShape& shape);           // [rows, last]
TensorShape last_dim_broadcast_shape(uint64_t rank, int64_t last);  // [1, ..., 1, last]
TensorShape shape_with_axis_one(const TensorShape& shape, int axis);
TensorShape shape_with_last_two_swapped(const TensorShape& shape);
LogicalTensor swap_last_two_axes(const ModuleBuildContext& ctx, const LogicalTensor& tensor);
// Normalised axis; throws "Reduce input rank must be positive" / "Reduce axis out of range".
int normalize_reduce_axis(uint64_t rank, int32_t axis);

}  // namespace engine::nn
