// Normalisation modules: layer, RMS, Gemma RMS, group, pixel, bias,
// adaptive instance and inference batch normalisation.
#pragma once

#include <cstdint>

#include "nn/logical_tensor.h"

namespace engine::nn {

// Settings shared by the LayerNorm and RMSNorm modules and extended by GemmaRMSNormConfig. The
// constructor requires hidden size and epsilon. The three flags default to weight on, bias on and
// views off.
struct NormConfig {
    int64_t hidden_size = 0;
    float eps = 1e-5f;
    bool use_weight = true;
    bool use_bias = true;
    // Normalise a strided view in place of a dense copy (rows must be packed).
    bool allow_view_input = false;

    NormConfig(int64_t hidden, float epsilon, bool weight = true, bool bias = true, bool allow_view = false);
    // validate is not virtual, so the check that runs depends on the static type.
    // NormModuleBase<GemmaRMSNormConfig, ...> calls the Gemma version, but a GemmaRMSNormConfig
    // reached through a NormConfig reference gets this one.
    void validate() const;
};

// Reuses the NormConfig fields. Its constructor defaults bias to false, where NormConfig defaults
// it to true.
struct GemmaRMSNormConfig : NormConfig {
    GemmaRMSNormConfig(int64_t hidden, float epsilon, bool weight = true, bool bias = false, bool allow_view = false);
    void validate() const;
};

struct GroupNormConfig {
    int64_t channels = 0;
    int64_t groups = 0;
    float eps = 1e-5f;
    bool use_weight = true;
    bool use_bias = true;
    GroupNormConfig(int64_t channel_count, int64_t group_count, float epsilon, bool weight = true, bool bias = true);
    void validate() const;
};

struct PixelNormConfig {
    int32_t axis = 1;
    // The default eps of 1e-8 is smaller than the 1e-5 default of the other configs. axis defaults
    // to 1, which is dims[1] of the input.
    float eps = 1e-8f;
    PixelNormConfig(int32_t norm_axis, float epsilon);
    void validate() const;
};

struct BiasNormConfig {
    int64_t hidden_size = 0;
    explicit BiasNormConfig(int64_t hidden);
    void validate() const;
};

struct AdaptiveInstanceNorm1dConfig {
    int64_t hidden_size = 0;
    float eps = 1e-5f;
    AdaptiveInstanceNorm1dConfig(int64_t hidden, float epsilon);
    void validate() const;
};

// Only channels is stored, with no eps or running statistics, because the eval module applies
// scale and bias directly. Any mean and variance must already be folded into those two tensors.
struct BatchNorm1dEvalConfig {
    int64_t channels = 0;
    explicit BatchNorm1dEvalConfig(int64_t channel_count);
    void validate() const;
};

struct BatchNorm2dEvalConfig {
    int64_t channels = 0;
    explicit BatchNorm2dEvalConfig(int64_t channel_count);
    void validate() const;
};

struct BiasNormWeights {
    LogicalTensor bias;      // [hidden_size]
    // Zero gives exp(0) = 1, so the default leaves the output unscaled; log_scale = 0.693 roughly
    // doubles it.
    float log_scale = 0.0f;  // output scaled by exp(log_scale)
};

// Passed to AdaptiveInstanceNorm1dModule::build on each call; the module itself keeps only its
// config.
struct AdaptiveInstanceNormWeights {
    LogicalTensor gamma;
    LogicalTensor beta;
};

// Holds a copy of the config for each module below. Weights matches the weight type that a
// subclass's build accepts, and weights are never stored, so every build call supplies them.
template <typename Config, typename Weights>
class NormModuleBase {
public:
    // Validation runs once, on the stored copy, at construction. The static build overloads take a
    // config argument and do not pass through here.
    explicit NormModuleBase(Config config) : config_(config) { config_.validate(); }
    const Config& config() const { return config_; }

protected:
    Config config_;
};

class LayerNormModule : public NormModuleBase<NormConfig, NormWeights> {
public:
    using NormModuleBase::NormModuleBase;
    // Forwards the stored config to the static overload, which callers can also use directly with
    // a config they hold.
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const NormWeights& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const NormConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const NormWeights& weights);
};

