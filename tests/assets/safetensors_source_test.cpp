/*
 * Round-trips a safetensors file of mixed dtypes through the source. SetUp writes twelve tensors:
 * float, half, bfloat16, quantized blocks, integers, and an unsupported F64. Each test reopens
 * that file and checks raw reads, float decoding, I64 scalar reads, conversion to storage types
 * and uploads into CPU backend tensors. Expected bytes are taken from `tensors_` by position, so
 * reordering the list in SetUp changes what those checks compare. A separate test releases the
 * mapping, and then truncates the file under a live mapping to show that reads past the cut are
 * refused.
 */
#include "assets/safetensors_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "assets/assets_test_util.h"
#include "assets/cpu_test_backend.h"
#include "assets/tensor_codec.h"

namespace engine::assets {
namespace {

using testing::CpuTensors;
using testing::error_of;
using testing::ScratchDir;

// Draws integers in [-64, 64] and divides them by 8, giving multiples of 0.125 in [-8, 8]. The
// same seed always yields the same vector, so reference values are reproducible across runs.
std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(-64, 64);
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(dist(rng)) / 8.0f;  // exact in every 16-bit format
    return v;
}

// Writes the value as 8 little-endian bytes. The cast to unsigned keeps the two's-complement bits,
// so -42 becomes 0xD6 followed by seven 0xFF bytes.
std::vector<std::uint8_t> le_i64(std::int64_t value) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    return out;
}

class SafetensorsSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 256 values form 4 rows of 64, which is two 32-value blocks per row for Q8_0. `k` fills 2
        // rows of 256 because Q4_K needs whole 256-value rows.
        values_ = seeded(4 * 64, 3);
        const std::vector<float> k = seeded(2 * 256, 4);
        tensors_ = {
            {"w.f32", "F32", {4, 64}, f32_bytes(values_)},
            {"w.f16", "F16", {4, 64}, f32_to_f16_bytes(values_)},
            {"w.bf16", "BF16", {4, 64}, f32_to_bf16_bytes(values_)},
            {"w.q8", "Q8_0", {4, 64}, quantize_tensor_f32("q", values_, {4, 64}, GGML_TYPE_Q8_0)},
            {"w.q4k", "Q4_K", {2, 256}, quantize_tensor_f32("k", k, {2, 256}, GGML_TYPE_Q4_K)},
            {"ids", "I32", {3}, std::vector<std::uint8_t>(12, 1)},
            {"mask", "I8", {2, 2}, {1, 0, 255, 1}},
            {"count", "I64", {}, le_i64(-42)},
            {"count2", "I64", {1, 1}, le_i64(7)},
            {"count_lower", "i64", {}, le_i64(1)},
            {"scalar", "F32", {}, f32_bytes({2.25f})},
            {"wide", "F64", {2}, std::vector<std::uint8_t>(16, 0)},
        };
        // The file is rewritten for every test, so a test that truncates it cannot affect another
        // test.
        path_ = dir_.file("model.safetensors");
        write_safetensors_file(path_, tensors_);
    }

    ScratchDir dir_;
    std::filesystem::path path_;
    std::vector<float> values_;
    std::vector<RawTensor> tensors_;
};

TEST_F(SafetensorsSourceTest, ReadsBackWhatWasWritten) {
    auto source = open_safetensors_source(path_);
    // The source reports its path in weakly canonical form, not as it was passed in.
    EXPECT_EQ(source->path(), std::filesystem::weakly_canonical(path_));
    const auto listed = source->list();
    ASSERT_EQ(listed.size(), tensors_.size());
    // `list` returns entries sorted by name, whatever order they were written in.
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                               [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; }));
    for (const RawTensor& t : tensors_) {
        EXPECT_TRUE(source->has(t.name));
        const RawTensor raw = source->read_raw(t.name);
        EXPECT_EQ(raw.dtype, t.dtype);
        EXPECT_EQ(raw.shape, t.shape);
        EXPECT_EQ(raw.bytes, t.bytes) << t.name;
    }
    EXPECT_FALSE(source->has("absent"));
    EXPECT_EQ(error_of([&] { source->info("absent"); }), "missing tensor: absent");
    EXPECT_EQ(error_of([&] { source->read_raw("absent"); }), "missing tensor: absent");
    EXPECT_FALSE(source->try_read_f32("absent").has_value());

    for (const char* name : {"w.f32", "w.f16", "w.bf16"}) {
        // The three float encodings decode to exactly the seeded values, because multiples of
        // 0.125 in [-8, 8] are exact in half and bfloat16.
        EXPECT_EQ(source->read_f32(name, std::vector<std::int64_t>{4, 64}), values_) << name;
    }
    const auto q8 = source->read_f32("w.q8");
    // Q8_0 is lossy. With amax at most 8 the step is 8/127, about 0.063, so rounding error stays
    // under about 0.032, inside the 0.05 bound.
    for (std::size_t i = 0; i < values_.size(); ++i) EXPECT_NEAR(q8[i], values_[i], 0.05f);
    EXPECT_EQ(source->read_f32("w.q4k").size(), 512u);
    // A shape of {} holds one element.
    EXPECT_EQ(source->read_f32("scalar"), std::vector<float>{2.25f});

    EXPECT_EQ(source->read_i64_scalar("count"), -42);
    // Shape {1, 1} still holds a single element, so it counts as a scalar.
    EXPECT_EQ(source->read_i64_scalar("count2"), 7);
    // The dtype string must match `I64` exactly; lowercase `i64` is refused.
    EXPECT_EQ(error_of([&] { source->read_i64_scalar("count_lower"); }), "tensor is not an I64 scalar: count_lower");
    EXPECT_EQ(error_of([&] { source->read_i64_scalar("w.f32"); }), "tensor is not an I64 scalar: w.f32");

    // Integer tensors are a known dtype but are not decodable as floats. F64 instead fails
    // earlier, when the dtype is mapped to a ggml type.
    EXPECT_EQ(error_of([&] { source->read_f32("ids"); }), "tensor type is not readable as F32 data: ids");
    EXPECT_EQ(error_of([&] { source->read_f32("wide"); }), "unsupported tensor dtype for GGUF: F64");
    EXPECT_EQ(error_of([&] {
                  // The requested shape must equal the stored one element for element; the same
                  // count in another order is refused.
                  source->read_f32("w.f32", std::vector<std::int64_t>{64, 4});
              }),
              "tensor shape mismatch for w.f32");
}

