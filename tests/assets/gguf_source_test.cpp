/*
 * Tests GgufTensorSource, which lists, reads and uploads tensors from a GGUF file. Well-formed
 * fixtures come from GgufBuilder. RawGguf emits header, metadata and tensor-info fields byte by
 * byte, so single fields can be broken. The tests cover name and dimension mapping for plain files
 * and for files carrying korvel.* metadata (logical names, exact ranks and shapes). They also
 * cover rejection of bad metadata and malformed containers with exact messages, per-tensor bounds
 * on truncated data, native and converted uploads of a quantised tensor to a CPU backend, and
 * reading after release().
 */
#include "assets/gguf_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "assets/gguf_file.h"
#include "assets_test_util.h"
#include "cpu_test_backend.h"
#include "gguf_test_file.h"

namespace engine::assets {
namespace {

using testing::CpuTensors;
using testing::error_of;
using testing::GgufBuilder;
using testing::RawGguf;
using testing::ScratchDir;

// Produces scale*i - 1, so ramp(4) is -1, -0.5, 0, 0.5.
std::vector<float> ramp(std::size_t n, float scale = 0.5f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<float>(i) - 1.0f;
    return v;
}

TEST(GgufTensorSource, ForeignFileUsesTensorNamesAndReversedDims) {
    ScratchDir dir;
    // Builder dimensions are given in ggml order, innermost first. Listing reverses them, so m
    // {3,2} appears as {2,3}, and w keeps no outer dimension of 1, appearing as {8}.
    GgufBuilder().f32("w", {8, 1}, ramp(8)).f32("m", {3, 2}, ramp(6)).write(dir.file("foreign.gguf"));
    GgufTensorSource source(dir.file("foreign.gguf"));

    const std::vector<TensorInfo> listed = source.list();
    ASSERT_EQ(listed.size(), 2u);
    // m is listed before w even though w was written first.
    EXPECT_EQ(listed[0].name, "m");
    EXPECT_EQ(listed[0].shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(listed[1].name, "w");
    EXPECT_EQ(listed[1].dtype, "f32");
    EXPECT_EQ(listed[1].shape, (std::vector<std::int64_t>{8}));
    EXPECT_EQ(source.read_f32("m", std::vector<std::int64_t>{2, 3}), ramp(6));
    // The source reports the weakly canonical form of the path it was given.
    EXPECT_EQ(source.path(), std::filesystem::weakly_canonical(dir.file("foreign.gguf")));
}

TEST(GgufTensorSource, SystemMetadataGivesLogicalNamesAliasesAndRankZero) {
    ScratchDir dir;
    const std::string long_name = "encoder.layers.0.self_attention.linear_query_projection.weight_matrix";
    // The assertion guarantees the logical name really is 64 characters or longer. That name
    // reaches the file only through the logical-name list, while the stored tensor is called
    // _korvel.1.
    ASSERT_GE(long_name.size(), 64u);
    GgufBuilder()
        .f32("bias", {3}, {1.0f, 2.0f, 3.0f})
        .f32("_korvel.1", {2, 2}, {5, 6, 7, 8})
        .f32("scale", {1}, {0.25f})
        .logical({"bias", long_name, "scale"}, {{3}, {2, 2}, {}})
        .write(dir.file("m.gguf"));
    GgufTensorSource source(dir.file("m.gguf"));

    EXPECT_TRUE(source.has(long_name));
    // The stored name of a renamed tensor is hidden: only its logical name can be found.
    EXPECT_FALSE(source.has("_korvel.1"));
    std::vector<std::string> names;
    for (const TensorInfo& t : source.list()) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"bias", long_name, "scale"}));
    EXPECT_EQ(source.read_f32(long_name), (std::vector<float>{5, 6, 7, 8}));
    EXPECT_EQ(source.read_raw(long_name).name, long_name);

