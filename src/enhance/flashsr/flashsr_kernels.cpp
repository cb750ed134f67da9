#include "enhance/flashsr/flashsr_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace engine::enhance {
namespace {

constexpr std::int64_t kChannels = 32;

#define FLASHSR_INLINE inline __attribute__((always_inline))

// Vectors of W floats (and W 32-bit integers) in the compiler's generic vector
// types, lowered to the target's SIMD registers.
template <int W>
struct Simd;
template <>
struct Simd<8> {
    typedef float F __attribute__((vector_size(32)));
    typedef std::int32_t I __attribute__((vector_size(32)));
    typedef std::uint32_t U __attribute__((vector_size(32)));
};
template <>
struct Simd<16> {
    typedef float F __attribute__((vector_size(64)));
    typedef std::int32_t I __attribute__((vector_size(64)));
    typedef std::uint32_t U __attribute__((vector_size(64)));
};

// Helpers take vectors by reference: passing them by value is ABI-dependent
// on targets without registers of their width.
template <typename V>
FLASHSR_INLINE void load(V& v, const float* source) {
    std::memcpy(&v, source, sizeof(V));
}

template <typename V>
FLASHSR_INLINE void store(const V& v, float* target) {
    std::memcpy(target, &v, sizeof(V));
}

template <typename V>
FLASHSR_INLINE void store_first(const V& v, std::int64_t count, float* target) {
    float values[sizeof(V) / sizeof(float)];
    std::memcpy(values, &v, sizeof(V));
    std::copy_n(values, count, target);
}

// v = sin(v)^2. Round v·2/π to the nearest quadrant q, reduce with π/2 split
// in three parts, and square the sine polynomial (even q) or the cosine
// polynomial (odd q) on [-π/4, π/4]; the sign of the sine does not matter.
// Lanes whose |q| exceeds 8191 (|v| beyond about 12867, or not finite) set
// bits in `out_of_range`: the reduction is not accurate there. Integer bit
// operations only, no comparisons, which the compiler keeps in vectors.
template <int W>
FLASHSR_INLINE void sin_squared(typename Simd<W>::F& v, typename Simd<W>::U& out_of_range) {
    using F = typename Simd<W>::F;
    using I = typename Simd<W>::I;
    using U = typename Simd<W>::U;
    constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    F q = v * 0.636619772367581343f + kRound;
    q = q - kRound;
    F r = v - q * 1.5703125f;
    r = r - q * 4.837512969970703125e-4f;
    r = r - q * 7.54978995489188216e-8f;
    const F z = r * r;
    const F s = ((-1.9515295891e-4f * z + 8.3321608736e-3f) * z - 1.6666654611e-1f) * z * r + r;
    const F c =
        ((2.443315711809948e-5f * z - 1.388731625493765e-3f) * z + 4.166664568298827e-2f) * z * z - 0.5f * z + 1.0f;
    const I quadrant = __builtin_convertvector(q, I);  // INT_MIN when out of range
    out_of_range |= ((U)quadrant + 8192u) >> 14;
    const I odd = -(quadrant & 1);
    const F t = (F)(((I)s & ~odd) | ((I)c & odd));
    v = t * t;
}

template <int W>
FLASHSR_INLINE bool any_lane(const typename Simd<W>::U& flags) {
    bool any = false;
    for (int i = 0; i < W; ++i) any = any || flags[i] != 0;
    return any;
}

// Convolution tiles of V vectors of W frames by O output channels, whose
// V * O accumulators stay in registers while the inputs and taps stream by.
template <int W, int V, int O>
FLASHSR_INLINE void conv_body(const FlashSrConvRows& conv, std::int64_t begin, std::int64_t end) {
    using F = typename Simd<W>::F;
    constexpr std::int64_t kTile = W * V;
    // The last tile reads up to kTile - 1 frames past the row's end, plus the
    // widest padding of the network (kernel 11 at dilation 5).
    static_assert(kTile - 1 + 25 <= kFlashSrRowRightPad, "row padding too small for the tile");
    const std::int64_t kernel = conv.kernel;
    const std::int64_t dilation = conv.dilation;
    const std::int64_t pad = (kernel - 1) / 2 * dilation;
    for (std::int64_t t0 = begin; t0 < end; t0 += kTile) {
        const std::int64_t n = std::min(kTile, end - t0);
        for (std::int64_t o0 = 0; o0 < kChannels; o0 += O) {
            F acc[O][V];
            for (int j = 0; j < O; ++j) {
                for (int v = 0; v < V; ++v) acc[j][v] = F{} + conv.bias[o0 + j];
            }
            for (std::int64_t c = 0; c < kChannels; ++c) {
                const float* row = conv.input + c * conv.input_stride + t0 - pad;
                const float* tap = conv.taps + c * kernel * kChannels + o0;
                for (std::int64_t k = 0; k < kernel; ++k, row += dilation, tap += kChannels) {
                    F x[V];
                    for (int v = 0; v < V; ++v) load(x[v], row + v * W);
                    for (int j = 0; j < O; ++j) {
                        const float w = tap[j];
                        for (int v = 0; v < V; ++v) acc[j][v] += w * x[v];
                    }
                }
            }
            for (int j = 0; j < O; ++j) {
                const std::int64_t offset = (o0 + j) * conv.output_stride + t0;
                for (int v = 0; v < V; ++v) {
                    const std::int64_t first = v * W;
                    if (first >= n) break;
                    F value = acc[j][v];
                    F other;
                    if (n - first >= W) {
                        if (conv.residual != nullptr) {
                            load(other, conv.residual + offset + first);
                            value = other + value;
                        }
                        if (conv.mean_with != nullptr) {
                            load(other, conv.mean_with + offset + first);
                            value = (other + value) * 0.5f;
                        }
                        store(value, conv.output + offset + first);
                    } else {
                        float lanes[W];
                        store(value, lanes);
                        for (std::int64_t i = 0; i < n - first; ++i) {
                            float out = lanes[i];
                            if (conv.residual != nullptr) out = conv.residual[offset + first + i] + out;
                            if (conv.mean_with != nullptr) out = (conv.mean_with[offset + first + i] + out) * 0.5f;
                            conv.output[offset + first + i] = out;
                        }
                    }
                }
            }
        }
    }
}

// The snake of one channel over output frames [begin, end), in W-frame
// vectors. The upsampled signal y is kept in its two phases, Y0[m] = y[2m]
// and Y1[m] = y[2m + 1], for m in [begin - 3, end + 3): output frame n reads
// y[2n - 5 .. 2n + 6], i.e. Y1[n - 3 .. n + 2] and Y0[n - 2 .. n + 3]. Before
// the row y repeats y[0] = Y0[0], after it y[2L - 1] = Y1[L - 1].
template <int W>
FLASHSR_INLINE void snake_body(const float* x, std::int64_t frames, float alpha, float inv_beta, const float* u,
                               const float* d, std::int64_t begin, std::int64_t end, float* output,
                               FlashSrSnakeScratch& scratch) {
    using F = typename Simd<W>::F;
    const std::int64_t lo = begin - 3;
    const std::int64_t hi = end + 3;
    const std::int64_t span = hi - lo;
    // Y[m] reads the replicate-padded input x[clamp(m - 3 .. m + 3)]: padded[j]
    // holds x[clamp(lo - 3 + j)], with room for the last vector's reads.
    const std::size_t size = static_cast<std::size_t>(span + 8 + W);
    if (scratch.padded.size() < size) {
        scratch.padded.assign(size, 0.0f);
        scratch.even_frames.assign(size, 0.0f);
        scratch.odd_frames.assign(size, 0.0f);
    }
    float* px = scratch.padded.data();
    float* y0 = scratch.even_frames.data();
    float* y1 = scratch.odd_frames.data();
    const std::int64_t filled = span + 6 + W;
    const std::int64_t inner_begin = std::clamp<std::int64_t>(3 - lo, 0, filled);
    const std::int64_t inner_end = std::clamp<std::int64_t>(frames + 3 - lo, inner_begin, filled);
    std::fill(px, px + inner_begin, x[0]);
    std::copy(x + (lo - 3 + inner_begin), x + (lo - 3 + inner_end), px + inner_begin);
    std::fill(px + inner_end, px + filled, x[frames - 1]);

    const std::int64_t m_begin = std::max<std::int64_t>(lo, 0);
    const std::int64_t m_end = std::min(hi, frames);
    // Fast sines first; arguments out of their range (or not finite) send the
    // chunk through std::sin instead.
    for (int pass = 0; pass < 2; ++pass) {
        const bool fast = pass == 0;
        typename Simd<W>::U out_of_range{};
        for (std::int64_t m = m_begin; m < m_end; m += W) {
            // Frame 2m reads the odd taps, frame 2m + 1 the even ones.
            const float* base = px + (m - lo) - 2;
            F p[9];
            for (int k = 2; k <= 8; ++k) load(p[k], base + k);
            const F e0 = u[1] * p[7] + u[3] * p[6] + u[5] * p[5] + u[7] * p[4] + u[9] * p[3] + u[11] * p[2];
            const F e1 = u[0] * p[8] + u[2] * p[7] + u[4] * p[6] + u[6] * p[5] + u[8] * p[4] + u[10] * p[3];
            F s0 = alpha * e0;
            F s1 = alpha * e1;
            if (fast) {
                sin_squared<W>(s0, out_of_range);
                sin_squared<W>(s1, out_of_range);
            } else {
                for (int i = 0; i < W; ++i) {
                    const float a = std::sin(s0[i]);
                    const float b = std::sin(s1[i]);
                    s0[i] = a * a;
                    s1[i] = b * b;
                }
            }
            const F out0 = e0 + inv_beta * s0;
            const F out1 = e1 + inv_beta * s1;
            store(out0, y0 + (m - lo));
            store(out1, y1 + (m - lo));
        }
        if (!fast || !any_lane<W>(out_of_range)) break;
    }
    for (std::int64_t m = lo; m < 0; ++m) y0[m - lo] = y1[m - lo] = y0[-lo];
    for (std::int64_t m = frames; m < hi; ++m) y0[m - lo] = y1[m - lo] = y1[frames - 1 - lo];

    for (std::int64_t n = begin; n < end; n += W) {
        // Taps in order: d[0] * Y1[n - 3], d[1] * Y0[n - 2], d[2] * Y1[n - 2], ..., d[11] * Y0[n + 3].
        const float* even = y0 + (n - begin);
        const float* odd = y1 + (n - begin);
        F a, b;
        load(b, odd);
        F out = d[0] * b;
        for (int i = 1; i <= 5; ++i) {
            load(a, even + i);
            load(b, odd + i);
            out = out + d[2 * i - 1] * a;
            out = out + d[2 * i] * b;
        }
        load(a, even + 6);
        out = out + d[11] * a;
        if (end - n >= W) {
            store(out, output + n);
        } else {
            store_first(out, end - n, output + n);
        }
    }
}

template <int W>
FLASHSR_INLINE void sin_squared_body(const float* x, std::int64_t count, float* output) {
    using F = typename Simd<W>::F;
    for (std::int64_t i = 0; i < count; i += W) {
        const std::int64_t n = std::min<std::int64_t>(W, count - i);
        float lanes[W] = {};
        std::copy_n(x + i, n, lanes);
        F v;
        load(v, lanes);
        typename Simd<W>::U out_of_range{};
        sin_squared<W>(v, out_of_range);
        if (any_lane<W>(out_of_range)) {
            for (std::int64_t j = 0; j < n; ++j) {
                const float s = std::sin(x[i + j]);
                output[i + j] = s * s;
            }
        } else {
            store_first(v, n, output + i);
        }
    }
}

// The kernels of one instruction set: tiles of V vectors of W frames by O
// outputs for the convolution, W-frame vectors for the snake and the sine.
#define FLASHSR_KERNELS(SUFFIX, ATTRIBUTES, W, V, O)                                                                 \
    ATTRIBUTES void conv_##SUFFIX(const FlashSrConvRows& conv, std::int64_t begin, std::int64_t end) {               \
        conv_body<W, V, O>(conv, begin, end);                                                                        \
    }                                                                                                                \
    ATTRIBUTES void snake_##SUFFIX(const float* x, std::int64_t frames, float alpha, float inv_beta, const float* u, \
                                   const float* d, std::int64_t begin, std::int64_t end, float* output,              \
                                   FlashSrSnakeScratch& scratch) {                                                   \
        snake_body<W>(x, frames, alpha, inv_beta, u, d, begin, end, output, scratch);                                \
    }                                                                                                                \
    ATTRIBUTES void sin_squared_##SUFFIX(const float* x, std::int64_t count, float* output) {                        \
        sin_squared_body<W>(x, count, output);                                                                       \
    }

