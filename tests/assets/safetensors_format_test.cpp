/*
 * Exercises writing and reading safetensors files. The writer lays out an 8-byte little-endian
 * header length, a JSON header and the tensor bytes, and the reader parses that header back into
 * tensors, offsets and metadata. Round trips check names with escapes and UTF-8, metadata and data
 * placement. The writer tests also cover refused inputs, an existing file left untouched, and a
 * full device. The reader tests accept loose but valid JSON and reject malformed headers,
 * inconsistent dtype, shape and byte ranges, bad names and bad lengths; the last test covers the
 * JSON escaping and shape formatting helpers.
 */
#include "assets/safetensors_format.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "assets/assets_test_util.h"

namespace engine::assets {
namespace {

using testing::error_of;
using testing::ScratchDir;
using testing::u64_le;
using testing::write_bytes;
using testing::write_safetensors_raw;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fills bytes with i * 7 + 1 (1, 8, 15, ...) so neighbouring bytes differ, and a slice read from
// the wrong offset would not match.
RawTensor raw(std::string name, std::string dtype, std::vector<std::int64_t> shape, std::size_t bytes) {
    RawTensor t{std::move(name), std::move(dtype), std::move(shape), {}};
    for (std::size_t i = 0; i < bytes; ++i) {
        t.bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    }
    return t;
}

TEST(SafetensorsFormat, WriterLayoutAndRoundTrip) {
    ScratchDir dir;
    const auto path = dir.file("nested/dir/w.safetensors");
    // Names with escapes, control bytes and UTF-8 come back unchanged.
    const std::vector<RawTensor> tensors = {
        raw("a\"b\\c", "U8", {3}, 3),        raw(std::string("\x01name\n\t"), "U8", {5}, 5),
        raw("w\xc3\xa9ight", "F32", {2}, 8), raw("scalar", "I64", {}, 8),
        raw("q", "Q8_0", {2, 32}, 68),
    };
    // Byte counts follow dtype and shape: F32 {2} is 8 bytes, the I64 scalar 8, and Q8_0 {2, 32}
    // is two 32-value blocks of 34 bytes, 68 in all.
    write_safetensors_file(path, tensors);

    const std::string bytes = read_file(path);
    std::uint64_t n = 0;
    // The first 8 bytes hold the header length, little-endian. Walking from byte 7 down leaves
    // byte 0 in the lowest bits.
    for (int i = 7; i >= 0; --i) {
        n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    }
    // A multiple of 8 keeps the data start, 8 + n, 8-byte aligned.
    EXPECT_EQ(n % 8, 0u);
    const std::string header_text = bytes.substr(8, n);
    EXPECT_NE(header_text.find(R"("a\"b\\c":{"dtype":"U8","shape":[3],"data_offsets":[0,3]})"), std::string::npos);
    EXPECT_NE(header_text.find(R"("\u0001name\n\t":{"dtype":"U8","shape":[5],"data_offsets":[3,8]})"),
              std::string::npos);
    EXPECT_NE(header_text.find(R"("scalar":{"dtype":"I64","shape":[],"data_offsets":[16,24]})"), std::string::npos);
    // 8 length bytes, the header, then 3 + 5 + 8 + 8 + 68 = 92 data bytes with no padding between
    // tensors.
    EXPECT_EQ(bytes.size(), 8 + n + 3 + 5 + 8 + 8 + 68);

    const SafetensorsHeader header = read_safetensors_header(path);
    EXPECT_EQ(header.data_start, 8 + n);
    // The reader reports a canonical path, and tensor offsets count from data_start.
    EXPECT_EQ(header.path, std::filesystem::weakly_canonical(path));
    EXPECT_TRUE(header.metadata.empty());
    ASSERT_EQ(header.tensors.size(), tensors.size());
    std::uint64_t offset = 0;
    for (const RawTensor& t : tensors) {
        const auto it = header.tensors.find(t.name);
        ASSERT_NE(it, header.tensors.end()) << t.name;
        EXPECT_EQ(it->second.dtype, t.dtype);
        EXPECT_EQ(it->second.shape, t.shape);
        EXPECT_EQ(it->second.begin, offset);
        offset += t.bytes.size();
        EXPECT_EQ(it->second.end, offset);
        EXPECT_EQ(bytes.substr(header.data_start + it->second.begin, t.bytes.size()),
                  std::string(t.bytes.begin(), t.bytes.end()));
    }
}

TEST(SafetensorsFormat, WriterMetadataRoundTrips) {
    ScratchDir dir;
    const auto path = dir.file("m.safetensors");
    const std::map<std::string, std::string> metadata = {{"architecture", "Net"}, {"note", "a \"quoted\"\nline"}};
    write_safetensors_file(path, {raw("t", "U8", {2}, 2)}, metadata);
    const SafetensorsHeader header = read_safetensors_header(path);
    // Copied into a std::map so the comparison does not depend on the order of the header's
    // container.
    const std::map<std::string, std::string> read(header.metadata.begin(), header.metadata.end());
    EXPECT_EQ(read, metadata);
    ASSERT_EQ(header.tensors.size(), 1u);
    EXPECT_EQ(header.tensors.at("t").end, 2u);
}

TEST(SafetensorsFormat, WriterRefusals) {
    ScratchDir dir;
    const auto path = dir.file("out.safetensors");
    write_bytes(path, "keep me");
    const struct {
        std::vector<RawTensor> tensors;
        std::string error;
    } cases[] = {
        {{}, "safetensors writer requires at least one tensor"},
        {{raw("", "F32", {1}, 4)}, "safetensors writer received an unnamed tensor or dtype"},
        {{raw("a", "", {1}, 4)}, "safetensors writer received an unnamed tensor or dtype"},
        {{raw("a", "F32", {1}, 4), raw("a", "F32", {1}, 4)}, "safetensors writer received duplicate tensor: a"},
        {{raw("a", "F32", {-1}, 4)}, "safetensors writer received negative shape dimension: a"},
        {{raw("a", "F32", {2}, 4)}, "safetensors writer received bytes not matching dtype and shape: a"},
        {{raw("a", "XYZ", {1}, 4)}, "safetensors writer received unsupported dtype XYZ: a"},
    };
    // Each case fails validation before anything is written. For example, F32 shape {2} needs 8
    // bytes but only 4 are given.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { write_safetensors_file(path, c.tensors); }), c.error);
    }
    // A refused write leaves an existing file as it was.
    EXPECT_EQ(read_file(path), "keep me");
    // After a valid write replaces the file, the directory holds only that one entry, so no
    // temporary file is left behind.
    write_safetensors_file(path, {raw("a", "U8", {1}, 1)});
    EXPECT_EQ(read_safetensors_header(path).tensors.count("a"), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // An output that cannot be created is an error, not a silent success.
    const auto blocked = dir.file("out.safetensors/inner.safetensors");
    // Writing under a path whose parent is a regular file must raise some error; "<no error>" is
    // what error_of yields when nothing throws.
    EXPECT_NE(error_of([&] { write_safetensors_file(blocked, {raw("a", "U8", {1}, 1)}); }), "<no error>");
}

TEST(SafetensorsFormat, WriterReportsShortWrites) {
    // Writes to /dev/full fail for lack of space, and the writer must report this instead of
    // returning normally.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    // A device is written in place (never replaced); a full one must fail.
    const auto full = std::filesystem::path("/dev/full");
    EXPECT_EQ(error_of([&] { write_safetensors_file(full, {raw("a", "U8", {1}, 1)}); }),
              "failed to write safetensors output file: /dev/full");
    // The device is still a character file, so the writer wrote to it directly rather than
    // swapping in a new file.
    EXPECT_TRUE(std::filesystem::is_character_file(full));
}

TEST(SafetensorsFormat, ReaderAcceptsLooseButValidHeaders) {
    ScratchDir dir;
    const auto path = dir.file("h.safetensors");
    const std::string entry_a = R"({"dtype":"U8","shape":[2],"data_offsets":[0,2]})";
    const std::string entry_b = R"({"dtype":"U8","shape":[2],"data_offsets":[2,4]})";

    // The third argument is the count of data bytes after the header. An object of only whitespace
    // gives no tensors and no metadata.
    write_safetensors_raw(path, "{ \n }    ", 0);
    auto h = read_safetensors_header(path);
    EXPECT_TRUE(h.tensors.empty());
    EXPECT_TRUE(h.metadata.empty());

    // A __metadata__ value that is not an object, even a nested array, is skipped rather than
    // refused.
    for (const char* skipped : {"null", "7", "[1,[2,{\"x\":true}]]"}) {
        write_safetensors_raw(path, std::string(R"({"__metadata__":)") + skipped + "}", 0);
        EXPECT_TRUE(read_safetensors_header(path).metadata.empty()) << skipped;
    }

    write_safetensors_raw(path, R"({"__metadata__":{"format":"pt","format":"x"},"a":)" + entry_a + "}", 2);
    h = read_safetensors_header(path);
    // With a repeated metadata key, the first value is kept.
    EXPECT_EQ(h.metadata.at("format"), "pt");
    EXPECT_EQ(h.tensors.size(), 1u);

    // Members without separating commas.
    write_safetensors_raw(path, R"({"a":)" + entry_a + R"( "b":)" + entry_b + "}", 4);
    h = read_safetensors_header(path);
    ASSERT_EQ(h.tensors.size(), 2u);
    EXPECT_EQ(h.tensors.at("a").begin, 0u);

    // Escapes in keys are decoded as JSON escapes.
    write_safetensors_raw(path, R"({"a\"b":)" + entry_a + R"(,"a\u0041\u00e9\ud83d\ude00":)" + entry_b + "}", 4);
    h = read_safetensors_header(path);
    EXPECT_EQ(h.tensors.count("a\"b"), 1u);
    EXPECT_EQ(h.tensors.count("aA\xc3\xa9\xf0\x9f\x98\x80"), 1u);
}

// Each case gives a header, the data byte count and the inner message. The size cases work out as:
// F32 [2,3] needs 24 bytes, not 20; [4294967296,4294967296] is 2^64 elements; 3037000500 squared
// is about 9.2234e18, just past the largest int64; and Q8_0 rows of 30 do not fill a 32-value
// block. 200 opening brackets exceed the depth allowed while skipping a value.
TEST(SafetensorsFormat, ReaderRejectsBadHeaders) {
    ScratchDir dir;
    const auto path = dir.file("bad.safetensors");
    const struct {
        std::string header;
        std::size_t data;
        std::string error;
    } cases[] = {
        {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", 8,
         "tensor a: data_offsets: must be ordered begin <= end"},
        {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", 8,
         "tensor a: data_offsets: must contain 2 entries"},
        {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", 8,
         "tensor a: data_offsets: must be non-negative"},
        {R"({"a":{"dtype":"F32","shape":[1],"offsets":[0,4]}})", 8, "tensor a: offsets: unsupported field"},
        {R"({"a":{}})", 0, "tensor a: expected json string"},
        {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},})", 4, "<no error>"},
        {R"({"a":{"dtype":"F32" "shape":[1]}})", 4, "tensor a: invalid tensor object"},
        {R"({"__metadata__":{"k":7}})", 0, "__metadata__: expected json string"},
        {R"({"__metadata__":{"k":"v"} "a":1})", 0, "__metadata__: invalid metadata object"},
        {R"({"a" {"dtype":"F32"}})", 0, "tensor a: expected ':'"},
        {R"({"a":{"dtype":"F32)", 0, "tensor a: dtype: unterminated json string"},
        {R"({"a\q":{}})", 0, "invalid string escape"},
        {R"({"a\ud800":{}})", 0, "invalid string escape"},
        {R"({"a":{"dtype":"F32","shape":[1 2]}})", 0, "tensor a: shape: invalid integer array"},
        {R"({"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]}, "b":)", 4, "tensor b: expected '{'"},
        {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]})", 4, "expected json string"},
        {R"({"__metadata__":)" + std::string(200, '[') + "]}", 0,
         "__metadata__: json nesting too deep while skipping value"},
        {R"({"__metadata__":@})", 0, "__metadata__: unsupported json value while skipping"},
        // Consistency of dtype, shape, byte range and file.
        {R"({"a":{"dtype":"XYZ","shape":[1],"data_offsets":[0,4]}})", 4,
         "safetensors tensor has unsupported dtype XYZ: a"},
        {R"({"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,20]}})", 24,
         "safetensors tensor byte size does not match dtype and shape: a"},
        {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4,
         "safetensors tensor data lies outside the file: a"},
        {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
         8, "safetensors tensor data overlaps another tensor: a and b"},
        {R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,0]}})", 0,
         "safetensors tensor has a negative shape dimension: a"},
        {R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0,
         "safetensors tensor shape is too large: a"},
        {R"({"a":{"dtype":"F32","shape":[3037000500,3037000500],"data_offsets":[0,0]}})", 0,
         "safetensors tensor shape is too large: a"},
        {R"({"a":{"dtype":"Q8_0","shape":[2,30],"data_offsets":[0,0]}})", 0,
         "quantized tensor row size is not divisible by block size: a"},
        {R"({"a":{"dtype":"F32","shape":[99999999999999999999],"data_offsets":[0,0]}})", 0,
         "tensor a: shape: integer out of range: 99999999999999999999"},
        {R"({"a":{"dtype":"F32","shape":[12-3],"data_offsets":[0,48]}})", 48,
         "tensor a: shape: invalid json integer: 12-3"},
        {R"({"a":{"dtype":"F32","shape":[-],"data_offsets":[0,0]}})", 0, "tensor a: shape: invalid json integer: -"},
        // Names: each once, and as ggml and a reader of text would see them.
        {R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"a":{"dtype":"U8","shape":[2],"data_offsets":[2,4]}})",
         4, "duplicate tensor name: a"},
        {R"({"a\u0000x":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"a\u0000y":{}})", 2,
         "tensor name holds a NUL byte: a\\x00x"},
        {R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]},"a\u0000y":{}})", 2,
         "tensor name holds a NUL byte: a\\x00y"},
        {"{\"a\xff\":{}}", 0, "tensor name is not valid UTF-8: a\\xff"},
        {"{\"\xc0\xaf\":{}}", 0, "tensor name is not valid UTF-8: \\xc0\\xaf"},                    // overlong "/"
        {"{\"\xed\xa0\x80\":{}}", 0, "tensor name is not valid UTF-8: \\xed\\xa0\\x80"},           // surrogate
        {"{\"\xf4\x90\x80\x80\":{}}", 0, "tensor name is not valid UTF-8: \\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"{\"\xe2\x82\":{}}", 0, "tensor name is not valid UTF-8: \\xe2\\x82"},                    // cut short
    };
    // Every failure names the file, and the tensor where there is one.
    for (const auto& c : cases) {
        write_safetensors_raw(path, c.header, c.data);
        // The trailing-comma case is the only one expected to succeed, and its marker is compared
        // without the wrapper.
        const std::string expected =
            c.error == "<no error>" ? c.error : "invalid safetensors header: " + path.string() + " (" + c.error + ")";
        EXPECT_EQ(error_of([&] { read_safetensors_header(path); }), expected) << c.header;
    }
}

