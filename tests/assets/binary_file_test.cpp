/*
 * Tests BinaryFile, which maps a file into memory, along with the read_binary_file helpers that
 * copy a whole file out as bytes, floats or 32-bit integers. The tests cover move construction and
 * assignment, empty and missing files, and a file shrinking while it is mapped. Every fixture is
 * written with write_bytes into a ScratchDir, and the directory is removed when the test returns.
 */
#include "assets/binary_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "assets/assets_test_util.h"

namespace engine::assets {
namespace {

using testing::error_of;
using testing::ScratchDir;
using testing::write_bytes;

TEST(BinaryFile, MapsFileContents) {
    ScratchDir dir;
    const auto path = dir.file("a.bin");
    write_bytes(path, std::string("\x01\x02\x03\x04\x05", 5));
    BinaryFile file(path);
    EXPECT_TRUE(file.is_mapped());
    EXPECT_TRUE(file.is_intact());
    ASSERT_EQ(file.size(), 5u);
    EXPECT_EQ(std::memcmp(file.data(), "\x01\x02\x03\x04\x05", 5), 0);
    EXPECT_EQ(read_binary_file(path), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

    // After the move, the source object reports empty and unmapped, so only the moved-to object
    // still owns the mapping.
    BinaryFile moved(std::move(file));
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_TRUE(file.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(file.is_mapped());

    // Assigning a closed object over a mapped one unmaps it.
    moved = BinaryFile();
    EXPECT_FALSE(moved.is_mapped());
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.size(), 0u);
}

TEST(BinaryFile, EmptyAndMissingFiles) {
    ScratchDir dir;
    const auto empty = dir.file("empty.bin");
    write_bytes(empty, "");
    // A zero-byte file is not an error: it opens as an empty, unmapped object, whereas a missing
    // path throws.
    BinaryFile file(empty);
    EXPECT_TRUE(file.empty());
    EXPECT_EQ(file.size(), 0u);
    EXPECT_FALSE(file.is_mapped());

    const auto missing = dir.file("missing.bin");
    EXPECT_EQ(error_of([&] { BinaryFile f(missing); }), "failed to open binary file: " + missing.string());
}

TEST(BinaryFile, DetectsTruncationUnderMapping) {
    ScratchDir dir;
    const auto path = dir.file("shrinks.bin");
    write_bytes(path, std::string(8192, 'x'));
    BinaryFile file(path);
    ASSERT_TRUE(file.is_mapped());
    // The file is cut from 8192 to 100 bytes while still mapped, so is_intact must report false;
    // the mapping itself keeps its old size.
    std::filesystem::resize_file(path, 100);
    EXPECT_FALSE(file.is_intact());
    // Reopening maps the file at its new length, so the object is intact again and its size is
    // 100.
    file = BinaryFile(path);
    EXPECT_TRUE(file.is_intact());
    EXPECT_EQ(file.size(), 100u);
}

TEST(BinaryFile, ReadsWholeFilesAsWords) {
    ScratchDir dir;
    const auto path = dir.file("words.bin");
    const float values[2] = {1.5f, -2.0f};
    write_bytes(path, std::string(reinterpret_cast<const char*>(values), sizeof(values)));
    // The two floats take 8 bytes, a multiple of 4, so the float reader and the int32 reader each
    // yield two elements.
    EXPECT_EQ(read_binary_file_f32(path), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(read_binary_file_i32(path).size(), 2u);

    const auto odd = dir.file("odd.bin");
    // Ten bytes are not a whole number of 4-byte words, so the typed readers throw instead of
    // dropping the last two bytes.
    write_bytes(odd, std::string(10, '\0'));
    EXPECT_EQ(error_of([&] { read_binary_file_f32(odd); }),
              "binary file has invalid size for requested element type: " + odd.string());

    const auto empty = dir.file("empty.bin");
    write_bytes(empty, "");
    // An empty file gives an empty vector, not an error.
    EXPECT_TRUE(read_binary_file_i32(empty).empty());
    EXPECT_EQ(error_of([&] { read_binary_file_f32(dir.file("none")); }),
              "failed to open binary file: " + dir.file("none").string());
}

}  // namespace
}  // namespace engine::assets
