// In-band-scaled integer types and the graph builders of korvel's operators.

#include "ggml-ext.h"
#include "ggml-impl.h"

#include <stdatomic.h>
#include <math.h>
#include <string.h>

// ---------------------------------------------------------------------------
// in-band scale

size_t ggml_type_inband_scale_size(enum ggml_type type) {
    // Only GGML_TYPE_I8_S and GGML_TYPE_I2_S report a nonzero size, so callers can use a result of
    // 0 to test whether a type carries an in-band scale at all.
    return (type == GGML_TYPE_I8_S || type == GGML_TYPE_I2_S) ? GGML_INBAND_SCALE_SIZE : 0;
}

// Returns a pointer into the last GGML_INBAND_SCALE_SIZE bytes of the byte range that ggml_nbytes
// reports for the allocated tensor. Every view of that tensor therefore shares one scale, even
// when the view covers only part of the data.
float * ggml_get_inband_scale(const struct ggml_tensor * tensor) {
    GGML_ASSERT(ggml_type_inband_scale_size(tensor->type) > 0 && "type has no in-band scale");
    // the scale belongs to the allocated tensor, which a view only looks into
    const struct ggml_tensor * base = tensor->view_src != NULL ? tensor->view_src : tensor;
    // A view must have the same type as the tensor it looks into; otherwise the base would hold no
    // scale to read.
    GGML_ASSERT(base->type == tensor->type && "type has no in-band scale");
    // Contiguity makes the end of the ggml_nbytes range the end of the stored data, so the
    // computed offset lands on the scale.
    GGML_ASSERT(ggml_is_contiguous(base));
    GGML_ASSERT(base->data != NULL);
    return (float *) ((char *) base->data + ggml_nbytes(base) - GGML_INBAND_SCALE_SIZE);
}

// ---------------------------------------------------------------------------
// conversions

// nearest integer, ties to even (|v| <= 2^22)
static inline int ext_nearest_int(float v) {
    // Adding this constant moves v into a float range where the low mantissa bits hold the integer
    // part. The FPU's default round-to-nearest-even step does the rounding, and masking and
    // subtracting then recover the signed result. For example, 2.5 gives 2, 3.5 gives 4 and -1.4
    // gives -1.
    float f = v + 12582912.0f;
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}

// Returns 0 for n == 0 or an all-zero input, which the quantizers treat as "scale 0".
static float ext_max_abs(const float * x, int64_t n) {
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        const float a = fabsf(x[i]);
        if (a > m) {
            m = a;
        }
    }
    return m;
}

// Ternary quantizer with the scale set to the largest magnitude. Each block of 128 values takes 32
// bytes, and byte j%32 of a block packs the 2-bit codes of elements j, j+32, j+64 and j+96, from
// the high bits down. For example, element 70 of a block goes to byte 6 at shift 2. The output is
// n/4 code bytes followed by the float scale.
size_t quantize_i2_s(const float * src, void * dst, int64_t n) {
    GGML_ASSERT(n >= 0 && n % 128 == 0);

    const float a   = ext_max_abs(src, n);
    // If every input is zero, inv stays 0, every code becomes the zero code and the stored scale
    // is 0.
    const float inv = a > 0.0f ? 1.0f / a : 0.0f;

    uint8_t * q = (uint8_t *) dst;
    // The codes are ORed into place, so all bytes must start cleared.
    memset(q, 0, (size_t) (n / 4));
    for (int64_t i = 0; i < n; ++i) {
        // The source is scaled to [-1, 1] and rounded, so 0.4·a becomes 0 and 0.6·a becomes 1. The
        // code v+1 maps -1, 0 and 1 to 0, 1 and 2.
        int v = ext_nearest_int(src[i] * inv);
        v = v < -1 ? -1 : (v > 1 ? 1 : v);
        const int64_t b = i / 128;
        const int     j = (int) (i % 128);
        q[b * 32 + j % 32] |= (uint8_t) ((v + 1) << (6 - 2 * (j / 32)));
    }
    // The scale sits directly after the n/4 code bytes, and the return value counts both parts.
    // For n = 128 that is 32 + GGML_INBAND_SCALE_SIZE.
    memcpy(q + n / 4, &a, sizeof(float));
    return (size_t) (n / 4) + GGML_INBAND_SCALE_SIZE;
}

