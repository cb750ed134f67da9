#include "enhance/rnnoise/rnnoise_dense.h"

#include <ggml.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "enhance/rnnoise/rnnoise_activation.h"
#include "enhance/rnnoise/rnnoise_simd.h"

namespace engine::enhance {
namespace {

constexpr std::int64_t kHalfPanel = kRnnoiseDensePanelRows / 2;

// One block of frames over one weight panel: frames t0 ... t0 + frames - 1,
// `width` weights per input column read from `weights` or `halves` (the
// one the pack holds), the first `valid` results written to out (frame t at
// out + t * output_stride).
struct PanelBlock {
    const float* weights;
    const std::uint16_t* halves;
    std::int64_t width;
    const float* bias;
    float* out;
    std::int64_t valid;
    std::int64_t t0;
};

void check_run(const RnnoiseDenseRun& run, int ith, int nth) {
    bool fits = run.pack != nullptr && !run.pack->empty() && run.input_count >= 1 &&
                run.input_count <= kRnnoiseDenseMaxInputs && run.frames >= 0 && run.output != nullptr &&
                run.output_stride >= static_cast<std::size_t>(run.pack->rows()) && nth >= 1 && ith >= 0 && ith < nth;
    std::int64_t cols = 0;
    for (int i = 0; fits && i < run.input_count; ++i) {
        fits = run.inputs[i].values != nullptr && run.inputs[i].width >= 1;
        cols += run.inputs[i].width;
    }
    if (!fits || cols != run.pack->cols()) throw std::invalid_argument("RNNoise tensor size mismatch: dense layer");
}

void block_plain(const RnnoiseDenseRun& run, const PanelBlock& b, std::int64_t frames) {
    float acc[kRnnoiseDensePanelRows];
    for (std::int64_t f = 0; f < frames; ++f) {
        const std::int64_t t = b.t0 + f;
        std::fill(acc, acc + b.width, 0.0f);
        std::int64_t i = 0;  // index of the column's first weight
        for (int p = 0; p < run.input_count; ++p) {
            const RnnoiseDenseInput& in = run.inputs[p];
            const float* x = in.values + static_cast<std::size_t>(t) * in.stride;
            for (std::int64_t k = 0; k < in.width; ++k, i += b.width) {
                for (std::int64_t r = 0; r < b.width; ++r) {
                    const float w = b.halves != nullptr ? ggml_fp16_to_fp32(b.halves[i + r]) : b.weights[i + r];
                    acc[r] += w * x[k];
                }
            }
        }
        float* out = b.out + static_cast<std::size_t>(t) * run.output_stride;
        for (std::int64_t r = 0; r < b.valid; ++r) out[r] = acc[r] + b.bias[r];
    }
}

#ifdef KORVEL_RNNOISE_SIMD

// Frames per block: 2 x 14 zmm sums (32 rows) or 2 x 6 ymm sums (16 rows)
// leave room for the weight vectors and the broadcast value.
constexpr int kAvx512Frames = 14;
constexpr int kAvx2Frames = 6;

// Independent sums per frame and row vector. One frame alone would wait on
// each addition, so its successive input columns go to four registers in
// turn. Blocks of two or more frames sum every column in order, so a frame's
// result does not depend on the block it falls in (nor on the chunk length),
// and both vector kernels give the same values.
constexpr int split_of(int frames) { return frames == 1 ? 4 : 1; }

// Panel weights from each storage form, 16 (AVX-512) or 8 (AVX2) at index i.
struct SingleWeights {
    const float* w;
    static SingleWeights of(const PanelBlock& b) { return {b.weights}; }
    KORVEL_AVX512 __m512 load16(std::int64_t i) const { return _mm512_load_ps(w + i); }
    KORVEL_AVX2 __m256 load8(std::int64_t i) const { return _mm256_load_ps(w + i); }
};
struct HalfWeights {
    const std::uint16_t* w;
    static HalfWeights of(const PanelBlock& b) { return {b.halves}; }
    KORVEL_AVX512 __m512 load16(std::int64_t i) const {
        // (The masked form: the plain one trips a compiler's uninitialised-value warning.)
        return _mm512_maskz_cvtph_ps(0xFFFF, _mm256_load_si256(reinterpret_cast<const __m256i*>(w + i)));
    }
    KORVEL_AVX2 __m256 load8(std::int64_t i) const {
        return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(w + i)));
    }
};

