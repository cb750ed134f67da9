// Channels-last lowerings of the DeepFilterNet2 convolutions. Inside the graph
// a [B, C, T, F] map is held as a contiguous ggml tensor [C, F, T, B] (the
// channels innermost), passed between blocks as a permuted view that carries
// the logical shape. Pointwise and frame-tap convolutions then are plain
// matrix products over the channels, depthwise ones run on ggml's
// channels-last kernel, and no block copies its input into another layout.
#pragma once

#include <cstdint>
#include <optional>

#include "nn/logical_tensor.h"

namespace engine::enhance {

// The contiguous [C, F, T, B] tensor of a [B, C, T, F] map: a view when the
// map is channels-last already, a transposed copy otherwise.
ggml_tensor* deepfilternet2_channels_last(const nn::ModuleBuildContext& ctx, const nn::LogicalTensor& map);
// The [B, C, T, F] map viewing a contiguous [C, F, T, B] tensor.
nn::LogicalTensor deepfilternet2_map_view(ggml_context* g, ggml_tensor* channels_last);

// A grouped weight with `groups` groups of its input rows along `in_axis`
// and their outputs along `out_axis` (ggml axes) as one dense weight over
// all input rows, zero where an output's group does not read the row.
ggml_tensor* deepfilternet2_dense_groups(ggml_context* g, ggml_tensor* w, int in_axis, int out_axis,
                                         std::int64_t groups);

// A depthwise kernel [C, 1, kt, kf] (contiguous, ggml [kf, kt, 1, C]) laid
// out for ggml's channels-last depthwise operator.
ggml_tensor* deepfilternet2_channels_last_kernel(ggml_context* g, ggml_tensor* kernel);
// Depthwise convolution of a contiguous [C, F, T, B] tensor with a kernel
// from deepfilternet2_channels_last_kernel; `time_pad` zero frames before the
// first (kt - 1 keeps it causal with T frames out). Returns [C, F_out, T, B].
ggml_tensor* deepfilternet2_depthwise_channels_last(ggml_context* g, ggml_tensor* input, ggml_tensor* kernel,
                                                    std::int64_t freq_stride, std::int64_t freq_pad,
                                                    std::int64_t time_pad);

// A convolution causal in time (kt - 1 zero frames before the first) with
// `freq_pad` zero bins on both sides, no bias. Returns the [B, out, T, F_out]
// map, or nothing when none of the channels-last lowerings takes the layer.
std::optional<nn::LogicalTensor> deepfilternet2_causal_conv(const nn::ModuleBuildContext& ctx,
                                                            const nn::LogicalTensor& input,
                                                            const nn::LogicalTensor& weight, std::int64_t groups,
                                                            std::int64_t freq_stride, std::int64_t freq_pad);

}  // namespace engine::enhance
