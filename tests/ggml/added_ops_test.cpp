// The operators added to ggml: numbers and names, the fast 1-D convolution,
// the packed matrix product, rounding to bf16 and the accelerator-only builders.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml/cpu_graph.h"

using korvel_test::CpuGraph;
using korvel_test::random_floats;

// Pins the enum numbers, names and symbols of the added operators and of ggml's own operators
// around them. Any shift in the enum order changes a number here.
TEST(AddedOps, NumbersNamesAndSymbols) {
    struct Row {
        ggml_op op;
        int number;
        const char* name;
        const char* symbol;
    };
    // MUL_MAT_PACK4 at 30 follows MUL_MAT at 29 and moves MUL_MAT_ID to 31; the same holds around
    // each inserted operator.
    const Row rows[] = {
        {GGML_OP_MUL_MAT_PACK4, 30, "MUL_MAT_PACK4", "X*Y"},
        {GGML_OP_IM2COL_FAST_1D, 54, "IM2COL_FAST_1D", "im2col(x)"},
        {GGML_OP_COL2IM_1D, 57, "COL2IM_1D", "col2im_1d(x)"},
        {GGML_OP_SAGE_ATTN2, 77, "SAGE_ATTN2", "sage_attn2(q, k, v)"},
        {GGML_OP_SAGE_ATTN2_I8, 78, "SAGE_ATTN2_I8", "sage_attn2_i8(q_i8, k_i8, v, q_scale, k_scale)"},
        {GGML_OP_CONVROT_LINEAR, 101, "CONVROT_LINEAR", "convrot_linear(weight_i8, input, weight_scale, bias)"},
        {GGML_OP_ADD_SCALED, 102, "ADD_SCALED", "a*scale+b"},
        {GGML_OP_RMS_NORM_SCALED, 103, "RMS_NORM_SCALED", "rms_norm(x)*scale"},
        {GGML_OP_MUL_MAT_ADD, 104, "MUL_MAT_ADD", "a*b+bias"},
        {GGML_OP_MUL_MAT_ADD_RELU, 105, "MUL_MAT_ADD_RELU", "relu(a*b+bias)"},
        {GGML_OP_IM2COL_ASYM, 106, "IM2COL_ASYM", "im2col_asym(x)"},
        // ggml's own operators around them keep their order
        {GGML_OP_MUL_MAT, 29, "MUL_MAT", "X*Y"},
        {GGML_OP_MUL_MAT_ID, 31, "MUL_MAT_ID", "X[i]*Y"},
        {GGML_OP_IM2COL, 53, "IM2COL", "im2col(x)"},
        {GGML_OP_IM2COL_BACK, 55, "IM2COL_BACK", "im2col_back(x)"},
        {GGML_OP_FLASH_ATTN_EXT, 76, "FLASH_ATTN_EXT", "flash_attn_ext(x)"},
        {GGML_OP_FLASH_ATTN_BACK, 79, "FLASH_ATTN_BACK", "flash_attn_back(x)"},
        {GGML_OP_UNARY, 91, "UNARY", "unary(x)"},
        {GGML_OP_GLU, 100, "GLU", "glu(x)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(static_cast<int>(r.op), r.number) << r.name;
        EXPECT_STREQ(ggml_op_name(r.op), r.name);
        EXPECT_STREQ(ggml_op_symbol(r.op), r.symbol);
    }
    // 107 operators in all, the last being IM2COL_ASYM at 106; the unary operators end with
    // ROUND_BF16 at 22, making 23.
    EXPECT_EQ(GGML_OP_COUNT, 107);
    EXPECT_EQ(GGML_UNARY_OP_TRUNC, 21);
    EXPECT_EQ(GGML_UNARY_OP_ROUND_BF16, 22);
    EXPECT_EQ(GGML_UNARY_OP_COUNT, 23);
    EXPECT_STREQ(ggml_unary_op_name(GGML_UNARY_OP_ROUND_BF16), "ROUND_BF16");
}

namespace {

// A depth-first search over src that returns t itself first, then the first match in source order,
// or null. Null source slots end their branch.
const ggml_tensor* find_op(const ggml_tensor* t, ggml_op op) {
    if (t == nullptr || t->op == op) return t;
    for (const ggml_tensor* src : t->src) {
        if (const ggml_tensor* found = find_op(src, op)) return found;
    }
    return nullptr;
}

// out[n][oc][ow] = sum over ic, k of w[oc][ic][k] * x[n][ic][ow*s0 - p0 + k*d0]
std::vector<float> conv1d_reference(const std::vector<float>& w, const std::vector<float>& x, int K, int IC, int OC,
                                    int IW, int N, int s0, int p0, int d0, int* ow_out) {
    // IW 10, p0 1, d0 1, K 3, s0 1 gives (10 + 2 − 2 − 1)/1 + 1 = 10. IW 17, p0 4, d0 2, K 5, s0 2
    // gives 16/2 + 1 = 9.
    const int OW = (IW + 2 * p0 - d0 * (K - 1) - 1) / s0 + 1;
    *ow_out = OW;
    std::vector<float> out(static_cast<size_t>(N) * OC * OW, 0.0f);
    for (int n = 0; n < N; ++n)
        for (int oc = 0; oc < OC; ++oc)
            for (int ow = 0; ow < OW; ++ow) {
                // Sums in double, so the reference adds little rounding of its own.
                double acc = 0.0;
                for (int ic = 0; ic < IC; ++ic)
                    for (int k = 0; k < K; ++k) {
                        const int iw = ow * s0 - p0 + k * d0;
                        // Taps outside the signal add nothing, which acts as zero padding.
                        if (iw >= 0 && iw < IW)
                            acc += static_cast<double>(w[(oc * IC + ic) * K + k]) * x[(n * IC + ic) * IW + iw];
                    }
                out[(n * OC + oc) * OW + ow] = static_cast<float>(acc);
            }
    return out;
}

}  // namespace

TEST(AddedOps, FastConv1dEqualsConv1dWithF16Kernel) {
    CpuGraph g;
    // ggml's order: K 3, IC 2, OC 4 for the kernel, then IW 10, IC 2, N 1 for the signal.
    ggml_tensor* w = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F16, 3, 2, 4);
    ggml_tensor* x = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 10, 2, 1);
    ggml_tensor* fast = ggml_conv_1d_fast(g.ctx(), w, x, 1, 1, 1);
    ggml_tensor* plain = ggml_conv_1d(g.ctx(), w, x, 1, 1, 1);
    ASSERT_EQ(fast->ne[0], 10);
    ASSERT_EQ(fast->ne[1], 4);
    ASSERT_EQ(fast->ne[2], 1);
    // the product's weight operand is the marked im2col node, in the kernel's type
    const ggml_tensor* im2col = fast->src[0]->src[0]->src[0];
    ASSERT_EQ(im2col->op, GGML_OP_IM2COL_FAST_1D);
    EXPECT_EQ(find_op(plain, GGML_OP_IM2COL)->type, GGML_TYPE_F16);
    EXPECT_EQ(im2col->type, GGML_TYPE_F16);

    // Along dim 2, the 40 fast outputs (10 × 4 × 1) come first and the 40 plain ones after, all in
    // one graph.
    ggml_tensor* both = ggml_concat(g.ctx(), fast, plain, 2);
    g.build(both);
    const auto wf = random_floats(24, 1);
    std::vector<ggml_fp16_t> wh(24);
    // The kernel is F16, so the floats are converted before upload.
    ggml_fp32_to_fp16_row(wf.data(), wh.data(), 24);
    CpuGraph::set(w, wh);
    CpuGraph::set(x, random_floats(20, 2));
    for (int threads : {1, 3}) {
        g.compute(threads);
        const auto out = CpuGraph::get<float>(both);
        // The two convolutions must agree exactly, with one thread and with three.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], out[40 + i]) << i;
    }
}

