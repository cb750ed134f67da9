/*
 * Validates the normalisation configs and builds ggml graph nodes for the normalisation modules.
 * Each config checks its fields when constructed and again at the start of each build. The builds
 * convert inputs to F32, run a ggml norm or an explicit mean and root formula, and wrap the result
 * with the input's logical shape. Learned parameters arrive as 1-D vectors and are reshaped with
 * ones_with_dim_at, then either broadcast by ggml or repeated to full shape with repeat_to.
 * apply_norm_affine and the channel-expansion helpers sit outside the anonymous namespace, so
 * other code can call them.
 */
#include "nn/norm_modules.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "nn/layout_modules.h"
#include "nn/linear_modules.h"

namespace engine::nn {

// Calls the base check by qualified name, so only NormConfig's own rules apply here, whichever
// derived config is being constructed.
NormConfig::NormConfig(int64_t hidden, float epsilon, bool weight, bool bias, bool allow_view)
    : hidden_size(hidden), eps(epsilon), use_weight(weight), use_bias(bias), allow_view_input(allow_view) {
    NormConfig::validate();
}

void NormConfig::validate() const {
    if (hidden_size <= 0) {
        throw std::runtime_error("NormConfig.hidden_size must be positive");
    }
    // Written as a negated comparison so NaN is rejected as well as zero and negative values.
    if (!(eps > 0.0f)) {
        throw std::runtime_error("NormConfig.eps must be positive");
    }
}

GemmaRMSNormConfig::GemmaRMSNormConfig(int64_t hidden, float epsilon, bool weight, bool bias, bool allow_view)
    : NormConfig(hidden, epsilon, weight, bias, allow_view) {
    // The base constructor has already checked hidden_size and eps; this call adds the weight-only
    // requirement.
    GemmaRMSNormConfig::validate();
}

void GemmaRMSNormConfig::validate() const {
    NormConfig::validate();
    // The Gemma form multiplies by (1 + weight) and adds no bias, so only use_weight=true with
    // use_bias=false is accepted.
    if (!use_weight || use_bias) {
        throw std::runtime_error("GemmaRMSNormConfig requires use_weight=true and use_bias=false");
    }
}

GroupNormConfig::GroupNormConfig(int64_t channel_count, int64_t group_count, float epsilon, bool weight, bool bias)
    : channels(channel_count), groups(group_count), eps(epsilon), use_weight(weight), use_bias(bias) {
    validate();
}

void GroupNormConfig::validate() const {
    if (channels <= 0) throw std::runtime_error("GroupNormConfig.channels must be positive");
    if (groups <= 0) throw std::runtime_error("GroupNormConfig.groups must be positive");
    // Groups must split channels evenly: 8 channels in 4 groups passes, while 6 channels in 4
    // groups throws.
    if (channels % groups != 0) throw std::runtime_error("GroupNormConfig.channels must be divisible by groups");
    if (!(eps > 0.0f)) throw std::runtime_error("GroupNormConfig.eps must be positive");
}

// axis is stored without a range check here; only eps is validated.
PixelNormConfig::PixelNormConfig(int32_t norm_axis, float epsilon) : axis(norm_axis), eps(epsilon) { validate(); }

void PixelNormConfig::validate() const {
    if (!(eps > 0.0f)) throw std::runtime_error("PixelNormConfig.eps must be positive");
}

BiasNormConfig::BiasNormConfig(int64_t hidden) : hidden_size(hidden) { validate(); }

void BiasNormConfig::validate() const {
    if (hidden_size <= 0) throw std::runtime_error("BiasNormConfig.hidden_size must be positive");
}

AdaptiveInstanceNorm1dConfig::AdaptiveInstanceNorm1dConfig(int64_t hidden, float epsilon)
    : hidden_size(hidden), eps(epsilon) {
    validate();
}

void AdaptiveInstanceNorm1dConfig::validate() const {
    if (hidden_size <= 0) throw std::runtime_error("AdaptiveInstanceNorm1dConfig.hidden_size must be positive");
    if (!(eps > 0.0f)) throw std::runtime_error("AdaptiveInstanceNorm1dConfig.eps must be positive");
}

BatchNorm1dEvalConfig::BatchNorm1dEvalConfig(int64_t channel_count) : channels(channel_count) { validate(); }

void BatchNorm1dEvalConfig::validate() const {
    if (channels <= 0) throw std::runtime_error("BatchNorm1dEvalConfig.channels must be positive");
}

BatchNorm2dEvalConfig::BatchNorm2dEvalConfig(int64_t channel_count) : channels(channel_count) { validate(); }

void BatchNorm2dEvalConfig::validate() const {
    if (channels <= 0) throw std::runtime_error("BatchNorm2dEvalConfig.channels must be positive");
}

// Builds an all-ones shape of the given rank with size at one position; rank 4, position 1, size 8
// gives [1, 8, 1, 1]. at() throws std::out_of_range when position is not below rank.
TensorShape ones_with_dim_at(uint64_t rank, uint64_t position, int64_t size) {
    std::vector<int64_t> dims(rank, 1);
    dims.at(position) = size;
    return TensorShape(dims);
}

namespace {

// Casts to F32, then materializes the result; the builds in this file pass its ggml tensor
// straight to ggml ops.
LogicalTensor dense_f32(const ModuleBuildContext& ctx, const LogicalTensor& t) {
    return materialize_tensor(ctx, cast_to_f32(ctx, t));
}

// Turns a [size] parameter into a tensor of the given rank shaped [1, ..., 1, size] for ggml to
// broadcast across rows; rank 3 with size 512 gives [1, 1, 512].
LogicalTensor last_axis_vector(const ModuleBuildContext& ctx, const LogicalTensor& param, uint64_t rank, int64_t size) {
    const LogicalTensor dense = dense_f32(ctx, param);
    const TensorShape shape = ones_with_dim_at(rank, rank - 1, size);
    // ne[0] is ggml's innermost axis, the logical last axis. When it already holds all size
    // elements, the data needs only a new logical shape, not a reshape.
    if (dense.tensor->ne[0] == size && ggml_nelements(dense.tensor) == size) {
        // Already laid out as [size, 1, 1, 1]: no reshape node, so the CPU
        // backend can fuse the normalisation with the multiplication.
        return wrap_ggml_tensor(dense.tensor, shape, dense.type);
    }
    return reshape_tensor(ctx, dense, shape);
}

enum class LastAxisNorm { Layer, Rms };

// Shared body of LayerNorm and RMSNorm. Both normalise along the logical last axis, which ggml's
// norm ops treat as ne[0], and then pass the result to apply_norm_affine.
LogicalTensor build_last_axis_norm(const NormConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                                   const NormWeights& weights, LastAxisNorm kind) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 1, 4, "input");
    check_tensor_last_dim(input, config.hidden_size, "input");
    LogicalTensor x = cast_to_f32(ctx, input);
    // A view is normalised in place only when its rows are packed F32 values.
    const bool packed_rows = x.tensor->nb[0] == sizeof(float);
    // Copies the input unless the config allows views and the innermost stride is exactly one
    // float; a view whose nb[0] is larger is copied first.
    if (!config.allow_view_input || !packed_rows) {
        x = materialize_tensor(ctx, x);
    }
    ggml_tensor* y = kind == LastAxisNorm::Layer ? ggml_norm(ctx.ggml, x.tensor, config.eps)
                                                 : ggml_rms_norm(ctx.ggml, x.tensor, config.eps);
    // The result keeps the input's logical shape but is F32 whatever the input type was.
    return apply_norm_affine(ctx, wrap_ggml_tensor(y, input.shape, GGML_TYPE_F32), config, weights);
}

