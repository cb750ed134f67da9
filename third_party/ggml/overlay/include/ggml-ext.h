#pragma once

// Tensor types and operators added to ggml for korvel.
//
// GGML_TYPE_I8_S (signed 8-bit values) and GGML_TYPE_I2_S (ternary values,
// two bits each) carry one float scale for the whole tensor in a 32-byte
// in-band area directly after the element data; ggml_nbytes includes it.

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GGML_INBAND_SCALE_SIZE 32

// --- in-band scale -----------------------------------------------------------

// 32 for GGML_TYPE_I8_S and GGML_TYPE_I2_S, 0 for every other type.
GGML_API size_t ggml_type_inband_scale_size(enum ggml_type type);

// Pointer to the scale of a tensor of an in-band-scaled type. For a view the
// scale of the tensor it views is returned (the scale is tensor-wide), so a
// view that covers only part of its source still reaches the right scale.
// The area follows the data directly, so the pointer may be unaligned: read
// and write the value with memcpy.
GGML_API float * ggml_get_inband_scale(const struct ggml_tensor * tensor);

// --- conversions (whole tensors; the in-band area follows the data) ----------

// n must be a multiple of 128; returns n/4 + 32.
GGML_API size_t quantize_i2_s  (const float * src, void * dst, int64_t n);
GGML_API void   dequantize_i2_s(const void * src, float * dst, int64_t n);
// returns n + 32.
GGML_API size_t quantize_i8_s  (const float * src, int8_t * dst, int64_t n);
GGML_API void   dequantize_i8_s(const int8_t * src, float * dst, int64_t n);

// One activation row to int8 (scale = max|x| / 127), with the sum of the
// quantised values; no in-band area.
GGML_API void quantize_i8_row_with_sum(const float * src, int8_t * dst, int64_t n, float * scale, int32_t * sum);
// q = rint(clamp(x * inv_scale, non_negative ? 0 : -127, 127)).
GGML_API void quantize_f32_to_i8(int8_t * dst, const float * src, int64_t n, float inv_scale, bool non_negative);

// --- integer dot kernels (CPU backend) ----------------------------------------

// out[r*out_stride] = sum_k code_k(x row r) * y[k] with the raw 2-bit codes
// (0, 1, 2); x rows are x_row_stride bytes apart; n must be a multiple of 128.
GGML_API void ggml_vec_dot_i2_s_i8(int n, int32_t * out, size_t out_stride, const void * x, size_t x_row_stride, const int8_t * y, int nrows);
// out[r*out_stride] = sum_k x_r[k] * y[k].
GGML_API void ggml_vec_dot_i8_i8  (int n, int32_t * out, size_t out_stride, const void * x, size_t x_row_stride, const int8_t * y, int nrows);
// Portable versions of the two kernels above (same integer results).
GGML_API void ggml_vec_dot_i2_s_i8_generic(int n, int32_t * out, size_t out_stride, const void * x, size_t x_row_stride, const int8_t * y, int nrows);
GGML_API void ggml_vec_dot_i8_i8_generic  (int n, int32_t * out, size_t out_stride, const void * x, size_t x_row_stride, const int8_t * y, int nrows);

// --- graph builders -------------------------------------------------------------

// ggml_mul_mat for accelerator kernels that want a->ne[1] % 4 == 0; same result.
GGML_API struct ggml_tensor * ggml_mul_mat_pack4(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b);

// ggml_im2col with the node marked for the dedicated 1-D kernels.
GGML_API struct ggml_tensor * ggml_im2col_fast_1d(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type);

// ggml_conv_1d built on ggml_im2col_fast_1d: kernel a [K, IC, OC], input b [IW, IC, N] -> F32 [OW, OC, N]
// (for N > 1 the product is permuted into that layout).
GGML_API struct ggml_tensor * ggml_conv_1d_fast(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0, int p0, int d0);

// Rounds every value to bf16 precision (nearest, ties to even); F32 result.
GGML_API struct ggml_tensor * ggml_round_bf16(struct ggml_context * ctx, struct ggml_tensor * a);

// Attention and int8 linear operators computed only by accelerator backends.
GGML_API struct ggml_tensor * ggml_sage_attn2(
        struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k, struct ggml_tensor * v,
        float scale, bool flag);
GGML_API struct ggml_tensor * ggml_sage_attn2_i8(
        struct ggml_context * ctx, struct ggml_tensor * q_i8, struct ggml_tensor * k_i8, struct ggml_tensor * v,
        struct ggml_tensor * q_scale, struct ggml_tensor * k_scale, float scale, bool flag);
GGML_API struct ggml_tensor * ggml_convrot_linear(
        struct ggml_context * ctx, struct ggml_tensor * weight_i8, struct ggml_tensor * input,
        struct ggml_tensor * weight_scale, struct ggml_tensor * bias, int group_size);

// int8 operators on GGML_TYPE_I8_S tensors (results are GGML_TYPE_I8_S).
// a * scale[i0] + b, scale an F32 vector along dimension 0.
GGML_API struct ggml_tensor * ggml_add_scaled(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * scale);
// rms_norm(a, eps) * scale[i0].
GGML_API struct ggml_tensor * ggml_rms_norm_scaled(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * scale, float eps);
// a * b + bias (a depthwise product when a->ne[1] == 1 && a->ne[2] > 1).
GGML_API struct ggml_tensor * ggml_mul_mat_add(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * bias);
GGML_API struct ggml_tensor * ggml_mul_mat_add_relu(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * bias);
// im2col with separate left and right padding along dimension 0 (CPU: 1-D only).
GGML_API struct ggml_tensor * ggml_im2col_asym(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int p0_left, int p0_right, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type);

// The CPU backend starts fewer threads than a computation asks for when other
// processes keep the CPUs busy (on by default; tests that must exercise a
// given team size turn it off).
GGML_API void ggml_ext_set_busy_cap(bool enabled);
GGML_API bool ggml_ext_busy_cap(void);

// The number of threads a CPU graph computation starts when `n_threads` are
// asked for: fewer when other processes keep the CPUs busy (a fork-join team
// larger than the idle CPUs waits at every barrier for a thread the system has
// not scheduled), never fewer than one, and `n_threads` with the cap off.
// Loops outside ggml that run beside its graphs follow the same policy.
GGML_API int ggml_cpu_ext_team_size(int n_threads);

#ifdef __cplusplus
}
#endif
