#include "enhance/rnnoise/rnnoise_gru_kernels.h"

#include <algorithm>

#include "enhance/rnnoise/rnnoise_simd.h"

#ifdef KORVEL_RNNOISE_SIMD

namespace engine::enhance {
namespace {

using namespace simd;

constexpr std::int64_t kGroup = RnnoiseGruPack::kRowGroup;
constexpr std::int64_t kBlockRows = RnnoiseGruPack::kBlockRows;
constexpr std::int64_t kScratch = 3 * kRnnoiseMaxGruHidden + kGroup;

// Where the weights of rows from a given row on are in a copy: within a
// block, consecutive rows of a column side by side, columns `stride` apart;
// the next block `next_block` further.
template <typename T>
struct CopyRows {
    const T* w;
    std::int64_t stride;
    std::int64_t next_block;
};

// Offset of vector k (of `Lanes` rows) of column c. A run of vectors crosses
// a block boundary only from a block's first row, through whole blocks.
template <int Lanes, typename T>
inline std::int64_t copy_index(const CopyRows<T>& at, std::int64_t c, int k) {
    constexpr int per_block = static_cast<int>(kBlockRows) / Lanes;
    return (k / per_block) * at.next_block + c * at.stride + (k % per_block) * Lanes;
}

template <typename T>
struct CopyForm {
    const T* values;
    const RnnoiseGruPack* pack;
    CopyRows<T> rows(std::int64_t row) const {
        return {values + pack->offset(row, 0), pack->block_rows(row), kBlockRows * pack->hidden};
    }
};

// The row-major tensor: rows `hidden` apart, gathered; rows past the matrix
// read as zero.
struct TensorRows {
    const float* w;
    std::int64_t hidden;
    std::int64_t valid;  // rows from here on inside the matrix
};

struct TensorForm {
    const float* values;
    std::int64_t hidden;
    TensorRows rows(std::int64_t row) const {
        const std::int64_t matrix_rows = 3 * hidden;
        return {values + std::min(row, matrix_rows) * hidden, hidden, matrix_rows - row};
    }
};

// Rows [first, first + rows) of the hidden product: a whole span in one
// pass, the rest block by block, so no pass leaves its block.
template <typename Kernel, typename Weights>
void span_product(const Weights& weights, std::int64_t first, std::int64_t rows, std::int64_t hidden, const float* h,
                  const float* bias, float* gh) {
    constexpr std::int64_t lanes = Kernel::kLanes;
    if (rows == Kernel::kSpan)
        return Kernel::template rows_product<Kernel::kAccumulators>(weights, first, hidden, h, bias, gh);
    for (std::int64_t block = first; block < first + rows; block += kBlockRows) {
        const std::int64_t end = std::min(block + kBlockRows, first + rows);
        std::int64_t row = block;
        for (; row + 4 * lanes <= end; row += 4 * lanes)
            Kernel::template rows_product<4>(weights, row, hidden, h, bias, gh);
        for (; row < end; row += lanes) Kernel::template rows_product<1>(weights, row, hidden, h, bias, gh);
    }
}

// The step loop around an instruction set's hidden product and gates. Rows
// go in spans of whole blocks, the order reversed on alternate steps: each
// sweep starts on the rows the previous one left in cache.
template <typename Kernel, typename Weights>
void run_steps(const RnnoiseGruRun& run, const Weights& weights) {
    alignas(64) float bias[kScratch];
    alignas(64) float gh[kScratch];
    const std::int64_t hidden = run.hidden;
    const std::int64_t padded = (3 * hidden + kGroup - 1) / kGroup * kGroup;
    std::fill(bias, bias + padded, 0.0f);
    std::copy(run.hidden_bias, run.hidden_bias + 3 * hidden, bias);
    const std::int64_t spans = (padded + Kernel::kSpan - 1) / Kernel::kSpan;
    const float* h = run.initial_state;
    for (std::int64_t t = 0; t < run.steps; ++t) {
        const float* gi = run.input_projection + static_cast<std::size_t>(t) * run.input_stride;
        // The step's input row, fetched while the product runs: the sweep
        // through the weights pushes it out of cache.
        for (std::int64_t i = 0; i < 3 * hidden; i += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(gi + i), _MM_HINT_T0);
        }
        for (std::int64_t i = 0; i < spans; ++i) {
            const std::int64_t first = ((t & 1) != 0 ? spans - 1 - i : i) * Kernel::kSpan;
            span_product<Kernel>(weights, first, std::min(Kernel::kSpan, padded - first), hidden, h, bias, gh);
        }
        float* out = run.states + t * hidden;
        Kernel::gates(gi, gh, h, run.ones, out, hidden);
        h = out;
    }
}

template <typename Kernel>
void run_kernel(const RnnoiseGruRun& run) {
    const RnnoiseGruPack* pack = run.pack;
    if (pack != nullptr && pack->holds(run.hidden)) {
        if (pack->kind == RnnoiseGruWeightKind::F16) {
            run_steps<Kernel>(run, CopyForm<std::uint16_t>{pack->f16.data(), pack});
        } else {
            run_steps<Kernel>(run, CopyForm<float>{pack->f32.data(), pack});
        }
    } else {
        run_steps<Kernel>(run, TensorForm{run.hidden_weight, run.hidden});
    }
}

struct Avx512Kernel {
    static constexpr int kLanes = 16;
    static constexpr int kAccumulators = 12;
    static constexpr std::int64_t kSpan = kAccumulators * kLanes;  // two blocks