// Checks that param is exactly [channels], reshapes it to broadcast, then repeats it to the
// reference's full shape. For example, channels 4, broadcast [1, 4, 1] and reference [2, 4, 10]
// give a [2, 4, 10] tensor.
LogicalTensor expand_to(const ModuleBuildContext& ctx, const LogicalTensor& param, const LogicalTensor& reference,
                        int64_t channels, const char* name, const TensorShape& broadcast) {
    check_tensor_shape(param, TensorShape{channels}, name);
    const LogicalTensor reshaped = reshape_tensor(ctx, dense_f32(ctx, param), broadcast);
    return repeat_to(ctx, reshaped, reference.shape);
}

// Shared by both eval batch norms: the input must have exactly rank dimensions with channels at
// axis 1, and each output element is x * scale + bias for its channel.
LogicalTensor build_batch_norm(const ModuleBuildContext& ctx, const LogicalTensor& input, const WeightAndBias& weights,
                               int64_t channels, uint64_t rank, const char* channel_message) {
    require_ggml(ctx);
    check_tensor_rank(input, rank, rank, "input");
    if (input.shape.dims[1] != channels) {
        throw std::runtime_error(channel_message);
    }
    check_tensor_shape(weights.weight, TensorShape{channels}, "scale");
    check_tensor_shape(weights.bias.value_or(LogicalTensor{}), TensorShape{channels}, "bias");
    const LogicalTensor x = dense_f32(ctx, input);
    // Channels sit at axis 1 for both ranks: [1, C, 1] for rank 3 and [1, C, 1, 1] for rank 4.
    const TensorShape broadcast = ones_with_dim_at(rank, 1, channels);
    const LogicalTensor scale = expand_to(ctx, weights.weight, x, channels, "scale", broadcast);
    const LogicalTensor bias = expand_to(ctx, *weights.bias, x, channels, "bias", broadcast);
    ggml_tensor* y = ggml_add(ctx.ggml, ggml_mul(ctx.ggml, x.tensor, scale.tensor), bias.tensor);
    return wrap_ggml_tensor(y, input.shape, GGML_TYPE_F32);
}

}  // namespace

