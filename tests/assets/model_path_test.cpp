/*
 * Checks how a model path becomes a root directory and an optional GGUF file, and how side files
 * packed inside a GGUF are unpacked into a per-user cache. The fixture points XDG_CACHE_HOME at
 * one scratch directory, so each unpacked copy lands under the korvel-gguf folder there, and
 * models are written into a second scratch directory. The sidecar test walks one cache entry
 * through first write, reuse, repair of edited or replaced files, and a new entry after a
 * timestamp change. The others cover a cache with loose permissions, GGUF files without side
 * files, directory listing and choice, and resolution of files to their roots.
 */
#include "assets/model_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "assets/gguf_sidecars.h"
#include "assets_test_util.h"
#include "gguf_test_file.h"
#include "spec/file_helpers.h"
#include "support/scoped_process_state.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::GgufBuilder;
using testing::ScratchDir;

// Points the user cache at a scratch directory for the test's duration.
class SideFileCache : public ::testing::Test {
protected:
    ScratchDir cache_;
    ScratchDir models_;
    // Declared after cache_ because members are built in declaration order, and this initializer
    // reads cache_.path().
    test::ScopedEnvironmentVariable cache_home_{"XDG_CACHE_HOME", cache_.path().string()};
};

// Packs one nested side file and one empty one, so both directory creation and a zero-length file
// are exercised. The config text can be overridden.
void write_packaged(const fs::path& path, const std::string& config = "{\"rate\": 16000}") {
    GgufBuilder().f32("w", {2}, {1, 2}).side_files({{"config/model.json", config}, {"empty", ""}}).write(path);
}

void touch(const fs::path& path) { testing::write_bytes(path, "x"); }

