/*
 * Exercises a tensor source held in memory: reading floats with and without shape checks, picking
 * the first present name from a candidate list, materializing stored tensors into a requested
 * storage type, uploading into ggml backend tensors, and the shape and byte-size helpers. Each
 * test builds a MemoryTensorSource from named tensors given as a dtype string, dims and bytes,
 * then compares results or the exact error text caught by error_of. Shape and type checks are
 * expected to fail before any bytes are read or written, which the raw-read counter and the zeroed
 * backend tensor confirm.
 */
#include "assets/tensor_source.h"

#include <gtest/gtest.h>

#include <random>

#include "assets/assets_test_util.h"
#include "assets/cpu_test_backend.h"
#include "assets/memory_tensor_source.h"
#include "assets/tensor_codec.h"

namespace engine::assets {
namespace {

using testing::CpuTensors;
using testing::error_of;
using testing::f32_tensor;
using testing::MemoryTensorSource;

// Returns n floats uniform in [-2, 2) from a Mersenne Twister seeded with seed, so each seed gives
// the same data on every run and tests can compare exact bytes.
std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

TEST(TensorSource, ShapedReadsAndCandidates) {
    MemoryTensorSource source({
        f32_tensor("scalar", {}, {3.5f}),
        f32_tensor("m", {3, 2}, {1, 2, 3, 4, 5, 6}),
        f32_tensor("five", {1, 1, 1, 1, 2}, {1, 2}),
    });
    // A rank-0 tensor reads fine as a flat vector, yet the shaped read demands rank 1 to 4, so
    // both the empty shape and the five-dimensional one are refused.
    EXPECT_EQ(source.read_f32("scalar"), std::vector<float>{3.5f});
    EXPECT_EQ(error_of([&] { source.read_shaped_f32("scalar"); }), "tensor rank must be between 1 and 4");
    EXPECT_EQ(error_of([&] { source.read_shaped_f32("five"); }), "tensor rank must be between 1 and 4");

    const ShapedF32Tensor m = source.read_shaped_f32("m");
    EXPECT_EQ(m.shape, (nn::TensorShape{3, 2}));
    EXPECT_EQ(m.values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Same element count, other shape: refused before decoding.
    EXPECT_EQ(error_of([&] { source.read_f32_with_shape("m", {2, 3}); }), "tensor shape mismatch for m");
    EXPECT_EQ(error_of([&] { source.read_shaped_f32("m", {6}); }), "tensor shape mismatch for m");
    // The try_ forms return an empty optional for an absent name instead of raising.
    EXPECT_FALSE(source.try_read_shaped_f32("absent").has_value());
    EXPECT_FALSE(source.try_read_raw("absent").has_value());
    EXPECT_EQ(source.try_read_shaped_f32("m", {3, 2})->values.size(), 6u);

    // Candidates are tried in list order and the first present name wins: x is absent, so m is
    // returned even though scalar also exists.
    EXPECT_EQ(source.find_first_tensor({"x", "m", "scalar"}), "m");
    EXPECT_EQ(source.find_first_tensor({"x"}), std::nullopt);
    // An empty candidate list is an error from the require form, not an empty result.
    EXPECT_EQ(error_of([&] { source.require_first_tensor({}); }), "none of the candidate tensor names were found");
    // native resolves to the stored dtype of m, which is F32; any explicit type passes through
    // unchanged.
    EXPECT_EQ(source.resolve_storage_type("m", TensorStorageType::native), TensorStorageType::f32);
    EXPECT_EQ(source.resolve_storage_type("m", TensorStorageType::q8_0), TensorStorageType::q8_0);
}

TEST(TensorSource, MaterializeKeepsOrConvertsBytes) {
    const std::vector<float> values = seeded(24, 1);
    // The same 24 F16 values are stored under two dtype spellings, the canonical F16 and the alias
    // float16.
    const auto f16 = f32_to_f16_bytes(values);
    MemoryTensorSource source({
        {"h", "F16", {4, 6}, f16},
        {"h_alias", "float16", {4, 6}, f16},
        f32_tensor("w", {8, 64}, seeded(8 * 64, 2)),
        f32_tensor("odd", {8, 30}, seeded(8 * 30, 3)),
    });

    // Same type and shape: the stored bytes unchanged.
    EncodedTensor same = materialize_tensor_data(source, "h", TensorStorageType::native, {4, 6});
    EXPECT_EQ(same.type, GGML_TYPE_F16);
    EXPECT_EQ(same.bytes, f16);
    // A reshape goes through floats and still reproduces the same bytes.
    EncodedTensor reshaped = materialize_tensor_data(source, "h", TensorStorageType::f16, {4, 6}, {4, 3, 2});
    EXPECT_EQ(reshaped.shape, (nn::TensorShape{4, 3, 2}));
    EXPECT_EQ(reshaped.bytes, f16);
    // An alias dtype is converted losslessly.
    EXPECT_EQ(materialize_tensor_data(source, "h_alias", TensorStorageType::native, {4, 6}).bytes, f16);

    // Q8_0 packs 32 values into a 34-byte block, so 8 rows of 64 give 8 × 2 × 34 = 544 bytes, and
    // the result must match quantizing the decoded floats directly.
    EncodedTensor q = materialize_tensor_data(source, "w", TensorStorageType::q8_0, {8, 64});
    EXPECT_EQ(q.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(q.bytes.size(), 544u);
    EXPECT_EQ(q.bytes, quantize_tensor_f32("w", source.read_f32("w"), {8, 64}, GGML_TYPE_Q8_0));
    EncodedTensor bf = materialize_tensor_data(source, "w", TensorStorageType::bf16, {8, 64});
    EXPECT_EQ(bf.bytes, f32_to_bf16_bytes(source.read_f32("w")));

    // Each row names a tensor, a storage type, the dims the caller claims for the stored tensor
    // and the dims wanted out. Rows cover a 30-wide row that no 32-element Q8_0 block divides, a
    // target with fewer elements, claimed dims in the wrong order, ranks 0 and 5, i8 as a
    // quantization target, a zero dimension and an absent name.
    const struct {
        std::string name;
        TensorStorageType storage;
        std::vector<std::int64_t> source_dims, target_dims;
        std::string error;
    } cases[] = {
        {"odd",
         TensorStorageType::q8_0,
         {8, 30},
         {8, 30},
         "quantized tensor row size is not divisible by block size: odd"},
        {"w", TensorStorageType::f32, {8, 64}, {8, 63}, "tensor source shape element count mismatch for w"},
        {"w", TensorStorageType::f32, {64, 8}, {8, 64}, "tensor shape mismatch for w"},
        {"w", TensorStorageType::f32, {8, 64}, {}, "tensor rank must be between 1 and 4"},
        {"w", TensorStorageType::f32, {1, 1, 1, 8, 64}, {8, 64}, "tensor rank must be between 1 and 4"},
        {"w", TensorStorageType::i8, {8, 64}, {8, 64}, "tensor quantization target is not a quantized ggml type"},
        {"w", TensorStorageType::f32, {8, 64}, {8, 0, 64}, "Tensor dimensions must be positive"},
        {"gone", TensorStorageType::f32, {1}, {1}, "missing tensor: gone"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { materialize_tensor_data(source, c.name, c.storage, c.source_dims, c.target_dims); }),
                  c.error);
    }
}

TEST(TensorSource, BaseUploadsCheckBeforeWriting) {
    const std::vector<float> values = seeded(6, 4);
    MemoryTensorSource source({
        f32_tensor("w", {2, 3}, values),
        {"b", "BF16", {2, 3}, f32_to_bf16_bytes(values)},
    });
    // Tensors added before allocate() get backend memory; detached is created in the same context
    // afterwards and so has no buffer, which the last upload relies on.
    CpuTensors backend;
    ggml_tensor* as_f16 = backend.add(GGML_TYPE_F16, {2, 3});
    ggml_tensor* as_f32 = backend.add(GGML_TYPE_F32, {2, 3});
    ggml_tensor* wrong = backend.add(GGML_TYPE_F32, {2, 4});
    ggml_tensor* unallocated = ggml_new_tensor_1d(backend.ctx(), GGML_TYPE_F32, 6);
    backend.allocate();
    ggml_tensor* detached = ggml_new_tensor_1d(backend.ctx(), GGML_TYPE_F32, 6);
    (void)unallocated;

    source.upload(as_f16, "w", TensorStorageType::f16, {2, 3});
    EXPECT_EQ(CpuTensors::bytes(as_f16), f32_to_f16_bytes(values));
    // Uploading a BF16-stored tensor as F32 decodes it, so the backend holds the same floats
    // read_f32 returns.
    source.upload_f32(as_f32, "b", {2, 3});
    EXPECT_EQ(CpuTensors::floats(as_f32), source.read_f32("b"));

    // Counting raw reads shows the rank check fires before the source is touched.
    const int reads_before = source.raw_reads;
    EXPECT_EQ(error_of([&] {
                  source.upload(as_f32, "w", TensorStorageType::f32, {1, 1, 1, 2, 3});
              }),
              "tensor rank must be between 1 and 4");
    EXPECT_EQ(source.raw_reads, reads_before);

    // The 2×4 target holds 8 floats against 6 stored; the size check fails before writing, so its
    // memory still reads as all zeros.
    EXPECT_EQ(error_of([&] {
                  source.upload(wrong, "w", TensorStorageType::f32, {2, 3});
              }),
              "backend tensor byte size mismatch for w");
    EXPECT_EQ(CpuTensors::floats(wrong), std::vector<float>(8, 0.0f));
    // Null and bufferless targets each get their own message naming the tensor.
    EXPECT_EQ(error_of([&] {
                  source.upload(nullptr, "w", TensorStorageType::f32, {2, 3});
              }),
              "cannot upload to a null backend tensor: w");
    EXPECT_EQ(error_of([&] {
                  source.upload(detached, "w", TensorStorageType::f32, {2, 3});
              }),
              "backend tensor has no buffer: w");
}

TEST(TensorSource, ParallelHalfUploadMatchesSerial) {
    // Sized at 2^20 + 1000 elements, so the conversion runs over a large count that is not a power
    // of two.
    const std::size_t n = 1048576 + 1000;
    const std::vector<float> values = seeded(n, 5);
    CpuTensors backend;
    ggml_tensor* h = backend.add(GGML_TYPE_F16, {static_cast<std::int64_t>(n)});
    ggml_tensor* b = backend.add(GGML_TYPE_BF16, {static_cast<std::int64_t>(n)});
    backend.allocate();
    std::vector<std::uint8_t> kept;
    // The optional last argument receives the converted bytes, which must equal both a serial F16
    // conversion and what landed in the backend tensor; the BF16 call leaves it out.
    upload_f32_as_type_parallel(h, "h", values, nn::TensorShape{static_cast<std::int64_t>(n)}, GGML_TYPE_F16, &kept);
    EXPECT_EQ(kept, f32_to_f16_bytes(values));
    EXPECT_EQ(CpuTensors::bytes(h), kept);
    upload_f32_as_type_parallel(b, "b", values, nn::TensorShape{static_cast<std::int64_t>(n)}, GGML_TYPE_BF16);
    EXPECT_EQ(CpuTensors::bytes(b), f32_to_bf16_bytes(values));
}

TEST(TensorSource, ShapeHelpers) {
    EXPECT_EQ(error_of([] { tensor_shape_from_dims({}); }), "tensor rank must be between 1 and 4");
    EXPECT_EQ(error_of([] { tensor_shape_from_dims({2, 0}); }), "Tensor dimensions must be positive");
    // 2^32 × 2^32 = 2^64 exceeds int64, so the product is caught instead of wrapping.
    EXPECT_EQ(error_of([] { tensor_shape_from_dims({1ll << 32, 1ll << 32}); }), "tensor shape element count overflows");
    // {4, 64} in Q8_0 is 4 rows of two 34-byte blocks, 4 × 68 = 272 bytes; the exact size passes
    // and returns 4, while one byte short fails.
    EXPECT_EQ(check_tensor_byte_size("q", {4, 64}, GGML_TYPE_Q8_0, 4 * 68), 4);
    EXPECT_EQ(error_of([] {
                  check_tensor_byte_size("q", {4, 64}, GGML_TYPE_Q8_0, 4 * 68 - 1);
              }),
              "tensor byte size mismatch for q");
    // A 60-wide row is not a whole number of 32-element Q8_0 blocks, so it is rejected even at the
    // byte count that fits 64-wide rows.
    EXPECT_EQ(error_of([] {
                  check_tensor_byte_size("q", {4, 60}, GGML_TYPE_Q8_0, 4 * 68);
              }),
              "tensor byte size mismatch for q");
}

}  // namespace
}  // namespace engine::assets
