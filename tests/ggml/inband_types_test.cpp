// The two integer tensor types with a tensor-wide in-band scale.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ggml/cpu_graph.h"
#include "gguf.h"

using korvel_test::CpuGraph;
using korvel_test::random_floats;

namespace {

// Returns the 2-bit code of element i in packed I2_S bytes. Each block of 128 elements takes 32
// bytes, element j of a block lives in byte j % 32, and its group j / 32 picks the bit pair from
// the top down. Example: element 33 is byte 1, shift 4, bits 5-4; element 127 is byte 31, shift 0.
// q must hold the code bytes of every block before any in-band area.
int i2_s_code(const std::vector<uint8_t>& q, int64_t i) {
    const int64_t b = i / 128;
    const int j = static_cast<int>(i % 128);
    return (q[b * 32 + j % 32] >> (6 - 2 * (j / 32))) & 3;
}

// Copies the first four bytes at p into a float; memcpy is used because the in-band area is plain
// bytes with no float alignment promised.
float read_scale(const void* p) {
    float s;
    std::memcpy(&s, p, sizeof(s));
    return s;
}

}  // namespace

// Pins the enum numbers and the per-type traits that the later tests depend on.
TEST(InbandTypes, NumbersNamesAndTraits) {
    EXPECT_EQ(GGML_TYPE_Q1_0, 41);
    EXPECT_EQ(GGML_TYPE_I8_S, 42);
    EXPECT_EQ(GGML_TYPE_I2_S, 43);
    EXPECT_EQ(GGML_TYPE_COUNT, 44);

    struct Row {
        ggml_type type;
        const char* name;
        int64_t block;
        size_t bytes;
    };
    // I8_S stores one byte per element and I2_S packs 128 elements into 32 bytes. Both report as
    // quantised yet have no to_float or from_float_ref hooks, so conversion through the generic
    // trait table is unavailable, and both carry 32 in-band bytes.
    for (const Row& r : {Row{GGML_TYPE_I8_S, "i8_s", 1, 1}, Row{GGML_TYPE_I2_S, "i2_s", 128, 32}}) {
        SCOPED_TRACE(r.name);
        const ggml_type_traits* t = ggml_get_type_traits(r.type);
        EXPECT_STREQ(ggml_type_name(r.type), r.name);
        EXPECT_EQ(t->blck_size, r.block);
        EXPECT_EQ(t->type_size, r.bytes);
        EXPECT_TRUE(t->is_quantized);
        EXPECT_EQ(t->to_float, nullptr);
        EXPECT_EQ(t->from_float_ref, nullptr);
        EXPECT_EQ(ggml_type_inband_scale_size(r.type), 32u);
    }
    // Types without a tensor-wide scale report zero in-band bytes, another ternary type included.
    EXPECT_EQ(ggml_type_inband_scale_size(GGML_TYPE_F32), 0u);
    EXPECT_EQ(ggml_type_inband_scale_size(GGML_TYPE_TQ2_0), 0u);
    // Row sizes cover element data only: 256 I2_S elements are two 32-byte blocks, 64 bytes, and
    // 10 I8_S elements are 10 bytes.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_I2_S, 256), 64u);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_I8_S, 10), 10u);
}

TEST(InbandTypes, TensorSizesIncludeTheInbandArea) {
    // no_alloc is false here, so the context itself holds tensor data and a->data is a real
    // pointer.
    ggml_init_params params{1 << 16, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_I8_S, 10, 3);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_I2_S, 256, 2);
    // ggml_nbytes adds the 32-byte in-band area once per tensor, not per row: 10 x 3 I8_S is 30 +
    // 32 = 62, and 256 x 2 I2_S is 2 x 64 + 32 = 160.
    EXPECT_EQ(ggml_nbytes(a), 62u);
    EXPECT_EQ(ggml_nbytes(b), 160u);

    // The context reserves the area: the scale of a sits just after its data
    // and writing it leaves the next tensor alone.
    ggml_tensor* c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // c is created after a and b in the same context, so a scale write that ran past a's area
    // would show up as a change to c's value 7.
    ggml_set_f32(c, 7.0f);
    const float quarter = 0.25f;
    std::memcpy(ggml_get_inband_scale(a), &quarter, sizeof(quarter));
    // The scale starts at offset 30, directly after the 30 element bytes of the 10 x 3 tensor.
    EXPECT_EQ(reinterpret_cast<char*>(ggml_get_inband_scale(a)), static_cast<char*>(a->data) + 30);
    EXPECT_EQ(ggml_get_f32_1d(c, 0), 7.0f);

    // Views reach the scale of the tensor they look into, whatever part they cover.
    ggml_tensor* row = ggml_view_1d(ctx, a, 10, 10);
    // row covers bytes 10 to 19 of a and flat covers all 30; both must resolve to a's in-band area
    // rather than to one derived from their own offset or size.
    ggml_tensor* flat = ggml_reshape_1d(ctx, a, 30);
    EXPECT_EQ(ggml_get_inband_scale(row), ggml_get_inband_scale(a));
    EXPECT_EQ(ggml_get_inband_scale(flat), ggml_get_inband_scale(a));
    ggml_free(ctx);
}