TEST_F(SafetensorsSourceTest, MaterializesToEveryStorageType) {
    auto source = open_safetensors_source(path_);
    const struct {
        TensorStorageType storage;
        ggml_type type;
        std::size_t bytes;
        float tolerance;
    } cases[] = {
        {TensorStorageType::f16, GGML_TYPE_F16, 4 * 64 * 2, 0.0f},
        {TensorStorageType::bf16, GGML_TYPE_BF16, 4 * 64 * 2, 0.0f},
        {TensorStorageType::q8_0, GGML_TYPE_Q8_0, 4 * 68, 0.05f},
        {TensorStorageType::q4_0, GGML_TYPE_Q4_0, 4 * 36, 1.1f},
    };
    for (const auto& c : cases) {
        const EncodedTensor e = materialize_tensor_data(*source, "w.f32", c.storage, {4, 64});
        EXPECT_EQ(e.type, c.type);
        ASSERT_EQ(e.bytes.size(), c.bytes);
        const auto decoded = decode_tensor_f32("w", e);
        for (std::size_t i = 0; i < values_.size(); ++i) EXPECT_NEAR(decoded[i], values_[i], c.tolerance);
    }
    // A q4_k tensor [4, 64] cannot hold whole 256-value blocks; [2, 256] can.
    EXPECT_EQ(error_of([&] {
                  materialize_tensor_data(*source, "w.f32", TensorStorageType::q4_k, {4, 64});
              }),
              "quantized tensor row size is not divisible by block size: w.f32");
    // The trailing argument gives the shape to quantize as, {1, 256}. It holds the same 256 values
    // as one whole block, giving a single 144-byte Q4_K block.
    EXPECT_EQ(materialize_tensor_data(*source, "w.f32", TensorStorageType::q4_k, {4, 64}, {1, 256}).bytes.size(), 144u);
    // The native storage type keeps the file's dtype, and F64 has no native equivalent here.
    EXPECT_EQ(error_of([&] { materialize_tensor_data(*source, "wide", TensorStorageType::native, {2}); }),
              "unsupported native tensor dtype: F64");
}

