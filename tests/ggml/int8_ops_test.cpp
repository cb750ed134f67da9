// The int8 operators on in-band-scaled tensors and the ternary-weight matrix
// product, each against a plain float reference over the dequantised inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "ggml/cpu_graph.h"

using korvel_test::CpuGraph;
using korvel_test::random_floats;

namespace {

// Multi-threaded checks run at each of these counts; 3 and 8 split rows differently from 1, and
// the results must match byte for byte.
const int kThreadCounts[] = {1, 3, 8};

// An I8_S tensor's bytes (values then in-band area) and its dequantised values.
struct I8S {
    // The exact tensor image, element codes followed by the 32-byte in-band area, ready for
    // CpuGraph::set.
    std::vector<int8_t> bytes;
    // Code times scale, the numbers the operators actually see, so references are computed from
    // these rather than from the original floats.
    std::vector<float> values;
};

I8S make_i8s(const std::vector<float>& x) {
    I8S t;
    // Sized n + 32 so quantize_i8_s can put its scale after the codes; the scale is then read back
    // from offset n.
    t.bytes.assign(x.size() + 32, 0);
    quantize_i8_s(x.data(), t.bytes.data(), static_cast<int64_t>(x.size()));
    float s;
    std::memcpy(&s, t.bytes.data() + x.size(), sizeof(s));
    for (size_t i = 0; i < x.size(); ++i) t.values.push_back(t.bytes[i] * s);
    return t;
}

// The expected int8 result: one scale max|v| / 127 for the whole tensor.
struct Requantised {
    // Element codes only; the expected in-band area is represented by scale alone.
    std::vector<int8_t> q;
    float scale;
};

// Requantises a float reference: a = max |v|, scale a / 127, each value mapped to v * 127 / a,
// clamped to -127..127 or to 0..127 with relu, and rounded by nearbyint, halves to even in the
// default mode. The scale counts negative values even with relu. Example: v = {-2, 1} with relu
// gives scale 2 / 127 and codes 0 and 64. When a is 0, every code and the scale are 0.
Requantised requantise(const std::vector<double>& v, bool relu) {
    double a = 0.0;
    for (double x : v) a = std::max(a, std::fabs(x));
    Requantised r{{}, static_cast<float>(a / 127.0)};
    for (double x : v) {
        double y = a > 0.0 ? x * 127.0 / a : 0.0;
        y = std::min(127.0, std::max(relu ? 0.0 : -127.0, y));
        r.q.push_back(static_cast<int8_t>(std::nearbyint(y)));
    }
    return r;
}

// Computes out at 1, 3 and 8 threads; every run must give the same bytes,
// within one step of the reference values and with the reference scale.
void expect_i8s_result(CpuGraph& g, ggml_tensor* out, const Requantised& ref) {
    // first stays empty until the first thread count has run; every later run must equal that
    // result exactly.
    std::vector<int8_t> first;
    for (int threads : kThreadCounts) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        g.compute(threads);
        const auto got = CpuGraph::get<int8_t>(out);
        // got includes the in-band area, so its size is the element count plus 32.
        ASSERT_EQ(got.size(), ref.q.size() + 32);
        float scale;
        std::memcpy(&scale, got.data() + ref.q.size(), sizeof(scale));
        // Tolerance scales with the reference scale, with a floor of 1e-6 for small scales.
        EXPECT_NEAR(scale, ref.scale, 1e-6f * std::max(1.0f, ref.scale));
        int off_by_one = 0;
        for (size_t i = 0; i < ref.q.size(); ++i) {
            // An element may differ by at most one step, since the kernel and the double reference
            // can round a near-tie differently.
            ASSERT_LE(std::abs(got[i] - ref.q[i]), 1) << "element " << i;
            off_by_one += got[i] != ref.q[i];
        }
        // The bound is one element in 50 plus one, for example 8 of the 370 in the add test.
        EXPECT_LE(off_by_one, static_cast<int>(ref.q.size() / 50 + 1));  // only rounding ties may differ
        if (first.empty()) first = got;
        EXPECT_EQ(got, first);
    }
}

