#include "enhance/deepfilternet2/deepfilternet2_channels_last.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace engine::enhance {
namespace {

using nn::LogicalTensor;
using nn::TensorShape;

constexpr std::size_t kFloat = sizeof(float);
// ggml's blocked F32 matrix kernel takes inner lengths that are multiples of this.
constexpr std::int64_t kBlockedInner = 16;
// At most this many input values per output (input channels times taps):
// such convolutions gather their inputs with im2col and run one product.
constexpr std::int64_t kGatheredInputsMax = 32;

// `t` with ordinary strides: a reshaped view when it is contiguous, a copy otherwise.
ggml_tensor* canonical(ggml_context* g, ggml_tensor* t) {
    return ggml_is_contiguous(t) ? ggml_reshape_4d(g, t, t->ne[0], t->ne[1], t->ne[2], t->ne[3]) : ggml_cont(g, t);
}

// Weights [r, out, taps] of `groups` groups with r input rows each -> one
// dense [groups r, out, taps] matrix per tap.
ggml_tensor* block_diagonal(ggml_context* g, ggml_tensor* w, std::int64_t groups) {
    return deepfilternet2_dense_groups(g, w, 0, 1, groups);
}

// Few input channels (weight [out, C / groups, kt, kf]): im2col on the
// channels-first input, then one product whose result is channels-last.
// Zero taps ahead of the kernel's own, in time and frequency, make the
// gathered length a multiple of kBlockedInner.
std::optional<LogicalTensor> gathered_conv(const nn::ModuleBuildContext& ctx, const LogicalTensor& input,
                                           const LogicalTensor& weight, std::int64_t groups, std::int64_t freq_stride,
                                           std::int64_t freq_pad) {
    ggml_context* g = ctx.ggml;
    const std::int64_t batch = input.shape.dims[0], channels = input.shape.dims[1];
    const std::int64_t freq = input.shape.dims[3];
    const std::int64_t out = weight.shape.dims[0], group_in = weight.shape.dims[1];
    const std::int64_t kt = weight.shape.dims[2], kf = weight.shape.dims[3];
    const std::int64_t freq_out = (freq + 2 * freq_pad - kf) / freq_stride + 1;
    if (freq + 2 * freq_pad < kf || freq_out < 1) return std::nullopt;
    std::int64_t kt2 = 0, kf2 = 0;
    for (std::int64_t a = kt; a < kt + kBlockedInner; ++a) {
        for (std::int64_t b = kf; b < kf + kBlockedInner; ++b) {
            if ((channels * a * b) % kBlockedInner == 0 && (kt2 == 0 || a * b < kt2 * kf2)) {
                kt2 = a;
                kf2 = b;
            }
        }
    }
    const std::int64_t gathered = channels * kt2 * kf2;
    ggml_tensor* x = nn::materialize_tensor(ctx, input).tensor;  // [F, T, C, B]
    x = ggml_pad_ext(g, x, static_cast<int>(freq_pad + kf2 - kf), static_cast<int>(freq_pad), static_cast<int>(kt2 - 1),
                     0, 0, 0, 0, 0);
    ggml_tensor* w = ggml_pad_ext(g, nn::materialize_tensor(ctx, weight).tensor, static_cast<int>(kf2 - kf), 0,
                                  static_cast<int>(kt2 - kt), 0, 0, 0, 0, 0);  // [kf2, kt2, C / groups, out]
    w = block_diagonal(g, ggml_reshape_3d(g, w, kf2 * kt2 * group_in, out, 1), groups);
    w = ggml_reshape_2d(g, w, gathered, out);
    // im2col reads only the kernel's extent from its first operand.
    ggml_tensor* extent =
        ggml_view_4d(g, w, kf2, kt2, channels, 1, static_cast<std::size_t>(kf2) * kFloat,
                     static_cast<std::size_t>(kf2 * kt2) * kFloat, static_cast<std::size_t>(gathered) * kFloat, 0);
    ggml_tensor* cols = ggml_im2col(g, extent, x, static_cast<int>(freq_stride), 1, 0, 0, 1, 1, true, GGML_TYPE_F32);
    const std::int64_t frames = cols->ne[2];
    ggml_tensor* y = ggml_mul_mat(g, w, ggml_reshape_2d(g, cols, gathered, freq_out * frames * batch));
    return deepfilternet2_map_view(g, ggml_reshape_4d(g, y, out, freq_out, frames, batch));
}

// Stride 1, `freq_pad` = kf / 2. A 1 x 1 kernel is one product over the
// channels. Otherwise one product gives every tap's output plane ([F, T],
// positions innermost, so that every shifted plane is a few long rows); the
// planes are added at their tap's frame and bin offset onto the plane of
// the tap on the output's own frame and bin, and the sum is made
// channels-last.
LogicalTensor tap_product_conv(const nn::ModuleBuildContext& ctx, ggml_tensor* x, const LogicalTensor& weight,
                               std::int64_t groups, std::int64_t freq_pad) {
    ggml_context* g = ctx.ggml;
    const std::int64_t channels = x->ne[0], freq = x->ne[1], frames = x->ne[2], positions = freq * frames;
    const std::int64_t out = weight.shape.dims[0], group_in = weight.shape.dims[1];
    const std::int64_t kt = weight.shape.dims[2], kf = weight.shape.dims[3], taps = kt * kf;
    ggml_tensor* w = nn::materialize_tensor(ctx, weight).tensor;  // [kf, kt, C / groups, out]
    // -> [C / groups, out, taps]; a 1 x 1 kernel is that layout already.
    w = taps == 1 ? ggml_reshape_3d(g, w, group_in, out, 1)
                  : ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, w, taps, group_in, out), 2, 0, 1, 3));
    w = block_diagonal(g, w, groups);
    ggml_tensor* columns = ggml_reshape_2d(g, x, channels, positions);
    if (taps == 1) {
        ggml_tensor* y = ggml_mul_mat(g, ggml_reshape_2d(g, w, channels, out), columns);
        return deepfilternet2_map_view(g, ggml_reshape_4d(g, y, out, freq, frames, 1));
    }
    ggml_tensor* planes = ggml_mul_mat(g, columns, ggml_reshape_2d(g, w, channels, out * taps));  // [F T, out taps]
    const std::size_t plane = static_cast<std::size_t>(positions) * kFloat;
    const std::size_t bin_row = static_cast<std::size_t>(freq) * kFloat;
    auto first_plane = [&](std::int64_t kh, std::int64_t kw) {
        return static_cast<std::size_t>((kh * kf + kw) * out) * plane;
    };
    ggml_tensor* y = ggml_view_2d(g, planes, positions, out, plane, first_plane(kt - 1, freq_pad));
    for (std::int64_t kh = 0; kh < kt; ++kh) {
        for (std::int64_t kw = 0; kw < kf; ++kw) {
            const std::int64_t back = kt - 1 - kh;     // frames before the output's
            const std::int64_t shift = kw - freq_pad;  // bins after the output's
            const std::int64_t used = frames - back, bins = freq - std::abs(shift);
            if ((back == 0 && shift == 0) || used <= 0 || bins <= 0) continue;
            ggml_tensor* part =
                ggml_view_3d(g, planes, bins, used, out, bin_row, plane,
                             first_plane(kh, kw) + static_cast<std::size_t>(std::max<std::int64_t>(shift, 0)) * kFloat);
            const std::size_t offset =
                static_cast<std::size_t>(back * freq + std::max<std::int64_t>(-shift, 0)) * kFloat;
            y = ggml_acc_inplace(g, y, part, bin_row, plane, plane * static_cast<std::size_t>(out), offset);
        }
    }
    ggml_tensor* sum = ggml_permute(g, ggml_reshape_3d(g, y, freq, frames, out), 1, 2, 0, 3);  // [out, F, T]
    return deepfilternet2_map_view(g, canonical(g, sum));
}

}  // namespace