TEST_F(SafetensorsSourceTest, UploadsDirectlyOrConverted) {
    auto source = open_safetensors_source(path_);
    CpuTensors backend;
    // Every target is allocated before any upload.
    ggml_tensor* native_q8 = backend.add(GGML_TYPE_Q8_0, {4, 64});
    ggml_tensor* f32_from_bf16 = backend.add(GGML_TYPE_F32, {4, 64});
    ggml_tensor* f32_direct = backend.add(GGML_TYPE_F32, {4, 64});
    ggml_tensor* f16_from_f32 = backend.add(GGML_TYPE_F16, {4, 64});
    ggml_tensor* too_small = backend.add(GGML_TYPE_F32, {4, 63});
    ggml_tensor* for_wide = backend.add(GGML_TYPE_F32, {2});
    backend.allocate();

    source->upload(native_q8, "w.q8", TensorStorageType::native, {4, 64});
    // `tensors_[3]` is `w.q8`. A native upload copies its block bytes unchanged.
    EXPECT_EQ(CpuTensors::bytes(native_q8), tensors_[3].bytes);
    source->upload_f32(f32_from_bf16, "w.bf16", {4, 64});
    // bfloat16 widened to a float target gives the exact seeded values.
    EXPECT_EQ(CpuTensors::floats(f32_from_bf16), values_);
    source->upload_f32(f32_direct, "w.f32", {4, 64});
    EXPECT_EQ(CpuTensors::bytes(f32_direct), tensors_[0].bytes);
    source->upload(f16_from_f32, "w.f32", TensorStorageType::f16, {4, 64});
    // `tensors_[1]` is `w.f16`. Converting the float tensor to f16 on upload reproduces the bytes
    // written for it.
    EXPECT_EQ(CpuTensors::bytes(f16_from_f32), tensors_[1].bytes);

    EXPECT_EQ(error_of([&] {
                  // The target has 4×63 floats but the requested shape needs 4×64. The mismatch is
                  // found before anything is copied.
                  source->upload(too_small, "w.f32", TensorStorageType::native, {4, 64});
              }),
              "backend tensor byte size mismatch for w.f32");
    // After the failed upload the target still holds its zero-initialized contents.
    EXPECT_EQ(CpuTensors::floats(too_small), std::vector<float>(4 * 63, 0.0f));
    EXPECT_EQ(error_of([&] {
                  // Asking for shape {4, 63} matches the target's size but not the stored shape,
                  // so the shape check fails instead.
                  source->upload(too_small, "w.f32", TensorStorageType::native, {4, 63});
              }),
              "tensor shape mismatch for w.f32");
    EXPECT_EQ(error_of([&] { source->upload(too_small, "nope", TensorStorageType::native, {1}); }),
              "missing tensor: nope");
    EXPECT_EQ(error_of([&] { source->upload(for_wide, "wide", TensorStorageType::native, {2}); }),
              "unsupported native tensor dtype: F64");
}

TEST_F(SafetensorsSourceTest, ReleaseAndTruncation) {
    // Constructed directly rather than through `open_safetensors_source` so that `release`,
    // `is_open` and `header` are reachable.
    SafeTensorSource source(path_);
    const RawTensor before = source.read_raw("w.f16");
    // `release` drops the file mapping. `list` still answers from the parsed header, and the next
    // read reopens the file and re-reads the same bytes.
    source.release();
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(source.list().size(), tensors_.size());
    EXPECT_EQ(source.read_raw("w.f16").bytes, before.bytes);
    EXPECT_TRUE(source.is_open());

    // A file cut short under a live mapping is noticed before any byte of the
    // lost range is touched.
    const auto& entry = source.header().tensors.at("w.f32");
    // The cut falls 10 bytes into `w.f32`'s data. The header, which lies before `data_start`,
    // survives, so name and shape lookups still succeed.
    std::filesystem::resize_file(path_, source.header().data_start + entry.begin + 10);
    EXPECT_TRUE(source.has("w.f32"));
    EXPECT_EQ(source.info("w.f32").shape, (std::vector<std::int64_t>{4, 64}));
    EXPECT_EQ(error_of([&] { source.read_raw("w.f32"); }), "tensor data range is out of bounds: w.f32");
    // `read_f32` goes through the same range check as `read_raw`, so `w.q8`, whose range also
    // reaches past the cut, is refused too.
    EXPECT_EQ(error_of([&] { source.read_f32("w.q8"); }), "tensor data range is out of bounds: w.q8");
}

// A NaN among the weights would reach ggml's quantiser, whose codes are then
// undefined; the upload is refused with the tensor named.
TEST(SafetensorsSource, NonFiniteWeightsAreNotQuantised) {
    // A stored regression file whose tensor `w` holds a NaN in a 1×32 row.
    SafeTensorSource source(std::filesystem::path(KORVEL_SOURCE_DIR) /
                            "fuzz/regressions/safetensors_fuzz/f32-nan-row.safetensors");
    CpuTensors tensors;
    ggml_tensor* q8 = tensors.add(GGML_TYPE_Q8_0, {1, 32});
    ggml_tensor* f32 = tensors.add(GGML_TYPE_F32, {1, 32});
    tensors.allocate();
    EXPECT_EQ(error_of([&] {
                  source.upload(q8, "w", TensorStorageType::q8_0, {1, 32});
              }),
              "tensor holds a value that is not finite: w");
    // A native upload copies the float bytes without quantizing, so the NaN reaches the target
    // unchanged.
    source.upload(f32, "w", TensorStorageType::native, {1, 32});
    EXPECT_TRUE(std::isnan(CpuTensors::floats(f32)[0]));
}

TEST(SafetensorsSource, ConstructorFailsAsAWhole) {
    ScratchDir dir;
    const auto missing = dir.file("x.safetensors");
    // A missing file produces one error that names the path, not a partly built source.
    EXPECT_EQ(error_of([&] { SafeTensorSource s(missing); }),
              "failed to open safetensors file: " + missing.string() +
                  "; the file may be missing, malformed, or placed in the wrong location");
}

}  // namespace
}  // namespace engine::assets