// ne1 and ne2 default to 1, so one helper makes vectors, matrices and stacks.
ggml_tensor* new_i8s(CpuGraph& g, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
    return ggml_new_tensor_3d(g.ctx(), GGML_TYPE_I8_S, ne0, ne1, ne2);
}

}  // namespace

TEST(Int8Ops, AddScaledMatchesReference) {
    CpuGraph g;
    ggml_tensor* a = new_i8s(g, 37, 5, 2);
    ggml_tensor* b = new_i8s(g, 37, 5, 2);
    ggml_tensor* scale = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 37);
    // out = a * scale + b elementwise, with the 37-entry scale repeated along ne0; the result is
    // I8_S with a tensor-wide scale of its own.
    ggml_tensor* out = ggml_add_scaled(g.ctx(), a, b, scale);
    ASSERT_EQ(out->type, GGML_TYPE_I8_S);
    g.build(out);

    // a spans plus or minus 3 and b plus or minus 0.5, so both inputs shape the result and their
    // two scales differ.
    const I8S ta = make_i8s(random_floats(370, 1, -3.0f, 3.0f));
    const I8S tb = make_i8s(random_floats(370, 2, -0.5f, 0.5f));
    const auto gs = random_floats(37, 3, 0.5f, 2.0f);
    CpuGraph::set(a, ta.bytes);
    CpuGraph::set(b, tb.bytes);
    CpuGraph::set(scale, gs);
    std::vector<double> ref(370);
    // Element i sits in column i % 37, which picks its factor from the scale vector.
    for (int i = 0; i < 370; ++i) ref[i] = static_cast<double>(ta.values[i]) * gs[i % 37] + tb.values[i];
    expect_i8s_result(g, out, requantise(ref, false));
}

TEST(Int8Ops, RmsNormScaledMatchesReference) {
    CpuGraph g;
    ggml_tensor* a = new_i8s(g, 48, 7);
    ggml_tensor* scale = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 48);
    const float eps = 1e-3f;
    // Each row of 48 is normalised on its own and then multiplied by the per-column scale.
    ggml_tensor* out = ggml_rms_norm_scaled(g.ctx(), a, scale, eps);
    g.build(out);

    // Small inputs, mean square near 0.013, make eps 1e-3 a visible part of the denominator.
    const I8S ta = make_i8s(random_floats(48 * 7, 4, -0.2f, 0.2f));
    // Negative per-column factors are allowed, so signs can flip.
    const auto gs = random_floats(48, 5, -2.0f, 2.0f);
    CpuGraph::set(a, ta.bytes);
    CpuGraph::set(scale, gs);
    std::vector<double> ref(48 * 7);
    for (int r = 0; r < 7; ++r) {
        double ms = 0.0;
        for (int j = 0; j < 48; ++j) ms += static_cast<double>(ta.values[r * 48 + j]) * ta.values[r * 48 + j];
        // inv = 1 / sqrt(mean of squares + eps) for the row, from the dequantised values.
        const double inv = 1.0 / std::sqrt(ms / 48 + eps);
        for (int j = 0; j < 48; ++j) ref[r * 48 + j] = ta.values[r * 48 + j] * inv * gs[j];
    }
    expect_i8s_result(g, out, requantise(ref, false));
}

TEST(Int8Ops, MulMatAddMatchesReference) {
    // out is OC x N: each of N activation rows is dotted with each of OC weight rows of length K,
    // plus that output's bias.
    const int K = 96, OC = 70, N = 9;
    for (bool relu : {false, true}) {
        SCOPED_TRACE(relu ? "relu" : "plain");
        CpuGraph g;
        ggml_tensor* a = new_i8s(g, K, OC);
        ggml_tensor* b = new_i8s(g, K, N);
        ggml_tensor* bias = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, OC);
        ggml_tensor* out = relu ? ggml_mul_mat_add_relu(g.ctx(), a, b, bias) : ggml_mul_mat_add(g.ctx(), a, b, bias);
        ASSERT_EQ(out->ne[0], OC);
        ASSERT_EQ(out->ne[1], N);
        g.build(out);

        const I8S ta = make_i8s(random_floats(K * OC, 6));
        const I8S tb = make_i8s(random_floats(K * N, 7, -2.0f, 2.0f));
        const auto bv = random_floats(OC, 8, -1.0f, 1.0f);
        CpuGraph::set(a, ta.bytes);
        CpuGraph::set(b, tb.bytes);
        CpuGraph::set(bias, bv);
        std::vector<double> ref(static_cast<size_t>(OC) * N);
        for (int r = 0; r < N; ++r)
            for (int o = 0; o < OC; ++o) {
                double acc = bv[o];
                // ref[r * OC + o] = bias[o] + sum over k of a[o][k] * b[r][k], accumulated in
                // double.
                for (int k = 0; k < K; ++k) acc += static_cast<double>(ta.values[o * K + k]) * tb.values[r * K + k];
                ref[r * OC + o] = acc;
            }
        expect_i8s_result(g, out, requantise(ref, relu));
    }
}