ggml_tensor* deepfilternet2_dense_groups(ggml_context* g, ggml_tensor* w, int in_axis, int out_axis,
                                         std::int64_t groups) {
    if (groups == 1) return w;
    const std::int64_t rows = w->ne[in_axis], group_out = w->ne[out_axis] / groups;
    ggml_tensor* dense = nullptr;
    for (std::int64_t k = 0; k < groups; ++k) {
        std::int64_t ne[4] = {w->ne[0], w->ne[1], w->ne[2], w->ne[3]};
        ne[out_axis] = group_out;
        ggml_tensor* block = ggml_view_4d(g, w, ne[0], ne[1], ne[2], ne[3], w->nb[1], w->nb[2], w->nb[3],
                                          static_cast<std::size_t>(k * group_out) * w->nb[out_axis]);
        int pads[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        pads[2 * in_axis] = static_cast<int>(k * rows);
        pads[2 * in_axis + 1] = static_cast<int>((groups - 1 - k) * rows);
        block = ggml_pad_ext(g, block, pads[0], pads[1], pads[2], pads[3], pads[4], pads[5], pads[6], pads[7]);
        dense = dense == nullptr ? block : ggml_concat(g, dense, block, out_axis);
    }
    return dense;
}

ggml_tensor* deepfilternet2_channels_last(const nn::ModuleBuildContext& ctx, const LogicalTensor& map) {
    if (map.shape.rank != 4) throw std::runtime_error("DeepFilterNet2 graph map must be [B, C, T, F]");
    return canonical(ctx.ggml, ggml_permute(ctx.ggml, map.tensor, 1, 2, 0, 3));
}

LogicalTensor deepfilternet2_map_view(ggml_context* g, ggml_tensor* channels_last) {
    const auto* ne = channels_last->ne;
    return nn::wrap_ggml_tensor(ggml_permute(g, channels_last, 2, 0, 1, 3), TensorShape{ne[3], ne[0], ne[2], ne[1]},
                                GGML_TYPE_F32);
}

ggml_tensor* deepfilternet2_channels_last_kernel(ggml_context* g, ggml_tensor* kernel) {
    const std::int64_t kf = kernel->ne[0], kt = kernel->ne[1], channels = kernel->ne[3];
    ggml_tensor* taps = ggml_cont(g, ggml_transpose(g, ggml_reshape_2d(g, kernel, kf * kt, channels)));  // [C, kf kt]
    // [kf, kt, 1, C] with the channels innermost, as the operator expects.
    return ggml_permute(g, ggml_reshape_4d(g, taps, channels, 1, kf, kt), 3, 2, 0, 1);
}

ggml_tensor* deepfilternet2_depthwise_channels_last(ggml_context* g, ggml_tensor* input, ggml_tensor* kernel,
                                                    std::int64_t freq_stride, std::int64_t freq_pad,
                                                    std::int64_t time_pad) {
    const std::int64_t frames = input->ne[2];
    ggml_tensor* in = ggml_permute(g, input, 2, 0, 1, 3);  // [F, T, C, B] with the channels innermost
    // Padded on both sides in time; the frames past the last are dropped.
    ggml_tensor* y = ggml_conv_2d_dw_direct(g, kernel, in, static_cast<int>(freq_stride), 1, static_cast<int>(freq_pad),
                                            static_cast<int>(time_pad), 1, 1);
    y = ggml_permute(g, y, 1, 2, 0, 3);  // [C, F_out, T + time_pad, B]
    if (time_pad > 0) y = ggml_view_4d(g, y, y->ne[0], y->ne[1], frames, y->ne[3], y->nb[1], y->nb[2], y->nb[3], 0);
    return canonical(g, y);
}

std::optional<LogicalTensor> deepfilternet2_causal_conv(const nn::ModuleBuildContext& ctx, const LogicalTensor& input,
                                                        const LogicalTensor& weight, std::int64_t groups,
                                                        std::int64_t freq_stride, std::int64_t freq_pad) {
    if (input.shape.rank != 4 || weight.shape.rank != 4 || groups < 1 || freq_stride < 1 || freq_pad < 0) {
        return std::nullopt;
    }
    const std::int64_t channels = input.shape.dims[1], freq = input.shape.dims[3];
    const std::int64_t out = weight.shape.dims[0], group_in = weight.shape.dims[1];
    const std::int64_t kt = weight.shape.dims[2], kf = weight.shape.dims[3];
    if (channels != groups * group_in || out % groups != 0 || freq + 2 * freq_pad < kf) return std::nullopt;
    if (group_in == 1 && groups == channels && out == channels) {
        ggml_context* g = ctx.ggml;
        ggml_tensor* kernel = deepfilternet2_channels_last_kernel(g, nn::materialize_tensor(ctx, weight).tensor);
        return deepfilternet2_map_view(
            g, deepfilternet2_depthwise_channels_last(g, deepfilternet2_channels_last(ctx, input), kernel, freq_stride,
                                                      freq_pad, kt - 1));
    }
    if (kt * kf > 1 && channels * kt * kf <= kGatheredInputsMax)
        return gathered_conv(ctx, input, weight, groups, freq_stride, freq_pad);
    if (freq_stride == 1 && kf % 2 == 1 && freq_pad == kf / 2 && input.shape.dims[0] == 1) {
        return tap_product_conv(ctx, deepfilternet2_channels_last(ctx, input), weight, groups, freq_pad);
    }
    return std::nullopt;
}

}  // namespace engine::enhance
