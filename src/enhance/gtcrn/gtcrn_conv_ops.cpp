// The GTCRN convolution operators (ggml custom operators on the CPU).
#include "enhance/gtcrn/gtcrn_conv_ops.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace engine::enhance {
namespace {

// The patch layout travels in the operator's user-data word, 16 bits a field
// (a custom operator's parameter area belongs to ggml).
struct PatchParams {
    // Only these four layout fields travel to the operator. The group count comes back from
    // dst->ne[2], and pad_after needs no field because columns past the spread input read as 0.
    std::int64_t kernel, stride, pad_before, spread;
};
// 65536 is one past the largest value a 16-bit field holds; gtcrn_frequency_patches rejects a
// stride or pad_before at or above it before packing.
constexpr std::int64_t kFieldLimit = 1 << 16;
// Sizes the stack array `source` in compute_patches, so a wider kernel would overrun it; the
// wrapper rejects kernels above 64.
constexpr std::int64_t kMaxPatchKernel = 64;

// Bits 0-15 hold kernel, 16-31 stride, 32-47 pad_before and 48-63 spread. For example, kernel 3,
// stride 2, pad_before 1 and spread 1 pack to 3 | 2<<16 | 1<<32 | 1<<48.
void* pack(const PatchParams& p) {
    const std::uint64_t word = static_cast<std::uint64_t>(p.kernel) | static_cast<std::uint64_t>(p.stride) << 16 |
                               static_cast<std::uint64_t>(p.pad_before) << 32 |
                               static_cast<std::uint64_t>(p.spread) << 48;
    // The word travels as a pointer value and is never dereferenced.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(word));
}

// Reverses pack by masking out each 16-bit field. The wrapper's checks keep every field
// non-negative and below 65536, so each one comes back unchanged.
PatchParams unpack(const void* userdata) {
    const auto word = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(userdata));
    auto field = [&](int shift) { return static_cast<std::int64_t>((word >> shift) & 0xFFFF); };
    return PatchParams{field(0), field(16), field(32), field(48)};
}

// Addresses row (i1, i2) through the byte strides nb, so any row or plane stride works. Elements
// inside a row must be dense floats, which dense_rows checks.
const float* row_of(const ggml_tensor* t, std::int64_t i1, std::int64_t i2 = 0) {
    return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}

