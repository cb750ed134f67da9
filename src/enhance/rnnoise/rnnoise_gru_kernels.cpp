#include "enhance/rnnoise/rnnoise_gru_kernels.h"

#include <algorithm>
#include <cstring>

#include "enhance/rnnoise/rnnoise_simd.h"

#ifdef KORVEL_RNNOISE_SIMD

namespace engine::enhance {
namespace {

using namespace simd;

constexpr std::int64_t kGroup = RnnoiseGruPack::kRowGroup;
constexpr std::int64_t kBlockRows = RnnoiseGruPack::kBlockRows;
constexpr std::int64_t kScratch = 3 * kRnnoiseMaxGruHidden + kGroup;

// Where the weights of rows from `row` on are in a copy: within a block,
// consecutive rows of a column side by side, columns `stride` apart; the
// next block `next_block` further.
struct PackedRows {
    std::size_t first = 0;
    std::int64_t stride = 0;
    std::int64_t next_block = 0;
};
PackedRows packed_rows(const RnnoiseGruPack& pack, std::int64_t row) {
    return {pack.offset(row, 0), pack.block_rows(row), kBlockRows * pack.hidden};
}

// Offset of vector k (of `Lanes` rows) of column c. A run of vectors crosses
// a block boundary only from a block's first row, through whole blocks.
template <int Lanes>
inline std::int64_t copy_index(const PackedRows& at, std::int64_t c, int k) {
    constexpr int per_block = static_cast<int>(kBlockRows) / Lanes;
    return (k / per_block) * at.next_block + c * at.stride + (k % per_block) * Lanes;
}

// Rows [0, padded) in spans of `span` rows (whole blocks of the copy's
// layout), the order reversed on alternate steps: each sweep starts on the
// rows the previous one left in cache.
template <typename Span>
void for_each_span(std::int64_t padded, std::int64_t span, bool descending, Span&& visit) {
    const std::int64_t spans = (padded + span - 1) / span;
    for (std::int64_t i = 0; i < spans; ++i) {
        const std::int64_t first = (descending ? spans - 1 - i : i) * span;
        visit(first, std::min(span, padded - first));
    }
}

// The step loop around an instruction set's hidden product and gates.
template <typename Kernel, typename Weights>
void run_steps(const RnnoiseGruRun& run, const Weights& weights) {
    alignas(64) float bias[kScratch];
    alignas(64) float gh[kScratch];
    const std::int64_t hidden = run.hidden;
    const std::int64_t padded = (3 * hidden + kGroup - 1) / kGroup * kGroup;
    std::fill(bias, bias + padded, 0.0f);
    std::copy(run.hidden_bias, run.hidden_bias + 3 * hidden, bias);
    const float* h = run.initial_state;
    for (std::int64_t t = 0; t < run.steps; ++t) {
        const float* gi = run.input_projection + static_cast<std::size_t>(t) * run.input_stride;
        // The step's input row, fetched while the product runs: the sweep
        // through the weights pushes it out of cache.
        for (std::int64_t i = 0; i < 3 * hidden; i += 16)
            _mm_prefetch(reinterpret_cast<const char*>(gi + i), _MM_HINT_T0);
        for_each_span(padded, Kernel::kSpan, (t & 1) != 0, [&](std::int64_t first, std::int64_t rows) {
            Kernel::span(weights, first, rows, hidden, h, bias, gh);
        });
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
            run_steps<Kernel>(run, typename Kernel::F16Copy{pack});
        } else {
            run_steps<Kernel>(run, typename Kernel::F32Copy{pack});
        }
    } else {
        run_steps<Kernel>(run, typename Kernel::Tensor{run.hidden_weight, 3 * run.hidden});
    }
}

struct Avx512Kernel {
    static constexpr int kLanes = 16;
    static constexpr int kAccumulators = 12;
    static constexpr std::int64_t kSpan = kAccumulators * kLanes;  // two blocks

