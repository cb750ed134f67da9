// Rotary position embedding: ggml's fused rotation with positions, and the
// rotate-half form from caller-supplied cosine and sine tables.
#pragma once

#include <cstdint>
#include <optional>

#include "nn/logical_tensor.h"

namespace engine::nn {

struct RoPEConfig {
    int64_t dimensions = 0;  // rotated features per head
    int32_t mode = 0;        // ggml rope mode: 0 normal, 2 neox
    float freq_base = 10000.0f;
    float freq_scale = 1.0f;
    float ext_factor = 0.0f;
    float attn_factor = 1.0f;
    float beta_fast = 0.0f;
    float beta_slow = 0.0f;

    RoPEConfig(int64_t dimensions_, int32_t mode_ = 0, float freq_base_ = 10000.0f, float freq_scale_ = 1.0f,
               float ext_factor_ = 0.0f, float attn_factor_ = 1.0f, float beta_fast_ = 0.0f, float beta_slow_ = 0.0f);
    void validate() const;
};

struct SplitRoPEConfig {
    int64_t dimensions = 0;
    explicit SplitRoPEConfig(int64_t dimensions_);
    void validate() const;
};

struct SplitRoPEAttentionConfig {
    int64_t heads = 0;
    int64_t head_dim = 0;
    SplitRoPEAttentionConfig(int64_t heads_, int64_t head_dim_);
    void validate() const;
};

// input [batch, steps, heads, head_dim]; positions [steps] I32; optional
// frequency factors [dimensions / 2]. The result keeps the input's shape and type.
class RoPEModule {
public:
    explicit RoPEModule(RoPEConfig config) : config_(config) { config_.validate(); }
    const RoPEConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& positions,
                        const std::optional<LogicalTensor>& freq_factors = std::nullopt) const {
        return build(config_, ctx, input, positions, freq_factors);
    }
    static LogicalTensor build(const RoPEConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const LogicalTensor& positions,
                               const std::optional<LogicalTensor>& freq_factors = std::nullopt);

private:
    RoPEConfig config_;
};

// input [batch, heads, steps, dimensions]; cos and sin [1 or batch, heads, steps, dimensions / 2].
class SplitRoPEModule {
public:
    explicit SplitRoPEModule(SplitRoPEConfig config) : config_(config) { config_.validate(); }
    const SplitRoPEConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& cos,
                        const LogicalTensor& sin) const {
        return build(config_, ctx, input, cos, sin);
    }
    static LogicalTensor build(const SplitRoPEConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                               const LogicalTensor& cos, const LogicalTensor& sin);

private:
    SplitRoPEConfig config_;
};

// input [batch, steps, heads * head_dim] -> rotated [batch, heads, steps, head_dim].
class SplitRoPEAttentionModule {
public:
    explicit SplitRoPEAttentionModule(SplitRoPEAttentionConfig config) : config_(config) { config_.validate(); }
    const SplitRoPEAttentionConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input, const LogicalTensor& cos,
                        const LogicalTensor& sin) const {
        return build(config_, ctx, input, cos, sin);
    }
    static LogicalTensor build(const SplitRoPEAttentionConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input, const LogicalTensor& cos, const LogicalTensor& sin);

private:
    SplitRoPEAttentionConfig config_;
};

// Throws "SplitRoPE " + name + " shape mismatch" unless `table` is
// [1 or batch, heads, steps, half] for an input [batch, heads, steps, ...].
void check_rope_table(const LogicalTensor& input, const LogicalTensor& table, int64_t half, const char* name);

// `tensor` itself when its shape equals the reference's, else repeated to it.
LogicalTensor broadcast_to(const ModuleBuildContext& ctx, const LogicalTensor& tensor, const LogicalTensor& reference);

}  // namespace engine::nn
