// Layout and convolution helpers of the GTCRN frame network as CPU
// operators: a dense transpose, the patch matrix of a convolution along
// frequency in the layout the matrix product wants, and the GT blocks'
// dilated depthwise convolution over cached frames.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace engine::enhance {

struct GTCRNPatchLayout {
    std::int64_t kernel = 1;
    std::int64_t stride = 1;
    std::int64_t pad_before = 0;
    std::int64_t pad_after = 0;
    std::int64_t groups = 1;
    // Rows per patch, at least kernel x channels / groups; the rest are zero.
    std::int64_t rows = 1;
    // 2 spreads the input first: column i moves to 2i and every odd column is 0.
    std::int64_t spread = 1;
    // Patches made when more than the output width: the extra ones continue
    // past the end (input columns beyond it read as 0).
    std::int64_t columns = 0;
};

// x [n0, n1] (any strides) as a dense [n1, n0]; ggml's copy of a transposed
// view moves one element per call. CPU backend only.
ggml_tensor* gtcrn_transpose(ggml_context* ctx, ggml_tensor* x);

// Output width of a convolution of `width` input columns with `layout`.
std::int64_t gtcrn_patch_width(std::int64_t width, const GTCRNPatchLayout& layout);

// Patches of x [W, C] (rows dense): [rows, max(W_out, columns), groups], element
// (k + K i, o, g) = input column o s + k - pad_before of channel g C / groups + i
// (0 outside the input), after the spread. CPU backend only; throws
// "GTCRN frequency conv input shape mismatch" for a layout that does not fit.
ggml_tensor* gtcrn_frequency_patches(ggml_context* ctx, ggml_tensor* x, const GTCRNPatchLayout& layout);

// One output frame of the dilated depthwise convolution over the window
// (cache [F, Tc, C] followed by frame [F, C]); kernel [KW, KT, 1, C] with KW
// odd (zero padding KW / 2 along frequency), taps at window frames 0, d, ...,
// (KT - 1) d where d = Tc / (KT - 1); then + shift [C] and PReLU with the
// single slope [1]. Result [F, C]. CPU backend only; throws "GTCRN conv cache
// shape mismatch" for operands that do not fit.
ggml_tensor* gtcrn_depthwise_frame_conv(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* frame, ggml_tensor* kernel,
                                        ggml_tensor* shift, ggml_tensor* slope);

}  // namespace engine::enhance