    // Vector k of column c, from each form of the weights.
    KORVEL_AVX512 static __m512 load(const CopyRows<std::uint16_t>& w, std::int64_t c, int k) {
        return _mm512_maskz_cvtph_ps(
            kAllLanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.w + copy_index<kLanes>(w, c, k))));
    }
    KORVEL_AVX512 static __m512 load(const CopyRows<float>& w, std::int64_t c, int k) {
        return _mm512_loadu_ps(w.w + copy_index<kLanes>(w, c, k));
    }
    KORVEL_AVX512 static __m512 load(const TensorRows& w, std::int64_t c, int k) {
        const std::int64_t lanes = std::min<std::int64_t>(w.valid - k * kLanes, kLanes);
        if (lanes <= 0) return _mm512_setzero_ps();
        const __m512i index =
            _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                               _mm512_set1_epi32(static_cast<int>(w.hidden)));
        const auto mask = static_cast<__mmask16>((1u << lanes) - 1u);
        return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, index, w.w + k * kLanes * w.hidden + c, 4);
    }

    // gh of rows [row, row + 16 N): from the bias, one fused multiply-add per column.
    template <int N, typename Weights>
    KORVEL_AVX512 static void rows_product(const Weights& weights, std::int64_t row, std::int64_t hidden,
                                           const float* h, const float* bias, float* gh) {
        const auto w = weights.rows(row);
        __m512 acc[N];
        for (int k = 0; k < N; ++k) acc[k] = _mm512_load_ps(bias + row + k * kLanes);
        for (std::int64_t c = 0; c < hidden; ++c) {
            const __m512 hc = _mm512_set1_ps(h[c]);
            for (int k = 0; k < N; ++k) acc[k] = _mm512_fmadd_ps(load(w, c, k), hc, acc[k]);
        }
        for (int k = 0; k < N; ++k) _mm512_store_ps(gh + row + k * kLanes, acc[k]);
    }

    KORVEL_AVX512 static void gates(const float* gi, const float* gh, const float* h, const float* ones, float* out,
                                    std::int64_t hidden) {
        for (std::int64_t i = 0; i < hidden; i += kLanes) {
            const std::int64_t lanes = std::min<std::int64_t>(kLanes, hidden - i);
            const auto m = static_cast<__mmask16>((1u << lanes) - 1u);
            const __m512 r =
                sigmoid_avx512(_mm512_add_ps(_mm512_maskz_loadu_ps(m, gi + i), _mm512_maskz_loadu_ps(m, gh + i)));
            const __m512 z = sigmoid_avx512(
                _mm512_add_ps(_mm512_maskz_loadu_ps(m, gi + hidden + i), _mm512_maskz_loadu_ps(m, gh + hidden + i)));
            const __m512 pre = _mm512_add_ps(_mm512_maskz_loadu_ps(m, gi + 2 * hidden + i),
                                             _mm512_mul_ps(r, _mm512_maskz_loadu_ps(m, gh + 2 * hidden + i)));
            const __m512 n = tanh_avx512(pre);
            const __m512 keep = _mm512_mul_ps(z, _mm512_maskz_loadu_ps(m, h + i));
            _mm512_mask_storeu_ps(
                out + i, m,
                _mm512_add_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, ones + i), z), n), keep));
        }
    }
};

