// Feed-forward blocks: two projections around an activation, the gated
// (gate, up, down) form, and both shapes with 1-D convolutions over time.
#pragma once

#include <cstdint>

#include "nn/activation_modules.h"
#include "nn/logical_tensor.h"

namespace engine::nn {

enum FeedForwardActivation : int32_t { kFeedForwardGelu = 0, kFeedForwardRelu = 1 };
// Any other value applies no activation to the gate.
enum GatedActivation : int32_t { kGatedGelu = 0, kGatedSilu = 1 };

struct FeedForwardConfig {
    int64_t hidden_size = 0;
    int64_t intermediate_size = 0;
    bool use_bias = true;
    int32_t approximation = kGeluExact;
    int32_t precision = 0;
    int32_t activation = kFeedForwardGelu;
    FeedForwardConfig() = default;
    FeedForwardConfig(int64_t hidden, int64_t intermediate, bool bias = true, int32_t approximation_ = kGeluExact,
                      int32_t precision_ = 0, int32_t activation_ = kFeedForwardGelu);
    void validate() const;
};

// FeedForwardConfig with the tanh GELU forced at construction.
struct FeedForwardGeluConfig : FeedForwardConfig {
    FeedForwardGeluConfig(int64_t hidden, int64_t intermediate, bool bias = true, int32_t approximation_ = kGeluTanh,
                          int32_t precision_ = 0, int32_t activation_ = kFeedForwardGelu);
    void validate() const;
};

struct GatedFeedForwardConfig {
    int64_t hidden_size = 0;
    int64_t intermediate_size = 0;
    bool use_bias = false;
    int32_t activation = kGatedSilu;
    int32_t approximation = kGeluExact;
    int32_t precision = 0;
    bool auto_precision = false;
    bool allow_packed_projection = false;
    GatedFeedForwardConfig(int64_t hidden, int64_t intermediate, bool bias = false, int32_t activation_ = kGatedSilu);
    void validate() const;
};

struct ConvFeedForwardConfig {
    int64_t hidden_size = 0;
    int64_t intermediate_size = 0;
    int64_t kernel_size = 0;
    bool causal = false;
    bool use_bias = true;
    int32_t approximation = kGeluExact;
    ConvFeedForwardConfig(int64_t hidden, int64_t intermediate, int64_t kernel, bool causal_ = false, bool bias = true,
                          int32_t approximation_ = kGeluExact);
    void validate() const;
};

struct GatedConvFeedForwardConfig {
    int64_t hidden_size = 0;
    int64_t intermediate_size = 0;
    int64_t kernel_size = 0;
    bool causal = false;
    bool explicit_same_padding = false;
    bool use_bias = true;
    int32_t activation = kGatedSilu;
    GatedConvFeedForwardConfig(int64_t hidden, int64_t intermediate, int64_t kernel, bool causal_ = false,
                               bool explicit_same_padding_ = false, bool bias = true, int32_t activation_ = kGatedSilu);
    void validate() const;
};

struct FeedForwardWeights {
    WeightAndBias fc1;  // hidden -> intermediate
    WeightAndBias fc2;  // intermediate -> hidden
};

struct GatedFeedForwardWeights {
    WeightAndBias gate;  // hidden -> intermediate
    WeightAndBias up;    // hidden -> intermediate
    WeightAndBias down;  // intermediate -> hidden
};

template <typename Config, typename Weights>
class FeedForwardModuleBase {
public:
    explicit FeedForwardModuleBase(Config config) : config_(config) { config_.validate(); }
    const Config& config() const { return config_; }

protected:
    Config config_;
};

#define KORVEL_NN_FEED_FORWARD_MODULE(Name, Config, Weights)                                                           \
    class Name : public FeedForwardModuleBase<Config, Weights> {                                                       \
    public:                                                                                                            \
        using FeedForwardModuleBase::FeedForwardModuleBase;                                                            \
        LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const Weights& weights) const { \
            return build(config_, ctx, input, weights);                                                                \
        }                                                                                                              \
        static LogicalTensor build(const Config& config, const ModuleBuildContext& ctx, const LogicalTensor& input,    \
                                   const Weights& weights);                                                            \
    };

// Input rank 1..4, last dim hidden_size; output of the same shape.
KORVEL_NN_FEED_FORWARD_MODULE(FeedForwardModule, FeedForwardConfig, FeedForwardWeights)
KORVEL_NN_FEED_FORWARD_MODULE(FeedForwardGeluModule, FeedForwardGeluConfig, FeedForwardWeights)
KORVEL_NN_FEED_FORWARD_MODULE(GatedFeedForwardModule, GatedFeedForwardConfig, GatedFeedForwardWeights)
// [batch, frames, hidden] -> [batch, frames_out, hidden]; convolution weights [out, in, kernel].
KORVEL_NN_FEED_FORWARD_MODULE(ConvFeedForwardModule, ConvFeedForwardConfig, FeedForwardWeights)
KORVEL_NN_FEED_FORWARD_MODULE(GatedConvFeedForwardModule, GatedConvFeedForwardConfig, GatedFeedForwardWeights)
#undef KORVEL_NN_FEED_FORWARD_MODULE

// A projection of the gated block: Linear, or the packed 4-way projection on
// CUDA where it pays (no bias, F32/F16/BF16 weight, out >= 128 and a multiple of 4).
LogicalTensor feed_forward_projection(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                      const WeightAndBias& weights, int64_t in, int64_t out, bool use_bias,
                                      int32_t precision, bool auto_precision, bool allow_packed_projection);

// [batch, in, frames] -> [batch, out, frames_out]: causal streaming, explicit
// same padding, or a symmetric-padded Conv1d.
LogicalTensor conv_projection(const ModuleBuildContext& ctx, const LogicalTensor& input, const WeightAndBias& weights,
                              int64_t in, int64_t out, int64_t kernel_size, bool causal, bool explicit_same_padding,
                              bool use_bias);

// Throws `name` + " must be positive" when value < 1.
void require_positive(int64_t value, const char* name);

}  // namespace engine::nn