void dequantize_i2_s(const void * src, float * dst, int64_t n) {
    GGML_ASSERT(n >= 0 && n % 128 == 0);

    // Code 3 is never written by quantize_i2_s; it decodes as 0.
    static const float value[4] = { -1.0f, 0.0f, 1.0f, 0.0f };
    const uint8_t * q = (const uint8_t *) src;
    float s;
    // (n/128)*32 equals n/4, the same offset at which quantize_i2_s stored the scale.
    memcpy(&s, q + (n / 128) * 32, sizeof(float));
    for (int64_t i = 0; i < n; ++i) {
        const int64_t b = i / 128;
        const int     j = (int) (i % 128);
        const int code = (q[b * 32 + j % 32] >> (6 - 2 * (j / 32))) & 3;
        dst[i] = s * value[code];
    }
}

// Symmetric int8 quantization with s = max|x|/127. For example, a maximum of 2.54 gives s = 0.02,
// so -1.0 becomes -50. Results are clamped to ±127, so -128 never appears. The function returns s,
// and an all-zero row gives s = 0 with all codes 0.
static float ext_quantize_i8(const float * src, int8_t * dst, int64_t n) {
    const float s   = ext_max_abs(src, n) / 127.0f;
    const float inv = s > 0.0f ? 1.0f / s : 0.0f;
    for (int64_t i = 0; i < n; ++i) {
        int v = ext_nearest_int(src[i] * inv);
        dst[i] = (int8_t) (v < -127 ? -127 : (v > 127 ? 127 : v));
    }
    return s;
}

// Writes n int8 codes and then the float scale at dst + n, so dst needs n + GGML_INBAND_SCALE_SIZE
// bytes.
size_t quantize_i8_s(const float * src, int8_t * dst, int64_t n) {
    GGML_ASSERT(n >= 0);
    const float s = ext_quantize_i8(src, dst, n);
    memcpy(dst + n, &s, sizeof(float));
    return (size_t) n + GGML_INBAND_SCALE_SIZE;
}

// Reads the scale from just past the n codes, which matches the layout that quantize_i8_s writes.
void dequantize_i8_s(const int8_t * src, float * dst, int64_t n) {
    GGML_ASSERT(n >= 0);
    float s;
    memcpy(&s, src + n, sizeof(float));
    for (int64_t i = 0; i < n; ++i) {
        dst[i] = (float) src[i] * s;
    }
}

// Same quantization as ext_quantize_i8, but the scale goes to *scale instead of into the buffer.
// *sum is the total of the rounded int8 codes, not of the source floats.
void quantize_i8_row_with_sum(const float * src, int8_t * dst, int64_t n, float * scale, int32_t * sum) {
    *scale = ext_quantize_i8(src, dst, n);
    int32_t t = 0;
    for (int64_t i = 0; i < n; ++i) {
        t += dst[i];
    }
    *sum = t;
}

// The caller supplies the reciprocal scale. Values are clamped before rounding, so the output
// always lies in [lo, 127]. With non_negative set, a scaled -3.0 becomes 0 instead of -3.
void quantize_f32_to_i8(int8_t * dst, const float * src, int64_t n, float inv_scale, bool non_negative) {
    const float lo = non_negative ? 0.0f : -127.0f;
    for (int64_t i = 0; i < n; ++i) {
        float v = src[i] * inv_scale;
        v = v < lo ? lo : (v > 127.0f ? 127.0f : v);
        dst[i] = (int8_t) ext_nearest_int(v);
    }
}

// ---------------------------------------------------------------------------
// graph builders

static inline bool ggml_can_mul_mat(const struct ggml_tensor * t0, const struct ggml_tensor * t1) {
    // The inner dimension must match, and b's third and fourth dimensions must be whole multiples
    // of a's so that a can be broadcast across them.
    return (t0->ne[0]           == t1->ne[0])  &&
           (t1->ne[2]%t0->ne[2] == 0)          &&
           (t1->ne[3]%t0->ne[3] == 0);
}

// The result is F32 with ne = {rows of a, rows of b, b->ne[2], b->ne[3]}. a must have a row count
// divisible by 4, so 4096 rows pass and 4098 rows fail the assert.
struct ggml_tensor * ggml_mul_mat_pack4(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));
    GGML_ASSERT(a->ne[1] % 4 == 0);

    const int64_t ne[4] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);

    result->op     = GGML_OP_MUL_MAT_PACK4;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

struct ggml_tensor * ggml_im2col_fast_1d(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type) {
    // Shape, type and op params come from ggml_im2col unchanged; only the op tag is swapped so
    // that a different kernel computes the node.
    struct ggml_tensor * result = ggml_im2col(ctx, a, b, s0, s1, p0, p1, d0, d1, is_2D, dst_type);
    result->op = GGML_OP_IM2COL_FAST_1D;
    return result;
}

