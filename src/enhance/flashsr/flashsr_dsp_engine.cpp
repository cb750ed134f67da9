#include "enhance/flashsr/flashsr_dsp_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <stdexcept>

#include "core/backend_tensor_io.h"
#include "runtime/parallel_for.h"

namespace engine::enhance {
namespace {

constexpr std::int64_t C = kFlashSrChannels;
constexpr std::int64_t K = kFlashSrFilterTaps;
constexpr std::int64_t kBlockFrames = 256;
// A convolution tile: 8 consecutive frames of 4 output channels, kept in
// registers as vectors of 8 floats (the compiler's generic vector type, which
// it lowers to whatever SIMD width the target has).
constexpr std::int64_t kTileFrames = 8;
using Lanes = float __attribute__((vector_size(kTileFrames * sizeof(float))));

// Helpers take vectors by reference: passing an 8-float vector by value is
// ABI-dependent on targets without 256-bit registers.
inline __attribute__((always_inline)) void load_lanes(Lanes& lanes, const float* source) {
    std::memcpy(&lanes, source, sizeof(lanes));
}

inline __attribute__((always_inline)) void store_lanes(const Lanes& lanes, std::int64_t count, float* target) {
    float values[kTileFrames];
    std::memcpy(values, &lanes, sizeof(values));
    std::copy_n(values, count, target);
}
constexpr std::int64_t kSnakePad = 5;

std::vector<float> host_copy(const nn::LogicalTensor& tensor, std::size_t expected) {
    std::vector<float> values = core::read_tensor_f32(tensor.tensor);
    if (values.size() != expected) throw std::runtime_error("FlashSR engine weight size mismatch");
    return values;
}

std::vector<float> host_copy(const std::optional<nn::LogicalTensor>& tensor, std::size_t expected) {
    if (!tensor.has_value()) throw std::runtime_error("FlashSR engine weight size mismatch");
    return host_copy(*tensor, expected);
}

FlashSrHostResblock copy_resblock(const FlashSrResblockWeights& block) {
    FlashSrHostResblock host;
    host.kernel_size = static_cast<std::int32_t>(block.convs1[0].kernel_size);
    const std::size_t weight_count = static_cast<std::size_t>(C * C * host.kernel_size);
    for (int j = 0; j < 3; ++j) {
        host.convs1_weight[j] = host_copy(block.convs1[j].weight, weight_count);
        host.convs1_bias[j] = host_copy(block.convs1[j].bias, C);
        host.convs2_weight[j] = host_copy(block.convs2[j].weight, weight_count);
        host.convs2_bias[j] = host_copy(block.convs2[j].bias, C);
    }
    for (int n = 0; n < 6; ++n) {
        host.alpha[n] = host_copy(block.activations[n].alpha, C);
        host.inv_beta[n] = host_copy(block.activations[n].inv_beta, C);
    }
    return host;
}

// Host buffers whose every element is written before it is read: allocated
// without the zero fill that would cost as much as a pass over the data.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using HostRow = std::vector<float, UninitializedAllocator<float>>;

std::int64_t clamp_frame(std::int64_t index, std::int64_t frames) {
    return std::clamp<std::int64_t>(index, 0, frames - 1);
}

// Output frames [begin, end) of a 32-to-32 convolution over zero-padded rows
// (`taps` as [input][tap][output]), in tiles of 8 frames by 4 outputs.
// `Outputs` accumulators of 8 frames each stay in registers: 4 where a
// vector takes two 128-bit registers, 8 where it takes one 256-bit register.
template <int Outputs>
inline __attribute__((always_inline)) void conv_frames_body(const float* padded, std::int64_t stride, const float* taps,
                                                            const float* bias, std::int64_t kernel,
                                                            std::int64_t dilation, std::int64_t begin, std::int64_t end,
                                                            float* output, std::int64_t frames) {
    for (std::int64_t t0 = begin; t0 < end; t0 += kTileFrames) {
        const std::int64_t n = std::min(kTileFrames, end - t0);
        for (std::int64_t o0 = 0; o0 < C; o0 += Outputs) {
            Lanes acc[Outputs];
            for (int j = 0; j < Outputs; ++j) acc[j] = Lanes{} + bias[o0 + j];
            Lanes x;
            for (std::int64_t c = 0; c < C; ++c) {
                const float* row = padded + c * stride + t0;
                const float* tap = taps + c * kernel * C + o0;
                for (std::int64_t k = 0; k < kernel; ++k, tap += C) {
                    load_lanes(x, row + k * dilation);
                    for (int j = 0; j < Outputs; ++j) acc[j] += tap[j] * x;
                }
            }
            for (int j = 0; j < Outputs; ++j) store_lanes(acc[j], n, output + (o0 + j) * frames + t0);
        }
    }
}

void conv_frames_generic(const float* padded, std::int64_t stride, const float* taps, const float* bias,
                         std::int64_t kernel, std::int64_t dilation, std::int64_t begin, std::int64_t end,
                         float* output, std::int64_t frames) {
    conv_frames_body<4>(padded, stride, taps, bias, kernel, dilation, begin, end, output, frames);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loops compiled for AVX2 with FMA, used when the processor has both.
__attribute__((target("avx2,fma"))) void conv_frames_avx2(const float* padded, std::int64_t stride, const float* taps,
                                                          const float* bias, std::int64_t kernel, std::int64_t dilation,
                                                          std::int64_t begin, std::int64_t end, float* output,
                                                          std::int64_t frames) {
    conv_frames_body<8>(padded, stride, taps, bias, kernel, dilation, begin, end, output, frames);
}

bool has_avx2_fma() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}
#endif

void conv_frames(const float* padded, std::int64_t stride, const float* taps, const float* bias, std::int64_t kernel,
                 std::int64_t dilation, std::int64_t begin, std::int64_t end, float* output, std::int64_t frames) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (has_avx2_fma()) {
        conv_frames_avx2(padded, stride, taps, bias, kernel, dilation, begin, end, output, frames);
        return;
    }
#endif
    conv_frames_generic(padded, stride, taps, bias, kernel, dilation, begin, end, output, frames);
}

}  // namespace

