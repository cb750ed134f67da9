/*
 * Tests the readers of metadata embedded in GGUF files. One reader returns a versioned model
 * specification. Another returns side files, stored either as parallel text arrays or as one byte
 * blob cut up by an offsets array. GgufBuilder writes each fixture into a ScratchDir. The tests
 * check the values returned, an empty result when the keys are absent, and the exact error each
 * malformed table raises. normalize_embedded_file_name, which every side-file name passes through,
 * is also tested on its own.
 */
#include "assets/gguf_embedded.h"

#include <gtest/gtest.h>

#include "assets_test_util.h"
#include "gguf_test_file.h"

namespace engine::assets {
namespace {

using testing::error_of;
using testing::GgufBuilder;
using testing::ScratchDir;

TEST(GgufEmbedded, ModelSpecification) {
    ScratchDir dir;
    GgufBuilder()
        .u32("korvel.model_spec.version", 1)
        .str("korvel.model_spec.family", "silero")
        .str("korvel.model_spec.json", R"({"tasks": []})")
        .write(dir.file("spec.gguf"));
    // With version 1, a family and a JSON text present, the spec comes back with both strings
    // intact.
    const auto spec = read_embedded_model_spec(dir.file("spec.gguf"));
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->family, "silero");
    EXPECT_EQ(spec->json, R"({"tasks": []})");

    GgufBuilder().str("general.architecture", "other").write(dir.file("none.gguf"));
    // A file without the spec keys yields an empty optional rather than an error.
    EXPECT_FALSE(read_embedded_model_spec(dir.file("none.gguf")).has_value());

    struct Case {
        const char* label;
        void (*build)(GgufBuilder&);
        const char* message;
    };
    const Case cases[] = {
        {"no version",
         [](GgufBuilder& b) { b.str("korvel.model_spec.family", "f").str("korvel.model_spec.json", "{}"); },
         "GGUF embedded model spec metadata is invalid"},
        {"version as UINT8",
         [](GgufBuilder& b) {
             // A version stored as UINT8 fails just like a missing one; only the UINT32 form is
             // read as a version.
             b.u8("korvel.model_spec.version", 1)
                 .str("korvel.model_spec.family", "f")
                 .str("korvel.model_spec.json", "{}");
         },
         "GGUF embedded model spec metadata is invalid"},
        {"version 2",
         [](GgufBuilder& b) {
             // The version is read, but 2 is not supported, so the message names the number.
             b.u32("korvel.model_spec.version", 2)
                 .str("korvel.model_spec.family", "f")
                 .str("korvel.model_spec.json", "{}");
         },
         "unsupported GGUF embedded model spec version: 2"},
        {"empty json",
         [](GgufBuilder& b) {
             // An empty JSON text is refused even though all three keys are present.
             b.u32("korvel.model_spec.version", 1)
                 .str("korvel.model_spec.family", "f")
                 .str("korvel.model_spec.json", "");
         },
         "GGUF embedded model spec is empty"},
    };
    for (const Case& c : cases) {
        GgufBuilder builder;
        c.build(builder);
        builder.write(dir.file("bad.gguf"));
        // Every case writes to the same bad.gguf, overwriting the previous case's file.
        EXPECT_EQ(error_of([&] { read_embedded_model_spec(dir.file("bad.gguf")); }), c.message) << c.label;
    }
    testing::write_bytes(dir.file("junk.gguf"), "not a gguf");
    // Only the message prefix is checked: rfind(..., 0) == 0 holds when the message starts with
    // it, whatever the reader appends after the path.
    EXPECT_EQ(error_of([&] {
                  read_embedded_model_spec(dir.file("junk.gguf"));
              }).rfind("failed to read GGUF metadata: " + dir.file("junk.gguf").string(), 0),
              0u);
}

TEST(GgufEmbedded, SideFileNames) {
    // Names rejected include parent escapes, absolute paths with either slash, drive prefixes,
    // double-slash prefixes, empty names, trailing slashes, and names that reduce to nothing, such
    // as "a/.." and ".".
    for (const char* unsafe : {"../x", "/x", "\\x", "C:x", "C:\\x", "//host/x", "", "a/../../x", "a/..", "a/", "."}) {
        EXPECT_FALSE(normalize_embedded_file_name(unsafe).has_value()) << unsafe;
    }
    // Dot segments are resolved: a/./b/../c drops "." and cancels b against "..", leaving a/c.
    EXPECT_EQ(normalize_embedded_file_name("a/./b/../c"), "a/c");
    // Backslashes become forward slashes.
    EXPECT_EQ(normalize_embedded_file_name("a\\b"), "a/b");
    EXPECT_EQ(normalize_embedded_file_name("config/model.json"), "config/model.json");
}

TEST(GgufEmbedded, BinaryAndTextSideFiles) {
    ScratchDir dir;
    // The explicit length of 7 keeps the leading and trailing NUL bytes, which a C-string
    // constructor would cut off.
    const std::string binary("\x00\x01zero\x00", 7);
    GgufBuilder()
        .side_files({{"config/model.json", "{}"}, {"a\\b.bin", binary}, {"empty.txt", ""}})
        .write(dir.file("bin.gguf"));
    // Passing true loads the contents; results keep the stored order and carry the normalised
    // names.
    const auto files = read_embedded_files(dir.file("bin.gguf"), true);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "config/model.json");
    EXPECT_EQ(files[0].contents, "{}");
    EXPECT_EQ(files[1].name, "a/b.bin");
    EXPECT_EQ(files[1].contents, binary);
    EXPECT_EQ(files[2].contents, "");
    // Passing false returns the names with empty contents.
    EXPECT_EQ(read_embedded_files(dir.file("bin.gguf"), false)[0].contents, "");
    // The listed names are normalised too: a\b.bin comes back as a/b.bin.
    EXPECT_EQ(list_embedded_file_names(dir.file("bin.gguf")),
              (std::vector<std::string>{"config/model.json", "a/b.bin", "empty.txt"}));
    EXPECT_TRUE(has_embedded_files(dir.file("bin.gguf")));