TEST(Int8Ops, DepthwiseMulMatAddMatchesReference) {
    // a has one row per channel, K x 1 x C, and b has N rows per channel; each channel uses only
    // its own weight row and bias entry, giving N * C outputs.
    const int K = 40, N = 11, C = 5;
    CpuGraph g;
    ggml_tensor* a = new_i8s(g, K, 1, C);
    ggml_tensor* b = new_i8s(g, K, N, C);
    ggml_tensor* bias = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, C);
    ggml_tensor* out = ggml_mul_mat_add(g.ctx(), a, b, bias);
    ASSERT_EQ(ggml_nelements(out), N * C);
    g.build(out);

    const I8S ta = make_i8s(random_floats(K * C, 9));
    const I8S tb = make_i8s(random_floats(K * N * C, 10));
    const auto bv = random_floats(C, 11);
    CpuGraph::set(a, ta.bytes);
    CpuGraph::set(b, tb.bytes);
    CpuGraph::set(bias, bv);
    std::vector<double> ref(static_cast<size_t>(C) * N);
    for (int c = 0; c < C; ++c)
        for (int r = 0; r < N; ++r) {
            double acc = bv[c];
            for (int k = 0; k < K; ++k)
                acc += static_cast<double>(ta.values[c * K + k]) * tb.values[(c * N + r) * K + k];
            ref[c * N + r] = acc;
        }
    expect_i8s_result(g, out, requantise(ref, false));
}

TEST(Int8Ops, ZeroInputsGiveZerosAndScaleZero) {
    CpuGraph g;
    // Both inputs are all-zero bytes, codes and in-band area alike, so their scales are 0.
    ggml_tensor* za = new_i8s(g, 8, 2);
    ggml_tensor* zb = new_i8s(g, 8, 2);
    ggml_tensor* gs = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 8);
    ggml_tensor* added = ggml_add_scaled(g.ctx(), za, zb, gs);
    ggml_tensor* normed = ggml_rms_norm_scaled(g.ctx(), za, gs, 1e-6f);
    // Both outputs go into one graph, so a single compute fills them.
    g.build({added, normed});

    CpuGraph::set(za, std::vector<int8_t>(16 + 32, 0));
    CpuGraph::set(zb, std::vector<int8_t>(16 + 32, 0));
    CpuGraph::set(gs, std::vector<float>(8, 1.0f));
    g.compute(3);
    for (ggml_tensor* t : {added, normed}) {
        const auto got = CpuGraph::get<int8_t>(t);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], 0);
        float scale;
        std::memcpy(&scale, got.data() + 16, sizeof(scale));
        // Zero input must give zero codes and a scale of exactly 0; for the norm, eps keeps sqrt(0
        // + eps) positive and 0 times its inverse stays 0.
        EXPECT_EQ(scale, 0.0f);
    }
}

