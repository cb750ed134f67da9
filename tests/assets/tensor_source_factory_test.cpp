/*
 * Tests `open_tensor_source` and its relatives, which choose a source from the path's suffix,
 * ignoring case. A `.safetensors` file opens as a single file, a `.safetensors.index.json` file as
 * shards, and a GGUF file whole or by namespace prefix. An index maps each tensor name to a file
 * relative to the index's directory, which may itself be another index. The tests show unrouted
 * names are hidden and bad routes are refused, including routes that leave the directory, cycles
 * and nesting past `kMaxTensorIndexDepth`. A `TensorSourceWalk` passed through the calls records
 * every file opened, and opens a shared shard only once.
 */
#include "assets/tensor_source_factory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "assets/indexed_source.h"
#include "assets/safetensors_format.h"
#include "assets_test_util.h"
#include "gguf_test_file.h"

namespace engine::assets {
namespace {

using testing::error_of;
using testing::GgufBuilder;
using testing::ScratchDir;

// Builds a one-dimensional F32 tensor whose length is the number of values.
RawTensor f32_tensor(const std::string& name, std::vector<float> values) {
    return {name, "F32", {static_cast<std::int64_t>(values.size())}, testing::f32_bytes_of(values)};
}

// The `weight_map` text is spliced into the JSON as given, so callers can pass invalid maps and
// non-string values.
void write_index(const std::filesystem::path& path, const std::string& weight_map) {
    testing::write_bytes(path, R"({"metadata": {"total_size": 0}, "weight_map": )" + weight_map + "}");
}

TEST(TensorSourceFactory, OpensEveryKindOfWeightsPath) {
    ScratchDir dir;
    // Uppercase suffix: format detection does not depend on case, as `packed.Gguf` also shows.
    write_safetensors_file(dir.file("MODEL.SAFETENSORS"), {f32_tensor("s", {1, 2})});
    // `stray` is stored in a shard but not named in the index, so the indexed source never exposes
    // it.
    write_safetensors_file(dir.file("part-1.safetensors"), {f32_tensor("a", {1}), f32_tensor("stray", {9})});
    write_safetensors_file(dir.file("part-2.safetensors"), {f32_tensor("b", {2})});
    write_index(dir.file("model.safetensors.index.json"), R"({"a": "part-1.safetensors", "b": "part-2.safetensors"})");
    // The string array `korvel.tensor_names` lists the packed names. Their leading segments `enc`
    // and `dec` are the namespaces used below.
    GgufBuilder()
        .f32("enc/x", {2}, {3, 4})
        .f32("dec/y", {1}, {5})
        .strings("korvel.tensor_names", {"enc/x", "dec/y"})
        .write(dir.file("packed.Gguf"));

    EXPECT_EQ(open_tensor_source(dir.file("MODEL.SAFETENSORS"))->read_f32("s"), (std::vector<float>{1, 2}));

    auto sharded = open_tensor_source(dir.file("model.safetensors.index.json"));
    EXPECT_EQ(sharded->path(), dir.file("model.safetensors.index.json"));
    EXPECT_EQ(sharded->read_f32("b"), (std::vector<float>{2}));
    // Only routed names are listed: `a` and `b`, not `stray`.
    EXPECT_EQ(sharded->list().size(), 2u);
    EXPECT_FALSE(sharded->has("stray"));
    // An unrouted name reports a missing route, not a missing tensor.
    EXPECT_EQ(error_of([&] { sharded->info("stray"); }), "missing indexed tensor route: stray");

    EXPECT_EQ(open_tensor_source(dir.file("packed.Gguf"))->list().size(), 2u);
    // With prefix `enc`, the name `x` reads the stored tensor `enc/x`.
    auto encoder = open_prefixed_tensor_source(dir.file("packed.Gguf"), "enc");
    EXPECT_EQ(encoder->read_f32("x"), (std::vector<float>{3, 4}));
    // An empty prefix selects no namespace and exposes every tensor.
    EXPECT_EQ(open_prefixed_tensor_source(dir.file("packed.Gguf"), "")->list().size(), 2u);
    EXPECT_EQ(error_of([&] { open_prefixed_tensor_source(dir.file("packed.Gguf"), "text"); }),
              "packed GGUF namespace does not exist: text");
}

TEST(TensorSourceFactory, RejectsUnknownFormatsAndBadShardSets) {
    ScratchDir dir;
    write_safetensors_file(dir.file("one.safetensors"), {f32_tensor("a", {1})});
    // Only the exact `.safetensors.index.json` suffix marks an index, so `model.index.json` is
    // unsupported.
    for (const char* name : {"model.index.json", "weights.bin", "noextension"}) {
        EXPECT_EQ(error_of([&] { open_tensor_source(dir.file(name)); }),
                  "unsupported tensor source format: " + dir.file(name).string());
    }
    // `rfind(..., 0) == 0` checks only the start of the message, because more text follows the
    // path.
    EXPECT_EQ(error_of([&] {
                  open_tensor_source(dir.file("x.safetensors"));
              }).rfind("failed to open safetensors file: " + dir.file("x.safetensors").string(), 0),
              0u);

    struct Case {
        const char* weight_map;
        std::string message;
    };
    const std::filesystem::path index = dir.file("m.safetensors.index.json");
    const Case cases[] = {
        {"{}", "indexed tensor source has an empty weight_map: " + index.string()},
        {R"({"a": "gone.safetensors"})", "missing indexed tensor shard: " + dir.file("gone.safetensors").string()},
        {R"({"a": "../one.safetensors"})", "indexed tensor shard is outside the model directory: ../one.safetensors"},
        {R"({"a": "sub/../../one.safetensors"})",
         "indexed tensor shard is outside the model directory: sub/../../one.safetensors"},
        {R"({"a": "/etc/passwd.safetensors"})",
         "indexed tensor shard is outside the model directory: /etc/passwd.safetensors"},
        {R"({"a": 3})", "json value is not a string"},
    };
    for (const Case& c : cases) {
        write_index(index, c.weight_map);
        EXPECT_EQ(error_of([&] { open_tensor_source(index); }), c.message) << c.weight_map;
    }
    // An index without `weight_map` fails on the missing key.
    testing::write_bytes(index, R"({"metadata": {}})");
    EXPECT_EQ(error_of([&] { open_tensor_source(index); }), "missing required json key: weight_map");

    // A route to a tensor its shard lacks fails where it is used.
    write_index(index, R"({"a": "one.safetensors", "ghost": "one.safetensors"})");
    // Opening succeeds even though `ghost` is not in its shard. `list` fails because it looks up
    // every routed tensor in its shard.
    auto source = open_tensor_source(index);
    EXPECT_FALSE(source->has("ghost"));
    EXPECT_EQ(error_of([&] { source->list(); }), "missing tensor: ghost");
}

// Indexes may name indexes, kMaxTensorIndexDepth of them in all; an index
// reached again inside itself, or one nested deeper, is refused naming it.
// A walk opens each file once and lists every file it opened.
TEST(TensorSourceFactory, NestedIndexesAreBoundedAndNeverCyclic) {
    ScratchDir dir;
    namespace fs = std::filesystem;
    write_safetensors_file(dir.file("shard.safetensors"), {f32_tensor("w", {1, 2}), f32_tensor("v", {3})});
    // level-1 names level-2 and so on; the last names the shard.
    const auto chain = [&](std::size_t levels) {
        for (std::size_t i = 1; i <= levels; ++i) {
            const std::string next =
                i < levels ? "level-" + std::to_string(i + 1) + ".safetensors.index.json" : "shard.safetensors";
            write_index(dir.file("level-" + std::to_string(i) + ".safetensors.index.json"),
                        R"({"w": ")" + next + R"(", "v": ")" + next + R"("})");
        }
        return dir.file("level-1.safetensors.index.json");
    };
    // Errors name indexes by their weakly canonical path, so expected messages are built the same
    // way.
    const auto canonical = [&](const std::string& name) { return fs::weakly_canonical(dir.file(name)).string(); };
    const std::string cycle = "indexed tensor source names itself, directly or through nested indexes: ";
    // `w` routes back to the same index, a cycle of length one.
    write_index(dir.file("self.safetensors.index.json"),
                R"({"v": "shard.safetensors", "w": "self.safetensors.index.json"})");
    // `a` and `b` route to each other. The error names `a`, the index that is reached again.
    write_index(dir.file("a.safetensors.index.json"), R"({"w": "b.safetensors.index.json"})");
    write_index(dir.file("b.safetensors.index.json"), R"({"w": "a.safetensors.index.json"})");
    const struct {
        const char* what;
        fs::path index;
        std::string message;
    } refused[] = {
        {"names itself", dir.file("self.safetensors.index.json"), cycle + canonical("self.safetensors.index.json")},
        {"two name each other", dir.file("a.safetensors.index.json"), cycle + canonical("a.safetensors.index.json")},
        {"one level too deep", chain(kMaxTensorIndexDepth + 1),
         "indexed tensor sources nest more than 4 deep: " +
             canonical("level-" + std::to_string(kMaxTensorIndexDepth + 1) + ".safetensors.index.json")},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(error_of([&] { open_tensor_source(c.index); }), c.message) << c.what;
        // Opening through `open_indexed_tensor_source` with an explicit model directory gives the
        // same refusals.
        EXPECT_EQ(error_of([&] { open_indexed_tensor_source(c.index, dir.path()); }), c.message) << c.what;
    }

    TensorSourceWalk walk;
    // A chain exactly `kMaxTensorIndexDepth` long is accepted.
    const std::shared_ptr<TensorSource> deepest = open_tensor_source(chain(kMaxTensorIndexDepth), walk);
    EXPECT_EQ(deepest->read_f32("w"), (std::vector<float>{1, 2}));
    // `kMaxTensorIndexDepth` index files plus the one shard.
    EXPECT_EQ(walk.files.size(), kMaxTensorIndexDepth + 1);
    EXPECT_EQ(walk.files.front(), dir.file("level-1.safetensors.index.json"));
    EXPECT_EQ(walk.files.back(), canonical("shard.safetensors"));
    // `open_indexes` is empty once opening finishes; it holds only indexes whose opening is still
    // in progress.
    EXPECT_TRUE(walk.open_indexes.empty());

    // Two indexes beside each other lead to one shard: it is opened once.
    write_index(dir.file("top.safetensors.index.json"),
                R"({"w": "level-2.safetensors.index.json", "v": "side.safetensors.index.json"})");
    write_index(dir.file("side.safetensors.index.json"), R"({"v": "shard.safetensors"})");
    TensorSourceWalk shared;
    const std::shared_ptr<TensorSource> top = open_tensor_source(dir.file("top.safetensors.index.json"), shared);
    EXPECT_EQ(top->read_f32("v"), (std::vector<float>{3}));
    // The walk opened the shared shard only once, so it appears once in `files`.
    EXPECT_EQ(std::count(shared.files.begin(), shared.files.end(), fs::path(canonical("shard.safetensors"))), 1);
}

}  // namespace
}  // namespace engine::assets