struct ggml_tensor * ggml_conv_1d_fast(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, int s0, int p0, int d0) {
    // Uses no second-axis stride, padding or dilation, and the columns take the kernel's type.
    struct ggml_tensor * im2col = ggml_im2col_fast_1d(ctx, a, b, s0, 0, p0, 0, d0, 0, false, a->type); // [N, OW, IC*K]

    // In ggml_mul_mat the result's ne[0] follows the first operand's rows, so the product has ne =
    // {N*OW, OC}.
    struct ggml_tensor * result = ggml_mul_mat(ctx,
            ggml_reshape_2d(ctx, im2col, im2col->ne[0], im2col->ne[2] * im2col->ne[1]), // [N*OW, IC*K]
            ggml_reshape_2d(ctx, a, a->ne[0] * a->ne[1], a->ne[2]));                    // [OC, IC*K]

    const int64_t OW = im2col->ne[1];
    const int64_t OC = a->ne[2];
    const int64_t N  = im2col->ne[2];
    // With one batch, the product's rows are already ordered by ow inside each output channel, so
    // a reshape is enough and no copy is made.
    if (N == 1) {
        return ggml_reshape_3d(ctx, result, OW, OC, 1);                                 // [1, OC, OW]
    }
    // the product's rows run over (n, ow): [OC, N*OW] -> [OC, N, OW] -> [N, OC, OW]
    return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, result, OW, N, OC), 0, 2, 1, 3));
}

struct ggml_tensor * ggml_round_bf16(struct ggml_context * ctx, struct ggml_tensor * a) {
    GGML_ASSERT(a->type == GGML_TYPE_F32 || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16);
    GGML_ASSERT(ggml_is_contiguous_rows(a));

    // The output is always F32, whatever the input type, and keeps a's shape.
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne);
    // Stored as a generic unary node whose first op param names the unary op.
    ggml_set_op_params_i32(result, 0, (int32_t) GGML_UNARY_OP_ROUND_BF16);

    result->op     = GGML_OP_UNARY;
    result->src[0] = a;
    return result;
}

struct ggml_tensor * ggml_sage_attn2(
        struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k, struct ggml_tensor * v,
        float scale, bool flag) {
    // Head size must be 64 or 128, K and V must share length and head count, and Q's head count
    // must be a multiple of K's. The result is F16 with ne = {head size, Q heads, Q rows, batch},
    // so heads come before rows, unlike q. Op param 0 holds scale and op param 1 holds flag as 0
    // or 1.
    GGML_ASSERT(q->type == GGML_TYPE_F16);
    GGML_ASSERT(k->type == GGML_TYPE_F16);
    GGML_ASSERT(v->type == GGML_TYPE_F16);
    GGML_ASSERT(ggml_is_contiguous(q));
    GGML_ASSERT(ggml_is_contiguous(k));
    GGML_ASSERT(ggml_is_contiguous(v));
    GGML_ASSERT(q->ne[0] == k->ne[0]);
    GGML_ASSERT(q->ne[0] == v->ne[0]);
    GGML_ASSERT(k->ne[1] == v->ne[1]);
    GGML_ASSERT(k->ne[2] == v->ne[2]);
    GGML_ASSERT(q->ne[3] == k->ne[3]);
    GGML_ASSERT(q->ne[3] == v->ne[3]);
    GGML_ASSERT(q->ne[2] % k->ne[2] == 0);
    GGML_ASSERT(q->ne[0] == 64 || q->ne[0] == 128);
    GGML_ASSERT(scale > 0.0f);

    const int64_t ne[4] = { v->ne[0], q->ne[2], q->ne[1], q->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F16, 4, ne);
    ggml_set_op_params_f32(result, 0, scale);
    ggml_set_op_params_i32(result, 1, flag ? 1 : 0);

    result->op     = GGML_OP_SAGE_ATTN2;
    result->src[0] = q;
    result->src[1] = k;
    result->src[2] = v;
    return result;
}