TEST(InbandTypesDeathTest, MisuseIsFatal) {
    setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger attach in the dying child
    ggml_init_params params{1 << 16, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* f = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // a has 64 element bytes, so a 10-element view at offset 60 would span bytes 60 to 69, four of
    // them inside the in-band area.
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_I8_S, 64);
    std::vector<float> x(256, 0.5f);
    std::vector<uint8_t> out(256, 0);

    // Asking an F32 tensor for its scale is fatal instead of returning a pointer.
    EXPECT_DEATH(ggml_get_inband_scale(f), "type has no in-band scale");
    // A view may not reach into the in-band area as if it were element data.
    EXPECT_DEATH(ggml_view_1d(ctx, a, 10, 60), "GGML_ASSERT");
    // Lengths that are not whole blocks are refused before anything is written.
    EXPECT_DEATH(quantize_i2_s(x.data(), out.data(), 100), "n % 128 == 0");
    // 200 is not a multiple of 128 either; dequantisation checks the length the same way
    // quantisation does.
    EXPECT_DEATH(dequantize_i2_s(out.data(), x.data(), 200), "n % 128 == 0");
    // The row-wise quantiser cannot produce a tensor-wide scale.
    EXPECT_DEATH(ggml_quantize_chunk(GGML_TYPE_I8_S, x.data(), out.data(), 0, 1, 16, nullptr), "in-band scale");
    ggml_free(ctx);
}

TEST(InbandTypes, I2SLayoutAndRounding) {
    // A single block: the largest magnitude 1.0 becomes the scale, and each value maps to -1, 0 or
    // +1 by comparing its magnitude with half the scale.
    std::vector<float> x(128, 0.0f);
    x[0] = 1.0f;
    x[1] = -1.0f;
    x[2] = 0.4f;
    x[3] = -0.6f;
    x[4] = 0.5f;  // exactly half the largest magnitude: the even neighbour 0
    x[5] = -0.5f;
    x[6] = 0.50000006f;  // just above half: +1
    x[33] = 0.9f;        // second group of 32: bits 5-4 of byte 1
    x[127] = -0.7f;      // last group: bits 1-0 of byte 31
    // Prefilling with 0xAA makes every byte read as code 2 until written, so a byte the quantiser
    // skips is caught. The return value 64 is 32 code bytes plus the 32-byte in-band area.
    std::vector<uint8_t> q(64, 0xAA);
    ASSERT_EQ(quantize_i2_s(x.data(), q.data(), 128), 64u);

    // Codes store value plus one: -1 is 0, 0 is 1, +1 is 2. Element 64 is zero and sits in the
    // third group, bits 3-2 of byte 0.
    const int expected[][2] = {{0, 2}, {1, 0}, {2, 1}, {3, 0}, {4, 1}, {5, 1}, {6, 2}, {33, 2}, {127, 0}, {64, 1}};
    for (const auto& e : expected) EXPECT_EQ(i2_s_code(q, e[0]), e[1]) << "element " << e[0];
    // Reads the same bits directly, without the helper, to pin the bit order on its own.
    EXPECT_EQ((q[1] >> 4) & 3, 2);
    EXPECT_EQ(q[31] & 3, 0);
    // The I2_S scale is the largest magnitude itself, not divided by anything, stored right after
    // the 32 code bytes.
    EXPECT_EQ(read_scale(q.data() + 32), 1.0f);

    std::vector<float> y(128);
    // Dequantisation gives (code - 1) times the scale, so 0.4 and 0.5 come back as 0 and -0.6 as
    // -1.
    dequantize_i2_s(q.data(), y.data(), 128);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], -1.0f);
    EXPECT_EQ(y[2], 0.0f);
    EXPECT_EQ(y[3], -1.0f);
    EXPECT_EQ(y[4], 0.0f);
    EXPECT_EQ(y[127], -1.0f);
}

