#include "enhance/rnnoise/rnnoise_gru.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "enhance/rnnoise/rnnoise_simd.h"

namespace engine::enhance {
namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Gates and new state of one step from gi, gh (3H each) and the state h.
void gru_gates_generic(const float* gi, const float* gh, const float* h, const float* ones, float* out,
                       std::int64_t hidden) {
    for (std::int64_t i = 0; i < hidden; ++i) {
        const float r = sigmoid(gi[i] + gh[i]);
        const float z = sigmoid(gi[hidden + i] + gh[hidden + i]);
        const float n = 2.0f * sigmoid(2.0f * (gi[2 * hidden + i] + r * gh[2 * hidden + i])) - 1.0f;
        out[i] = (ones[i] - z) * n + z * h[i];
    }
}

void check_run(const RnnoiseGruRun& run) {
    if (run.hidden < 1 || run.hidden > kRnnoiseMaxGruHidden || run.steps < 0 ||
        run.input_stride < static_cast<std::size_t>(3 * run.hidden)) {
        throw std::invalid_argument("RNNoise tensor size mismatch: gru recurrence");
    }
}

#ifdef KORVEL_RNNOISE_SIMD

using namespace simd;

// Sums of eight accumulators, lane j holding the total of acc[j].
KORVEL_AVX2 inline __m256 sum_eight(const __m256* acc) {
    const __m256 t0 = _mm256_hadd_ps(acc[0], acc[1]);
    const __m256 t1 = _mm256_hadd_ps(acc[2], acc[3]);
    const __m256 t2 = _mm256_hadd_ps(acc[4], acc[5]);
    const __m256 t3 = _mm256_hadd_ps(acc[6], acc[7]);
    const __m256 u0 = _mm256_hadd_ps(t0, t1);
    const __m256 u1 = _mm256_hadd_ps(t2, t3);
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

// Eight consecutive weights as floats, from each storage form.
struct F32Weights {
    const float* w;
    KORVEL_AVX2 __m256 load(std::int64_t i) const { return _mm256_loadu_ps(w + i); }
};
struct F16Weights {
    const std::uint16_t* w;
    KORVEL_AVX2 __m256 load(std::int64_t i) const {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)));
    }
};

// gh = W h + b for `rows` rows (a multiple of 8) of `cols` (a multiple of 8).
// The matrix is larger than the core's L2 cache in F32; sweeping it in the
// opposite direction on alternate steps starts each sweep on the rows the
// previous one left in cache.
template <typename Weights>
KORVEL_AVX2 void hidden_product_avx2(const Weights& w, const float* b, const float* h, float* gh, std::int64_t rows,
                                     std::int64_t cols, bool descending) {
    const std::int64_t blocks = rows / 8;
    for (std::int64_t k = 0; k < blocks; ++k) {
        const std::int64_t row0 = (descending ? blocks - 1 - k : k) * 8;
        const std::int64_t base = row0 * cols;
        __m256 acc[8];
        for (__m256& a : acc) a = _mm256_setzero_ps();
        for (std::int64_t c = 0; c < cols; c += 8) {
            const __m256 hv = _mm256_loadu_ps(h + c);
            for (int j = 0; j < 8; ++j) acc[j] = _mm256_fmadd_ps(w.load(base + j * cols + c), hv, acc[j]);
        }
        _mm256_storeu_ps(gh + row0, _mm256_add_ps(sum_eight(acc), _mm256_loadu_ps(b + row0)));
    }
}

KORVEL_AVX2 void gru_gates_avx2(const float* gi, const float* gh, const float* h, const float* ones, float* out,
                                std::int64_t hidden) {
    for (std::int64_t i = 0; i < hidden; i += 8) {
        const __m256 r = sigmoid_avx2(_mm256_add_ps(_mm256_loadu_ps(gi + i), _mm256_loadu_ps(gh + i)));
        const __m256 z =
            sigmoid_avx2(_mm256_add_ps(_mm256_loadu_ps(gi + hidden + i), _mm256_loadu_ps(gh + hidden + i)));
        const __m256 pre =
            _mm256_add_ps(_mm256_loadu_ps(gi + 2 * hidden + i), _mm256_mul_ps(r, _mm256_loadu_ps(gh + 2 * hidden + i)));
        const __m256 n = tanh_avx2(pre);
        const __m256 keep = _mm256_mul_ps(z, _mm256_loadu_ps(h + i));
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(ones + i), z), n), keep));
    }
}

