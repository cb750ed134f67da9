/*
 * Builds rotary position embedding nodes in two forms. RoPEModule checks for a rank-4 input, I32
 * positions, a supported mode and optional frequency factors, then hands the rotation to
 * ggml_rope_ext. SplitRoPEModule rotates the two halves of the last axis with caller-supplied
 * cosine and sine tables, computing x1*c - x2*s and x1*s + x2*c, and concatenates the results.
 * SplitRoPEAttentionModule reshapes a flat [batch, steps, heads*head_dim] input into heads and
 * transposes it to [batch, heads, steps, head_dim] before the split rotation. Each config
 * validates in its constructor and again in each build.
 */
#include "nn/rope_modules.h"

#include <stdexcept>
#include <string>

#include "nn/layout_modules.h"

namespace engine::nn {

RoPEConfig::RoPEConfig(int64_t dimensions_, int32_t mode_, float freq_base_, float freq_scale_, float ext_factor_,
                       float attn_factor_, float beta_fast_, float beta_slow_)
    : dimensions(dimensions_),
      mode(mode_),
      freq_base(freq_base_),
      freq_scale(freq_scale_),
      ext_factor(ext_factor_),
      attn_factor(attn_factor_),
      beta_fast(beta_fast_),
      beta_slow(beta_slow_) {
    validate();
}

// Only dimensions is checked here; the mode and the tensor types are checked in build.
void RoPEConfig::validate() const {
    if (dimensions <= 0) {
        throw std::runtime_error("RoPEConfig.dimensions must be positive");
    }
}

SplitRoPEConfig::SplitRoPEConfig(int64_t dimensions_) : dimensions(dimensions_) { validate(); }

void SplitRoPEConfig::validate() const {
    if (dimensions <= 0) {
        throw std::runtime_error("SplitRoPEConfig.dimensions must be positive");
    }
    // Dimensions are cut into two halves of dimensions/2 each, so an odd value cannot be split.
    if (dimensions % 2 != 0) {
        throw std::runtime_error("SplitRoPEConfig.dimensions must be even");
    }
}

SplitRoPEAttentionConfig::SplitRoPEAttentionConfig(int64_t heads_, int64_t head_dim_)
    : heads(heads_), head_dim(head_dim_) {
    validate();
}

void SplitRoPEAttentionConfig::validate() const {
    if (heads <= 0) {
        throw std::runtime_error("SplitRoPEAttentionConfig.heads must be positive");
    }
    if (head_dim <= 0) {
        throw std::runtime_error("SplitRoPEAttentionConfig.head_dim must be positive");
    }
    // head_dim becomes the SplitRoPE dimension, which is why it too must be even.
    if (head_dim % 2 != 0) {
        throw std::runtime_error("SplitRoPEAttentionConfig.head_dim must be even");
    }
}

LogicalTensor RoPEModule::build(const RoPEConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                                const LogicalTensor& positions, const std::optional<LogicalTensor>& freq_factors) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 2, 4, "input");
    // Rank 2 or more is guaranteed above, so dims[1] exists. There must be one position per step;
    // for example, input [2,7,8,64] needs positions [7].
    check_tensor_shape(positions, TensorShape{input.shape.dims[1]}, "positions");
    if (positions.tensor->type != GGML_TYPE_I32) {
        throw std::runtime_error("RoPE positions must be GGML_TYPE_I32");
    }
    // ggml rotates by one position per entry of its third axis, which is the
    // steps axis only in the rank-4 layout.
    if (input.shape.rank != 4) {
        throw std::runtime_error("RoPE input must be [batch, steps, heads, head_dim]");
    }
    // A value smaller than the last axis is accepted.
    if (input.shape.last_dim() < config.dimensions) {
        throw std::runtime_error("RoPE dimensions exceed input last dimension");
    }
    if (config.mode != 0 && config.mode != 2) {
        throw std::runtime_error("RoPE mode must be 0 (normal) or 2 (neox)");
    }
    if (input.tensor->type != GGML_TYPE_F32 && input.tensor->type != GGML_TYPE_F16) {
        throw std::runtime_error("RoPE input must be GGML_TYPE_F32 or GGML_TYPE_F16");
    }
    ggml_tensor* factors = nullptr;
    if (freq_factors.has_value()) {
        // One factor per rotated pair, so 64 rotated dimensions need 32 factors.
        check_tensor_shape(*freq_factors, TensorShape{config.dimensions / 2}, "RoPE frequency factors");
        if (freq_factors->tensor->type != GGML_TYPE_F32) {
            throw std::runtime_error("RoPE frequency factors must be GGML_TYPE_F32");
        }
        factors = freq_factors->tensor;
    }
    ggml_tensor* rotated = ggml_rope_ext(
        ctx.ggml, input.tensor, positions.tensor, factors, static_cast<int>(config.dimensions), config.mode, 0,
        config.freq_base, config.freq_scale, config.ext_factor, config.attn_factor, config.beta_fast, config.beta_slow);
    // The result keeps the input's shape and logical type.
    return wrap_ggml_tensor(rotated, input.shape, input.type);
}