TEST(InbandTypes, I2SRoundTripOfManyBlocks) {
    // 384 elements are three blocks: 96 code bytes plus 32 in-band bytes, the 128 that the return
    // value must equal.
    const int64_t n = 384;
    std::vector<float> x = random_floats(n, 11, -3.0f, 3.0f);
    std::vector<uint8_t> q(n / 4 + 32);
    ASSERT_EQ(quantize_i2_s(x.data(), q.data(), n), q.size());
    float a = 0.0f;
    for (float v : x) a = std::max(a, std::fabs(v));
    // Exact equality: the stored scale must be max |x| bit for bit.
    EXPECT_EQ(read_scale(q.data() + n / 4), a);

    std::vector<float> y(n);
    dequantize_i2_s(q.data(), y.data(), n);
    for (int64_t i = 0; i < n; ++i) {
        // Expected value per element: plus or minus the scale when the magnitude is strictly above
        // half of it, otherwise 0, the same tie rule as in the layout test.
        const float t = std::fabs(x[i]) > a / 2 ? std::copysign(a, x[i]) : 0.0f;
        EXPECT_EQ(y[i], t) << i;
    }

    // all zeros: scale 0, every code "0"
    std::vector<float> z(128, 0.0f);
    // q is reused; 128 elements write only its first 64 bytes, so the scale is read at offset 32.
    quantize_i2_s(z.data(), q.data(), 128);
    EXPECT_EQ(read_scale(q.data() + 32), 0.0f);
    // Each zero maps to code 1, and four 01 pairs in a byte make 0x55.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(q[i], 0x55);
}

TEST(InbandTypes, I8SRoundTripAndEdges) {
    // zeros: scale 0, zero bytes
    std::vector<float> z(16, 0.0f);
    // The prefill 9 shows that every element byte gets overwritten; 16 elements return 16 + 32 =
    // 48 bytes.
    std::vector<int8_t> q(16 + 32, 9);
    ASSERT_EQ(quantize_i8_s(z.data(), q.data(), 16), 48u);
    EXPECT_EQ(read_scale(q.data() + 16), 0.0f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], 0);
    // y starts at 1.0 so that an all-zero result proves dequantisation wrote every value.
    std::vector<float> y(16, 1.0f);
    dequantize_i8_s(q.data(), y.data(), 16);
    for (float v : y) EXPECT_EQ(v, 0.0f);

    // scale 1: halves round to even, the extremes map to +-127
    const std::vector<float> x = {127.0f, 2.5f, -3.5f, 0.5f, -127.0f, 1.5f};
    // The I8_S scale is max |x| / 127, so a largest magnitude of 127 gives scale 1 and each value
    // is rounded as it stands: 2.5 to 2, -3.5 to -4, 0.5 to 0, 1.5 to 2. Six elements return 6 +
    // 32 = 38.
    ASSERT_EQ(quantize_i8_s(x.data(), q.data(), 6), 38u);
    EXPECT_EQ(read_scale(q.data() + 6), 1.0f);
    const int8_t expected[] = {127, 2, -4, 0, -127, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(q[i], expected[i]) << i;

    // random values come back within half a step
    const std::vector<float> r = random_floats(300, 5, -4.0f, 2.0f);
    std::vector<int8_t> qr(300 + 32);
    quantize_i8_s(r.data(), qr.data(), 300);
    const float s = read_scale(qr.data() + 300);
    std::vector<float> back(300);
    dequantize_i8_s(qr.data(), back.data(), 300);
    // Rounding to the nearest step leaves an error of at most half the scale; 1e-6 absorbs float
    // error in the product.
    for (int i = 0; i < 300; ++i) EXPECT_NEAR(back[i], r[i], s * 0.5f + 1e-6f);
}