TEST_F(SideFileCache, MaterialisesOncePrivatelyAndReuses) {
    const fs::path gguf = models_.file("model.gguf");
    write_packaged(gguf);
    const fs::path dir = materialize_gguf_sidecars(gguf);
    EXPECT_EQ(dir.parent_path(), cache_.path() / "korvel-gguf");
    EXPECT_EQ(spec::read_text_file(dir / "config/model.json"), "{\"rate\": 16000}");
    EXPECT_TRUE(fs::is_regular_file(dir / "empty"));
    EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
    // Only the permission bits are compared: the cache folder must be 0700, open to its owner
    // alone.
    struct stat info {};
    ASSERT_EQ(::stat((cache_.path() / "korvel-gguf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second load writes nothing: the same inode stays in place.
    struct stat first {
    }, second{};
    ::stat((dir / "config/model.json").c_str(), &first);
    EXPECT_EQ(materialize_gguf_sidecars(gguf), dir);
    ::stat((dir / "config/model.json").c_str(), &second);
    // An unchanged inode shows that the second call left the existing file in place instead of
    // writing it again.
    EXPECT_EQ(first.st_ino, second.st_ino);

    // An edited copy is restored; a link planted in its place is replaced, not followed.
    testing::write_bytes(dir / "config/model.json", "edited");
    fs::remove(dir / "empty");
    const fs::path outside = models_.file("victim.txt");
    touch(outside);
    // The planted link points at a file outside the cache. The checks below confirm it is neither
    // kept nor written through.
    fs::create_symlink(outside, dir / "empty");
    materialize_gguf_sidecars(gguf);
    EXPECT_EQ(spec::read_text_file(dir / "config/model.json"), "{\"rate\": 16000}");
    EXPECT_FALSE(fs::is_symlink(dir / "empty"));
    EXPECT_EQ(spec::read_text_file(outside), "x");
    // No file whose name holds ".tmp-" may be left anywhere in the unpacked tree.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }

    // A changed write time selects another directory.
    fs::last_write_time(gguf, fs::last_write_time(gguf) + std::chrono::seconds(5));
    EXPECT_NE(materialize_gguf_sidecars(gguf), dir);
}

TEST_F(SideFileCache, RefusesSharedCacheAndFilesWithoutSideFiles) {
    fs::create_directories(cache_.path() / "korvel-gguf");
    // owner_all plus others_all gives 0707, which must be refused as not private.
    fs::permissions(cache_.path() / "korvel-gguf", fs::perms::owner_all | fs::perms::others_all);
    const fs::path gguf = models_.file("model.gguf");
    write_packaged(gguf);
    EXPECT_EQ(error_of([&] { materialize_gguf_sidecars(gguf); }),
              "GGUF sidecar cache directory is not private: " + (cache_.path() / "korvel-gguf").string());

    // A GGUF with only a tensor and no side files is refused, and the message names its weakly
    // canonical path.
    GgufBuilder().f32("w", {1}, {1}).write(models_.file("plain.gguf"));
    EXPECT_EQ(
        error_of([&] { materialize_gguf_sidecars(models_.file("plain.gguf")); }),
        "GGUF does not contain embedded model sidecars: " + fs::weakly_canonical(models_.file("plain.gguf")).string());
}

TEST_F(SideFileCache, DirectoryListingAndChoice) {
    const fs::path dir = models_.path();
    // A missing directory lists as empty rather than throwing.
    EXPECT_TRUE(list_gguf_files(dir / "missing").empty());
    GgufBuilder().f32("w", {1}, {1}).write(dir / "b.gguf");
    GgufBuilder().f32("w", {1}, {1}).write(dir / "a.gguf");
    // Neither a .part file nor a directory named x.gguf counts, and the two real files come back
    // sorted by name.
    touch(dir / "model.gguf.part");
    fs::create_directories(dir / "x.gguf");
    EXPECT_EQ(list_gguf_files(dir), (std::vector<fs::path>{dir / "a.gguf", dir / "b.gguf"}));
    // With two candidates and no file of the preferred name, no file is chosen, though the root is
    // still resolved.
    EXPECT_FALSE(find_model_gguf(dir).has_value());
    ResolvedModelPath ambiguous = resolve_model_path(dir, "model.gguf");
    EXPECT_FALSE(ambiguous.gguf.has_value());
    EXPECT_EQ(ambiguous.root, fs::weakly_canonical(dir));

    GgufBuilder().f32("w", {1}, {1}).write(dir / "model.gguf");
    // Once a file with the preferred name exists it wins, and an explicit other name such as
    // b.gguf is honoured too.
    EXPECT_EQ(find_model_gguf(dir), dir / "model.gguf");
    EXPECT_EQ(resolve_model_path(dir, "model.gguf").gguf, fs::weakly_canonical(dir / "model.gguf"));
    EXPECT_EQ(resolve_model_path(dir, "b.gguf").gguf, fs::weakly_canonical(dir / "b.gguf"));

    ScratchDir single;
    // A lone file is chosen even though its name differs from the preferred one and its extension
    // is upper case.
    GgufBuilder().f32("w", {1}, {1}).write(single.file("Weights.GGUF"));
    EXPECT_EQ(find_model_gguf(single.path()), single.file("Weights.GGUF"));
    EXPECT_EQ(resolve_model_path(single.path(), "model.gguf").gguf, fs::weakly_canonical(single.file("Weights.GGUF")));
}

TEST_F(SideFileCache, ResolvesFilesToTheirRoots) {
    const fs::path dir = models_.path();
    GgufBuilder().f32("w", {1}, {1}).write(dir / "plain.gguf");
    // A plain GGUF resolves to its own directory as root.
    ResolvedModelPath plain = resolve_model_path(dir / "plain.gguf", "model.gguf");
    EXPECT_EQ(plain.root, fs::weakly_canonical(dir));
    EXPECT_EQ(plain.gguf, fs::weakly_canonical(dir / "plain.gguf"));

    write_packaged(dir / "packaged.gguf");
    // A GGUF carrying side files resolves instead to its unpacked cache directory, which holds the
    // config.
    ResolvedModelPath packaged = resolve_model_path(dir / "packaged.gguf", "model.gguf");
    EXPECT_EQ(packaged.root.parent_path(), cache_.path() / "korvel-gguf");
    EXPECT_TRUE(fs::is_regular_file(packaged.root / "config/model.json"));

    touch(dir / "model.safetensors");
    // A non-GGUF file gives its directory as root and no GGUF.
    ResolvedModelPath safetensors = resolve_model_path(dir / "model.safetensors", "model.gguf");
    EXPECT_FALSE(safetensors.gguf.has_value());
    EXPECT_EQ(safetensors.root, fs::weakly_canonical(dir));

    ScratchDir empty;
    EXPECT_FALSE(resolve_model_path(empty.path(), "model.gguf").gguf.has_value());
    // The error quotes the path as given, not canonicalised.
    EXPECT_EQ(error_of([&] { resolve_model_path(dir / "nowhere", "model.gguf"); }),
              "model path does not exist: " + (dir / "nowhere").string());
}

}  // namespace
}  // namespace engine::assets