TEST(AddedOps, FastConv1dMatchesReference) {
    struct Case {
        ggml_type kernel;
        ggml_type input;
        int K, IC, OC, IW, N, s0, p0, d0;
    };
    // Case five gives OW = (6 + 6 − 6 − 1)/1 + 1 = 6, so the padding lets the longer kernel fit.
    const Case cases[] = {
        {GGML_TYPE_F32, GGML_TYPE_F32, 3, 2, 4, 10, 1, 1, 1, 1},  // the F32 kernel runs an F32 im2col
        {GGML_TYPE_F32, GGML_TYPE_F32, 5, 3, 2, 17, 2, 2, 4, 2},  // taps before and after the signal
        {GGML_TYPE_F32, GGML_TYPE_F32, 4, 1, 3, 9, 2, 3, 0, 1},
        {GGML_TYPE_F16, GGML_TYPE_F16, 3, 5, 2, 12, 2, 1, 2, 3},
        {GGML_TYPE_F16, GGML_TYPE_F32, 7, 2, 3, 6, 1, 1, 3, 1},  // kernel longer than the signal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "K " << c.K << " IW " << c.IW << " s0 " << c.s0 << " p0 " << c.p0 << " d0 "
                                        << c.d0);
        CpuGraph g;
        ggml_tensor* w = ggml_new_tensor_3d(g.ctx(), c.kernel, c.K, c.IC, c.OC);
        ggml_tensor* x = ggml_new_tensor_3d(g.ctx(), c.input, c.IW, c.IC, c.N);
        ggml_tensor* out = ggml_conv_1d_fast(g.ctx(), w, x, c.s0, c.p0, c.d0);
        ASSERT_NE(find_op(out, GGML_OP_IM2COL_FAST_1D), nullptr);
        // The im2col node takes the kernel's type even when the input is F32.
        EXPECT_EQ(find_op(out, GGML_OP_IM2COL_FAST_1D)->type, c.kernel);
        g.build(out);

        auto wf = random_floats(static_cast<size_t>(c.K) * c.IC * c.OC, 7);
        auto xf = random_floats(static_cast<size_t>(c.IW) * c.IC * c.N, 8);
        auto upload = [](ggml_tensor* t, std::vector<float>& v) {
            if (t->type == GGML_TYPE_F32) {
                CpuGraph::set(t, v);
                return;
            }
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            // The reference gets the values rounded to f16, so only the computation's own rounding
            // is measured.
            ggml_fp16_to_fp32_row(h.data(), v.data(),
                                  static_cast<int64_t>(v.size()));  // the reference sees the stored values
            CpuGraph::set(t, h);
        };
        upload(w, wf);
        upload(x, xf);
        int OW = 0;
        const auto ref = conv1d_reference(wf, xf, c.K, c.IC, c.OC, c.IW, c.N, c.s0, c.p0, c.d0, &OW);
        ASSERT_EQ(out->ne[0], OW);
        ASSERT_EQ(out->ne[1], c.OC);
        ASSERT_EQ(out->ne[2], c.N);
        // F16 storage and products leave errors near 1e-2, hence 2e-2.
        const float tol = c.kernel == GGML_TYPE_F32 ? 1e-5f : 2e-2f;
        for (int threads : {1, 3}) {
            g.compute(threads);
            const auto got = CpuGraph::get<float>(out);
            ASSERT_EQ(got.size(), ref.size());
            for (size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(got[i], ref[i], tol) << i;
        }
    }
}

