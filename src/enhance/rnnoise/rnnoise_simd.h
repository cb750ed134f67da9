// Vector helpers of the RNNoise CPU kernels (AVX2 with FMA and F16C, and
// AVX-512), for functions compiled for that target and called only when the
// processor has it.
#pragma once

#include "runtime/cpu_isa.h"

#ifdef KORVEL_X86_KERNELS
#include <immintrin.h>

#define KORVEL_RNNOISE_SIMD 1

namespace engine::enhance::simd {

#define KORVEL_AVX2 KORVEL_TARGET_AVX2
#define KORVEL_AVX512 KORVEL_TARGET_AVX512

// exp(x) for every lane: Cody-Waite reduction by ln 2 and a degree-6
// polynomial, within about 2 ulp of the C library over the clamped range.
// A NaN lane stays NaN.
KORVEL_AVX2 inline __m256 exp_avx2(__m256 x) {
    x = _mm256_min_ps(_mm256_set1_ps(88.3762626647949f), _mm256_max_ps(_mm256_set1_ps(-87.3365447504f), x));
    const __m256 fx = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    const __m256 r2 = _mm256_mul_ps(r, r);
    const __m256 y = _mm256_add_ps(_mm256_fmadd_ps(p, r2, r), _mm256_set1_ps(1.0f));
    const __m256i n = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(n));
}

KORVEL_AVX2 inline __m256 sigmoid_avx2(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    return _mm256_div_ps(one, _mm256_add_ps(one, exp_avx2(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

// tanh(x) = 2 sigmoid(2x) - 1.
KORVEL_AVX2 inline __m256 tanh_avx2(__m256 x) {
    const __m256 two = _mm256_set1_ps(2.0f);
    return _mm256_sub_ps(_mm256_mul_ps(two, sigmoid_avx2(_mm256_mul_ps(two, x))), _mm256_set1_ps(1.0f));
}

// The same three at 16 lanes, step for step. All-lanes masked forms: the
// plain forms of these intrinsics start from an undefined register, which
// gcc 12 reports as maybe uninitialized.
inline constexpr __mmask16 kAllLanes = 0xFFFF;

KORVEL_AVX512 inline __m512 exp_avx512(__m512 x) {
    x = _mm512_maskz_min_ps(kAllLanes, _mm512_set1_ps(88.3762626647949f),
                            _mm512_maskz_max_ps(kAllLanes, _mm512_set1_ps(-87.3365447504f), x));
    const __m512 fx = _mm512_maskz_roundscale_ps(kAllLanes, _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                                 _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(fx, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(fx, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    const __m512 r2 = _mm512_mul_ps(r, r);
    const __m512 y = _mm512_add_ps(_mm512_fmadd_ps(p, r2, r), _mm512_set1_ps(1.0f));
    const __m512i n = _mm512_maskz_slli_epi32(
        kAllLanes, _mm512_add_epi32(_mm512_maskz_cvtps_epi32(kAllLanes, fx), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(y, _mm512_castsi512_ps(n));
}

KORVEL_AVX512 inline __m512 sigmoid_avx512(__m512 x) {
    const __m512 one = _mm512_set1_ps(1.0f);
    return _mm512_div_ps(one, _mm512_add_ps(one, exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), x))));
}

KORVEL_AVX512 inline __m512 tanh_avx512(__m512 x) {
    const __m512 two = _mm512_set1_ps(2.0f);
    return _mm512_sub_ps(_mm512_mul_ps(two, sigmoid_avx512(_mm512_mul_ps(two, x))), _mm512_set1_ps(1.0f));
}

}  // namespace engine::enhance::simd

#endif