// Adds one input column's weights (V vectors of 16 from index i) times each
// frame's value (x[f * stride]) to the frames' sums.
template <int F, int V, typename Weights>
KORVEL_AVX512 inline void column_avx512(__m512 (&acc)[F][V], const Weights& w, std::int64_t i, const float* x,
                                        std::size_t stride) {
    __m512 wv[V];
    for (int v = 0; v < V; ++v) wv[v] = w.load16(i + 16 * v);
    for (int f = 0; f < F; ++f) {
        const __m512 xb = _mm512_set1_ps(x[static_cast<std::size_t>(f) * stride]);
        for (int v = 0; v < V; ++v) acc[f][v] = _mm512_fmadd_ps(wv[v], xb, acc[f][v]);
    }
}

// V vectors of 16 rows (the whole panel, width 16 V) times F frames.
template <int F, int V, typename Weights>
KORVEL_AVX512 void block_avx512(const RnnoiseDenseRun& run, const PanelBlock& b) {
    constexpr int S = split_of(F);
    constexpr std::int64_t W = 16 * V;
    __m512 acc[S][F][V]{};
    const Weights w = Weights::of(b);
    std::int64_t i = 0;  // index of the part's first weight
    for (int p = 0; p < run.input_count; ++p) {
        const RnnoiseDenseInput& in = run.inputs[p];
        const float* x = in.values + static_cast<std::size_t>(b.t0) * in.stride;
        const std::int64_t n = in.width;
        std::int64_t k = 0;
        for (; k + S <= n; k += S) {
            for (int s = 0; s < S; ++s) column_avx512<F, V>(acc[s], w, i + (k + s) * W, x + k + s, in.stride);
        }
        for (; k < n; ++k) column_avx512<F, V>(acc[0], w, i + k * W, x + k, in.stride);
        i += n * W;
    }
    for (int f = 0; f < F; ++f) {
        float* out = b.out + static_cast<std::size_t>(b.t0 + f) * run.output_stride;
        for (int v = 0; v < V; ++v) {
            __m512 sum = acc[0][f][v];
            for (int s = 1; s < S; ++s) sum = _mm512_add_ps(sum, acc[s][f][v]);
            sum = _mm512_add_ps(sum, _mm512_load_ps(b.bias + 16 * v));
            const std::int64_t left = b.valid - 16 * v;
            if (left >= 16) {
                _mm512_storeu_ps(out + 16 * v, sum);
            } else if (left > 0) {
                _mm512_mask_storeu_ps(out + 16 * v, static_cast<__mmask16>((1u << left) - 1u), sum);
            }
        }
    }
}

// As column_avx512, for 16 rows of a panel `width` wide as two ymm vectors.
template <int F, typename Weights>
KORVEL_AVX2 inline void column_avx2(__m256 (&acc)[F][2], const Weights& w, std::int64_t i, const float* x,
                                    std::size_t stride) {
    const __m256 w0 = w.load8(i);
    const __m256 w1 = w.load8(i + 8);
    for (int f = 0; f < F; ++f) {
        // A value broadcast, not the pointer form: that one kept the sums in
        // memory (stored back every column).
        const __m256 xb = _mm256_set1_ps(x[static_cast<std::size_t>(f) * stride]);
        acc[f][0] = _mm256_fmadd_ps(w0, xb, acc[f][0]);
        acc[f][1] = _mm256_fmadd_ps(w1, xb, acc[f][1]);
    }
}

// 16 rows (two ymm vectors) of a panel `b.width` wide times F frames.
template <int F, typename Weights>
KORVEL_AVX2 void block_avx2(const RnnoiseDenseRun& run, const PanelBlock& b) {
    constexpr int S = split_of(F);
    __m256 acc[S][F][2]{};
    const Weights w = Weights::of(b);
    std::int64_t i = 0;
    for (int p = 0; p < run.input_count; ++p) {
        const RnnoiseDenseInput& in = run.inputs[p];
        const float* x = in.values + static_cast<std::size_t>(b.t0) * in.stride;
        const std::int64_t n = in.width;
        std::int64_t k = 0;
        for (; k + S <= n; k += S) {
            for (int s = 0; s < S; ++s) column_avx2<F>(acc[s], w, i + (k + s) * b.width, x + k + s, in.stride);
        }
        for (; k < n; ++k) column_avx2<F>(acc[0], w, i + k * b.width, x + k, in.stride);
        i += n * b.width;
    }
    for (int f = 0; f < F; ++f) {
        float* out = b.out + static_cast<std::size_t>(b.t0 + f) * run.output_stride;
        alignas(32) float sums[16];
        for (int v = 0; v < 2; ++v) {
            __m256 sum = acc[0][f][v];
            for (int s = 1; s < S; ++s) sum = _mm256_add_ps(sum, acc[s][f][v]);
            _mm256_store_ps(sums + 8 * v, _mm256_add_ps(sum, _mm256_load_ps(b.bias + 8 * v)));
        }
        std::copy(sums, sums + std::min<std::int64_t>(16, b.valid), out);
    }
}

