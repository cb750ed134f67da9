/*
 * Applies tanh or sigmoid to float arrays. When built with KORVEL_RNNOISE_SIMD and the CPU reports
 * AVX2 at run time, eight values go through one vector kernel at a time; otherwise a scalar loop
 * runs.
 */
#include "enhance/rnnoise/rnnoise_activation.h"

#include <cmath>

#include "enhance/rnnoise/rnnoise_simd.h"

namespace engine::enhance {
namespace {

#ifdef KORVEL_RNNOISE_SIMD
template <__m256 (*F)(__m256)>
KORVEL_AVX2 void values_avx2(const float* in, float* out, std::size_t n) {
    std::size_t i = 0;
    // Unaligned loads and stores allow any array, and in-place use works because each block is
    // read before it is written. For n = 20, indices 0–15 run in two blocks and 4 values remain.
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

}  // namespace

// For very negative x, exp overflows to infinity and the result becomes 0.
float rnnoise_sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// At x = 0 this gives 2/2 − 1 = 0. It tends to 1 for large x, and to −1 once the exponential
// overflows.
float rnnoise_tanh(float x) { return 2.0f / (1.0f + std::exp(-2.0f * x)) - 1.0f; }

void rnnoise_tanh_values(const float* in, float* out, std::size_t n) {
#ifdef KORVEL_RNNOISE_SIMD
    if (runtime::cpu_isa_supported(runtime::CpuIsa::Avx2)) {
        values_avx2<simd::tanh_avx2>(in, out, n);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = rnnoise_tanh(in[i]);
}

void rnnoise_sigmoid_values(const float* in, float* out, std::size_t n) {
#ifdef KORVEL_RNNOISE_SIMD
    if (runtime::cpu_isa_supported(runtime::CpuIsa::Avx2)) {
        values_avx2<simd::sigmoid_avx2>(in, out, n);
        return;
    }
#endif
    for (std::size_t i = 0; i < n; ++i) out[i] = rnnoise_sigmoid(in[i]);
}

}  // namespace engine::enhance
