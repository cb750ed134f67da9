/*
 * Tests for the file helpers, each building its files in a fresh test::TempDir. read_text_file
 * must return a file's exact bytes, and fail with one message when a path cannot be opened and
 * another when it opens but cannot be read. The path predicates answer false instead of throwing.
 * require_regular_file and require_directory return a weakly canonical path or a message naming
 * the role they were given. existing_paths_under keeps candidate order, and read_document_file
 * takes only regular files within a byte bound.
 */
#include "spec/file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/error_text.h"
#include "support/temp_dir.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

using test::error_of;

TEST(FileHelpers, ReadTextFileKeepsEveryByte) {
    test::TempDir dir;
    EXPECT_EQ(read_text_file(dir.write("empty.txt", "")), "");
    // These 11 bytes hold a UTF-8 byte order mark, CRLF line ends, an embedded NUL and a lone
    // 0xFF. The read must therefore strip no mark, translate no newline and not stop at NUL. The
    // explicit length is needed because the literal contains a NUL.
    const std::string bytes(
        "\xEF\xBB\xBF"
        "a\r\nb\0c\xFF\r\n",
        11);
    EXPECT_EQ(read_text_file(dir.write("crlf.txt", bytes)), bytes);
    // 200000 bytes with one changed byte at 123456 checks that a read longer than any small buffer
    // keeps both content and position.
    std::string large(200000, 'x');
    large[123456] = 'y';
    EXPECT_EQ(read_text_file(dir.write("large.bin", large)), large);
}

TEST(FileHelpers, ReadTextFileFailures) {
    test::TempDir dir;
    const fs::path missing = dir.path() / "missing.txt";
    // A file that does not exist fails at open, so the message is the open one with the path
    // appended.
    EXPECT_EQ(error_of([&] { read_text_file(missing); }), "failed to open text file: " + missing.string());
    // A directory opens but cannot be read: that must fail, not give empty text.
    EXPECT_EQ(error_of([&] { read_text_file(dir.path()); }), "failed to read text file: " + dir.path().string());
}

TEST(FileHelpers, PathQuestionsNeverThrow) {
    test::TempDir dir;
    const fs::path file = dir.write("f.txt", "x");
    // The link's target does not exist, so both predicates must give false for it rather than
    // throw.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_TRUE(is_directory_path(dir.path()));
    EXPECT_TRUE(is_regular_file_path(file));
    // The empty path and a path that exists as the other kind are also false.
    for (const fs::path& path : {dir.path() / "missing", fs::path(), file, dir.path() / "dangling"})
        EXPECT_FALSE(is_directory_path(path)) << path;
    for (const fs::path& path : {dir.path() / "missing", fs::path(), dir.path(), dir.path() / "dangling"})
        EXPECT_FALSE(is_regular_file_path(path)) << path;
}

TEST(FileHelpers, RequireGivesCanonicalPathOrMessage) {
    test::TempDir dir;
    const fs::path file = dir.write("sub/config.json", "{}");
    // Expectations are built from the weakly canonical directory, so ".." segments are resolved
    // and the paths compare in the same form.
    const fs::path canonical_dir = fs::weakly_canonical(dir.path());
    EXPECT_EQ(require_regular_file(dir.path() / "sub" / ".." / "sub" / "config.json", "config"),
              canonical_dir / "sub" / "config.json");
    EXPECT_EQ(require_directory(dir.path() / "sub" / "..", "model"), canonical_dir);
    // A path of the wrong kind fails with "missing <role> file" or "missing <role> directory",
    // where the role is the second argument.
    EXPECT_EQ(error_of([&] { require_regular_file(dir.path(), "config"); }),
              "missing config file: " + dir.path().string());
    EXPECT_EQ(error_of([&] { require_directory(file, "model"); }), "missing model directory: " + file.string());
}

TEST(FileHelpers, ExistingPathsUnderKeepListOrder) {
    test::TempDir dir;
    test::TempDir other;
    dir.write("weights.bin", "w");
    // The third candidate is absolute and lies in another directory; it is found as itself, not
    // under the base.
    const std::vector<std::string> candidates = {"missing.bin", "weights.bin", other.path().string()};
    const auto found = existing_paths_under(dir.path(), candidates);
    // missing.bin is dropped and the two hits stay in candidate order.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], fs::weakly_canonical(dir.path() / "weights.bin"));
    EXPECT_EQ(found[1], fs::weakly_canonical(other.path()));
    EXPECT_EQ(first_existing_path_under(dir.path(), candidates), found[0]);
    // When no candidate exists the result is an empty optional, not an error. An empty list gives
    // an empty vector.
    EXPECT_FALSE(first_existing_path_under(dir.path(), {"a", "b/c"}).has_value());
    EXPECT_TRUE(existing_paths_under(dir.path(), {}).empty());
}

// A user's document is read only from a regular file within the bound: a
// FIFO or device is refused without being opened (it would block or never end).
TEST(FileHelpers, ReadDocumentFileTakesOnlyBoundedRegularFiles) {
    test::TempDir dir;
    EXPECT_EQ(read_document_file(dir.write("spec.json", "{\"a\": 1}"), "model specification"), "{\"a\": 1}");
    EXPECT_EQ(read_document_file(dir.write("empty.json", ""), "model specification"), "");
    const fs::path fifo = dir.path() / "fifo.json";
    // Opening this named pipe for reading would block without a writer, so the test depends on the
    // regular-file check coming before any open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir.write("big.json", std::string(101, ' '));
    const fs::path missing = dir.path() / "missing.json";
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {
        {fifo, "model specification is not a regular file: " + fifo.string()},
        {dir.path(), "model specification is not a regular file: " + dir.path().string()},
        {big, "model specification is larger than 100 bytes: " + big.string()},
        {missing, "could not read model specification: " + missing.string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { read_document_file(c.path, "model specification", 100); }), c.message);
    }
    // The bound is inclusive: raised to 101, the same 101-byte file is read whole.
    EXPECT_EQ(read_document_file(big, "model specification", 101).size(), 101u);
}

}  // namespace
}  // namespace engine::spec