// Multiplies by weight and then adds bias along the last axis, each only when its config flag is
// set. A tensor supplied for a disabled term is ignored; a missing tensor for an enabled term
// throws.
LogicalTensor apply_norm_affine(const ModuleBuildContext& ctx, const LogicalTensor& normalized,
                                const NormConfig& config, const NormWeights& weights) {
    require_ggml(ctx);
    ggml_tensor* y = normalized.tensor;
    const uint64_t rank = normalized.shape.rank;
    if (config.use_weight) {
        if (!weights.weight.has_value()) {
            throw std::runtime_error("weight is required when NormConfig.use_weight is true");
        }
        check_tensor_shape(*weights.weight, TensorShape{config.hidden_size}, "weight");
        // The weight vector stays [1, ..., hidden] and is not repeated; ggml_mul broadcasts it
        // over every row, and the bias below is added the same way.
        y = ggml_mul(ctx.ggml, y, last_axis_vector(ctx, *weights.weight, rank, config.hidden_size).tensor);
    }
    if (config.use_bias) {
        if (!weights.bias.has_value()) {
            throw std::runtime_error("bias is required when NormConfig.use_bias is true");
        }
        check_tensor_shape(*weights.bias, TensorShape{config.hidden_size}, "bias");
        y = ggml_add(ctx.ggml, y, last_axis_vector(ctx, *weights.bias, rank, config.hidden_size).tensor);
    }
    return wrap_ggml_tensor(y, normalized.shape, GGML_TYPE_F32);
}

// Places channels at the second-to-last axis, which is axis 1 for a rank-3 [batch, channels,
// frames] input. For rank 4 that would be axis 2, so 4-D channel-first inputs use
// expand_channel_param_4d instead.
LogicalTensor expand_channel_param(const ModuleBuildContext& ctx, const LogicalTensor& param,
                                   const LogicalTensor& reference, int64_t channels, const char* name) {
    require_ggml(ctx);
    const uint64_t rank = reference.shape.rank;
    if (rank < 2) {
        throw std::runtime_error(tensor_display_name(name) + " cannot be expanded over a rank-1 tensor");
    }
    return expand_to(ctx, param, reference, channels, name, ones_with_dim_at(rank, rank - 2, channels));
}

LogicalTensor expand_channel_param_4d(const ModuleBuildContext& ctx, const LogicalTensor& param,
                                      const LogicalTensor& reference, int64_t channels, const char* name) {
    require_ggml(ctx);
    check_tensor_rank(reference, 4, 4, "reference");
    // Fixed [1, C, 1, 1] broadcast shape for [batch, channels, height, width] references.
    return expand_to(ctx, param, reference, channels, name, TensorShape{1, channels, 1, 1});
}

LogicalTensor LayerNormModule::build(const NormConfig& config, const ModuleBuildContext& ctx,
                                     const LogicalTensor& input, const NormWeights& weights) {
    return build_last_axis_norm(config, ctx, input, weights, LastAxisNorm::Layer);
}

LogicalTensor RMSNormModule::build(const NormConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                                   const NormWeights& weights) {
    return build_last_axis_norm(config, ctx, input, weights, LastAxisNorm::Rms);
}

// Always copies the input to F32 and ignores allow_view_input, unlike the LayerNorm and RMSNorm
// path.
LogicalTensor GemmaRMSNormModule::build(const GemmaRMSNormConfig& config, const ModuleBuildContext& ctx,
                                        const LogicalTensor& input, const NormWeights& weights) {
    require_ggml(ctx);
    config.validate();
    if (!weights.weight.has_value()) {
        throw std::runtime_error("GemmaRMSNorm weight is required");
    }
    check_tensor_rank(input, 1, 4, "input");
    check_tensor_last_dim(input, config.hidden_size, "input");
    check_tensor_shape(*weights.weight, TensorShape{config.hidden_size}, "weight");
    const LogicalTensor x = dense_f32(ctx, input);
    ggml_tensor* y = ggml_rms_norm(ctx.ggml, x.tensor, config.eps);
    const LogicalTensor w = last_axis_vector(ctx, *weights.weight, input.shape.rank, config.hidden_size);
    // ggml_scale_bias computes w * 1 + 1, so the normalised values are scaled by 1 + weight. A
    // weight of 0 leaves the plain RMS norm; a weight of 0.5 scales by 1.5.
    y = ggml_mul(ctx.ggml, y, ggml_scale_bias(ctx.ggml, w.tensor, 1.0f, 1.0f));
    return wrap_ggml_tensor(y, input.shape, GGML_TYPE_F32);
}