TEST(Int8Ops, ReluKeepsTheNegativeMagnitudeInTheScale) {
    CpuGraph g;
    // A 1 x 2 weight and a 1 x 1 activation give two outputs, each a single product plus bias.
    ggml_tensor* w = new_i8s(g, 1, 2);
    ggml_tensor* x = new_i8s(g, 1, 1);
    ggml_tensor* bias = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 2);
    ggml_tensor* out = ggml_mul_mat_add_relu(g.ctx(), w, x, bias);
    g.build(out);

    const float one = 1.0f;
    // The byte images are built by hand: codes {1, 1} and {1}, then a 32-byte area whose first
    // float is scale 1.
    std::vector<int8_t> wb = {1, 1};
    wb.resize(2 + 32, 0);
    std::memcpy(wb.data() + 2, &one, sizeof(one));
    std::vector<int8_t> xb = {1};
    xb.resize(1 + 32, 0);
    std::memcpy(xb.data() + 1, &one, sizeof(one));
    CpuGraph::set(w, wb);
    CpuGraph::set(x, xb);
    CpuGraph::set(bias, std::vector<float>{-3.0f, 0.0f});  // products -2 and 1
    g.compute(2);
    const auto got = CpuGraph::get<int8_t>(out);
    // -2 is clamped to 0 by relu while the scale still comes from |-2|, 2 / 127; the output 1 maps
    // to 1 * 127 / 2 = 63.5.
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 64);  // 63.5 to the even neighbour
    float scale;
    std::memcpy(&scale, got.data() + 2, sizeof(scale));
    EXPECT_FLOAT_EQ(scale, 2.0f / 127.0f);
}

TEST(Int8Ops, Im2colAsymMatchesReference) {
    struct Case {
        // OW = (IW + left + right - d0 * (K - 1) - 1) / s0 + 1. Second case: (9 + 1 + 3 - 4 - 1) /
        // 2 + 1 = 5; third case: (4 + 0 + 2 - 1 - 1) / 1 + 1 = 5.
        int IW, IC, N, K, s0, left, right, d0, OW;
    };
    const Case cases[] = {
        {5, 1, 1, 3, 1, 2, 0, 1, 5},  // left padding only: OW 5, first row 0, 0, b[0]
        {9, 2, 2, 3, 2, 1, 3, 2, 5},
        {4, 3, 1, 2, 1, 0, 2, 1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "IW " << c.IW << " left " << c.left << " right " << c.right);
        CpuGraph g;
        // The kernel only supplies the shape K x IC; its data is never set, and the reference
        // never reads it.
        ggml_tensor* kernel = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, c.K, c.IC, 4);
        ggml_tensor* b = new_i8s(g, c.IW, c.IC, c.N);
        ggml_tensor* out =
            ggml_im2col_asym(g.ctx(), kernel, b, c.s0, 0, c.left, c.right, 0, c.d0, 0, false, GGML_TYPE_I8_S);
        ASSERT_EQ(out->ne[1], c.OW);
        // The op parameters must begin with s0, 0, left, right, d0 and then three zeros.
        const int32_t expected_params[] = {c.s0, 0, c.left, c.right, c.d0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(out->op_params, expected_params, sizeof(expected_params)), 0);
        g.build(out);

        // Raw codes are compared: im2col moves int8 bytes without rescaling, and padded positions
        // become code 0.
        const I8S tb = make_i8s(random_floats(static_cast<size_t>(c.IW) * c.IC * c.N, 12));
        CpuGraph::set(b, tb.bytes);
        std::vector<int8_t> ref;
        for (int n = 0; n < c.N; ++n)
            for (int ow = 0; ow < c.OW; ++ow)
                for (int ic = 0; ic < c.IC; ++ic)
                    for (int k = 0; k < c.K; ++k) {
                        // Input position for output column ow and tap k: ow strides, less the left
                        // padding, plus k dilations; anything outside 0..IW-1 is padding.
                        const int iw = ow * c.s0 - c.left + k * c.d0;
                        // b is laid out with IW fastest, then IC, then N, so the byte index is (n
                        // * IC + ic) * IW + iw.
                        ref.push_back(iw >= 0 && iw < c.IW ? tb.bytes[(n * c.IC + ic) * c.IW + iw] : 0);
                    }
        for (int threads : kThreadCounts) {
            g.compute(threads);
            const auto got = CpuGraph::get<int8_t>(out);
            ASSERT_EQ(got.size(), ref.size() + 32);
            EXPECT_TRUE(std::equal(ref.begin(), ref.end(), got.begin())) << threads << " threads";
            // The output's scale must equal b's because the codes are copied unchanged; the first
            // four bytes of both areas are compared.
            EXPECT_EQ(std::memcmp(got.data() + ref.size(), tb.bytes.data() + tb.bytes.size() - 32, 4), 0);
        }
    }
}