struct ggml_tensor * ggml_sage_attn2_i8(
        struct ggml_context * ctx, struct ggml_tensor * q_i8, struct ggml_tensor * k_i8, struct ggml_tensor * v,
        struct ggml_tensor * q_scale, struct ggml_tensor * k_scale, float scale, bool flag) {
    GGML_ASSERT(q_i8->type == GGML_TYPE_I8);
    GGML_ASSERT(k_i8->type == GGML_TYPE_I8);
    GGML_ASSERT(v->type == GGML_TYPE_F16);
    GGML_ASSERT(q_scale->type == GGML_TYPE_F32);
    GGML_ASSERT(k_scale->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(q_i8));
    GGML_ASSERT(ggml_is_contiguous(k_i8));
    GGML_ASSERT(ggml_is_contiguous(v));
    GGML_ASSERT(ggml_is_contiguous(q_scale));
    GGML_ASSERT(ggml_is_contiguous(k_scale));
    GGML_ASSERT(q_i8->ne[0] == k_i8->ne[0]);
    GGML_ASSERT(q_i8->ne[0] == v->ne[0]);
    GGML_ASSERT(k_i8->ne[1] == v->ne[1]);
    GGML_ASSERT(k_i8->ne[2] == v->ne[2]);
    GGML_ASSERT(q_i8->ne[3] == k_i8->ne[3]);
    GGML_ASSERT(q_i8->ne[3] == v->ne[3]);
    GGML_ASSERT(q_i8->ne[2] % k_i8->ne[2] == 0);
    GGML_ASSERT(q_i8->ne[0] == 64 || q_i8->ne[0] == 128);
    // q_scale holds 4 entries for every started block of 128 query rows, and k_scale holds one
    // entry for every started block of 64 key rows, per head and batch. For 300 rows that is 12
    // and 5 entries.
    GGML_ASSERT(q_scale->ne[0] == ((q_i8->ne[1] + 127) / 128) * 4);
    GGML_ASSERT(q_scale->ne[1] == q_i8->ne[2]);
    GGML_ASSERT(q_scale->ne[2] == q_i8->ne[3]);
    GGML_ASSERT(k_scale->ne[0] == (k_i8->ne[1] + 63) / 64);
    GGML_ASSERT(k_scale->ne[1] == k_i8->ne[2]);
    GGML_ASSERT(k_scale->ne[2] == k_i8->ne[3]);
    GGML_ASSERT(scale > 0.0f);

    const int64_t ne[4] = { v->ne[0], q_i8->ne[2], q_i8->ne[1], q_i8->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F16, 4, ne);
    ggml_set_op_params_f32(result, 0, scale);
    ggml_set_op_params_i32(result, 1, flag ? 1 : 0);

    result->op     = GGML_OP_SAGE_ATTN2_I8;
    result->src[0] = q_i8;
    result->src[1] = k_i8;
    result->src[2] = v;
    result->src[3] = q_scale;
    result->src[4] = k_scale;
    return result;
}

struct ggml_tensor * ggml_convrot_linear(
        struct ggml_context * ctx, struct ggml_tensor * weight_i8, struct ggml_tensor * input,
        struct ggml_tensor * weight_scale, struct ggml_tensor * bias, int group_size) {
    // Each row of weight_i8 holds the in_features weights of one output, so the result's ne[0] is
    // out_features.
    const int64_t in_features  = weight_i8->ne[0];
    const int64_t out_features = weight_i8->ne[1];

    GGML_ASSERT(weight_i8->type == GGML_TYPE_I8);
    GGML_ASSERT(input->type == GGML_TYPE_F32);
    GGML_ASSERT(weight_scale->type == GGML_TYPE_F32);
    GGML_ASSERT(bias == NULL || bias->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(weight_i8));
    GGML_ASSERT(ggml_is_contiguous(input));
    GGML_ASSERT(ggml_is_contiguous(weight_scale));
    GGML_ASSERT(bias == NULL || ggml_is_contiguous(bias));
    GGML_ASSERT(group_size > 0);
    GGML_ASSERT(input->ne[0] == in_features);
    // Groups must tile the input width exactly; for example, 4096 features work with a group_size
    // of 128 but not 100.
    GGML_ASSERT(in_features % group_size == 0);
    GGML_ASSERT(ggml_nelements(weight_scale) == out_features);
    GGML_ASSERT(bias == NULL || bias->ne[0] == out_features);

    const int64_t ne[4] = { out_features, input->ne[1], input->ne[2], input->ne[3] };
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne);
    ggml_set_op_params_i32(result, 0, group_size);

    result->op     = GGML_OP_CONVROT_LINEAR;
    result->src[0] = weight_i8;
    result->src[1] = input;
    result->src[2] = weight_scale;
    // Without a bias, src[3] stays NULL.
    result->src[3] = bias;
    return result;
}

struct ggml_tensor * ggml_add_scaled(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * scale) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    GGML_ASSERT(scale->type == GGML_TYPE_F32);
    GGML_ASSERT(scale->ne[0] == a->ne[0]);

    // The result keeps a's type and shape. scale must supply one F32 value per ne[0] position.
    struct ggml_tensor * result = ggml_new_tensor(ctx, a->type, GGML_MAX_DIMS, a->ne);

    result->op     = GGML_OP_ADD_SCALED;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = scale;
    return result;
}