TEST(AddedOps, PackedMatMulEqualsMatMul) {
    CpuGraph g;
    // 8 rows, a multiple of 4 as the packed product requires, each 40 long.
    ggml_tensor* a = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 40, 8);
    ggml_tensor* b = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, 40, 5, 2);
    ggml_tensor* packed = ggml_mul_mat_pack4(g.ctx(), a, b);
    ggml_mul_mat_set_prec(packed, GGML_PREC_F32);
    // The precision is stored in op_params[0].
    EXPECT_EQ(packed->op_params[0], GGML_PREC_F32);
    ggml_tensor* plain = ggml_mul_mat(g.ctx(), a, b);
    // 8 × 5 × 2 = 80 values from each product, joined along dim 3 into 160.
    ggml_tensor* both = ggml_concat(g.ctx(), packed, plain, 3);
    g.build(both);
    CpuGraph::set(a, random_floats(320, 3));
    CpuGraph::set(b, random_floats(400, 4));
    g.compute(3);
    const auto out = CpuGraph::get<float>(both);
    ASSERT_EQ(out.size(), 160u);
    for (int i = 0; i < 80; ++i) EXPECT_EQ(out[i], out[80 + i]) << i;
}

TEST(AddedOpsDeathTest, BuilderChecksAreFatal) {
    setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger attach in the dying child
    // ggml_init_params holds the memory size (64 KiB), no buffer and no_alloc = true, so tensors
    // get no data; only the builders run.
    ggml_init_params params{1 << 16, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a6 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 6);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 2);
    ggml_tensor* i32 = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
    // Six rows are not a multiple of 4, so the builder's assertion ends the process.
    EXPECT_DEATH(ggml_mul_mat_pack4(ctx, a6, b), "a->ne\\[1\\] % 4 == 0");
    // An I32 input is refused, and the assertion text mentions GGML_TYPE_BF16.
    EXPECT_DEATH(ggml_round_bf16(ctx, i32), "GGML_TYPE_BF16");
    // set_prec is refused on any node but the packed product.
    EXPECT_DEATH(ggml_mul_mat_set_prec(ggml_add(ctx, b, b), GGML_PREC_F32), "GGML_OP_MUL_MAT_PACK4");
    ggml_free(ctx);
}