namespace {

// Ternary weights times F32 activations as the int8 path defines it: each
// activation row quantised to int8 with its own scale.
std::vector<float> ternary_product_reference(const std::vector<uint8_t>& w, int64_t K, int64_t rows,
                                             const std::vector<float>& x, int64_t nrows_x) {
    std::vector<float> t(static_cast<size_t>(K * rows));
    // One call covers all rows only when K fills whole 128-element blocks, so the rows sit back to
    // back in w and the single scale follows them all.
    dequantize_i2_s(w.data(), t.data(), K * rows);  // values +-sw or 0
    std::vector<float> out(static_cast<size_t>(rows * nrows_x));
    for (int64_t r = 0; r < nrows_x; ++r) {
        const float* xr = x.data() + r * K;
        float a = 0.0f;
        for (int64_t k = 0; k < K; ++k) a = std::max(a, std::fabs(xr[k]));
        // Each activation row gets its own scale max |x| / 127 and codes nearbyint(x / sy); an
        // all-zero row gives sy 0 and inv 0, so its codes and products are 0.
        const float sy = a / 127.0f;
        const float inv = sy > 0.0f ? 1.0f / sy : 0.0f;
        for (int64_t o = 0; o < rows; ++o) {
            double acc = 0.0;
            for (int64_t k = 0; k < K; ++k) acc += static_cast<double>(t[o * K + k]) * std::nearbyint(xr[k] * inv);
            // The integer-valued dot product is summed in double and rescaled by the row's scale;
            // out is rows-fastest, matching ne0 of the product.
            out[r * rows + o] = static_cast<float>(acc * sy);
        }
    }
    return out;
}

}  // namespace

TEST(Int8Ops, TernaryWeightProductMatchesReference) {
    const int64_t K = 256, rows = 70;
    struct Case {
        // ne11 x ne12 activation rows; ne12 of 2 adds a second plane against the same 2-D weights.
        int64_t ne11, ne12;
        bool pack4;
    };
    for (const Case& c : {Case{5, 1, false}, Case{3, 2, false}, Case{1, 1, false}, Case{4, 1, true}}) {
        SCOPED_TRACE(testing::Message() << c.ne11 << " x " << c.ne12 << (c.pack4 ? " pack4" : ""));
        // The pack4 case uses 72 weight rows, a multiple of four, where the others use 70.
        const int64_t w_rows = c.pack4 ? 72 : rows;
        CpuGraph g;
        ggml_tensor* w = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_I2_S, K, w_rows);
        ggml_tensor* x = ggml_new_tensor_3d(g.ctx(), GGML_TYPE_F32, K, c.ne11, c.ne12);
        ggml_tensor* out = c.pack4 ? ggml_mul_mat_pack4(g.ctx(), w, x) : ggml_mul_mat(g.ctx(), w, x);
        g.build(out);
        ASSERT_TRUE(g.supports(out));

        const auto wf = random_floats(static_cast<size_t>(K * w_rows), 13);
        std::vector<uint8_t> wb(ggml_nbytes(w));
        // quantize_i2_s returns the whole byte count, which must equal ggml_nbytes: 256 * w_rows /
        // 4 code bytes plus 32.
        ASSERT_EQ(quantize_i2_s(wf.data(), wb.data(), K * w_rows), wb.size());
        const auto xf = random_floats(static_cast<size_t>(K * c.ne11 * c.ne12), 14, -4.0f, 4.0f);
        CpuGraph::set(w, wb);
        CpuGraph::set(x, xf);
        // The reference reads the same quantised bytes as the tensor, so weight quantisation
        // cannot explain a mismatch.
        const auto ref = ternary_product_reference(wb, K, w_rows, xf, c.ne11 * c.ne12);
        for (int threads : kThreadCounts) {
            g.compute(threads);
            const auto got = CpuGraph::get<float>(out);
            ASSERT_EQ(got.size(), ref.size());
            // Tolerance 1e-4 times (1 + |ref|) allows for float rescaling against the double
            // reference.
            for (size_t i = 0; i < ref.size(); ++i)
                EXPECT_NEAR(got[i], ref[i], 1e-4f * (1.0f + std::fabs(ref[i]))) << i;
        }
        // Whatever team the busy-machine cap leaves, every row is computed once
        // and the same way.
        g.compute(1);
        const auto one = CpuGraph::get<float>(out);
        // With the cap on, fewer than 8 threads may run; exact equality with the one-thread result
        // requires each row's sum to be independent of how rows are split.
        g.compute(8, /*busy_cap=*/true);
        EXPECT_EQ(CpuGraph::get<float>(out), one);
    }
}