TEST(InbandTypes, ActivationRowsAndRequantisationRounding) {
    const std::vector<float> x = random_floats(100, 3, -2.0f, 2.0f);
    std::vector<int8_t> q(100);
    float scale = 0.0f;
    int32_t sum = 0;
    // The row quantiser writes no in-band area: q holds exactly 100 bytes, and the scale and the
    // sum of the int8 codes come back through the two out-parameters.
    quantize_i8_row_with_sum(x.data(), q.data(), 100, &scale, &sum);
    float a = 0.0f;
    int32_t expected_sum = 0;
    for (float v : x) a = std::max(a, std::fabs(v));
    for (int8_t v : q) expected_sum += v;
    // The scale follows the I8_S rule, max |x| / 127; the sum is checked against the codes
    // actually written, not recomputed from x.
    EXPECT_FLOAT_EQ(scale, a / 127.0f);
    EXPECT_EQ(sum, expected_sum);

    const std::vector<float> v = {63.5f, -1.0f, 200.0f, -200.0f, 0.5f, 1.5f, -2.5f};
    std::vector<int8_t> signed_q(v.size()), relu_q(v.size());
    // With a factor of 1.0 values are rounded half to even and clamped to -127..127: 63.5 to 64,
    // 200 to 127, -200 to -127 and never -128, 0.5 to 0, 1.5 to 2, -2.5 to -2.
    quantize_f32_to_i8(signed_q.data(), v.data(), static_cast<int64_t>(v.size()), 1.0f, false);
    // The final true raises the lower clamp to 0, so every negative input becomes 0 while positive
    // ones round as in the signed case.
    quantize_f32_to_i8(relu_q.data(), v.data(), static_cast<int64_t>(v.size()), 1.0f, true);
    EXPECT_EQ(signed_q, (std::vector<int8_t>{64, -1, 127, -127, 0, 2, -2}));
    EXPECT_EQ(relu_q, (std::vector<int8_t>{64, 0, 127, 0, 0, 2, 0}));
}

TEST(InbandTypes, SameTypeCopiesCarryTheScale) {
    // Each type gets a fresh CpuGraph because its tensors, buffer and graph belong to one
    // instance.
    for (ggml_type type : {GGML_TYPE_I8_S, GGML_TYPE_I2_S}) {
        SCOPED_TRACE(ggml_type_name(type));
        CpuGraph g;
        // 256 x 3 tensors: I8_S takes 768 + 32 bytes, I2_S takes 3 x 64 + 32.
        ggml_tensor* src = ggml_new_tensor_2d(g.ctx(), type, 256, 3);
        ggml_tensor* dst = ggml_new_tensor_2d(g.ctx(), type, 256, 3);
        // the source is reached through a view, as graphs usually hand it over
        ggml_tensor* out = ggml_cpy(g.ctx(), ggml_reshape_1d(g.ctx(), src, 768), ggml_reshape_1d(g.ctx(), dst, 768));
        g.build(out);

        std::vector<uint8_t> bytes(ggml_nbytes(src));
        // The pattern i * 7 + 1, cut to 8 bits, makes any shifted or skipped byte visible; it need
        // not be valid codes because a same-type copy moves raw bytes.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        const float scale = 0.125f;
        // The scale goes at the start of the last 32 bytes, the in-band area, which the copy must
        // carry although both operands are 768-element 1-D reshapes.
        std::memcpy(bytes.data() + bytes.size() - 32, &scale, sizeof(scale));
        CpuGraph::set_bytes(src, bytes.data(), bytes.size());
        g.compute(3);

        const auto copied = CpuGraph::get<uint8_t>(dst);
        // Element bytes and the scale are compared separately; only the first four bytes of the
        // area are checked.
        EXPECT_TRUE(std::equal(copied.begin(), copied.end() - 32, bytes.begin()));
        EXPECT_EQ(read_scale(copied.data() + copied.size() - 32), scale);
    }
}