using BlockFn = void (*)(const RnnoiseDenseRun&, const PanelBlock&);

template <int V, typename Weights, std::size_t... I>
constexpr std::array<BlockFn, sizeof...(I)> avx512_blocks(std::index_sequence<I...>) {
    return {&block_avx512<static_cast<int>(I) + 1, V, Weights>...};
}

template <typename Weights, std::size_t... I>
constexpr std::array<BlockFn, sizeof...(I)> avx2_blocks(std::index_sequence<I...>) {
    return {&block_avx2<static_cast<int>(I) + 1, Weights>...};
}

// Block kernels by weight form, then by panel width (AVX-512), then by frames - 1.
template <typename Weights>
struct BlockTables {
    static constexpr auto narrow = avx512_blocks<1, Weights>(std::make_index_sequence<kAvx512Frames>());
    static constexpr auto wide = avx512_blocks<2, Weights>(std::make_index_sequence<kAvx512Frames>());
    static constexpr auto avx2 = avx2_blocks<Weights>(std::make_index_sequence<kAvx2Frames>());
};

template <typename Weights>
void run_vector_block(runtime::CpuIsa kernel, const RnnoiseDenseRun& run, const PanelBlock& b, std::size_t f) {
    using Tables = BlockTables<Weights>;
    if (kernel == runtime::CpuIsa::Avx512) {
        (b.width == kRnnoiseDensePanelRows ? Tables::wide : Tables::narrow)[f](run, b);
        return;
    }
    for (std::int64_t half = 0; half < b.width; half += kHalfPanel) {
        const PanelBlock part{b.weights != nullptr ? b.weights + half : nullptr,
                              b.halves != nullptr ? b.halves + half : nullptr,
                              b.width,
                              b.bias + half,
                              b.out + half,
                              b.valid - half,
                              b.t0};
        if (part.valid > 0) Tables::avx2[f](run, part);
    }
}

#endif

int max_frames_of(runtime::CpuIsa kernel) {
#ifdef KORVEL_RNNOISE_SIMD
    if (kernel == runtime::CpuIsa::Avx512) return kAvx512Frames;
    if (kernel == runtime::CpuIsa::Avx2) return kAvx2Frames;
#endif
    (void)kernel;
    return 8;
}

void run_block(runtime::CpuIsa kernel, const RnnoiseDenseRun& run, const PanelBlock& b, std::int64_t frames) {
#ifdef KORVEL_RNNOISE_SIMD
    if (kernel != runtime::CpuIsa::Portable) {
        const auto f = static_cast<std::size_t>(frames - 1);
        if (b.halves != nullptr) {
            run_vector_block<HalfWeights>(kernel, run, b, f);
        } else {
            run_vector_block<SingleWeights>(kernel, run, b, f);
        }
        return;
    }
#endif
    block_plain(run, b, frames);
}

void apply_activation(const RnnoiseDenseRun& run, std::int64_t row_begin, std::int64_t row_end) {
    if (run.activation == RnnoiseActivation::None || row_end <= row_begin) return;
    const auto n = static_cast<std::size_t>(row_end - row_begin);
    for (std::int64_t t = 0; t < run.frames; ++t) {
        float* values = run.output + static_cast<std::size_t>(t) * run.output_stride + row_begin;
        if (run.activation == RnnoiseActivation::Tanh) {
            rnnoise_tanh_values(values, values, n);
        } else {
            rnnoise_sigmoid_values(values, values, n);
        }
    }
}