    struct F16Copy {
        const RnnoiseGruPack* pack;
        struct Rows {
            const std::uint16_t* w;
            PackedRows at;
            KORVEL_AVX512 __m512 load(std::int64_t c, int k) const {
                return _mm512_maskz_cvtph_ps(
                    kAllLanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + copy_index<kLanes>(at, c, k))));
            }
        };
        Rows rows(std::int64_t row, std::int64_t /*hidden*/) const {
            const PackedRows at = packed_rows(*pack, row);
            return {pack->f16.data() + at.first, at};
        }
    };
    struct F32Copy {
        const RnnoiseGruPack* pack;
        struct Rows {
            const float* w;
            PackedRows at;
            KORVEL_AVX512 __m512 load(std::int64_t c, int k) const {
                return _mm512_loadu_ps(w + copy_index<kLanes>(at, c, k));
            }
        };
        Rows rows(std::int64_t row, std::int64_t /*hidden*/) const {
            const PackedRows at = packed_rows(*pack, row);
            return {pack->f32.data() + at.first, at};
        }
    };
    struct Tensor {
        const float* w;
        std::int64_t matrix_rows;
        struct Rows {
            const float* w;
            std::int64_t hidden;
            std::int64_t valid;  // rows of the pass inside the matrix
            KORVEL_AVX512 __m512 load(std::int64_t c, int k) const {
                const __m512i index =
                    _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                       _mm512_set1_epi32(static_cast<int>(hidden)));
                const std::int64_t lanes = std::min<std::int64_t>(valid - k * kLanes, kLanes);
                if (lanes <= 0) return _mm512_setzero_ps();
                const __mmask16 mask = static_cast<__mmask16>((1u << lanes) - 1u);
                return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, index, w + k * kLanes * hidden + c, 4);
            }
        };
        Rows rows(std::int64_t row, std::int64_t hidden) const {
            return {w + std::min(row, matrix_rows) * hidden, hidden, matrix_rows - row};
        }
    };

    // gh of rows [row, row + 16 N): from the bias, one fused multiply-add per column.
    template <int N, typename Weights>
    KORVEL_AVX512 static void rows_product(const Weights& weights, std::int64_t row, std::int64_t hidden,
                                           const float* h, const float* bias, float* gh) {
        const auto w = weights.rows(row, hidden);
        __m512 acc[N];
        for (int k = 0; k < N; ++k) acc[k] = _mm512_load_ps(bias + row + k * kLanes);
        for (std::int64_t c = 0; c < hidden; ++c) {
            const __m512 hc = _mm512_set1_ps(h[c]);
            for (int k = 0; k < N; ++k) acc[k] = _mm512_fmadd_ps(w.load(c, k), hc, acc[k]);
        }
        for (int k = 0; k < N; ++k) _mm512_store_ps(gh + row + k * kLanes, acc[k]);
    }

    // Rows [first, first + rows): whole spans in one pass, the rest block by block.
    template <typename Weights>
    KORVEL_AVX512 static void span(const Weights& weights, std::int64_t first, std::int64_t rows, std::int64_t hidden,
                                   const float* h, const float* bias, float* gh) {
        if (rows == kSpan) return rows_product<kAccumulators>(weights, first, hidden, h, bias, gh);
        for (std::int64_t block = first; block < first + rows; block += kBlockRows) {
            const std::int64_t end = std::min(block + kBlockRows, first + rows);
            std::int64_t row = block;
            for (; row + 4 * kLanes <= end; row += 4 * kLanes) rows_product<4>(weights, row, hidden, h, bias, gh);
            for (; row < end; row += kLanes) rows_product<1>(weights, row, hidden, h, bias, gh);
        }
    }

    KORVEL_AVX512 static void gates(const float* gi, const float* gh, const float* h, const float* ones, float* out,
                                    std::int64_t hidden) {
        for (std::int64_t i = 0; i < hidden; i += kLanes) {
            const std::int64_t lanes = std::min<std::int64_t>(kLanes, hidden - i);
            const __mmask16 m = static_cast<__mmask16>((1u << lanes) - 1u);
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

    struct F16Copy {
        const RnnoiseGruPack* pack;
        struct Rows {
            const std::uint16_t* w;
            PackedRows at;
            KORVEL_AVX2 __m256 load(std::int64_t c, int k) const {
                return _mm256_cvtph_ps(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + copy_index<kLanes>(at, c, k))));
            }
        };
        Rows rows(std::int64_t row, std::int64_t /*hidden*/) const {
            const PackedRows at = packed_rows(*pack, row);
            return {pack->f16.data() + at.first, at};
        }
    };
    struct F32Copy {
        const RnnoiseGruPack* pack;
        struct Rows {
            const float* w;
            PackedRows at;
            KORVEL_AVX2 __m256 load(std::int64_t c, int k) const {
                return _mm256_loadu_ps(w + copy_index<kLanes>(at, c, k));
            }
        };
        Rows rows(std::int64_t row, std::int64_t /*hidden*/) const {
            const PackedRows at = packed_rows(*pack, row);
            return {pack->f32.data() + at.first, at};
        }
    };
    struct Tensor {
        const float* w;
        std::int64_t matrix_rows;
        struct Rows {
            const float* w;
            std::int64_t hidden;
            std::int64_t valid;
            KORVEL_AVX2 __m256 load(std::int64_t c, int k) const {
                const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
                const __m256i index = _mm256_mullo_epi32(lane, _mm256_set1_epi32(static_cast<int>(hidden)));
                const auto lanes = static_cast<int>(std::min<std::int64_t>(valid - k * kLanes, kLanes));
                if (lanes <= 0) return _mm256_setzero_ps();
                const __m256 mask = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), lane));
                return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), w + k * kLanes * hidden + c, index, mask, 4);
            }
        };
        Rows rows(std::int64_t row, std::int64_t hidden) const {
            return {w + std::min(row, matrix_rows) * hidden, hidden, matrix_rows - row};
        }
    };

    template <int N, typename Weights>
    KORVEL_AVX2 static void rows_product(const Weights& weights, std::int64_t row, std::int64_t hidden, const float* h,
                                         const float* bias, float* gh) {
        const auto w = weights.rows(row, hidden);
        __m256 acc[N];
        for (int k = 0; k < N; ++k) acc[k] = _mm256_load_ps(bias + row + k * kLanes);
        for (std::int64_t c = 0; c < hidden; ++c) {
            const __m256 hc = _mm256_set1_ps(h[c]);
            for (int k = 0; k < N; ++k) acc[k] = _mm256_fmadd_ps(w.load(c, k), hc, acc[k]);
        }
        for (int k = 0; k < N; ++k) _mm256_store_ps(gh + row + k * kLanes, acc[k]);
    }

    // Rows [first, first + rows): whole spans in one pass, the rest block by block.
    template <typename Weights>
    KORVEL_AVX2 static void span(const Weights& weights, std::int64_t first, std::int64_t rows, std::int64_t hidden,
                                 const float* h, const float* bias, float* gh) {
        if (rows == kSpan) return rows_product<kAccumulators>(weights, first, hidden, h, bias, gh);
        for (std::int64_t block = first; block < first + rows; block += kBlockRows) {
            const std::int64_t end = std::min(block + kBlockRows, first + rows);
            std::int64_t row = block;
            for (; row + 4 * kLanes <= end; row += 4 * kLanes) rows_product<4>(weights, row, hidden, h, bias, gh);
            for (; row < end; row += kLanes) rows_product<1>(weights, row, hidden, h, bias, gh);
        }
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