struct ggml_tensor * ggml_rms_norm_scaled(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * scale, float eps) {
    GGML_ASSERT(a->type == GGML_TYPE_I8_S);
    GGML_ASSERT(scale->type == GGML_TYPE_F32);
    GGML_ASSERT(scale->ne[0] == a->ne[0]);
    GGML_ASSERT(eps > 0.0f);

    // I8_S in and I8_S out; eps is stored as op param 0.
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_I8_S, GGML_MAX_DIMS, a->ne);
    ggml_set_op_params_f32(result, 0, eps);

    result->op     = GGML_OP_RMS_NORM_SCALED;
    result->src[0] = a;
    result->src[1] = scale;
    return result;
}

static struct ggml_tensor * ext_mul_mat_add_impl(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * bias,
        enum ggml_op op) {
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(a->type == GGML_TYPE_I8_S);
    GGML_ASSERT(b->type == GGML_TYPE_I8_S);
    GGML_ASSERT(bias->type == GGML_TYPE_F32);
    // The bias length normally equals a's row count, which is the output width. When a has a
    // single row but more than one slice along ne[2], the bias length equals a->ne[2] instead, so
    // a = {64, 1, 16} needs 16 bias values.
    GGML_ASSERT(bias->ne[0] == (a->ne[1] == 1 && a->ne[2] > 1 ? a->ne[2] : a->ne[1]));

    const int64_t ne[4] = { a->ne[1], b->ne[1], b->ne[2], b->ne[3] };
    // The output is I8_S even though the bias is F32.
    struct ggml_tensor * result = ggml_new_tensor(ctx, GGML_TYPE_I8_S, 4, ne);

    result->op     = op;
    result->src[0] = a;
    result->src[1] = b;
    result->src[2] = bias;
    return result;
}

struct ggml_tensor * ggml_mul_mat_add(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * bias) {
    return ext_mul_mat_add_impl(ctx, a, b, bias, GGML_OP_MUL_MAT_ADD);
}

struct ggml_tensor * ggml_mul_mat_add_relu(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, struct ggml_tensor * bias) {
    return ext_mul_mat_add_impl(ctx, a, b, bias, GGML_OP_MUL_MAT_ADD_RELU);
}

struct ggml_tensor * ggml_im2col_asym(
        struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
        int s0, int s1, int p0_left, int p0_right, int p1, int d0, int d1, bool is_2D, enum ggml_type dst_type) {
    if (is_2D) {
        GGML_ASSERT(a->ne[2] == b->ne[2]);
    } else {
        GGML_ASSERT(a->ne[1] == b->ne[1]);
        GGML_ASSERT(b->ne[3] == 1);
    }

    const int64_t OH = is_2D ? (b->ne[1] + 2 * p1 - d1 * (a->ne[1] - 1) - 1) / s1 + 1 : 0;
    // Left and right padding enter the width separately, while height uses a symmetric p1. For a
    // width of 10, padding 1 and 2, a kernel of 3, d0 = 1 and s0 = 1, OW = (10 + 3 - 2 - 1)/1 + 1
    // = 11.
    const int64_t OW = (b->ne[0] + p0_left + p0_right - d0 * (a->ne[0] - 1) - 1) / s0 + 1;

    GGML_ASSERT((!is_2D || OH > 0) && "b too small compared to a");
    GGML_ASSERT((OW > 0)           && "b too small compared to a");

    // 1D gives {IC*K, OW, N, 1}; 2D gives {IC*KH*KW, OW, OH, N}.
    const int64_t ne[4] = {
        is_2D ? (a->ne[2] * a->ne[1] * a->ne[0]) : a->ne[1] * a->ne[0],
        OW,
        is_2D ? OH : b->ne[2],
        is_2D ?      b->ne[3] : 1,
    };

    struct ggml_tensor * result = ggml_new_tensor(ctx, dst_type, 4, ne);
    // The order is s0, s1, p0_left, p0_right, d0, d1, is_2D, p1. p1 comes last, so the kernel must
    // read it at index 7.
    const int32_t params[] = { s0, s1, p0_left, p0_right, d0, d1, is_2D ? 1 : 0, p1 };
    ggml_set_op_params(result, params, sizeof(params));

    result->op     = GGML_OP_IM2COL_ASYM;
    result->src[0] = a;
    result->src[1] = b;
    return result;
}

// A single process-wide switch, on by default; atomic access lets threads set and read it without
// a lock.
static atomic_bool ggml_ext_busy_cap_on = true;

void ggml_ext_set_busy_cap(bool enabled) { atomic_store(&ggml_ext_busy_cap_on, enabled); }

bool ggml_ext_busy_cap(void) { return atomic_load(&ggml_ext_busy_cap_on); }