template <RnnoiseActivation A>
void dense_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    RnnoiseDenseRun run;
    run.pack = static_cast<const RnnoiseDensePack*>(userdata);
    for (int i = 0; i < kRnnoiseDenseMaxInputs && dst->src[i] != nullptr; ++i) {
        const ggml_tensor* part = dst->src[i];
        run.inputs[i] = {static_cast<const float*>(part->data), part->nb[1] / sizeof(float), part->ne[0]};
        run.input_count = i + 1;
    }
    run.output = static_cast<float*>(dst->data);
    run.output_stride = static_cast<std::size_t>(dst->ne[0]);
    run.frames = dst->ne[1];
    run.activation = A;
    rnnoise_dense_run(run, ith, nth);
}

ggml_custom_op_t op_of(RnnoiseActivation activation) {
    switch (activation) {
        case RnnoiseActivation::Tanh:
            return dense_op<RnnoiseActivation::Tanh>;
        case RnnoiseActivation::Sigmoid:
            return dense_op<RnnoiseActivation::Sigmoid>;
        case RnnoiseActivation::None:
            break;
    }
    return dense_op<RnnoiseActivation::None>;
}

}  // namespace

void rnnoise_dense_run_with(runtime::CpuIsa kernel, const RnnoiseDenseRun& run, int ith, int nth) {
    check_run(run, ith, nth);
    if (!runtime::cpu_isa_supported(kernel)) throw std::invalid_argument("RNNoise dense kernel not available");
    const RnnoiseDensePack& pack = *run.pack;
    // This part's share of the panels, all frames each: one panel's weights
    // stay in cache while the frames pass over them.
    const std::int64_t first = pack.panel_count() * ith / nth;
    const std::int64_t last = pack.panel_count() * (ith + 1) / nth;
    const std::int64_t most = max_frames_of(kernel);
    const std::int64_t blocks = (run.frames + most - 1) / most;
    for (std::int64_t p = first; p < last; ++p) {
        const std::int64_t row0 = p * kRnnoiseDensePanelRows;
        PanelBlock b{pack.panel(p),
                     pack.half_panel(p),
                     pack.panel_width(p),
                     pack.panel_bias(p),
                     run.output + row0,
                     std::min(pack.panel_width(p), pack.rows() - row0),
                     0};
        // Blocks of near-equal size (64 frames in blocks of at most 14: 13, 13, 13, 13, 12).
        for (std::int64_t i = 0; i < blocks; ++i) {
            const std::int64_t frames = run.frames / blocks + (i < run.frames % blocks ? 1 : 0);
            run_block(kernel, run, b, frames);
            b.t0 += frames;
        }
    }
    apply_activation(run, first * kRnnoiseDensePanelRows, std::min(pack.rows(), last * kRnnoiseDensePanelRows));
}

void rnnoise_dense_run(const RnnoiseDenseRun& run, int ith, int nth) {
    static const runtime::CpuIsa best = runtime::best_cpu_isa();
    rnnoise_dense_run_with(best, run, ith, nth);
}

ggml_tensor* rnnoise_dense(ggml_context* ctx, const RnnoiseDensePack& pack, const std::vector<ggml_tensor*>& parts,
                           RnnoiseActivation activation) {
    bool fits = !pack.empty() && !parts.empty() && parts.size() <= static_cast<std::size_t>(kRnnoiseDenseMaxInputs) &&
                parts.front() != nullptr && parts.front()->ne[1] >= 1;
    std::int64_t cols = 0;
    for (const ggml_tensor* part : parts) {
        fits = fits && part != nullptr && part->type == GGML_TYPE_F32 && part->nb[0] == sizeof(float) &&
               part->nb[1] % sizeof(float) == 0 && part->ne[0] >= 1 && part->ne[1] == parts.front()->ne[1] &&
               part->ne[2] == 1 && part->ne[3] == 1;
        if (fits) cols += part->ne[0];
    }
    if (!fits || cols != pack.cols()) throw std::runtime_error("RNNoise tensor size mismatch: dense input");
    std::array<ggml_tensor*, kRnnoiseDenseMaxInputs> args{};
    std::copy(parts.begin(), parts.end(), args.begin());
    return ggml_custom_4d(ctx, GGML_TYPE_F32, pack.rows(), parts.front()->ne[1], 1, 1, args.data(),
                          static_cast<int>(parts.size()), op_of(activation), GGML_N_TASKS_MAX,
                          const_cast<RnnoiseDensePack*>(&pack));
}

}  // namespace engine::enhance