void check_rope_table(const LogicalTensor& input, const LogicalTensor& table, int64_t half, const char* name) {
    check_tensor_rank(table, 4, 4, name);
    const auto& d = table.shape.dims;
    // The batch axis of the table may be 1 (shared by every batch entry) or equal to the input's;
    // heads and steps must match exactly, and the last axis must be half.
    const bool ok = (d[0] == 1 || d[0] == input.shape.dims[0]) && d[1] == input.shape.dims[1] &&
                    d[2] == input.shape.dims[2] && d[3] == half;
    if (!ok) {
        throw std::runtime_error("SplitRoPE " + tensor_display_name(name) + " shape mismatch");
    }
}

LogicalTensor broadcast_to(const ModuleBuildContext& ctx, const LogicalTensor& tensor, const LogicalTensor& reference) {
    // Equal shapes return the tensor itself and add no repeat node.
    if (tensor.shape == reference.shape) {
        return tensor;
    }
    // For example, cos [1,8,7,32] is repeated to x1's [2,8,7,32].
    return repeat_to(ctx, tensor, reference.shape);
}

LogicalTensor SplitRoPEModule::build(const SplitRoPEConfig& config, const ModuleBuildContext& ctx,
                                     const LogicalTensor& input, const LogicalTensor& cos, const LogicalTensor& sin) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 4, 4, "input");
    check_tensor_last_dim(input, config.dimensions, "input");
    const int64_t half = config.dimensions / 2;
    check_rope_table(input, cos, half, "cos");
    check_rope_table(input, sin, half, "sin");
    // Both halves and both tables are materialized because the ggml ops below take their raw
    // tensors directly.
    const LogicalTensor x1 = materialize_tensor(ctx, slice(ctx, input, 3, 0, half));
    const LogicalTensor x2 = materialize_tensor(ctx, slice(ctx, input, 3, half, half));
    const LogicalTensor c = materialize_tensor(ctx, broadcast_to(ctx, cos, x1));
    const LogicalTensor s = materialize_tensor(ctx, broadcast_to(ctx, sin, x1));
    ggml_context* g = ctx.ggml;
    // With x1=1, x2=0, c=0 and s=1, first is 0 and second is 1, a quarter-turn of the pair.
    ggml_tensor* first = ggml_sub(g, ggml_mul(g, x1.tensor, c.tensor), ggml_mul(g, x2.tensor, s.tensor));
    ggml_tensor* second = ggml_add(g, ggml_mul(g, x1.tensor, s.tensor), ggml_mul(g, x2.tensor, c.tensor));
    // Both halves are tagged F32, and joining them on axis 3 restores the full dimensions width.
    return concat(ctx, wrap_ggml_tensor(first, x1.shape, GGML_TYPE_F32),
                  wrap_ggml_tensor(second, x1.shape, GGML_TYPE_F32), 3);
}

LogicalTensor SplitRoPEAttentionModule::build(const SplitRoPEAttentionConfig& config, const ModuleBuildContext& ctx,
                                              const LogicalTensor& input, const LogicalTensor& cos,
                                              const LogicalTensor& sin) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 3, 3, "input");
    // For example, 8 heads of 64 need a last axis of 512.
    check_tensor_last_dim(input, config.heads * config.head_dim, "input");
    const int64_t batch = input.shape.dims[0], steps = input.shape.dims[1];
    const LogicalTensor split =
        reshape_tensor(ctx, materialize_tensor(ctx, input), TensorShape{batch, steps, config.heads, config.head_dim});
    // The permutation {0,2,1,3} swaps steps and heads to match SplitRoPEModule's layout, so cos
    // and sin must be [1 or batch, heads, steps, head_dim/2].
    const LogicalTensor heads_first = transpose(ctx, split, {0, 2, 1, 3});
    return SplitRoPEModule::build(SplitRoPEConfig(config.head_dim), ctx, heads_first, cos, sin);
}

}  // namespace engine::nn