float* row_of(ggml_tensor* t, std::int64_t i1, std::int64_t i2 = 0) {
    return reinterpret_cast<float*>(static_cast<char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}

// Patches of one (output column, group) job: tap k of channel i reads input
// column source[k] of the channel, or is 0 where source[k] < 0. The kernel
// width is a constant for the widths the network uses (0: any).
template <std::int64_t Kernel>
void fill_patches(float* out, const ggml_tensor* x, std::int64_t first_channel, std::int64_t channels,
                  std::int64_t kernel, const std::int64_t* source) {
    const std::int64_t k_count = Kernel > 0 ? Kernel : kernel;
    for (std::int64_t i = 0; i < channels; ++i) {
        const float* in = row_of(x, first_channel + i);
        float* patch = out + i * k_count;
        for (std::int64_t k = 0; k < k_count; ++k) patch[k] = source[k] >= 0 ? in[source[k]] : 0.0f;
    }
}

// Each job is one (output column, group) pair, numbered job = g * out_width + o. Thread ith takes
// jobs ith, ith + nth and so on, and each job writes only its own dst column (o, g), so threads
// never overlap. out_width is dst->ne[1], which can exceed the true output width; those extra
// columns fall past the input and come out 0.
void compute_patches(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const PatchParams p = unpack(userdata);
    const ggml_tensor* x = dst->src[0];
    const std::int64_t width = x->ne[0];
    const std::int64_t groups = dst->ne[2];
    const std::int64_t group_channels = x->ne[1] / groups;
    const std::int64_t rows = dst->ne[0];
    const std::int64_t out_width = dst->ne[1];
    // Patch rows from `used` up to `rows` carry no taps and are zeroed at the end of each job.
    const std::int64_t used = p.kernel * group_channels;
    // Widths 5, 3 and 1 get a compile-time trip count for the inner tap loop. Any other width goes
    // through fill_patches<0>, which uses the runtime kernel.
    auto* fill = p.kernel == 5   ? fill_patches<5>
                 : p.kernel == 3 ? fill_patches<3>
                 : p.kernel == 1 ? fill_patches<1>
                                 : fill_patches<0>;
    std::int64_t source[kMaxPatchKernel];
    for (std::int64_t job = ith; job < out_width * groups; job += nth) {
        const std::int64_t o = job % out_width;
        const std::int64_t g = job / out_width;
        for (std::int64_t k = 0; k < p.kernel; ++k) {
            // column of the spread input; its odd columns are the inserted zeros
            const std::int64_t v = o * p.stride - p.pad_before + k;
            // With spread 2 the last real column is 2(width - 1). 2 * width - 1 is odd, so the
            // bound and the parity test agree.
            const bool inside = v >= 0 && v < width * p.spread && (p.spread == 1 || (v & 1) == 0);
            source[k] = inside ? v / p.spread : -1;
        }
        float* out = row_of(dst, o, g);
        fill(out, x, g * group_channels, group_channels, p.kernel, source);
        // Zeroing here on every run keeps the padding rows 0 even though the buffer is reused.
        for (std::int64_t r = used; r < rows; ++r) out[r] = 0.0f;
    }
}

// Channels are split over threads and each channel's output row is independent. Taps 0..kt-2 read
// cache frame t * dilation and the last tap reads the current frame. Example: kt = 3 and Tc = 4
// give dilation 2, so the taps read cache frames 0 and 2, then the frame.
void compute_depthwise(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* cache = dst->src[0];
    const ggml_tensor* frame = dst->src[1];
    const ggml_tensor* kernel = dst->src[2];
    const auto* shift = static_cast<const float*>(dst->src[3]->data);
    const float slope = *static_cast<const float*>(dst->src[4]->data);
    const std::int64_t width = frame->ne[0];
    const std::int64_t channels = frame->ne[1];
    const std::int64_t kw = kernel->ne[0];
    const std::int64_t kt = kernel->ne[1];
    // The wrapper guarantees kt >= 2, a non-empty cache and Tc divisible by kt - 1, so dilation is
    // at least 1 and the division is exact.
    const std::int64_t dilation = cache->ne[1] / (kt - 1);
    // kw is odd, so the centre tap k = pad lines up with column f.
    const std::int64_t pad = kw / 2;
    for (std::int64_t c = ith; c < channels; c += nth) {
        float* out = row_of(dst, c);
        // The output starts from the per-channel shift; shift is read by flat index c, which is
        // why the wrapper demands it contiguous.
        for (std::int64_t f = 0; f < width; ++f) out[f] = shift[c];
        for (std::int64_t t = 0; t < kt; ++t) {
            const float* in = t + 1 < kt ? row_of(cache, t * dilation, c) : row_of(frame, c);
            // Kernel is [KW, KT, 1, C], so tap row (t, c) sits at byte offset t * nb[1] + c *
            // nb[3].
            const float* w = reinterpret_cast<const float*>(static_cast<const char*>(kernel->data) + t * kernel->nb[1] +
                                                            c * kernel->nb[3]);
            for (std::int64_t k = 0; k < kw; ++k) {
                // out[f] += w[k] in[f + k - pad] over the columns where the input exists
                const std::int64_t offset = k - pad;
                // Example: width 33, kw 3 and pad 1. For k = 0 the offset is -1, so f runs 1..32;
                // for k = 2 the offset is +1, so f runs 0..31. The skipped columns act as zero
                // padding.
                const std::int64_t first = offset < 0 ? -offset : 0;
                const std::int64_t last = offset > 0 ? width - offset : width;
                for (std::int64_t f = first; f < last; ++f) out[f] += w[k] * in[f + offset];
            }
        }
        // PReLU with one slope for every channel.
        for (std::int64_t f = 0; f < width; ++f) out[f] = out[f] > 0.0f ? out[f] : out[f] * slope;
    }
}

// Threads split the source columns i0, and each writes destination row i0 by reading down source
// column i0 through both byte strides. This is why any source layout works.
void compute_transpose(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    for (std::int64_t i0 = ith; i0 < x->ne[0]; i0 += nth) {
        float* out = row_of(dst, i0);
        const char* in = static_cast<const char*>(x->data) + i0 * x->nb[0];
        for (std::int64_t i1 = 0; i1 < x->ne[1]; ++i1) out[i1] = *reinterpret_cast<const float*>(in + i1 * x->nb[1]);
    }
}

// Requires only dense elements within a row; row and plane strides may be anything.
bool dense_rows(const ggml_tensor* t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

}  // namespace

ggml_tensor* gtcrn_transpose(ggml_context* ctx, ggml_tensor* x) {
    // Only the first two dimensions are handled, so higher ones must be 1.
    if (x->type != GGML_TYPE_F32 || x->ne[2] != 1 || x->ne[3] != 1) {
        throw std::runtime_error("GTCRN transpose needs a 2-D F32 tensor");
    }
    ggml_tensor* args[1] = {x};
    // GGML_N_TASKS_MAX lets ggml give the operator as many threads as it runs with.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], 1, 1, args, 1, compute_transpose, GGML_N_TASKS_MAX,
                          nullptr);
}

