#pragma once

// CPU kernels of the operators and types that korvel adds to ggml.

#include "ggml.h"
#include "ggml-ext.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ggml_compute_params;

// 1: the CPU computes this node, 0: it cannot, -1: neither the operator nor
// any operand type is one of the additions (the caller decides).
int ggml_cpu_ext_supports_op(const struct ggml_tensor * op);

// Ends the process with a clear message when a node would hand a tensor of an
// in-band-scaled type to a kernel that has no converter for it.
void ggml_cpu_ext_check_node(const struct ggml_tensor * node);

// Work-buffer size of an added operator or of a product with GGML_TYPE_I2_S
// weights; false for every other node.
bool ggml_cpu_ext_work_size(const struct ggml_tensor * node, int n_tasks, size_t * size);

// Computes the added operators (not GGML_OP_MUL_MAT_PACK4, which is
// GGML_OP_MUL_MAT's kernel).
void ggml_compute_forward_ext(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// GGML_OP_MUL_MAT with GGML_TYPE_I2_S weights and F32 activations.
void ggml_compute_forward_mul_mat_i2_s(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// GGML_UNARY_OP_ROUND_BF16.
void ggml_compute_forward_round_bf16(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// After a same-type copy: carries the in-band scale of the source over.
void ggml_compute_forward_dup_inband(const struct ggml_compute_params * params, struct ggml_tensor * dst);

// Turns F32 staging values into the int8 values of an GGML_TYPE_I8_S result
// with one tensor-wide scale; every thread of the group must call it.
void requantize_to_i8_s(
        const struct ggml_compute_params * params, struct ggml_tensor * dst,
        const float * staging, float * thread_max, int64_t row_stride, int64_t nrows,
        int64_t col_begin, int64_t col_end, float local_max, bool non_negative);

#ifdef __cplusplus
}
#endif