FLASHSR_KERNELS(generic, , 8, 1, 4)
#ifdef KORVEL_X86_KERNELS
FLASHSR_KERNELS(avx2, KORVEL_TARGET_AVX2, 8, 3, 4)
FLASHSR_KERNELS(avx512, KORVEL_TARGET_AVX512, 16, 4, 4)
#endif

}  // namespace

void flashsr_conv_frames(const FlashSrConvRows& conv, std::int64_t begin, std::int64_t end, runtime::CpuIsa isa) {
#ifdef KORVEL_X86_KERNELS
    if (isa == runtime::CpuIsa::Avx512) return conv_avx512(conv, begin, end);
    if (isa == runtime::CpuIsa::Avx2) return conv_avx2(conv, begin, end);
#endif
    conv_generic(conv, begin, end);
}

void flashsr_snake_frames(const float* x, std::int64_t frames, float alpha, float inv_beta, const float* up,
                          const float* down, std::int64_t begin, std::int64_t end, float* output,
                          FlashSrSnakeScratch& scratch, runtime::CpuIsa isa) {
#ifdef KORVEL_X86_KERNELS
    if (isa == runtime::CpuIsa::Avx512)
        return snake_avx512(x, frames, alpha, inv_beta, up, down, begin, end, output, scratch);
    if (isa == runtime::CpuIsa::Avx2)
        return snake_avx2(x, frames, alpha, inv_beta, up, down, begin, end, output, scratch);
#endif
    snake_generic(x, frames, alpha, inv_beta, up, down, begin, end, output, scratch);
}

void flashsr_sin_squared(const float* x, std::int64_t count, float* output, runtime::CpuIsa isa) {
#ifdef KORVEL_X86_KERNELS
    if (isa == runtime::CpuIsa::Avx512) return sin_squared_avx512(x, count, output);
    if (isa == runtime::CpuIsa::Avx2) return sin_squared_avx2(x, count, output);
#endif
    sin_squared_generic(x, count, output);
}

}  // namespace engine::enhance
