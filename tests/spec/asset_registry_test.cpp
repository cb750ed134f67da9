/*
 * Checks AssetRegistry against a scratch folder of small JSON, YAML, text and GGUF files. It
 * covers id and path registration rules, model-relative paths that need a model root, tensor
 * sources opened from GGUF files with optional name prefixes, and the text, JSON and YAML readers.
 * SetUp rebuilds the folder for each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/assets_test_util.h"
#include "assets/gguf_test_file.h"
#include "spec/asset_registry.h"
#include "support/error_text.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

using engine::test::error_of;

class AssetRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // weakly_canonical makes root_ comparable with the canonical paths the registry stores,
        // even if the scratch path passes through links.
        root_ = fs::weakly_canonical(dir_.path());
        fs::create_directories(root_ / "sub");
        std::ofstream(root_ / "config.json") << R"({"rate": 16000})";
        std::ofstream(root_ / "empty.txt");
        std::ofstream(root_ / "bad.json") << "{";
        std::ofstream(root_ / "cfg.yaml") << "a:\n  b: 1\n";
        std::ofstream(root_ / "relaxed.json") << "{\"rate\": 8000, // comment\n}";
        // Tensors sit under x/ and y/ plus one at the top level, so prefix-scoped sources are told
        // apart by the value read: 1 from x, 2 from y.
        assets::testing::GgufBuilder()
            .f32("x/w", {1}, {1.0f})
            .f32("y/w", {1}, {2.0f})
            .f32("top", {1}, {3.0f})
            .write(root_ / "model.gguf");
    }
    assets::testing::ScratchDir dir_;
    fs::path root_;
};

TEST_F(AssetRegistryTest, RegistrationChecks) {
    AssetRegistry registry(root_);
    // An empty id fails before any path check, and a folder counts as a missing file.
    EXPECT_EQ(error_of([&] { registry.add_file("", root_ / "missing"); }), "asset resource id must not be empty");
    EXPECT_EQ(error_of([&] { registry.add_file("dir", root_ / "sub"); }),
              "asset resource file does not exist: " + (root_ / "sub").string());

    // The stored path is canonical, so "sub/.." disappears.
    registry.add_file("weights", root_ / "sub" / ".." / "model.gguf");
    EXPECT_EQ(registry.file_path("weights"), root_ / "model.gguf");  // canonical form
    // Ids are unique across files and tensors: a duplicate throws and the first registration
    // stays.
    EXPECT_EQ(error_of([&] { registry.add_file("weights", root_ / "config.json"); }),
              "duplicate asset resource id: weights");
    EXPECT_EQ(registry.file_path("weights"), root_ / "model.gguf");
    EXPECT_EQ(error_of([&] { registry.add_tensor("weights", root_ / "config.json", ""); }),
              "duplicate asset resource id: weights");
    registry.add_tensor("enc", root_ / "model.gguf", "x");
    EXPECT_EQ(error_of([&] { registry.add_file("enc", root_ / "config.json"); }), "duplicate asset resource id: enc");

    // try_add_model_file returns false for a missing file and registers nothing, but it still
    // throws on a duplicate id.
    EXPECT_FALSE(registry.try_add_model_file("nothing", "missing.json"));
    EXPECT_FALSE(registry.has_file("nothing"));
    EXPECT_TRUE(registry.try_add_model_file("Config", "config.json"));
    EXPECT_EQ(error_of([&] { registry.try_add_model_file("Config", "config.json"); }),
              "duplicate asset resource id: Config");
    // A missing entry marked false is skipped; a missing entry marked true throws with the
    // absolute path resolved under the model root.
    registry.add_model_files({{"opt", "missing.txt", false}, {"text", "empty.txt", true}});
    EXPECT_FALSE(registry.has_file("opt"));
    EXPECT_EQ(error_of([&] {
                  registry.add_model_files({{"req", "missing.txt", true}});
              }),
              "asset resource file does not exist: " + (root_ / "missing.txt").string());

    // list_files holds all four ids, tensor entries included, sorted by byte order, so "Config"
    // comes before the lowercase ids.
    auto listed = registry.list_files();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].first, "Config");
    EXPECT_EQ(listed[1].first, "enc");
    EXPECT_EQ(listed[3].first, "weights");
    EXPECT_EQ(registry.find_file("none"), nullptr);
    EXPECT_EQ(error_of([&] { registry.file_path("none"); }), "missing asset resource: none");

    // With an empty model root, every model-relative call throws the same message, while
    // list_files still works and is empty.
    AssetRegistry rootless{fs::path()};
    EXPECT_TRUE(rootless.model_root().empty());
    for (const auto& call : std::vector<std::function<void()>>{[&] { rootless.add_model_file("x", "config.json"); },
                                                               [&] { rootless.try_add_model_file("x", "config.json"); },
                                                               [&] {
                                                                   rootless.add_model_files({{"x", "missing", false}});
                                                               },
                                                               [&] { rootless.require_model_root(); },
                                                               [&] { rootless.model_relative_path("a"); }}) {
        EXPECT_EQ(error_of(call), "asset model_root is required for model-relative resources");
    }
    EXPECT_TRUE(rootless.list_files().empty());
    EXPECT_EQ(registry.model_relative_path("x/y"), root_ / "x/y");
}

TEST_F(AssetRegistryTest, TensorSourcesAreOpenedOncePerFile) {
    AssetRegistry registry(root_);
    registry.add_file("weights", root_ / "model.gguf");
    registry.add_tensor("whole", root_ / "model.gguf", "");
    registry.add_tensor("encoder", root_ / "model.gguf", "x");
    registry.add_tensor("decoder", root_ / "model.gguf", "y");
    registry.add_file("config", root_ / "config.json");

    // Repeated calls return the same shared source, and an empty prefix returns that opened source
    // itself.
    auto weights = registry.tensor_source("weights");
    EXPECT_EQ(registry.tensor_source("weights"), weights);
    EXPECT_EQ(registry.tensor_source("whole"), weights);  // empty prefix: the opened source itself
    // Each prefix on one file gets its own source, cached per id. Names are read without the
    // prefix, so "w" through the x source reads x/w as 1.0.
    auto encoder = registry.tensor_source("encoder");
    auto decoder = registry.tensor_source("decoder");
    EXPECT_NE(encoder, decoder);
    EXPECT_EQ(registry.tensor_source("encoder"), encoder);
    EXPECT_TRUE(weights->has("top"));
    EXPECT_EQ(encoder->read_f32("w"), std::vector<float>{1.0f});
    EXPECT_EQ(decoder->read_f32("w"), std::vector<float>{2.0f});

    // A prefix with no tensors is accepted at registration and fails only when its source is
    // requested.
    registry.add_tensor("missing_space", root_ / "model.gguf", "z");
    EXPECT_EQ(error_of([&] { registry.tensor_source("missing_space"); }), "packed GGUF namespace does not exist: z");

    // The container is not opened again for another id on the same file.
    registry.add_tensor("also_x", root_ / "model.gguf", "x");
    fs::remove(root_ / "model.gguf");
    // The source is served after the file is deleted, so the container opened earlier is reused,
    // yet the new id still gets its own prefixed source object.
    auto also_encoder = registry.tensor_source("also_x");
    EXPECT_NE(also_encoder, encoder);
    EXPECT_TRUE(also_encoder->has("w"));
    // add_tensor checks that the file exists, so registering a new id on the deleted file fails.
    EXPECT_EQ(error_of([&] { registry.add_tensor("late", root_ / "model.gguf", "z"); }),
              "asset resource file does not exist: " + (root_ / "model.gguf").string());

    // A JSON file registered as a file cannot serve as a tensor source.
    EXPECT_EQ(error_of([&] { registry.tensor_source("config"); }),
              "unsupported tensor source format: " + (root_ / "config.json").string());
    EXPECT_EQ(error_of([&] { registry.tensor_source("nothing"); }), "missing asset resource: nothing");
}

TEST_F(AssetRegistryTest, DocumentReaders) {
    AssetRegistry registry(root_);
    registry.add_file("config", root_ / "config.json");
    registry.add_file("empty", root_ / "empty.txt");
    registry.add_file("bad", root_ / "bad.json");
    registry.add_file("yaml", root_ / "cfg.yaml");
    // An empty file reads as an empty string, not as an error.
    EXPECT_EQ(registry.read_text("empty"), "");
    EXPECT_EQ(registry.read_text("config"), R"({"rate": 16000})");
    registry.add_file("relaxed", root_ / "relaxed.json");
    EXPECT_EQ(registry.read_json("config").at("rate").as_int64(), 16000);
    // read_json_relaxed accepts the comment and trailing comma that read_json rejects on the next
    // line.
    EXPECT_EQ(registry.read_json_relaxed("relaxed").at("rate").as_int64(), 8000);
    EXPECT_THROW(registry.read_json("relaxed"), std::runtime_error);
    // Nested YAML keys are flattened into dotted names, and values come back as strings.
    EXPECT_EQ(registry.read_yaml("yaml").scalars.at("a.b"), "1");
    EXPECT_THROW(registry.read_json("bad"), std::runtime_error);
    // Nothing is cached: a changed file is read again.
    std::ofstream(root_ / "config.json") << R"({"rate": 22050})";
    EXPECT_EQ(registry.read_json("config").at("rate").as_int64(), 22050);
    EXPECT_EQ(error_of([&] { registry.read_json("none"); }), "missing asset resource: none");
}

}  // namespace
}  // namespace engine::spec