// 32 channels of `frames` samples each, channel-major.
struct FlashSrDspEngine::Signal {
    std::int64_t frames = 0;
    HostRow data;

    explicit Signal(std::int64_t frame_count) : frames(frame_count), data(static_cast<std::size_t>(C * frame_count)) {}
    float* row(std::int64_t c) { return data.data() + c * frames; }
    const float* row(std::int64_t c) const { return data.data() + c * frames; }
};

FlashSrDspEngine::FlashSrDspEngine(const FlashSrWeights& weights)
    : threads_(static_cast<std::size_t>(std::max(1, weights.threads))) {
    conv_pre_weight_ = host_copy(weights.conv_pre.weight, C * 7);
    conv_pre_bias_ = host_copy(weights.conv_pre.bias, C);
    conv_post_weight_ = host_copy(weights.conv_post.weight, C * 7);
    block_a_ = copy_resblock(weights.resblock_a);
    block_b_ = copy_resblock(weights.resblock_b);
    post_alpha_ = host_copy(weights.activation_post.alpha, C);
    post_inv_beta_ = host_copy(weights.activation_post.inv_beta, C);
    const std::vector<float> downsample = host_copy(weights.downsample_filter, C * C * K);
    lowpass_.assign(downsample.begin(), downsample.begin() + K);
    upsample_taps_.resize(K);
    for (std::int64_t k = 0; k < K; ++k) upsample_taps_[k] = 2.0f * lowpass_[K - 1 - k];
    downsample_taps_ = lowpass_;
}