LogicalTensor GroupNormModule::build(const GroupNormConfig& config, const ModuleBuildContext& ctx,
                                     const LogicalTensor& input, const NormWeights& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 3, 4, "input");
    if (input.shape.dims[1] != config.channels) {
        throw std::runtime_error("GroupNorm input channel count mismatch");
    }
    if (config.use_weight && !weights.weight.has_value()) {
        throw std::runtime_error("GroupNorm weight is required");
    }
    if (config.use_bias && !weights.bias.has_value()) {
        throw std::runtime_error("GroupNorm bias is required");
    }
    const LogicalTensor x = dense_f32(ctx, input);
    const int groups = static_cast<int>(config.groups);
    ggml_tensor* y = nullptr;
    // ggml_group_norm groups along ne[2], which for [batch, channels, height, width] is already
    // the channel axis.
    if (input.shape.rank == 4) {
        y = ggml_group_norm(ctx.ggml, x.tensor, groups, config.eps);
    } else {
        // A rank-3 [batch, channels, frames] tensor has channels at ne[1]. It is reshaped to ne
        // (frames, 1, channels, batch) to move channels to ne[2], normalised, then reshaped back.
        const int64_t batch = input.shape.dims[0], channels = input.shape.dims[1], frames = input.shape.dims[2];
        ggml_tensor* x4 = ggml_reshape_4d(ctx.ggml, x.tensor, frames, 1, channels, batch);
        y = ggml_reshape_3d(ctx.ggml, ggml_group_norm(ctx.ggml, x4, groups, config.eps), frames, channels, batch);
    }
    LogicalTensor out = wrap_ggml_tensor(y, input.shape, GGML_TYPE_F32);
    // Weight and bias are broadcast per channel, using the helper that puts channels at axis 1 for
    // the input's rank.
    auto expand = [&](const LogicalTensor& p, const char* name) {
        return input.shape.rank == 4 ? expand_channel_param_4d(ctx, p, out, config.channels, name)
                                     : expand_channel_param(ctx, p, out, config.channels, name);
    };
    if (config.use_weight) {
        const LogicalTensor w = expand(*weights.weight, "weight");
        out = wrap_ggml_tensor(ggml_mul(ctx.ggml, out.tensor, w.tensor), input.shape, GGML_TYPE_F32);
    }
    if (config.use_bias) {
        const LogicalTensor b = expand(*weights.bias, "bias");
        out = wrap_ggml_tensor(ggml_add(ctx.ggml, out.tensor, b.tensor), input.shape, GGML_TYPE_F32);
    }
    return out;
}

// Computes x / sqrt(mean(x^2 over axis) + eps). For values 3 and 4 along the axis and a tiny eps,
// the mean square is 12.5, the denominator about 3.536, and the outputs about 0.849 and 1.131.
LogicalTensor PixelNormModule::build(const PixelNormConfig& config, const ModuleBuildContext& ctx,
                                     const LogicalTensor& input) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 1, 4, "input");
    const LogicalTensor x = dense_f32(ctx, input);
    const LogicalTensor squared = wrap_ggml_tensor(ggml_sqr(ctx.ggml, x.tensor), input.shape, GGML_TYPE_F32);
    // The reduce module returns the reduced shape. That mean is materialized before eps is added,
    // then repeated back to the input shape for the division.
    const LogicalTensor mean = ReduceMeanModule::build(ReduceConfig{config.axis}, ctx, squared);
    const LogicalTensor dense_mean = materialize_tensor(ctx, mean);
    ggml_tensor* denom = ggml_sqrt(ctx.ggml, ggml_scale_bias(ctx.ggml, dense_mean.tensor, 1.0f, config.eps));
    const LogicalTensor expanded =
        repeat_to(ctx, wrap_ggml_tensor(denom, dense_mean.shape, GGML_TYPE_F32), input.shape);
    return wrap_ggml_tensor(ggml_div(ctx.ggml, x.tensor, expanded.tensor), input.shape, GGML_TYPE_F32);
}