namespace {

// The float's bits, read through memcpy so that no pointer aliasing is needed.
uint32_t bits_of(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

// Reads a float stored bit for bit in the integer op_params slot i.
float float_param(const ggml_tensor* t, int i) {
    float v;
    std::memcpy(&v, &t->op_params[i], sizeof(v));
    return v;
}

float float_of(uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof(v));
    return v;
}

}  // namespace

TEST(AddedOps, RoundBf16Table) {
    const std::vector<float> in = {
        1.00390625f,  // halfway between 1.0 and 1.0078125: the even one
        1.01171875f,  // halfway between 1.0078125 and 1.015625: the even one
        -0.0f,
        1.0f + 1.0f / 256 + 1.0f / 65536,  // just above halfway: up
        -3.14159265f,
        INFINITY,
        float_of(0x7F7FFFFFu),  // the largest float rounds up to infinity
        float_of(0x7FA00001u),  // signalling NaN: quiet, payload's top kept
        65504.0f,
    };
    // −3.14159265 is 0xC0490FDB, whose low half is below the halfway point, so it drops to
    // 0xC0490000. 65504 is 0x477FE000, whose low half 0xE000 is above it, so it rounds up to
    // 0x47800000, which is 65536.
    const std::vector<uint32_t> expected = {
        bits_of(1.0f),     bits_of(1.015625f), bits_of(-0.0f), bits_of(1.0078125f), 0xC0490000u,
        bits_of(INFINITY), bits_of(INFINITY),  0x7FE00000u,    0x47800000u,
    };

    CpuGraph g;
    const int64_t n = static_cast<int64_t>(in.size());
    ggml_tensor* x32 = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, n);
    ggml_tensor* x16 = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F16, 3);
    // F16 and BF16 inputs are rounded too, and their results come out F32.
    ggml_tensor* xb = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_BF16, 2);
    ggml_tensor* r32 = ggml_round_bf16(g.ctx(), x32);
    ggml_tensor* r16 = ggml_round_bf16(g.ctx(), x16);
    ggml_tensor* rb = ggml_round_bf16(g.ctx(), xb);
    EXPECT_EQ(r32->op, GGML_OP_UNARY);
    EXPECT_EQ(ggml_get_unary_op(r32), GGML_UNARY_OP_ROUND_BF16);
    EXPECT_EQ(r16->type, GGML_TYPE_F32);
    // Concatenated along dim 0: the 9 F32 results, then 3 from F16, then 2 from BF16, so the F16
    // results start at out[n].
    ggml_tensor* all = ggml_concat(g.ctx(), ggml_concat(g.ctx(), r32, r16, 0), rb, 0);
    g.build(all);
    CpuGraph::set(x32, in);
    // f16 1.0009765625 (1 + 2^-10) lies below bf16's halfway point; 3.0 is exact; 2049 rounds to 2048
    CpuGraph::set(x16, std::vector<ggml_fp16_t>{ggml_fp32_to_fp16(1.0009765625f), ggml_fp32_to_fp16(3.0f),
                                                ggml_fp32_to_fp16(2049.0f)});
    CpuGraph::set(xb, std::vector<ggml_bf16_t>{ggml_fp32_to_bf16(1.5f), ggml_bf16_t{0x7F81}});
    g.compute(2);
    const auto out = CpuGraph::get<float>(all);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bits_of(out[i]), expected[i]) << "value " << i;
    EXPECT_EQ(out[n + 0], 1.0f);
    EXPECT_EQ(out[n + 1], 3.0f);
    EXPECT_EQ(out[n + 2], 2048.0f);
    EXPECT_EQ(out[n + 3], 1.5f);
    EXPECT_EQ(bits_of(out[n + 4]), 0x7FC10000u);  // bf16 NaN gets its quiet bit
}