    EXPECT_TRUE(source.info("scale").shape.empty());
    EXPECT_EQ(source.read_f32("scale"), (std::vector<float>{0.25f}));
    // A rank-0 tensor reads as one value, but asking for shape {1} is still a mismatch.
    EXPECT_EQ(error_of([&] { source.read_f32("scale", std::vector<std::int64_t>{1}); }),
              "tensor shape mismatch for scale");
    EXPECT_EQ(error_of([&] { source.info("_korvel.1"); }), "missing tensor: _korvel.1");
}

TEST(GgufTensorSource, InvalidSystemMetadataIsRejected) {
    struct Case {
        const char* label;
        void (*build)(GgufBuilder&);
        const char* message;
    };
    const Case cases[] = {
        {"names one short", [](GgufBuilder& b) { b.strings("korvel.tensor_names", {"a"}); },
         "GGUF korvel.tensor_names metadata is invalid"},
        {"names not strings",
         [](GgufBuilder& b) {
             // Logical names must be a string array; an int array of the right length fails.
             b.i32s("korvel.tensor_names", {1, 2});
         },
         "GGUF korvel.tensor_names metadata is invalid"},
        {"ranks without shapes",
         [](GgufBuilder& b) {
             // A ranks array without a shapes array is incomplete.
             b.i32s("korvel.tensor_ranks", {1, 1});
         },
         "GGUF korvel exact tensor shape metadata is invalid"},
        {"ranks of the wrong type",
         [](GgufBuilder& b) {
             // Ranks must be an I32 array; I64 ranks are rejected even with matching shapes.
             b.i64s("korvel.tensor_ranks", {1, 1}).i64s("korvel.tensor_shapes", {2, 2});
         },
         "GGUF korvel exact tensor shape metadata is invalid"},
        {"rank 5",
         [](GgufBuilder& b) {
             // Rank 5 exceeds the four dimensions a ggml tensor has.
             b.i32s("korvel.tensor_ranks", {5, 1}).i64s("korvel.tensor_shapes", {2, 2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"rank -1",
         [](GgufBuilder& b) {
             b.i32s("korvel.tensor_ranks", {-1, 1}).i64s("korvel.tensor_shapes", {2, 2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"shapes run out",
         [](GgufBuilder& b) {
             // Two rank-1 tensors need two shape entries, but only one is given.
             b.i32s("korvel.tensor_ranks", {1, 1}).i64s("korvel.tensor_shapes", {2});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"shape disagrees with the stored elements",
         [](GgufBuilder& b) {
             // b holds 2 elements, so a declared dimension of 3 contradicts the stored data.
             b.i32s("korvel.tensor_ranks", {1, 1}).i64s("korvel.tensor_shapes", {2, 3});
         },
         "GGUF contains invalid exact tensor dimensions"},
        {"trailing dims",
         [](GgufBuilder& b) {
             // Ranks {1,1} consume two shape entries, leaving the 7 unused.
             b.i32s("korvel.tensor_ranks", {1, 1}).i64s("korvel.tensor_shapes", {2, 2, 7});
         },
         "GGUF exact tensor shape metadata has trailing dimensions"},
        {"duplicate logical names",
         [](GgufBuilder& b) {
             b.strings("korvel.tensor_names", {"x", "x"});
         },
         "GGUF contains duplicate logical tensor name: x"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        GgufBuilder builder;
        // Every case starts from two 2-element tensors, so lists of length two line up with a and
        // b.
        builder.f32("a", {2}, {1, 2}).f32("b", {2}, {3, 4});
        c.build(builder);
        builder.write(dir.file("bad.gguf"));
        EXPECT_EQ(error_of([&] { GgufTensorSource source(dir.file("bad.gguf")); }), c.message) << c.label;
    }
}

// Malformed containers end in a clear error before ggml's reader could assert
// or read out of bounds.
TEST(GgufTensorSource, MalformedFilesFailCleanly) {
    // Builds a minimal file: one tensor and no keys in the header, a 4-element F32 record at
    // offset 0, padding, then 16 data bytes.
    const auto one_tensor = [](std::uint32_t version) {
        RawGguf raw;
        raw.header(version, 1, 0).info("t", {4}, GGML_TYPE_F32, 0).pad().data(16);
        return raw.bytes;
    };
    // Version 3 is accepted, so the version 1 and 4 cases differ from this file only in that
    // field.
    const std::string good = one_tensor(3);
    struct Case {
        const char* label;
        std::string bytes;
        const char* reason;
    };
    // Each case breaks one field, and the reason in parentheses must name it; the comments below
    // mark cases whose bytes are otherwise accepted by ggml.
    std::vector<Case> cases = {
        {"empty file", "", "truncated header"},
        {"wrong magic", "GGUX" + good.substr(4), "not a GGUF file"},
        {"version 1", one_tensor(1), "unsupported GGUF version 1"},
        {"version 4", one_tensor(4), "unsupported GGUF version 4"},
        {"truncated tensor info", good.substr(0, 36), "truncated tensor dimensions"},
        {"tensor count beyond the file", RawGguf().header(3, 1'000'000'000'000, 0).bytes,
         "tensor or metadata count exceeds the file"},
        {"string length beyond the file", RawGguf().header(3, 0, 1).put<std::uint64_t>(1000).bytes,
         "truncated metadata key"},
        {"array larger than the file",
         RawGguf()
             .header(3, 0, 1)
             .text("k")
             .put<std::int32_t>(GGUF_TYPE_ARRAY)
             .put<std::int32_t>(GGUF_TYPE_UINT64)
             .put<std::uint64_t>(1u << 20)
             .bytes,
         "truncated metadata value"},
        {"nested array",
         RawGguf()
             .header(3, 0, 1)
             .text("k")
             .put<std::int32_t>(GGUF_TYPE_ARRAY)
             .put<std::int32_t>(GGUF_TYPE_ARRAY)
             .put<std::uint64_t>(0)
             .bytes,
         "metadata key 'k' has an invalid value type"},
        {"empty key", RawGguf().header(3, 0, 1).kv_u32("", 1).bytes, "empty metadata key"},
        // ggml would look the key up as "general.alignment" and abort on its type.
        {"key with a NUL byte", RawGguf().header(3, 0, 1).kv_u32(std::string("general.alignment\0x", 19), 32).bytes,
         "metadata key holds a NUL byte"},
        {"duplicate key", RawGguf().header(3, 0, 2).kv_u32("k", 1).kv_u32("k", 2).bytes, "duplicate metadata key: k"},
        {"alignment as text", RawGguf().header(3, 0, 1).kv_str("general.alignment", "32").bytes,
         "general.alignment is not a UINT32 value"},
        {"alignment not a power of two", RawGguf().header(3, 0, 1).kv_u32("general.alignment", 24).bytes,
         "general.alignment is not a power of two"},
        {"duplicate tensor names",
         RawGguf()
             .header(3, 2, 0)
             .info("t", {4}, GGML_TYPE_F32, 0)
             .info("t", {4}, GGML_TYPE_F32, 32)
             .pad()
             .data(48)
             .bytes,
         "duplicate tensor name: t"},
        // ggml would know the tensor as "t": the one after it, "t\0y", would clash inside ggml.
        {"tensor name with a NUL byte",
         RawGguf().header(3, 1, 0).info(std::string("t\0x", 3), {4}, GGML_TYPE_F32, 0).pad().data(16).bytes,
         "tensor name holds a NUL byte: t\\x00x"},
        // The system's own name list is read as C strings too: the tensor would be known as "a".
        {"logical name with a NUL byte",
         RawGguf()
             .header(3, 1, 1)
             .text("korvel.tensor_names")
             .put<std::int32_t>(GGUF_TYPE_ARRAY)
             .put<std::int32_t>(GGUF_TYPE_STRING)
             .put<std::uint64_t>(1)
             .text(std::string("a\0x", 3))
             .info("t", {4}, GGML_TYPE_F32, 0)
             .pad()
             .data(16)
             .bytes,
         "korvel.tensor_names holds a name with a NUL byte: a\\x00x"},
        {"unknown tensor type", RawGguf().header(3, 1, 0).info("t", {4}, 999, 0).pad().data(16).bytes,
         "tensor 't' has an unknown ggml type"},
        {"removed tensor type", RawGguf().header(3, 1, 0).info("t", {32}, 4, 0).pad().data(32).bytes,
         "tensor 't' has an unknown ggml type"},
        {"five dimensions", RawGguf().header(3, 1, 0).info("t", {1, 1, 1, 1, 1}, GGML_TYPE_F32, 0).pad().data(4).bytes,
         "tensor 't' has too many dimensions"},
        {"negative dimension", RawGguf().header(3, 1, 0).info("t", {-4}, GGML_TYPE_F32, 0).pad().data(16).bytes,
         "tensor 't' has an invalid dimension"},
        {"empty outer dimension", RawGguf().header(3, 1, 0).info("t", {4, 0}, GGML_TYPE_F32, 0).pad().bytes,
         "tensor 't' has an invalid dimension"},
        {"element count overflow",
         RawGguf().header(3, 1, 0).info("t", {1ll << 40, 1ll << 40}, GGML_TYPE_F32, 0).pad().bytes,
         "tensor 't' has too many elements"},
        {"partial quantisation block",
         RawGguf().header(3, 1, 0).info("t", {33}, GGML_TYPE_Q8_0, 0).pad().data(64).bytes,
         "tensor 't' rows are not a whole number of blocks"},
        {"data outside its place",
         RawGguf().header(3, 1, 0).info("t", {4}, GGML_TYPE_F32, 1ull << 50).pad().data(16).bytes,
         "tensor 't' data is not where the data section places it"},
    };
    // All cases overwrite the same bad.gguf, so the path in each expected message is the same.
    ScratchDir dir;
    for (const Case& c : cases) {
        testing::write_bytes(dir.file("bad.gguf"), c.bytes);
        // Messages join a fixed prefix, the canonical path and the reason in parentheses.
        const std::string expected =
            "failed to read GGUF tensor source: " + std::filesystem::weakly_canonical(dir.file("bad.gguf")).string() +
            " (" + c.reason + ")";
        EXPECT_EQ(error_of([&] { GgufTensorSource source(dir.file("bad.gguf")); }), expected) << c.label;
    }
    // A stored fuzzing case under the source tree; its message carries the path as built here.
    const std::filesystem::path reproducer =
        std::filesystem::path(KORVEL_SOURCE_DIR) / "fuzz/regressions/gguf_fuzz/gguf-key-with-nul.gguf";
    EXPECT_EQ(error_of([&] { GgufTensorSource source(reproducer); }),
              "failed to read GGUF tensor source: " + reproducer.string() + " (metadata key holds a NUL byte)");
    // A missing file gives the prefix and path with no parenthesised reason.
    EXPECT_EQ(
        error_of([&] { GgufTensorSource source(dir.file("missing.gguf")); }),
        "failed to read GGUF tensor source: " + std::filesystem::weakly_canonical(dir.file("missing.gguf")).string());
}

TEST(GgufTensorSource, TruncatedDataFailsOnlyForTheTensorsItCuts) {
    ScratchDir dir;
    GgufBuilder().f32("a", {8}, ramp(8)).f32("b", {64}, ramp(64)).write(dir.file("full.gguf"));
    const std::vector<std::uint8_t> full = read_binary_file(dir.file("full.gguf"));
    // Forty bytes are cut off the end. These fall inside b's 256 data bytes, which come after a's,
    // so only b's range goes past the file.
    testing::write_bytes(dir.file("cut.gguf"), std::string(full.begin(), full.end() - 40));
    GgufTensorSource source(dir.file("cut.gguf"));
    EXPECT_EQ(source.read_f32("a"), ramp(8));
    // The bounds check is made per tensor at read time, both for raw reads and for f32 reads, and
    // opening still succeeds.
    EXPECT_EQ(error_of([&] { source.read_raw("b"); }), "GGUF tensor data range is out of bounds: b");
    EXPECT_EQ(error_of([&] { source.read_f32("b"); }), "GGUF tensor data range is out of bounds: b");
    // The failed read of b leaves the source usable: a still reads the same.
    EXPECT_EQ(source.read_f32("a"), ramp(8));
}

TEST(GgufTensorSource, QuantisedTensorUploadsNativeBytesOrConverts) {
    ScratchDir dir;
    // 256 columns fill exactly one Q4_K super-block per row.
    const std::int64_t rows = 2, cols = 256;
    // A fixed seed makes the random input the same on every run.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> values(rows * cols);
    for (float& v : values) v = dist(rng);
    std::vector<std::uint8_t> q4k(ggml_row_size(GGML_TYPE_Q4_K, cols) * rows);
    // Quantises both rows with ggml, with no importance matrix (the last argument is null).
    ggml_quantize_chunk(GGML_TYPE_Q4_K, values.data(), q4k.data(), 0, rows, cols, nullptr);
    // Dimensions are in ggml order, {cols, rows}.
    GgufBuilder().tensor("q", GGML_TYPE_Q4_K, {cols, rows}, q4k).write(dir.file("q.gguf"));

    GgufTensorSource source(dir.file("q.gguf"));
    EXPECT_EQ(source.info("q").dtype, "q4_k");

    // Reference: ggml's own row dequantiser, then half-precision rounding.
    std::vector<float> dequantised(values.size());
    ggml_get_type_traits(GGML_TYPE_Q4_K)->to_float(q4k.data(), dequantised.data(), rows * cols);

    CpuTensors backend;
    // CpuTensors.add takes dimensions outermost first, so these match the stored Q4_K tensor.
    ggml_tensor* native = backend.add(GGML_TYPE_Q4_K, {rows, cols});
    ggml_tensor* half = backend.add(GGML_TYPE_F16, {rows, cols});
    ggml_tensor* full = backend.add(GGML_TYPE_F32, {rows, cols});
    backend.allocate();
    // native keeps the Q4_K bytes unchanged; f16 and upload_f32 dequantise first.
    source.upload(native, "q", TensorStorageType::native, {rows, cols});
    source.upload(half, "q", TensorStorageType::f16, {rows, cols});
    source.upload_f32(full, "q", {rows, cols});
    EXPECT_EQ(CpuTensors::bytes(native), q4k);
    EXPECT_EQ(CpuTensors::floats(full), dequantised);
    const std::vector<std::uint8_t> half_bytes = CpuTensors::bytes(half);
    for (std::size_t i = 0; i < dequantised.size(); ++i) {
        ggml_fp16_t h;
        std::memcpy(&h, half_bytes.data() + 2 * i, 2);
        // Each half value is compared with the reference after rounding it through fp16, so only
        // that rounding is allowed to differ.
        EXPECT_EQ(ggml_fp16_to_fp32(h), ggml_fp16_to_fp32(ggml_fp32_to_fp16(dequantised[i]))) << i;
    }
    EXPECT_EQ(error_of([&] {
                  // The reversed shape {cols, rows} must be rejected, not reinterpreted.
                  source.upload(full, "q", TensorStorageType::f32, {cols, rows});
              }),
              "tensor shape mismatch for q");
}

TEST(GgufTensorSource, ReleaseReopensAndI64ScalarsRead) {
    ScratchDir dir;
    // A negative value too large for 32 bits, so reading it through a narrower type would show.
    const std::int64_t value = -1234567890123ll;
    std::vector<std::uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    GgufBuilder()
        .tensor("count", GGML_TYPE_I64, {1}, bytes)
        .f32("w", {4}, ramp(4))
        .logical({"count", "w"}, {{}, {4}})
        .write(dir.file("s.gguf"));
    GgufTensorSource source(dir.file("s.gguf"));
    const RawTensor before = source.read_raw("w");
    source.release();
    // After release(), reads still succeed and return the bytes seen before it.
    EXPECT_EQ(source.read_raw("w").bytes, before.bytes);
    EXPECT_EQ(source.read_i64_scalar("count"), value);
    EXPECT_EQ(source.info("count").dtype, "i64");
    // w is an f32 vector, so it fails the I64 scalar check on both type and rank.
    EXPECT_EQ(error_of([&] { source.read_i64_scalar("w"); }), "tensor is not an I64 scalar: w");
}

}  // namespace
}  // namespace engine::assets