// Computes x / sqrt(mean((x - bias)^2 over the last axis)) * exp(log_scale). The bias enters only
// the variance; the numerator is the uncentred input.
LogicalTensor BiasNormModule::build(const BiasNormConfig& config, const ModuleBuildContext& ctx,
                                    const LogicalTensor& input, const BiasNormWeights& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 1, 4, "input");
    check_tensor_last_dim(input, config.hidden_size, "input");
    check_tensor_shape(weights.bias, TensorShape{config.hidden_size}, "bias");
    const uint64_t rank = input.shape.rank;
    // The bias is repeated to the full input shape and materialized before it is subtracted from
    // x.
    const LogicalTensor bias =
        repeat_to(ctx, last_axis_vector(ctx, weights.bias, rank, config.hidden_size), input.shape);
    const LogicalTensor x = dense_f32(ctx, input);
    const LogicalTensor b = materialize_tensor(ctx, bias);
    ggml_tensor* d2 = ggml_sqr(ctx.ggml, ggml_sub(ctx.ggml, x.tensor, b.tensor));
    const LogicalTensor mean = ReduceMeanModule::build(ReduceConfig{static_cast<int32_t>(rank - 1)}, ctx,
                                                       wrap_ggml_tensor(d2, input.shape, GGML_TYPE_F32));
    const LogicalTensor rms =
        repeat_to(ctx, wrap_ggml_tensor(ggml_sqrt(ctx.ggml, mean.tensor), mean.shape, GGML_TYPE_F32), input.shape);
    // exp is taken on the host while the graph is built, so the scale is a constant in the graph;
    // a log_scale of 0 gives a scale of 1.
    const float scale = std::exp(weights.log_scale);
    ggml_tensor* y = ggml_scale(ctx.ggml, ggml_div(ctx.ggml, x.tensor, rms.tensor), scale);
    return wrap_ggml_tensor(y, input.shape, GGML_TYPE_F32);
}

// Normalises along the last axis, then applies y = n * gamma + beta.
LogicalTensor AdaptiveInstanceNorm1dModule::build(const AdaptiveInstanceNorm1dConfig& config,
                                                  const ModuleBuildContext& ctx, const LogicalTensor& input,
                                                  const AdaptiveInstanceNormWeights& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 2, 4, "input");
    if (input.shape.last_dim() != config.hidden_size) {
        throw std::runtime_error("AdaptiveInstanceNorm1d input hidden dimension mismatch");
    }
    const LogicalTensor x = dense_f32(ctx, input);
    ggml_tensor* n = ggml_norm(ctx.ggml, x.tensor, config.eps);
    LogicalTensor gamma, beta;
    // Two forms are accepted. If gamma and beta both have exactly the input's shape, they are
    // applied elementwise; otherwise both must be [hidden] vectors broadcast along the last axis,
    // and any other shape throws.
    if (weights.gamma.is_valid() && weights.beta.is_valid() && weights.gamma.shape == input.shape &&
        weights.beta.shape == input.shape) {
        gamma = dense_f32(ctx, weights.gamma);
        beta = dense_f32(ctx, weights.beta);
    } else {
        check_tensor_shape(weights.gamma, TensorShape{config.hidden_size}, "gamma");
        check_tensor_shape(weights.beta, TensorShape{config.hidden_size}, "beta");
        gamma = last_axis_vector(ctx, weights.gamma, input.shape.rank, config.hidden_size);
        beta = last_axis_vector(ctx, weights.beta, input.shape.rank, config.hidden_size);
    }
    ggml_tensor* y = ggml_add(ctx.ggml, ggml_mul(ctx.ggml, n, gamma.tensor), beta.tensor);
    return wrap_ggml_tensor(y, input.shape, GGML_TYPE_F32);
}

// Rank-3 input only, with channels at axis 1; the 2-D variant below differs only in requiring rank
// 4.
LogicalTensor BatchNorm1dEvalModule::build(const BatchNorm1dEvalConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const WeightAndBias& weights) {
    config.validate();
    return build_batch_norm(ctx, input, weights, config.channels, 3, "BatchNorm1dEval input channel count mismatch");
}

LogicalTensor BatchNorm2dEvalModule::build(const BatchNorm2dEvalConfig& config, const ModuleBuildContext& ctx,
                                           const LogicalTensor& input, const WeightAndBias& weights) {
    config.validate();
    return build_batch_norm(ctx, input, weights, config.channels, 4, "BatchNorm2dEval input channel count mismatch");
}

}  // namespace engine::nn
