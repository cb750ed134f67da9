// The convolutional ends of ZipEnhancer: the dense encoder and the magnitude
// and phase decoders, all built around one dense block of four dilated,
// causal-in-time convolutions. Feature maps are [1, C, frames, columns].
#pragma once

#include <string>
#include <utility>

#include "enhance/zipenhancer/zipenhancer_primitives.h"

namespace engine::enhance {

LogicalTensor zipenhancer_dense_block(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                      const std::string& prefix);
// [1, 2, T, 201] -> [1, 64, T, 101].
LogicalTensor zipenhancer_dense_encoder(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                        const LogicalTensor& input);
// The compressed magnitude [1, 1, T, 201].
LogicalTensor zipenhancer_mask_decoder(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                       const LogicalTensor& features);
// (real, imaginary) maps [1, 1, T, 201] whose angle is the phase.
std::pair<LogicalTensor, LogicalTensor> zipenhancer_phase_decoder(const ZipCtx& ctx,
                                                                  const ZipEnhancerWeightMap& weights,
                                                                  const LogicalTensor& features);

}  // namespace engine::enhance