template <typename Weights>
KORVEL_AVX2 void gru_steps_avx2(const RnnoiseGruRun& run, const Weights& weights) {
    alignas(32) float gh[3 * kRnnoiseMaxGruHidden];
    const std::int64_t hidden = run.hidden;
    const float* h = run.initial_state;
    for (std::int64_t t = 0; t < run.steps; ++t) {
        hidden_product_avx2(weights, run.hidden_bias, h, gh, 3 * hidden, hidden, (t & 1) != 0);
        float* out = run.states + t * hidden;
        gru_gates_avx2(run.input_projection + static_cast<std::size_t>(t) * run.input_stride, gh, h, run.ones, out,
                       hidden);
        h = out;
    }
}

void gru_run_avx2(const RnnoiseGruRun& run) {
    const RnnoiseGruPack* pack = run.pack;
    const std::size_t count = static_cast<std::size_t>(3 * run.hidden * run.hidden);
    if (pack != nullptr && pack->kind == RnnoiseGruWeightKind::F16 && pack->f16.size() == count) {
        gru_steps_avx2(run, F16Weights{pack->f16.data()});
    } else {
        gru_steps_avx2(run, F32Weights{run.hidden_weight});
    }
}

#endif

void recurrence_op(ggml_tensor* dst, int ith, int /*nth*/, void* userdata) {
    if (ith != 0) return;
    const ggml_tensor* gi = dst->src[0];
    RnnoiseGruRun run;
    run.input_projection = static_cast<const float*>(gi->data);
    run.input_stride = gi->nb[1] / sizeof(float);
    run.hidden_weight = static_cast<const float*>(dst->src[1]->data);
    run.hidden_bias = static_cast<const float*>(dst->src[2]->data);
    run.initial_state = static_cast<const float*>(dst->src[3]->data);
    run.ones = static_cast<const float*>(dst->src[4]->data);
    run.states = static_cast<float*>(dst->data);
    run.steps = dst->ne[1];
    run.hidden = dst->ne[0];
    run.pack = static_cast<const RnnoiseGruPack*>(userdata);
    rnnoise_gru_run(run);
}

bool is_f32_vector(const ggml_tensor* t, std::int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace

void rnnoise_gru_run_generic(const RnnoiseGruRun& run) {
    check_run(run);
    const std::int64_t hidden = run.hidden;
    float gh[3 * kRnnoiseMaxGruHidden];
    const float* h = run.initial_state;
    for (std::int64_t t = 0; t < run.steps; ++t) {
        for (std::int64_t r = 0; r < 3 * hidden; ++r) {
            const float* w = run.hidden_weight + r * hidden;
            float sum = 0.0f;
            for (std::int64_t c = 0; c < hidden; ++c) sum += w[c] * h[c];
            gh[r] = sum + run.hidden_bias[r];
        }
        float* out = run.states + t * hidden;
        gru_gates_generic(run.input_projection + static_cast<std::size_t>(t) * run.input_stride, gh, h, run.ones, out,
                          hidden);
        h = out;
    }
}

void rnnoise_gru_run(const RnnoiseGruRun& run) {
#ifdef KORVEL_RNNOISE_SIMD
    if (run.hidden % 8 == 0 && has_avx2_fma_f16c()) {
        check_run(run);
        gru_run_avx2(run);
        return;
    }
#endif
    rnnoise_gru_run_generic(run);
}

ggml_tensor* rnnoise_gru_recurrence(ggml_context* ctx, ggml_tensor* input_projection, ggml_tensor* initial_state,
                                    ggml_tensor* ones, const RnnoiseGruLayer& layer) {
    const std::int64_t hidden = layer.hidden_size;
    ggml_tensor* weight = layer.hidden_projection.params.weight.tensor;
    ggml_tensor* bias =
        layer.hidden_projection.params.bias.has_value() ? layer.hidden_projection.params.bias->tensor : nullptr;
    const bool fits = hidden >= 1 && hidden <= kRnnoiseMaxGruHidden && input_projection != nullptr &&
                      input_projection->type == GGML_TYPE_F32 && input_projection->ne[0] == 3 * hidden &&
                      input_projection->nb[0] == sizeof(float) && ggml_nrows(input_projection) >= 1 &&
                      input_projection->ne[2] == 1 && input_projection->ne[3] == 1 && weight != nullptr &&
                      weight->type == GGML_TYPE_F32 && ggml_is_contiguous(weight) && weight->ne[0] == hidden &&
                      weight->ne[1] == 3 * hidden && is_f32_vector(bias, 3 * hidden) &&
                      is_f32_vector(initial_state, hidden) && is_f32_vector(ones, hidden);
    if (!fits) throw std::runtime_error("RNNoise tensor size mismatch: gru recurrence");
    ggml_tensor* args[] = {input_projection, weight, bias, initial_state, ones};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, hidden, input_projection->ne[1], 1, 1, args, 5, recurrence_op, 1,
                          const_cast<RnnoiseGruPack*>(&layer.hidden_pack));
}

}  // namespace engine::enhance
