// Scaled dot-product attention over head-split queries, keys and values, with
// four lowerings to ggml: matrix products, fused flash attention on dense
// copies or on the caller's views, and a per-head CPU graph.
#pragma once

#include <array>
#include <cstdint>

#include "nn/logical_tensor.h"

namespace engine::nn {

enum AttentionLowering : int32_t {
    kAttentionMatmul = 0,
    kAttentionFlash = 1,
    kAttentionFlashViewPreserving = 2,
    kAttentionExplicitCpuPerHead = 3,
};

struct ScaledDotProductAttentionConfig {
    int64_t head_dim = 0;
    int32_t lowering = kAttentionMatmul;
    // ggml precision of every product or flash node; 0 default, 10 32-bit.
    int32_t precision = 0;
    int32_t causal = 0;  // 1: each query sees keys up to its own index

    ScaledDotProductAttentionConfig(int64_t head_dim_, int32_t lowering_ = kAttentionMatmul, int32_t precision_ = 0,
                                    int32_t causal_ = 0);
    void validate() const;
};

// The optional additive mask handed to the consuming ggml operator.
using AttentionMask = const LogicalTensor*;

// q [B, H, Tq, D], k and v [B, H, Tk, D] -> context [B, Tq, H, D].
class ScaledDotProductAttentionModule {
public:
    explicit ScaledDotProductAttentionModule(ScaledDotProductAttentionConfig config) : config_(config) {
        config_.validate();
    }
    const ScaledDotProductAttentionConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                        const LogicalTensor& v, AttentionMask mask = nullptr) const {
        return build(config_, ctx, q, k, v, mask);
    }
    static LogicalTensor build(const ScaledDotProductAttentionConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& q, const LogicalTensor& k, const LogicalTensor& v,
                               AttentionMask mask = nullptr);

private:
    ScaledDotProductAttentionConfig config_;
};

// Checks q, k and v against each other and `head_dim`; returns the key/value step count.
int64_t validate_attention_inputs(const LogicalTensor& q, const LogicalTensor& k, const LogicalTensor& v,
                                  int64_t head_dim);

// Mask checks made before a node is built, so that no mask reaches a ggml
// assertion. `scores` is the ggml shape [Tk, Tq, H, B] the mask is applied to;
// `owner` starts every message.
void check_softmax_mask(const LogicalTensor& mask, const std::array<int64_t, 4>& scores, const char* owner);
void check_flash_mask(const LogicalTensor& mask, const std::array<int64_t, 4>& scores, const char* owner);

// The lowerings on their own (inputs already validated).
LogicalTensor attention_matmul(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                               const LogicalTensor& v, AttentionMask mask, float scale, int32_t precision,
                               int32_t causal);
LogicalTensor attention_flash(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                              const LogicalTensor& v, AttentionMask mask, float scale, int32_t precision,
                              int32_t causal);
LogicalTensor attention_flash_view_preserving(const ModuleBuildContext& ctx, const LogicalTensor& q,
                                              const LogicalTensor& k, const LogicalTensor& v, AttentionMask mask,
                                              float scale, int32_t precision, int32_t causal);
LogicalTensor attention_cpu_per_head(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                     const LogicalTensor& v, AttentionMask mask, float scale, int32_t precision,
                                     int32_t causal);
// One [1, 1, T, D] slice triple -> [1, Tq, 1, D].
LogicalTensor attention_single_head_cpu(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                        const LogicalTensor& v, float scale, int32_t precision, int32_t causal);

// The fused flash node on q, k, v as given ([B, H, Tq, D] and [B, KV, Tk, D],
// H a multiple of KV), wrapped as [B, Tq, H, D]. Checks the mask and the packed
// head rows ggml needs; `owner` starts the messages.
LogicalTensor flash_attention_node(const ModuleBuildContext& ctx, const LogicalTensor& q, const LogicalTensor& k,
                                   const LogicalTensor& v, AttentionMask mask, float scale, int32_t precision,
                                   const char* owner);

// [.., M, K] x [.., K, N] -> [.., M, N] through one ggml_mul_mat with `precision`.
LogicalTensor cpu_matmul(const ModuleBuildContext& ctx, const LogicalTensor& left, const LogicalTensor& right,
                         int32_t precision);
// The identity permutation of `rank` with its last two entries swapped.
std::array<int32_t, 4> last_two_swapped_permutation(uint64_t rank);

// 1 / sqrt(head_dim) in single precision.
float attention_scale(int64_t head_dim);

}  // namespace engine::nn
