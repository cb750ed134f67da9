/*
 * Builds the convolutional ends of the network as ggml nodes: the encoder runs a stem convolution,
 * the dense block and a column-halving strided convolution, and each decoder runs its own dense
 * block and sub-pixel stem before its output convolutions. Inside the dense block, each of the
 * four layers reads the block input concatenated with every earlier layer's output, and the time
 * dilation doubles from layer to layer. Every weight is looked up by a name built from a prefix,
 * so these strings must match the weight map's keys exactly.
 */
#include "enhance/zipenhancer/zipenhancer_dense.h"

#include "nn/activation_modules.h"
#include "nn/layout_modules.h"

namespace engine::enhance {
namespace {

// Convolution, instance norm and PReLU of one stage: "<conv>.weight"/".bias",
// then the norm and PReLU weights.
LogicalTensor conv_norm_prelu(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                              const std::string& conv, const std::string& norm, const std::string& prelu, int padding_w,
                              int stride_w) {
    // The fixed 0 and 1 beside padding_w and stride_w leave the frame axis unpadded and unstrided,
    // which is why the header's T passes through unchanged.
    const LogicalTensor y =
        zipenhancer_conv2d(ctx, weights, x, conv + ".weight", conv + ".bias", 0, padding_w, 1, stride_w, 1, 1);
    return zipenhancer_instance_norm_prelu(ctx, weights, y, norm + ".weight", norm + ".bias", prelu + ".weight");
}

// Dense block, sub-pixel convolution to twice the columns, norm and PReLU.
LogicalTensor decoder_stem(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& features,
                           const std::string& prefix, const std::string& conv, const std::string& norm,
                           const std::string& prelu) {
    // The dense block receives prefix + ".dense_block" and appends ".dense_block.<i>" itself, so
    // layer weights are named like "mask_decoder.dense_block.dense_block.0.1.weight".
    const LogicalTensor x = zipenhancer_dense_block(ctx, weights, features, prefix + ".dense_block");
    const LogicalTensor y = zipenhancer_subpixel_conv(ctx, weights, x, conv + ".weight", conv + ".bias");
    return zipenhancer_instance_norm_prelu(ctx, weights, y, norm + ".weight", norm + ".bias", prelu + ".weight");
}

}  // namespace

LogicalTensor zipenhancer_dense_block(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights, const LogicalTensor& x,
                                      const std::string& prefix) {
    // skip starts as the block input and gains each layer's output in front of it along channels,
    // so layer i sees the input plus all i earlier outputs.
    LogicalTensor skip = x;
    LogicalTensor y;
    for (int i = 0; i < 4; ++i) {
        // Layers 0 to 3 get dilations 1, 2, 4 and 8, so each layer reaches twice as far back in
        // time as the one before.
        const int dilation = 1 << i;
        const std::string layer = prefix + ".dense_block." + std::to_string(i);
        // All time padding lies before the first frame: causal in time.
        const LogicalTensor padded = zipenhancer_pad2d(ctx, skip, 1, 1, dilation, 0);
        // Sub-index .1 names the convolution, .2 the instance norm and .3 the PReLU of each layer.
        y = zipenhancer_conv2d(ctx, weights, padded, layer + ".1.weight", layer + ".1.bias", 0, 0, 1, 1, dilation, 1);
        y = zipenhancer_instance_norm_prelu(ctx, weights, y, layer + ".2.weight", layer + ".2.bias",
                                            layer + ".3.weight");
        // The last layer's output is not concatenated because no later layer reads skip.
        if (i < 3) skip = nn::ConcatModule::build(nn::ConcatConfig{1}, ctx, y, skip);
    }
    // Only the fourth layer's output leaves the block, so the block's channel count comes from
    // that layer's convolution weights and not from the concatenated width.
    return y;
}

LogicalTensor zipenhancer_dense_encoder(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                        const LogicalTensor& input) {
    LogicalTensor x = conv_norm_prelu(ctx, weights, input, "dense_encoder.dense_conv_1.0",
                                      "dense_encoder.dense_conv_1.1", "dense_encoder.dense_conv_1.2", 0, 1);
    x = zipenhancer_dense_block(ctx, weights, x, "dense_encoder.dense_block");
    // Column padding 1 with stride 2 halves the columns, which per the header takes 201 to 101.
    return conv_norm_prelu(ctx, weights, x, "dense_encoder.dense_conv_2.0", "dense_encoder.dense_conv_2.1",
                           "dense_encoder.dense_conv_2.2", 1, 2);
}

LogicalTensor zipenhancer_mask_decoder(const ZipCtx& ctx, const ZipEnhancerWeightMap& weights,
                                       const LogicalTensor& features) {
    const LogicalTensor x = decoder_stem(ctx, weights, features, "mask_decoder", "mask_decoder.mask_conv.0.conv1",
                                         "mask_decoder.mask_conv.1", "mask_decoder.mask_conv.2");
    // ReLU keeps the predicted compressed magnitude non-negative.
    return nn::ReLUModule::build(ctx, zipenhancer_conv2d(ctx, weights, x, "mask_decoder.mask_conv.3.weight",
                                                         "mask_decoder.mask_conv.3.bias", 0, 0, 1, 1, 1, 1));
}

std::pair<LogicalTensor, LogicalTensor> zipenhancer_phase_decoder(const ZipCtx& ctx,
                                                                  const ZipEnhancerWeightMap& weights,
                                                                  const LogicalTensor& features) {
    const LogicalTensor x = decoder_stem(ctx, weights, features, "phase_decoder", "phase_decoder.phase_conv.0.conv1",
                                         "phase_decoder.phase_conv.1", "phase_decoder.phase_conv.2");
    // Both output convolutions read the same stem output x, so the real and imaginary maps share
    // every feature up to this point.
    const LogicalTensor real = zipenhancer_conv2d(ctx, weights, x, "phase_decoder.phase_conv_r.weight",
                                                  "phase_decoder.phase_conv_r.bias", 0, 0, 1, 1, 1, 1);
    const LogicalTensor imag = zipenhancer_conv2d(ctx, weights, x, "phase_decoder.phase_conv_i.weight",
                                                  "phase_decoder.phase_conv_i.bias", 0, 0, 1, 1, 1, 1);
    return {real, imag};
}

}  // namespace engine::enhance