void FlashSrDspEngine::conv(const std::vector<float>& weight, const std::vector<float>& bias, std::int32_t kernel,
                            std::int32_t dilation, const Signal& input, Signal& output) const {
    const std::int64_t frames = input.frames;
    const std::int64_t pad = (kernel - 1) / 2 * dilation;
    // Zero-padded rows (plus slack for the last tile's reads) so that the
    // inner loops need no bounds checks.
    const std::int64_t stride = frames + 2 * pad;
    HostRow padded(static_cast<std::size_t>(C * stride + kTileFrames));
    for (std::int64_t c = 0; c < C; ++c) {
        float* row = padded.data() + c * stride;
        std::fill_n(row, pad, 0.0f);
        std::copy_n(input.row(c), frames, row + pad);
        std::fill_n(row + pad + frames, pad, 0.0f);
    }
    std::fill_n(padded.data() + C * stride, kTileFrames, 0.0f);
    // Taps reordered to [input][tap][output] so that a tile reads its outputs' taps together.
    std::vector<float> taps(weight.size());
    for (std::int64_t o = 0; o < C; ++o) {
        for (std::int64_t c = 0; c < C; ++c) {
            for (std::int64_t k = 0; k < kernel; ++k) taps[(c * kernel + k) * C + o] = weight[(o * C + c) * kernel + k];
        }
    }
    const std::int64_t blocks = (frames + kBlockFrames - 1) / kBlockFrames;
    runtime::parallel_for(blocks, 1, threads_, [&](std::size_t, std::int64_t first, std::int64_t last) {
        conv_frames(padded.data(), stride, taps.data(), bias.data(), kernel, dilation, first * kBlockFrames,
                    std::min(frames, last * kBlockFrames), output.data.data(), frames);
    });
}

void FlashSrDspEngine::snake(const std::vector<float>& alpha, const std::vector<float>& inv_beta, const Signal& input,
                             Signal& output) const {
    const std::int64_t frames = input.frames;
    const std::int64_t padded = frames + 2 * kSnakePad;
    const float* u = upsample_taps_.data();
    const float* d = downsample_taps_.data();
    // Scratch rows per participant of the loop, reused across its channels.
    std::vector<HostRow> xps(runtime::parallel_slots(C, 1, threads_));
    std::vector<HostRow> yps(xps.size());
    runtime::parallel_for(C, 1, threads_, [&](std::size_t slot, std::int64_t first, std::int64_t last) {
        HostRow& xp = xps[slot];
        HostRow& yp = yps[slot];
        xp.resize(static_cast<std::size_t>(padded));
        yp.resize(static_cast<std::size_t>(2 * frames + 2 * kSnakePad + 1));
        for (std::int64_t c = first; c < last; ++c) {
            const float* x = input.row(c);
            for (std::int64_t m = 0; m < padded; ++m) xp[m] = x[clamp_frame(m - kSnakePad, frames)];
            // Transposed convolution (stride 2) kept at frames 15 .. 2L + 14, in
            // its two phases: frame 2m reads the odd taps, frame 2m + 1 the even
            // ones, both over padded frames m + 2 .. m + 8. Then the snake.
            float* y = yp.data() + kSnakePad;
            const float a = alpha[c], b = inv_beta[c];
            for (std::int64_t m = 0; m < frames; ++m) {
                const float* p = xp.data() + m;
                const float odd = u[1] * p[7] + u[3] * p[6] + u[5] * p[5] + u[7] * p[4] + u[9] * p[3] + u[11] * p[2];
                const float even = u[0] * p[8] + u[2] * p[7] + u[4] * p[6] + u[6] * p[5] + u[8] * p[4] + u[10] * p[3];
                const float s0 = std::sin(a * odd);
                const float s1 = std::sin(a * even);
                y[2 * m] = odd + b * (s0 * s0);
                y[2 * m + 1] = even + b * (s1 * s1);
            }
            for (std::int64_t p = 0; p < kSnakePad; ++p) yp[p] = y[0];
            for (std::int64_t p = 0; p <= kSnakePad; ++p) y[2 * frames + p] = y[2 * frames - 1];
            // Downsampling convolution (stride 2) over the replicate-padded frames.
            float* out = output.row(c);
            for (std::int64_t n = 0; n < frames; ++n) {
                const float* q = yp.data() + 2 * n;
                out[n] = d[0] * q[0] + d[1] * q[1] + d[2] * q[2] + d[3] * q[3] + d[4] * q[4] + d[5] * q[5] +
                         d[6] * q[6] + d[7] * q[7] + d[8] * q[8] + d[9] * q[9] + d[10] * q[10] + d[11] * q[11];
            }
        }
    });
}