TEST(AddedOps, AcceleratorOnlyBuildersAndCpuSupport) {
    CpuGraph g;
    ggml_context* ctx = g.ctx();
    ggml_tensor* q = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 64, 10, 4, 1);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 64, 12, 2, 1);
    ggml_tensor* v = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 64, 12, 2, 1);
    // F16 q of 64 × 10 × 4 × 1 with k and v of 12 × 2; the scale is 0.125, and `true` is stored as
    // 1.
    ggml_tensor* sage = ggml_sage_attn2(ctx, q, k, v, 0.125f, true);
    EXPECT_EQ(sage->type, GGML_TYPE_F16);
    EXPECT_EQ(sage->ne[0], 64);
    // The result swaps q's dims 1 and 2: 4 then 10.
    EXPECT_EQ(sage->ne[1], 4);
    EXPECT_EQ(sage->ne[2], 10);
    // The scale is stored as float bits in op_params[0].
    EXPECT_EQ(float_param(sage, 0), 0.125f);
    EXPECT_EQ(sage->op_params[1], 1);

    ggml_tensor* qi = ggml_new_tensor_4d(ctx, GGML_TYPE_I8, 128, 130, 4, 1);
    ggml_tensor* ki = ggml_new_tensor_4d(ctx, GGML_TYPE_I8, 128, 65, 2, 1);
    ggml_tensor* vi = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 128, 65, 2, 1);
    ggml_tensor* qs = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 4, 1);
    ggml_tensor* ks = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 2, 1);
    ggml_tensor* sage8 = ggml_sage_attn2_i8(ctx, qi, ki, vi, qs, ks, 0.5f, false);
    EXPECT_EQ(sage8->ne[1], 4);
    EXPECT_EQ(sage8->ne[2], 130);
    // The key scale is the fifth source.
    EXPECT_EQ(sage8->src[4], ks);

    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, 32, 6);
    ggml_tensor* in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 5, 2);
    ggml_tensor* ws = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6);
    ggml_tensor* lin = ggml_convrot_linear(ctx, w, in, ws, nullptr, 16);
    EXPECT_EQ(lin->type, GGML_TYPE_F32);
    // The output's first dim is the weight's row count, 6; the others come from the input, and 16
    // goes into op_params[0].
    EXPECT_EQ(lin->ne[0], 6);
    EXPECT_EQ(lin->ne[1], 5);
    EXPECT_EQ(lin->ne[2], 2);
    EXPECT_EQ(lin->op_params[0], 16);

    ggml_tensor* cols = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 5);
    ggml_tensor* col2im = ggml_col2im_1d(ctx, cols, 2, 2, 1);
    EXPECT_EQ(col2im->ne[0], 9);
    EXPECT_EQ(col2im->ne[1], 2);

    ggml_tensor* kern = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 2, 4);
    ggml_tensor* sig = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 10, 8, 2, 1);
    // A 4-D kernel with the `true` flag builds a 2-D im2col, which the CPU refuses.
    ggml_tensor* im2col_2d = ggml_im2col_fast_1d(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 3, 2, 4), sig, 1, 1, 1,
                                                 1, 1, 1, true, GGML_TYPE_F32);
    // The CPU backend cannot run the three accelerator-only operators.
    EXPECT_FALSE(g.supports(sage));
    EXPECT_FALSE(g.supports(sage8));
    EXPECT_FALSE(g.supports(lin));
    EXPECT_FALSE(g.supports(im2col_2d));  // its kernel is 1-D only
    // col2im and the fast 1-D convolution run on the CPU.
    EXPECT_TRUE(g.supports(col2im));
    EXPECT_TRUE(g.supports(ggml_conv_1d_fast(ctx, kern, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 10, 2, 1), 1, 1, 1)));
}