class RMSNormModule : public NormModuleBase<NormConfig, NormWeights> {
public:
    using NormModuleBase::NormModuleBase;
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const NormWeights& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const NormConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const NormWeights& weights);
};

// rms_norm(x) * (1 + weight).
class GemmaRMSNormModule : public NormModuleBase<GemmaRMSNormConfig, NormWeights> {
public:
    using NormModuleBase::NormModuleBase;
    // Passes config_ typed as GemmaRMSNormConfig, so the Gemma static overload is chosen.
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const NormWeights& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const GemmaRMSNormConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const NormWeights& weights);
};

class GroupNormModule : public NormModuleBase<GroupNormConfig, NormWeights> {
public:
    using NormModuleBase::NormModuleBase;
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const NormWeights& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const GroupNormConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const NormWeights& weights);
};

// x / sqrt(mean(x^2, axis) + eps).
class PixelNormModule : public NormModuleBase<PixelNormConfig, void> {
public:
    using NormModuleBase::NormModuleBase;
    // Takes no weights, because the formula has no learned parameters; this matches the void
    // weight type.
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const PixelNormConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input);
};

// x / sqrt(mean((x - bias)^2)) * exp(log_scale), over the last axis, no eps.
class BiasNormModule : public NormModuleBase<BiasNormConfig, BiasNormWeights> {
public:
    using NormModuleBase::NormModuleBase;
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                        const BiasNormWeights& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const BiasNormConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const BiasNormWeights& weights);
};

class AdaptiveInstanceNorm1dModule : public NormModuleBase<AdaptiveInstanceNorm1dConfig, AdaptiveInstanceNormWeights> {
public:
    using NormModuleBase::NormModuleBase;
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                        const AdaptiveInstanceNormWeights& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const AdaptiveInstanceNorm1dConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const AdaptiveInstanceNormWeights& weights);
};

// input * scale + bias per channel; the weight slot holds the scale.
class BatchNorm1dEvalModule : public NormModuleBase<BatchNorm1dEvalConfig, WeightAndBias> {
public:
    using NormModuleBase::NormModuleBase;
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const WeightAndBias& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const BatchNorm1dEvalConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const WeightAndBias& weights);
};

class BatchNorm2dEvalModule : public NormModuleBase<BatchNorm2dEvalConfig, WeightAndBias> {
public:
    using NormModuleBase::NormModuleBase;
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const WeightAndBias& weights) const {
        return build(config_, ctx, input, weights);
    }
    static LogicalTensor build(const BatchNorm2dEvalConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const WeightAndBias& weights);
};

// Weight and bias steps of LayerNorm / RMSNorm on an already normalised tensor.
LogicalTensor apply_norm_affine(const ModuleBuildContext& ctx, const LogicalTensor& normalized,
                                const NormConfig& config, const NormWeights& weights);
// param [channels] reshaped to ones with channels at position rank - 2, repeated to the reference.
LogicalTensor expand_channel_param(const ModuleBuildContext& ctx, const LogicalTensor& param,
                                   const LogicalTensor& reference, int64_t channels, const char* name);
// param [channels] reshaped to [1, channels, 1, 1], repeated to a rank-4 reference.
LogicalTensor expand_channel_param_4d(const ModuleBuildContext& ctx, const LogicalTensor& param,
                                      const LogicalTensor& reference, int64_t channels, const char* name);
// Builds the shape used by the channel helpers: rank entries of 1, except size at position. Rank
// 3, position 1, size 64 gives [1, 64, 1], which the helpers then repeat to the reference shape.
TensorShape ones_with_dim_at(uint64_t rank, uint64_t position, int64_t size);

}  // namespace engine::nn