struct Avx2Kernel {
    static constexpr int kLanes = 8;
    static constexpr int kAccumulators = 12;
    static constexpr std::int64_t kSpan = kAccumulators * kLanes;  // one block

    KORVEL_AVX2 static __m256 load(const CopyRows<std::uint16_t>& w, std::int64_t c, int k) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w.w + copy_index<kLanes>(w, c, k))));
    }
    KORVEL_AVX2 static __m256 load(const CopyRows<float>& w, std::int64_t c, int k) {
        return _mm256_loadu_ps(w.w + copy_index<kLanes>(w, c, k));
    }
    KORVEL_AVX2 static __m256 load(const TensorRows& w, std::int64_t c, int k) {
        const auto lanes = static_cast<int>(std::min<std::int64_t>(w.valid - k * kLanes, kLanes));
        if (lanes <= 0) return _mm256_setzero_ps();
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i index = _mm256_mullo_epi32(lane, _mm256_set1_epi32(static_cast<int>(w.hidden)));
        const __m256 mask = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), lane));
        return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), w.w + k * kLanes * w.hidden + c, index, mask, 4);
    }

    template <int N, typename Weights>
    KORVEL_AVX2 static void rows_product(const Weights& weights, std::int64_t row, std::int64_t hidden, const float* h,
                                         const float* bias, float* gh) {
        const auto w = weights.rows(row);
        __m256 acc[N];
        for (int k = 0; k < N; ++k) acc[k] = _mm256_load_ps(bias + row + k * kLanes);
        for (std::int64_t c = 0; c < hidden; ++c) {
            const __m256 hc = _mm256_set1_ps(h[c]);
            for (int k = 0; k < N; ++k) acc[k] = _mm256_fmadd_ps(load(w, c, k), hc, acc[k]);
        }
        for (int k = 0; k < N; ++k) _mm256_store_ps(gh + row + k * kLanes, acc[k]);
    }

    KORVEL_AVX2 static void gates(const float* gi, const float* gh, const float* h, const float* ones, float* out,
                                  std::int64_t hidden) {
        std::int64_t i = 0;
        for (; i + kLanes <= hidden; i += kLanes) lanes(gi + i, gh + i, h + i, ones + i, out + i, hidden);
        if (i < hidden) {
            // The tail through padded lane blocks, so every value takes the same path.
            const std::int64_t n = hidden - i;
            alignas(32) float gate_in[3 * kLanes] = {}, gate_h[3 * kLanes] = {};
            alignas(32) float state[kLanes] = {}, one[kLanes] = {}, result[kLanes];
            for (int g = 0; g < 3; ++g) {
                std::copy_n(gi + g * hidden + i, n, gate_in + g * kLanes);
                std::copy_n(gh + g * hidden + i, n, gate_h + g * kLanes);
            }
            std::copy_n(h + i, n, state);
            std::copy_n(ones + i, n, one);
            lanes(gate_in, gate_h, state, one, result, kLanes);
            std::copy_n(result, n, out + i);
        }
    }

    // Eight lanes of the gates; the three gate blocks `stride` apart.
    KORVEL_AVX2 static void lanes(const float* gi, const float* gh, const float* h, const float* ones, float* out,
                                  std::int64_t stride) {
        const __m256 r = sigmoid_avx2(_mm256_add_ps(_mm256_loadu_ps(gi), _mm256_loadu_ps(gh)));
        const __m256 z = sigmoid_avx2(_mm256_add_ps(_mm256_loadu_ps(gi + stride), _mm256_loadu_ps(gh + stride)));
        const __m256 pre =
            _mm256_add_ps(_mm256_loadu_ps(gi + 2 * stride), _mm256_mul_ps(r, _mm256_loadu_ps(gh + 2 * stride)));
        const __m256 n = tanh_avx2(pre);
        const __m256 keep = _mm256_mul_ps(z, _mm256_loadu_ps(h));
        _mm256_storeu_ps(out, _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(ones), z), n), keep));
    }
};

}  // namespace

void rnnoise_gru_steps_avx2(const RnnoiseGruRun& run) { run_kernel<Avx2Kernel>(run); }
void rnnoise_gru_steps_avx512(const RnnoiseGruRun& run) { run_kernel<Avx512Kernel>(run); }

}  // namespace engine::enhance

#endif