void FlashSrDspEngine::resblock(const FlashSrHostResblock& block, const Signal& input, Signal& output) const {
    constexpr std::int32_t kDilations[3] = {1, 3, 5};
    output.data = input.data;
    Signal s(input.frames), c(input.frames);
    for (int i = 0; i < 3; ++i) {
        snake(block.alpha[2 * i], block.inv_beta[2 * i], output, s);
        conv(block.convs1_weight[i], block.convs1_bias[i], block.kernel_size, kDilations[i], s, c);
        snake(block.alpha[2 * i + 1], block.inv_beta[2 * i + 1], c, s);
        conv(block.convs2_weight[i], block.convs2_bias[i], block.kernel_size, 1, s, c);
        float* v = output.data.data();
        const float* add = c.data.data();
        for (std::size_t j = 0; j < output.data.size(); ++j) v[j] += add[j];
    }
}

std::vector<float> FlashSrDspEngine::forward(const std::vector<float>& input) const {
    const std::int64_t frames = static_cast<std::int64_t>(input.size());
    if (frames < 1) throw std::runtime_error("FlashSR input waveform is empty");
    Signal h(frames);
    runtime::parallel_for(frames, 4096, threads_, [&](std::size_t, std::int64_t first, std::int64_t last) {
        for (std::int64_t c = 0; c < C; ++c) {
            const float* w = conv_pre_weight_.data() + c * 7;
            float* out = h.row(c);
            for (std::int64_t t = first; t < last; ++t) {
                float sum = conv_pre_bias_[c];
                for (std::int64_t k = 0; k < 7; ++k) {
                    const std::int64_t src = t + k - 3;
                    if (src >= 0 && src < frames) sum += w[k] * input[static_cast<std::size_t>(src)];
                }
                out[t] = sum;
            }
        }
    });

    // Linear upsampling by 3 at half-pixel centres.
    const std::int64_t up = 3 * frames;
    Signal g(up);
    runtime::parallel_for(up, 4096, threads_, [&](std::size_t, std::int64_t first, std::int64_t last) {
        for (std::int64_t j = first; j < last; ++j) {
            const float s = (static_cast<float>(j) + 0.5f) / 3.0f - 0.5f;
            const std::int64_t base = static_cast<std::int64_t>(std::floor(s));
            const std::int64_t i0 = clamp_frame(base, frames);
            const std::int64_t i1 = clamp_frame(base + 1, frames);
            const float w = std::clamp(s - static_cast<float>(i0), 0.0f, 1.0f);
            for (std::int64_t c = 0; c < C; ++c) {
                const float* src = h.row(c);
                g.row(c)[j] = src[i0] * (1.0f - w) + src[i1] * w;
            }
        }
    });

    Signal a(up), b(up);
    resblock(block_a_, g, a);
    resblock(block_b_, g, b);
    for (std::size_t j = 0; j < a.data.size(); ++j) a.data[j] = (a.data[j] + b.data[j]) * 0.5f;
    snake(post_alpha_, post_inv_beta_, a, b);

    std::vector<float> output(static_cast<std::size_t>(up));
    const std::int64_t blocks = (up + kBlockFrames - 1) / kBlockFrames;
    runtime::parallel_for(blocks, 1, threads_, [&](std::size_t, std::int64_t first, std::int64_t last) {
        float acc[kBlockFrames];
        for (std::int64_t block = first; block < last; ++block) {
            const std::int64_t t0 = block * kBlockFrames;
            const std::int64_t n = std::min(kBlockFrames, up - t0);
            std::fill(acc, acc + n, 0.0f);
            for (std::int64_t c = 0; c < C; ++c) {
                const float* z = b.row(c);
                for (std::int64_t k = 0; k < 7; ++k) {
                    const std::int64_t offset = k - 3;
                    const std::int64_t lo = std::max<std::int64_t>(0, -offset - t0);
                    const std::int64_t hi = std::min<std::int64_t>(n, up - offset - t0);
                    const float wk = conv_post_weight_[c * 7 + k];
                    for (std::int64_t i = lo; i < hi; ++i) acc[i] += wk * z[t0 + offset + i];
                }
            }
            for (std::int64_t i = 0; i < n; ++i) output[static_cast<std::size_t>(t0 + i)] = std::tanh(acc[i]);
        }
    });
    return output;
}

}  // namespace engine::enhance
