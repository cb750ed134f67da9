#include "enhance/rnnoise/rnnoise_activation.h"

#include <cmath>
#include <stdexcept>

#include "enhance/rnnoise/rnnoise_simd.h"

namespace engine::enhance {
namespace {

float tanh_generic(float x) { return 2.0f / (1.0f + std::exp(-2.0f * x)) - 1.0f; }
float sigmoid_generic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

#ifdef KORVEL_RNNOISE_SIMD
template <__m256 (*F)(__m256)>
KORVEL_AVX2 void values_avx2(const float* in, float* out, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, F(_mm256_loadu_ps(in + i)));
    if (i < n) {
        // The tail through a padded lane block, so every value takes the same path.
        alignas(32) float lanes[8] = {};
        for (std::size_t j = i; j < n; ++j) lanes[j - i] = in[j];
        _mm256_store_ps(lanes, F(_mm256_load_ps(lanes)));
        for (std::size_t j = i; j < n; ++j) out[j] = lanes[j - i];
    }
}
#endif

void tanh_op(ggml_tensor* dst, const ggml_tensor* a, int ith, int /*nth*/, void* /*userdata*/) {
    if (ith != 0) return;
    rnnoise_tanh_values(static_cast<const float*>(a->data), static_cast<float*>(dst->data),
                        static_cast<std::size_t>(ggml_nelements(dst)));
}

}  // namespace

void rnnoise_tanh_values(const float* in, float* out, std::size_t n) {
#ifdef KORVEL_RNNOISE_SIMD
    if (simd::has_avx2_fma_f16c()) {
        values_avx2<simd::tanh_avx2>(in, out, n);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = tanh_generic(in[i]);
}

void rnnoise_sigmoid_values(const float* in, float* out, std::size_t n) {
#ifdef KORVEL_RNNOISE_SIMD
    if (simd::has_avx2_fma_f16c()) {
        values_avx2<simd::sigmoid_avx2>(in, out, n);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = sigmoid_generic(in[i]);
}

ggml_tensor* rnnoise_tanh(ggml_context* ctx, ggml_tensor* input) {
    if (input == nullptr || input->type != GGML_TYPE_F32) {
        throw std::runtime_error("RNNoise tensor size mismatch: tanh input");
    }
    if (!ggml_is_contiguous(input)) input = ggml_cont(ctx, input);
    return ggml_map_custom1(ctx, input, tanh_op, 1, nullptr);
}

}  // namespace engine::enhance
