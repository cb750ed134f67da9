// Zipformer layers of ZipEnhancer and the time-frequency stack between the
// dense encoder and the decoders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "enhance/zipenhancer/zipenhancer_primitives.h"
#include "enhance/zipenhancer/zipenhancer_tensors.h"

namespace engine::enhance {

using ZipEnhancerRelPosConstants = std::vector<ZipEnhancerRelPosConstant>;

inline constexpr std::int64_t kZipEnhancerChannels = 64;
inline constexpr std::int64_t kZipEnhancerHeads = 4;
inline constexpr std::int64_t kZipEnhancerPosWidth = 24;
inline constexpr std::int64_t kZipEnhancerPosChannels = 4;

// (2S - 1) rows of 24 values; row j stands for the offset j - (S - 1).
std::vector<float> zipenhancer_rel_pos_table(std::int64_t steps);
// R[i][j] = table[S - 1 - i + j] . W[4h + d] for the [16, 24] linear_pos weight.
std::vector<float> zipenhancer_rel_pos_constant(std::int64_t steps, std::int64_t head, std::int64_t channel,
                                                const ZipEnhancerWeight& weight, const std::vector<float>& table);
// The four channels of one head interleaved as the constant tensor holds them.
std::vector<float> zipenhancer_rel_pos_head_values(std::int64_t steps, std::int64_t head,
                                                   const ZipEnhancerWeight& weight, const std::vector<float>& table);

// Writes every constant of the vector (allocated on a backend) from its
// weight's host values; the table is computed once per run of equal lengths.
void zipenhancer_fill_rel_pos_constants(const ZipEnhancerRelPosConstants& constants);

// x [S, B, 64] -> the four heads' attention weights, each ggml [S_key, S_query, B].
std::vector<LogicalTensor> zipenhancer_attention_weights(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                                         const LogicalTensor& x, const std::string& name,
                                                         ZipEnhancerRelPosConstants& constants);
LogicalTensor zipenhancer_nonlin_attention(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                           const LogicalTensor& x, const LogicalTensor& attention,
                                           const std::string& name);
LogicalTensor zipenhancer_self_attention(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                         const std::vector<LogicalTensor>& attention, const std::string& name,
                                         const std::string& module);
LogicalTensor zipenhancer_conv_module(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                      const std::string& name, const std::string& module);
LogicalTensor zipenhancer_feed_forward(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                       const std::string& name, const std::string& module, std::int64_t width);
LogicalTensor zipenhancer_zipformer_layer(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                          ZipEnhancerRelPosConstants& constants, const LogicalTensor& x,
                                          const std::string& name);

// Feature maps [1, 64, T, F] in and out.
LogicalTensor zipenhancer_tf_block(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                   ZipEnhancerRelPosConstants& constants, const LogicalTensor& x,
                                   const std::string& name);
LogicalTensor zipenhancer_downsampled_tf_block(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                               ZipEnhancerRelPosConstants& constants, const LogicalTensor& x,
                                               const std::string& name, std::int64_t factor);
LogicalTensor zipenhancer_ts_conformer(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                       ZipEnhancerRelPosConstants& constants, const LogicalTensor& x);

}  // namespace engine::enhance
