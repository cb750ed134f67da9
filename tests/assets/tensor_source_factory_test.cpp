#include "assets/tensor_source_factory.h"

#include <gtest/gtest.h>

#include "assets/safetensors_format.h"
#include "assets_test_util.h"
#include "gguf_test_file.h"

namespace engine::assets {
namespace {

using testing::error_of;
using testing::GgufBuilder;
using testing::ScratchDir;

RawTensor f32_tensor(const std::string& name, std::vector<float> values) {
    return {name, "F32", {static_cast<std::int64_t>(values.size())}, testing::f32_bytes_of(values)};
}

void write_index(const std::filesystem::path& path, const std::string& weight_map) {
    testing::write_bytes(path, R"({"metadata": {"total_size": 0}, "weight_map": )" + weight_map + "}");
}

TEST(TensorSourceFactory, OpensEveryKindOfWeightsPath) {
    ScratchDir dir;
    write_safetensors_file(dir.file("MODEL.SAFETENSORS"), {f32_tensor("s", {1, 2})});
    write_safetensors_file(dir.file("part-1.safetensors"), {f32_tensor("a", {1}), f32_tensor("stray", {9})});
    write_safetensors_file(dir.file("part-2.safetensors"), {f32_tensor("b", {2})});
    write_index(dir.file("model.safetensors.index.json"), R"({"a": "part-1.safetensors", "b": "part-2.safetensors"})");
    GgufBuilder()
        .f32("enc/x", {2}, {3, 4})
        .f32("dec/y", {1}, {5})
        .strings("korvel.tensor_names", {"enc/x", "dec/y"})
        .write(dir.file("packed.Gguf"));

    EXPECT_EQ(open_tensor_source(dir.file("MODEL.SAFETENSORS"))->read_f32("s"), (std::vector<float>{1, 2}));

    auto sharded = open_tensor_source(dir.file("model.safetensors.index.json"));
    EXPECT_EQ(sharded->path(), dir.file("model.safetensors.index.json"));
    EXPECT_EQ(sharded->read_f32("b"), (std::vector<float>{2}));
    EXPECT_EQ(sharded->list().size(), 2u);
    EXPECT_FALSE(sharded->has("stray"));
    EXPECT_EQ(error_of([&] { sharded->info("stray"); }), "missing indexed tensor route: stray");

    EXPECT_EQ(open_tensor_source(dir.file("packed.Gguf"))->list().size(), 2u);
    auto encoder = open_prefixed_tensor_source(dir.file("packed.Gguf"), "enc");
    EXPECT_EQ(encoder->read_f32("x"), (std::vector<float>{3, 4}));
    EXPECT_EQ(open_prefixed_tensor_source(dir.file("packed.Gguf"), "")->list().size(), 2u);
    EXPECT_EQ(error_of([&] { open_prefixed_tensor_source(dir.file("packed.Gguf"), "text"); }),
              "packed GGUF namespace does not exist: text");
}

TEST(TensorSourceFactory, RejectsUnknownFormatsAndBadShardSets) {
    ScratchDir dir;
    write_safetensors_file(dir.file("one.safetensors"), {f32_tensor("a", {1})});
    for (const char* name : {"model.index.json", "weights.bin", "noextension"}) {
        EXPECT_EQ(error_of([&] { open_tensor_source(dir.file(name)); }),
                  "unsupported tensor source format: " + dir.file(name).string());
    }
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
    testing::write_bytes(index, R"({"metadata": {}})");
    EXPECT_EQ(error_of([&] { open_tensor_source(index); }), "missing required json key: weight_map");

    // A route to a tensor its shard lacks fails where it is used.
    write_index(index, R"({"a": "one.safetensors", "ghost": "one.safetensors"})");
    auto source = open_tensor_source(index);
    EXPECT_FALSE(source->has("ghost"));
    EXPECT_EQ(error_of([&] { source->list(); }), "missing tensor: ghost");
}

}  // namespace
}  // namespace engine::assets