TEST(InbandTypes, GenericKernelsRefuseTheTypes) {
    // These nodes are only queried with supports; the graph is never built or computed.
    CpuGraph g;
    ggml_context* ctx = g.ctx();
    ggml_tensor* i8s = ggml_new_tensor_2d(ctx, GGML_TYPE_I8_S, 256, 4);
    ggml_tensor* i2s = ggml_new_tensor_2d(ctx, GGML_TYPE_I2_S, 256, 4);
    ggml_tensor* i2s_stack = ggml_new_tensor_3d(ctx, GGML_TYPE_I2_S, 256, 4, 2);
    ggml_tensor* act = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 3);
    ggml_tensor* act3 = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 256, 3, 2);
    ggml_tensor* ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2);
    ggml_tensor* f32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 4);

    struct Case {
        const char* what;
        ggml_tensor* node;
        bool supported;
    };
    // Same-type copies, reshapes and a 2-D I2_S weight in either matrix product are accepted;
    // casts in either direction, get_rows, add, I8_S weights and a 3-D stack of I2_S weights are
    // refused.
    const Case cases[] = {
        {"cast i8_s to f32", ggml_cast(ctx, i8s, GGML_TYPE_F32), false},
        {"cast i2_s to f32", ggml_cast(ctx, i2s, GGML_TYPE_F32), false},
        {"cast f32 to i8_s", ggml_cast(ctx, f32, GGML_TYPE_I8_S), false},
        {"get_rows of i8_s", ggml_get_rows(ctx, i8s, ids), false},
        {"get_rows of i2_s", ggml_get_rows(ctx, i2s, ids), false},
        {"mul_mat i8_s weights", ggml_mul_mat(ctx, i8s, act), false},
        {"add of i8_s", ggml_add(ctx, i8s, i8s), false},
        {"mul_mat i2_s stacked weights", ggml_mul_mat(ctx, i2s_stack, act3), false},
        {"mul_mat i2_s weights", ggml_mul_mat(ctx, i2s, act), true},
        {"mul_mat_pack4 i2_s weights", ggml_mul_mat_pack4(ctx, i2s, act), true},
        {"same-type copy", ggml_cont(ctx, i8s), true},
        {"reshape", ggml_reshape_1d(ctx, i2s, 1024), true},
    };
    for (const Case& c : cases) EXPECT_EQ(g.supports(c.node), c.supported) << c.what;
}

TEST(InbandTypesDeathTest, ComputingARefusedNodeEndsWithAClearMessage) {
    setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger attach in the dying child
    // The threadsafe style re-executes the test binary for the dying child instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // ids holds row 0, a valid index, so the death comes from I8_S having no row converter for
    // GET_ROWS and not from a bad index.
    EXPECT_DEATH(
        {
            CpuGraph g;
            ggml_tensor* w = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_I8_S, 16, 4);
            ggml_tensor* ids = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_I32, 1);
            g.build(ggml_get_rows(g.ctx(), w, ids));
            std::vector<int32_t> zero(1, 0);
            CpuGraph::set(ids, zero);
            g.compute(1);
        },
        "cannot compute GET_ROWS .*no row converter");
}

TEST(InbandTypes, GgufTensorRecordsCarryTheScale) {
    ggml_init_params params{1 << 16, nullptr, false};
    // no_alloc is false, so each tensor's data, in-band area included, lives in the context and
    // can be quantised into directly.
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_I8_S, 10, 3);
    ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_I2_S, 256);
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    const auto xa = random_floats(30, 31);
    const auto xb = random_floats(256, 32);
    // The quantisers write codes and then the scale, so a->data ends with 30 + 32 bytes and
    // b->data with 64 + 32.
    quantize_i8_s(xa.data(), static_cast<int8_t*>(a->data), 30);
    quantize_i2_s(xb.data(), b->data, 256);

    const std::string path = testing::TempDir() + "inband_types.gguf";
    gguf_context* out = gguf_init_empty();
    gguf_add_tensor(out, a);
    gguf_add_tensor(out, b);
    // The third argument false writes tensor data as well, not metadata only.
    ASSERT_TRUE(gguf_write_to_file(out, path.c_str(), false));
    gguf_free(out);

    ggml_context* read_ctx = nullptr;
    // no_alloc false makes the reader create read_ctx with tensor data loaded from the file;
    // read_ctx is freed on its own, apart from in.
    gguf_init_params read_params{false, &read_ctx};
    gguf_context* in = gguf_init_from_file(path.c_str(), read_params);
    ASSERT_NE(in, nullptr);
    for (const ggml_tensor* t : {a, b}) {
        const ggml_tensor* r = ggml_get_tensor(read_ctx, ggml_get_name(t));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->type, t->type);
        // Sizes and bytes are compared through ggml_nbytes, so the in-band scale after the element
        // data must survive the write and read, not only the rows.
        ASSERT_EQ(ggml_nbytes(r), ggml_nbytes(t));
        EXPECT_EQ(std::memcmp(r->data, t->data, ggml_nbytes(t)), 0) << ggml_get_name(t);
    }
    gguf_free(in);
    ggml_free(read_ctx);
    ggml_free(ctx);
    std::remove(path.c_str());
}
