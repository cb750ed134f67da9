/*
 * Builds feed-forward subgraphs by composing projection, activation, multiply and transpose
 * modules. Each config's constructor validates its sizes, and every build validates again, because
 * the fields are public and can be changed after construction. The plain block runs fc1, an
 * activation and fc2 over the last axis. The gated block multiplies an activated gate projection
 * by an up projection before the down projection. The convolutional variants transpose [batch,
 * frames, hidden] to [batch, hidden, frames], run the same pattern through conv_projection, and
 * transpose back.
 */
#include "nn/feed_forward_modules.h"

#include <stdexcept>
#include <string>

#include "nn/conv1d_variants.h"
#include "nn/conv_modules.h"
#include "nn/layout_modules.h"
#include "nn/linear_modules.h"
#include "nn/packed_projection.h"

namespace engine::nn {

namespace {

// The record name is prefixed to each field, so a failure names both the config type and the
// field, such as FeedForwardConfig.hidden_size.
void validate_sizes(int64_t hidden, int64_t intermediate, const char* record) {
    require_positive(hidden, (std::string(record) + ".hidden_size").c_str());
    require_positive(intermediate, (std::string(record) + ".intermediate_size").c_str());
}

// The rank bounds are inclusive. The last dimension must equal hidden so that it matches the input
// width of the first projection.
void check_input(const LogicalTensor& input, int64_t hidden, uint64_t min_rank, uint64_t max_rank) {
    check_tensor_rank(input, min_rank, max_rank, "input");
    check_tensor_last_dim(input, hidden, "input");
}

// Only checks that biases are present, and only when use_bias is true. Biases supplied with
// use_bias false are not rejected here.
void require_biases(bool use_bias, std::initializer_list<const WeightAndBias*> projections, const char* message) {
    if (!use_bias) return;
    for (const WeightAndBias* p : projections) {
        if (!p->bias.has_value()) {
            throw std::runtime_error(message);
        }
    }
}

// Shapes flow [..., hidden] -> [..., intermediate] -> activation -> [..., hidden]. For example,
// hidden 512 and intermediate 2048 give a 2048-wide activation and an output shaped like the
// input. The config is validated before the input is checked because a caller may have edited the
// fields after construction.
LogicalTensor build_two_layer(const FeedForwardConfig& config, const ModuleBuildContext& ctx,
                              const LogicalTensor& input, const FeedForwardWeights& weights) {
    require_ggml(ctx);
    config.validate();
    require_biases(config.use_bias, {&weights.fc1, &weights.fc2},
                   "FeedForward biases are required when use_bias is true");
    check_input(input, config.hidden_size, 1, 4);
    LogicalTensor h = LinearModule::build(
        LinearConfig(config.hidden_size, config.intermediate_size, config.use_bias, config.precision), ctx, input,
        weights.fc1);
    // Activation values other than GELU and ReLU throw here. The gated path instead passes unknown
    // values through unchanged.
    switch (config.activation) {
        case kFeedForwardGelu:
            h = GELUModule::build(GELUConfig{config.approximation}, ctx, h);
            break;
        case kFeedForwardRelu:
            h = ReLUModule::build(ctx, h);
            break;
        default:
            throw std::runtime_error("Unsupported feed-forward activation");
    }
    return LinearModule::build(
        LinearConfig(config.intermediate_size, config.hidden_size, config.use_bias, config.precision), ctx, h,
        weights.fc2);
}

// Any activation other than GELU or SiLU returns the gate unchanged. The gated block then reduces
// to the plain product of the gate and up projections.
LogicalTensor gate_activation(const ModuleBuildContext& ctx, const LogicalTensor& gate, int32_t activation,
                              int32_t approximation) {
    switch (activation) {
        case kGatedGelu:
            return GELUModule::build(GELUConfig{approximation}, ctx, gate);
        case kGatedSilu:
            return SiLUModule::build(ctx, gate);
        default:
            return gate;
    }
}

}  // namespace

// Zero and every negative value throw, so 1 is the smallest accepted value.
void require_positive(int64_t value, const char* name) {
    if (value < 1) {
        throw std::runtime_error(tensor_display_name(name) + " must be positive");
    }
}

// Validation runs here, so this constructor cannot produce zero sizes. The defaulted constructor
// skips it and leaves zeros, which the validate call in every build rejects.
FeedForwardConfig::FeedForwardConfig(int64_t hidden, int64_t intermediate, bool bias, int32_t approximation_,
                                     int32_t precision_, int32_t activation_)
    : hidden_size(hidden),
      intermediate_size(intermediate),
      use_bias(bias),
      approximation(approximation_),
      precision(precision_),
      activation(activation_) {
    validate();
}

void FeedForwardConfig::validate() const { validate_sizes(hidden_size, intermediate_size, "FeedForwardConfig"); }

// The fourth parameter is unnamed and ignored. Approximation is always set to kGeluTanh, whatever
// the caller passes.
FeedForwardGeluConfig::FeedForwardGeluConfig(int64_t hidden, int64_t intermediate, bool bias, int32_t,
                                             int32_t precision_, int32_t activation_) {
    hidden_size = hidden;
    intermediate_size = intermediate;
    use_bias = bias;
    approximation = kGeluTanh;
    precision = precision_;
    activation = activation_;
    validate();
}

// Same checks as the base. Only the record name in the error message differs.
void FeedForwardGeluConfig::validate() const {
    validate_sizes(hidden_size, intermediate_size, "FeedForwardGeluConfig");
}

GatedFeedForwardConfig::GatedFeedForwardConfig(int64_t hidden, int64_t intermediate, bool bias, int32_t activation_)
    : hidden_size(hidden), intermediate_size(intermediate), use_bias(bias), activation(activation_) {
    validate();
}

void GatedFeedForwardConfig::validate() const {
    validate_sizes(hidden_size, intermediate_size, "GatedFeedForwardConfig");
}

ConvFeedForwardConfig::ConvFeedForwardConfig(int64_t hidden, int64_t intermediate, int64_t kernel, bool causal_,
                                             bool bias, int32_t approximation_)
    : hidden_size(hidden),
      intermediate_size(intermediate),
      kernel_size(kernel),
      causal(causal_),
      use_bias(bias),
      approximation(approximation_) {
    validate();
}

// The kernel must be at least 1. No upper bound and no odd-size requirement is enforced here.
void ConvFeedForwardConfig::validate() const {
    validate_sizes(hidden_size, intermediate_size, "ConvFeedForwardConfig");
    require_positive(kernel_size, "ConvFeedForwardConfig.kernel_size");
}

GatedConvFeedForwardConfig::GatedConvFeedForwardConfig(int64_t hidden, int64_t intermediate, int64_t kernel,
                                                       bool causal_, bool explicit_same_padding_, bool bias,
                                                       int32_t activation_)
    : hidden_size(hidden),
      intermediate_size(intermediate),
      kernel_size(kernel),
      causal(causal_),
      explicit_same_padding(explicit_same_padding_),
      use_bias(bias),
      activation(activation_) {
    validate();
}

void GatedConvFeedForwardConfig::validate() const {
    validate_sizes(hidden_size, intermediate_size, "GatedConvFeedForwardConfig");
    require_positive(kernel_size, "GatedConvFeedForwardConfig.kernel_size");
}

LogicalTensor FeedForwardModule::build(const FeedForwardConfig& config, const ModuleBuildContext& ctx,
                                       const LogicalTensor& input, const FeedForwardWeights& weights) {
    return build_two_layer(config, ctx, input, weights);
}

// Copies into a base FeedForwardConfig and forces tanh again. A config whose approximation was
// edited after construction therefore still builds the tanh GELU.
LogicalTensor FeedForwardGeluModule::build(const FeedForwardGeluConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const FeedForwardWeights& weights) {
    FeedForwardConfig tanh_config = config;
    tanh_config.approximation = kGeluTanh;
    return build_two_layer(tanh_config, ctx, input, weights);
}

// With auto_precision, precision is overridden: 0 for a quantized weight, and 10 otherwise,
// including an invalid weight. The packed path needs every one of the following: packing allowed,
// no bias, ctx.backend equal to 1, an F32, F16 or BF16 weight, and out of at least 128 that is
// divisible by 4. For example, out 2048 qualifies, out 130 fails divisibility and out 64 is too
// small. Everything else goes through LinearModule.
LogicalTensor feed_forward_projection(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                      const WeightAndBias& weights, int64_t in, int64_t out, bool use_bias,
                                      int32_t precision, bool auto_precision, bool allow_packed_projection) {
    require_ggml(ctx);
    if (auto_precision) {
        const bool quantized = weights.weight.is_valid() && ggml_is_quantized(weights.weight.tensor->type);
        precision = quantized ? 0 : 10;
    }
    // An invalid weight yields -1, which matches no packable type, so it falls through to
    // LinearModule.
    const int32_t wtype = weights.weight.is_valid() ? weights.weight.tensor->type : -1;
    const bool packable_type = wtype == GGML_TYPE_F32 || wtype == GGML_TYPE_F16 || wtype == GGML_TYPE_BF16;
    if (allow_packed_projection && !use_bias && ctx.backend == 1 && packable_type && out >= 128 && out % 4 == 0) {
        return FastPackedProjection4Module::build(FastPackedProjection4Config(in, out, precision), ctx, input,
                                                  WeightAndBias{weights.weight, std::nullopt});
    }
    return LinearModule::build(LinearConfig(in, out, use_bias, precision), ctx, input, weights);
}

// Computes down(act(gate(x)) * up(x)). Gate and up both map hidden to intermediate, so MulModule
// receives two tensors of the same shape, and down maps the product back to hidden.
LogicalTensor GatedFeedForwardModule::build(const GatedFeedForwardConfig& config, const ModuleBuildContext& ctx,
                                            const LogicalTensor& input, const GatedFeedForwardWeights& weights) {
    require_ggml(ctx);
    config.validate();
    require_biases(config.use_bias, {&weights.gate, &weights.up, &weights.down},
                   "GatedFeedForward biases are required when use_bias is true");
    check_input(input, config.hidden_size, 1, 4);
    // Captures config and ctx by reference, so all three projections share the bias, precision,
    // auto_precision and packing settings.
    const auto project = [&](const LogicalTensor& x, const WeightAndBias& w, int64_t in, int64_t out) {
        return feed_forward_projection(ctx, x, w, in, out, config.use_bias, config.precision, config.auto_precision,
                                       config.allow_packed_projection);
    };
    const int64_t hidden = config.hidden_size, inter = config.intermediate_size;
    const LogicalTensor g =
        gate_activation(ctx, project(input, weights.gate, hidden, inter), config.activation, config.approximation);
    const LogicalTensor u = project(input, weights.up, hidden, inter);
    return project(MulModule::build(ctx, g, u), weights.down, inter, hidden);
}

// Causal mode uses streaming causal padding. Otherwise both sides are padded by kernel_size / 2,
// either as explicit streaming padding or as Conv1d padding. Stride and dilation are 1 in all
// three cases.
LogicalTensor conv_projection(const ModuleBuildContext& ctx, const LogicalTensor& input, const WeightAndBias& weights,
                              int64_t in, int64_t out, int64_t kernel_size, bool causal, bool explicit_same_padding,
                              bool use_bias) {
    require_ggml(ctx);
    if (causal) {
        return StreamingConv1dModule::build(
            StreamingConv1dConfig(in, out, kernel_size, 1, 1, use_bias, kStreamingEdgeZero, kStreamingCausal), ctx,
            input, weights);
    }
    // Integer division: kernel 3 gives 1 on each side, and kernel 4 gives 2.
    const int64_t half = kernel_size / 2;
    if (explicit_same_padding) {
        return StreamingConv1dModule::build(StreamingConv1dConfig(in, out, kernel_size, 1, 1, use_bias,
                                                                  kStreamingEdgeZero, kStreamingExplicit, half, half),
                                            ctx, input, weights);
    }
    return Conv1dModule::build(Conv1dConfig(in, out, kernel_size, 1, static_cast<int32_t>(half), 1, use_bias), ctx,
                               input, weights);
}

// Requires exactly rank 3. explicit_same_padding is fixed to false, so the non-causal path always
// uses Conv1dModule. Both convolutions use the same kernel_size.
LogicalTensor ConvFeedForwardModule::build(const ConvFeedForwardConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const FeedForwardWeights& weights) {
    require_ggml(ctx);
    config.validate();
    check_input(input, config.hidden_size, 3, 3);
    const LogicalTensor x = transpose(ctx, input, {0, 2, 1});
    LogicalTensor h = conv_projection(ctx, x, weights.fc1, config.hidden_size, config.intermediate_size,
                                      config.kernel_size, config.causal, false, config.use_bias);
    // Always GELU, since this config has no activation selector. approximation chooses the GELU
    // form.
    h = GELUModule::build(GELUConfig{config.approximation}, ctx, h);
    const LogicalTensor y = conv_projection(ctx, h, weights.fc2, config.intermediate_size, config.hidden_size,
                                            config.kernel_size, config.causal, false, config.use_bias);
    return transpose(ctx, y, {0, 2, 1});
}

// Mirrors the gated block with convolutions in place of linear projections. There is no precision
// or packing choice here, and a GELU gate is always the tanh form.
LogicalTensor GatedConvFeedForwardModule::build(const GatedConvFeedForwardConfig& config, const ModuleBuildContext& ctx,
                                                const LogicalTensor& input, const GatedFeedForwardWeights& weights) {
    require_ggml(ctx);
    config.validate();
    check_input(input, config.hidden_size, 3, 3);
    const auto project = [&](const LogicalTensor& x, const WeightAndBias& w, int64_t in, int64_t out) {
        return conv_projection(ctx, x, w, in, out, config.kernel_size, config.causal, config.explicit_same_padding,
                               config.use_bias);
    };
    const int64_t hidden = config.hidden_size, inter = config.intermediate_size;
    const LogicalTensor x = transpose(ctx, input, {0, 2, 1});
    const LogicalTensor g = gate_activation(ctx, project(x, weights.gate, hidden, inter), config.activation, kGeluTanh);
    const LogicalTensor u = project(x, weights.up, hidden, inter);
    const LogicalTensor y = project(MulModule::build(ctx, g, u), weights.down, inter, hidden);
    return transpose(ctx, y, {0, 2, 1});
}

}  // namespace engine::nn