// Example: width 65, spread 1, pads 1 + 1, kernel 3 and stride 2 give span 67 and (67 - 3) / 2 + 1
// = 33. It returns 0 when stride <= 0 or the span is shorter than the kernel.
std::int64_t gtcrn_patch_width(std::int64_t width, const GTCRNPatchLayout& layout) {
    const std::int64_t span = width * layout.spread + layout.pad_before + layout.pad_after;
    return layout.stride > 0 && span >= layout.kernel ? (span - layout.kernel) / layout.stride + 1 : 0;
}

ggml_tensor* gtcrn_frequency_patches(ggml_context* ctx, ggml_tensor* x, const GTCRNPatchLayout& layout) {
    const std::int64_t out_width = gtcrn_patch_width(x->ne[0], layout);
    // A positive out_width implies stride > 0. The spread must be 1 or 2 because compute_patches
    // only tests parity. The 64 bound on kernel both fits the source array and keeps it inside its
    // 16-bit field. rows must hold kernel taps for every channel of a group.
    if (!dense_rows(x) || x->ne[2] != 1 || x->ne[3] != 1 || layout.kernel <= 0 || layout.groups <= 0 ||
        layout.pad_before < 0 || layout.pad_after < 0 || (layout.spread != 1 && layout.spread != 2) ||
        layout.kernel > kMaxPatchKernel || layout.stride >= kFieldLimit || layout.pad_before >= kFieldLimit ||
        x->ne[1] % layout.groups != 0 || layout.rows < layout.kernel * (x->ne[1] / layout.groups) || out_width <= 0) {
        throw std::runtime_error("GTCRN frequency conv input shape mismatch");
    }
    ggml_tensor* args[1] = {x};
    const PatchParams p{layout.kernel, layout.stride, layout.pad_before, layout.spread};
    // Extra columns requested through layout.columns become patches that read only zeros once they
    // run past the input.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, layout.rows, std::max(out_width, layout.columns), layout.groups, 1, args,
                          1, compute_patches, GGML_N_TASKS_MAX, pack(p));
}

// kt < 2 and an empty cache are rejected because compute_depthwise divides by kt - 1 and needs
// dilation of at least 1. The slope is read as a single float through its data pointer, so it must
// hold exactly one element.
ggml_tensor* gtcrn_depthwise_frame_conv(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* frame, ggml_tensor* kernel,
                                        ggml_tensor* shift, ggml_tensor* slope) {
    const std::int64_t width = frame->ne[0];
    const std::int64_t channels = frame->ne[1];
    const std::int64_t kt = kernel->ne[1];
    if (!dense_rows(cache) || !dense_rows(frame) || !ggml_is_contiguous(kernel) || kernel->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(shift) || shift->type != GGML_TYPE_F32 || slope->type != GGML_TYPE_F32 ||
        ggml_nelements(slope) != 1 || frame->ne[2] != 1 || frame->ne[3] != 1 || cache->ne[0] != width ||
        cache->ne[2] != channels || cache->ne[3] != 1 || kernel->ne[0] % 2 != 1 || kt < 2 || kernel->ne[2] != 1 ||
        kernel->ne[3] != channels || cache->ne[1] % (kt - 1) != 0 || cache->ne[1] == 0 ||
        ggml_nelements(shift) != channels) {
        throw std::runtime_error("GTCRN conv cache shape mismatch");
    }
    ggml_tensor* args[5] = {cache, frame, kernel, shift, slope};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, width, channels, 1, 1, args, 5, compute_depthwise, GGML_N_TASKS_MAX,
                          nullptr);
}

}  // namespace engine::enhance
