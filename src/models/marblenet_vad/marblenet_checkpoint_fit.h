// Whether a MarbleNet checkpoint is the network its configuration describes.
// The encoder graph takes each block's kernel (through its padding), filters,
// repeats and residual branch, the block count, n_mels and num_classes from
// the configuration, and the convolutions' own sizes from the stored weights;
// a package where the two disagree would run another network than the one
// stored, so the checkpoint reader refuses it with these checks.
#pragma once

#include <cstdint>
#include <string>

#include "assets/tensor_source.h"
#include "models/marblenet_vad/marblenet_weights.h"

namespace engine::models::marblenet_vad {

// A size the configuration sets: its key and value ("jasper[0].kernel", 5).
struct MarbleNetConfigured {
    std::string key;
    std::int64_t value = 0;
};

// Each throws "MarbleNet VAD <key> is <value> but the stored <kind> weight
// <name> has <size>" on the first disagreement, or names a size the graph
// fixes ("MarbleNet VAD pointwise weight <name> has kernel 3, not 1").

// A depthwise convolution [channels, 1, kernel].
void check_marblenet_depthwise_fit(const MarbleNetConvWeights& conv, const MarbleNetConfigured& channels,
                                   const MarbleNetConfigured& kernel);
// A regular convolution [out, in, kernel]; without a kernel key it is a 1x1
// convolution (pointwise or residual).
void check_marblenet_conv_fit(const MarbleNetConvWeights& conv, const char* kind, const MarbleNetConfigured& out,
                              const MarbleNetConfigured& in, const MarbleNetConfigured* kernel);
// A batch norm's channels, before its vectors are read (a weight of another
// rank is left to the reader's own message).
void check_marblenet_batch_norm_fit(const assets::TensorSource& source, const std::string& base,
                                    const MarbleNetConfigured& filters);
// The linear decoder [classes, in] and its bias [classes].
void check_marblenet_decoder_fit(const assets::TensorSource& source, const MarbleNetConvWeights& decoder,
                                 const MarbleNetConfigured& classes, const MarbleNetConfigured& in);
// A stored tensor the configuration leaves out: "MarbleNet VAD <configured>
// but the checkpoint holds <name>".
void check_marblenet_left_out(const assets::TensorSource& source, const std::string& name,
                              const std::string& configured);

}  // namespace engine::models::marblenet_vad