TEST(SafetensorsFormat, ReaderRejectsBadLengths) {
    ScratchDir dir;
    const auto path = dir.file("len.safetensors");
    const std::string p = path.string();

    // A file that does not exist yet gives the open error with its hint.
    EXPECT_EQ(error_of([&] { read_safetensors_header(path); }),
              "failed to open safetensors file: " + p +
                  "; the file may be missing, malformed, or placed in the wrong location");

    // Three bytes cannot hold the 8-byte length.
    write_bytes(path, "\x02\x00\x00");
    EXPECT_EQ(error_of([&] { read_safetensors_header(path); }), "failed to read safetensors header length: " + p);

    // A huge length is refused before anything is allocated.
    write_bytes(path, u64_le(1ull << 60) + "{}");
    EXPECT_EQ(error_of([&] { read_safetensors_header(path); }), "safetensors header length exceeds file size: " + p);
    // Length 3 needs 11 bytes, but the file has only 10.
    write_bytes(path, u64_le(3) + "{}");
    EXPECT_EQ(error_of([&] { read_safetensors_header(path); }), "safetensors header length exceeds file size: " + p);

    const std::uint64_t big = kMaxSafetensorsHeaderBytes + 8;
    write_bytes(path, u64_le(big));
    // resize_file zero-fills the file to 8 + big bytes, so the length fits the file and only the
    // header size limit can refuse it.
    std::filesystem::resize_file(path, 8 + big);
    EXPECT_EQ(error_of([&] { read_safetensors_header(path); }), "safetensors header is too large: " + p);
}

TEST(SafetensorsFormat, JsonHelpers) {
    EXPECT_EQ(escape_json_string(std::string("a\x01\x7f\xc3\xa9\"\\\b\f\r", 10)),
              std::string("a\\u0001\x7f\xc3\xa9\\\"\\\\\\b\\f\\r"));
    EXPECT_EQ(escape_json_string("\x1f"), "\\u001f");
    EXPECT_EQ(format_shape_json({}), "[]");
    // Dimensions are joined by commas with no spaces.
    EXPECT_EQ(format_shape_json({1, 80, 3000}), "[1,80,3000]");
}

}  // namespace
}  // namespace engine::assets