    // The text form pairs each name with the string at the same index in the contents array.
    GgufBuilder()
        .strings("korvel.embedded_files.names", {"t.txt"})
        .strings("korvel.embedded_files.contents", {"hello"})
        .write(dir.file("text.gguf"));
    EXPECT_EQ(read_embedded_files(dir.file("text.gguf"), true)[0].contents, "hello");

    // A file holding only a tensor and no side-file keys has no embedded files.
    GgufBuilder().f32("w", {1}, {1}).write(dir.file("plain.gguf"));
    EXPECT_FALSE(has_embedded_files(dir.file("plain.gguf")));
}

TEST(GgufEmbedded, InvalidSideFileTables) {
    struct Case {
        const char* label;
        void (*build)(GgufBuilder&);
        const char* message;
    };
    const Case cases[] = {
        {"offsets as many as names",
         [](GgufBuilder& b) {
             // The offsets array needs one more entry than there are names, marking the start and
             // end of each file; two offsets for two names is rejected.
             b.strings("korvel.embedded_files.names", {"a", "b"})
                 .u64s("korvel.embedded_files.offsets", {0, 1})
                 .bytes("korvel.embedded_files.data", "xy");
         },
         "GGUF embedded binary sidecar metadata is invalid"},
        {"decreasing offsets",
         [](GgufBuilder& b) {
             // The offsets would give file b the range 5 to 3, which ends before it starts.
             b.strings("korvel.embedded_files.names", {"a", "b"})
                 .u64s("korvel.embedded_files.offsets", {0, 5, 3})
                 .bytes("korvel.embedded_files.data", "abcdef");
         },
         "GGUF embedded sidecar byte range is invalid"},
        {"range past the data",
         [](GgufBuilder& b) {
             // The range 0 to 9 runs past the three data bytes.
             b.strings("korvel.embedded_files.names", {"a"})
                 .u64s("korvel.embedded_files.offsets", {0, 9})
                 .bytes("korvel.embedded_files.data", "abc");
         },
         "GGUF embedded sidecar byte range is invalid"},
        {"only contents", [](GgufBuilder& b) { b.strings("korvel.embedded_files.contents", {"x"}); },
         "GGUF embedded sidecar metadata is invalid"},
        {"only offsets", [](GgufBuilder& b) { b.u64s("korvel.embedded_files.offsets", {0}); },
         "GGUF embedded binary sidecar metadata is invalid"},
        {"text counts differ",
         [](GgufBuilder& b) {
             // Two names against one content string cannot be paired.
             b.strings("korvel.embedded_files.names", {"a", "b"}).strings("korvel.embedded_files.contents", {"x"});
         },
         "GGUF embedded sidecar metadata is invalid"},
        {"unsafe name",
         [](GgufBuilder& b) {
             // One bad name rejects the whole table, and the message quotes the name as stored.
             b.strings("korvel.embedded_files.names", {"ok", "../evil"})
                 .strings("korvel.embedded_files.contents", {"x", "y"});
         },
         "GGUF contains an unsafe embedded sidecar name: ../evil"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        GgufBuilder builder;
        c.build(builder);
        builder.write(dir.file("bad.gguf"));
        EXPECT_EQ(error_of([&] { read_embedded_files(dir.file("bad.gguf"), true); }), c.message) << c.label;
    }
}

}  // namespace
}  // namespace engine::assets