TEST(Int8Ops, VectorDotKernelsEqualThePortableOnes) {
    // A fixed seed gives both kernels the same operands on every run.
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> act(-127, 127);

    const int n2 = 384, rows2 = 7;  // odd row count: the paired loop and its tail
    // Seven rows at a stride of n2 / 4 + 8 / rows2 = 96 + 1 = 97 bytes, so rows are not packed
    // back to back; the last row ends at 6 * 97 + 96 = 678, inside the 680 bytes allocated.
    std::vector<uint8_t> w2(static_cast<size_t>(n2 / 4) * rows2 + 8);
    for (auto& v : w2) v = static_cast<uint8_t>(byte(rng));  // raw codes, including the unused 3
    std::vector<int8_t> y(1024);
    for (auto& v : y) v = static_cast<int8_t>(act(rng));
    // Outputs are prefilled with -1 and the calls pass 2 as the third argument, so a slot one
    // kernel writes and the other leaves alone shows up as a difference.
    std::vector<int32_t> fast(rows2 * 2, -1), portable(rows2 * 2, -1);
    ggml_vec_dot_i2_s_i8(n2, fast.data(), 2, w2.data(), n2 / 4 + 8 / rows2, y.data(), rows2);
    ggml_vec_dot_i2_s_i8_generic(n2, portable.data(), 2, w2.data(), n2 / 4 + 8 / rows2, y.data(), rows2);
    EXPECT_EQ(fast, portable);
    // extreme operands: every code 2 against +-127
    std::vector<uint8_t> all2(32 * 3, 0xAA);
    std::vector<int8_t> y127(384, 127);
    int32_t s_fast = 0, s_portable = 0;
    ggml_vec_dot_i2_s_i8(384, &s_fast, 1, all2.data(), 96, y127.data(), 1);
    ggml_vec_dot_i2_s_i8_generic(384, &s_portable, 1, all2.data(), 96, y127.data(), 1);
    // The kernel multiplies stored codes as they are, without subtracting the offset 1: 2 * 127 *
    // 384 = 97536.
    EXPECT_EQ(s_fast, 2 * 127 * 384);
    EXPECT_EQ(s_fast, s_portable);

    const int n8 = 100, rows8 = 5;  // not a multiple of 32: the scalar tail
    // Five rows at a stride of 103 bytes, three more than n8, so each row starts off the packed
    // spacing.
    std::vector<int8_t> w8(static_cast<size_t>(n8 + 3) * rows8);
    for (auto& v : w8) v = static_cast<int8_t>(act(rng));
    std::vector<int32_t> fast8(rows8), portable8(rows8);
    ggml_vec_dot_i8_i8(n8, fast8.data(), 1, w8.data(), n8 + 3, y.data(), rows8);
    ggml_vec_dot_i8_i8_generic(n8, portable8.data(), 1, w8.data(), n8 + 3, y.data(), rows8);
    EXPECT_EQ(fast8, portable8);
    std::vector<int8_t> m127(64, -127), p127(64, 127);
    int32_t e_fast = 0;
    ggml_vec_dot_i8_i8(64, &e_fast, 1, m127.data(), 64, p127.data(), 1);
    // Extreme operands: -127 * 127 = -16129 per element, times 64 is -1032256.
    EXPECT_EQ(e_fast, -127 * 127 * 64);
}
