#include "spec/model_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "spec/file_helpers.h"
#include "spec/model_spec_context.h"
#include "spec/model_spec_resolution.h"
#include "spec/spec_sources.h"
#include "spec/model_spec_test_files.h"
#include "support/error_text.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using testing::spec_json;
using testing::SpecTree;
using testing::write_model_gguf;
using testing::write_small_safetensors;

// The speech recogniser's spec as the project ships it.
std::string qwen3_asr_spec() { return read_text_file(fs::path(KORVEL_SOURCE_DIR) / "tests/spec/data/qwen3_asr.json"); }

std::map<std::string, fs::path> files_of(const AssetRegistry& registry) {
    std::map<std::string, fs::path> files;
    for (const auto& [id, path] : registry.list_files()) files.emplace(id, path);
    return files;
}

// Entries [begin, end) as a map, for lists whose order within a group is the
// member map's.
std::map<std::string, fs::path> group(const std::vector<ModelResourceEntry>& entries, std::size_t begin,
                                      std::size_t end) {
    return std::map<std::string, fs::path>(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                                           entries.begin() + static_cast<std::ptrdiff_t>(end));
}

class ModelPackageResources : public ::testing::Test {
protected:
    // A safetensors package "pkg" with its spec in model_specs/ beside it.
    void write_safetensors_package() {
        for (const char* name : {"config.json", "generation_config.json", "vocab.json", "merges.txt"}) {
            tree_.write(std::string("pkg/") + name, "{}");
        }
        write_small_safetensors(tree_.path("pkg/model.safetensors"), {"w"});
        tree_.write("pkg/model_specs/qwen3_asr.json", qwen3_asr_spec());
    }

    SpecTree tree_;
};

TEST_F(ModelPackageResources, SafetensorsPackageDirectory) {
    write_safetensors_package();
    AssetRegistry registry = load_model_resources_for_family(tree_.path("pkg"), "qwen3_asr");
    const fs::path pkg = tree_.canonical("pkg");
    EXPECT_EQ(registry.model_root(), pkg);
    const std::map<std::string, fs::path> expected = {
        {"config", pkg / "config.json"},        {"generation_config", pkg / "generation_config.json"},
        {"vocab", pkg / "vocab.json"},          {"merges", pkg / "merges.txt"},
        {"weights", pkg / "model.safetensors"},
    };
    EXPECT_EQ(files_of(registry), expected);  // missing optional files are left out
    EXPECT_TRUE(registry.tensor_source("weights")->has("w"));

    // The thread's context is as it was.
    EXPECT_FALSE(model_spec_context().model_path);
    EXPECT_FALSE(model_spec_context().spec_override);
}

TEST_F(ModelPackageResources, GgufWithEmbeddedSpecAndSideFiles) {
    write_model_gguf(tree_.path("g/model.gguf"), "qwen3_asr", qwen3_asr_spec(),
                     {{"config.json", "{}"}, {"generation_config.json", "{}"}, {"vocab.json", "{}"}});
    AssetRegistry registry = load_model_resources_for_family(tree_.path("g"), "qwen3_asr");
    const fs::path side = registry.model_root();
    EXPECT_EQ(side.parent_path(), tree_.canonical("cache/korvel-gguf"));
    const std::map<std::string, fs::path> expected = {
        {"config", side / "config.json"},
        {"generation_config", side / "generation_config.json"},
        {"vocab", side / "vocab.json"},
        {"weights", tree_.canonical("g/model.gguf")},
    };
    EXPECT_EQ(files_of(registry), expected);
    EXPECT_TRUE(registry.tensor_source("weights")->has("w"));
}

TEST_F(ModelPackageResources, MissingRequiredResources) {
    write_safetensors_package();
    const fs::path pkg = tree_.canonical("pkg");
    const std::string label = "model spec '" + tree_.canonical("pkg/model_specs/qwen3_asr.json").string() + "'";
    const std::string prefix = "failed to load model resources using " + label + " source 'safetensors': ";

    fs::remove(tree_.path("pkg/model.safetensors"));
    EXPECT_EQ(error_of([&] { load_model_resources_for_family(tree_.path("pkg"), "qwen3_asr"); }),
              prefix + "missing model tensor source 'weights': " + (pkg / "model.safetensors").string());
    fs::remove(tree_.path("pkg/generation_config.json"));
    fs::create_directories(tree_.path("pkg/generation_config.json"));  // a directory counts as missing
    EXPECT_EQ(error_of([&] { load_model_resources_for_family(tree_.path("pkg"), "qwen3_asr"); }),
              prefix + "missing model package file 'generation_config': " + (pkg / "generation_config.json").string());

    // Not found: the resolution's own message, unwrapped.
    fs::create_directories(tree_.path("bare"));
    EXPECT_EQ(error_of([&] { load_model_resources_for_family(tree_.path("bare"), "no_such_family"); }),
              "model spec not found for family 'no_such_family' (provide --model-spec-override, embed it in the GGUF, "
              "enable KORVEL_DEPLOYMENT_BUILD, or install model_specs/no_such_family.json)");
}

TEST_F(ModelPackageResources, DiscoveryListsRequiredThenOptional) {
    write_safetensors_package();
    fs::remove(tree_.path("pkg/generation_config.json"));
    const fs::path pkg = tree_.canonical("pkg");
    const fs::path spec = tree_.path("pkg/model_specs/qwen3_asr.json");

    const std::vector<ModelResourceEntry> files = discover_model_resources(tree_.path("pkg"), spec, 0);
    ASSERT_EQ(files.size(), 4u);
    // Required entries are listed even when their file is missing.
    EXPECT_EQ(group(files, 0, 2),
              (std::map<std::string, fs::path>{{"config", pkg / "config.json"},
                                               {"generation_config", pkg / "generation_config.json"}}));
    EXPECT_EQ(group(files, 2, 4),
              (std::map<std::string, fs::path>{{"vocab", pkg / "vocab.json"}, {"merges", pkg / "merges.txt"}}));

    const std::vector<ModelResourceEntry> tensors = discover_model_resources(tree_.path("pkg"), spec, 1);
    ASSERT_EQ(tensors.size(), 1u);
    EXPECT_EQ(tensors[0], ModelResourceEntry("weights", pkg / "model.safetensors"));
}

TEST_F(ModelPackageResources, PrefixedTensorsAndOptionalLists) {
    write_small_safetensors(tree_.path("p/enc.safetensors"), {"enc/w", "dec/w"});
    tree_.write("p/model_specs/fam.json",
                spec_json("fam",
                          "[{\"format\": \"safetensors\", \"roots\": {\"pkg\": \".\"},"
                          "  \"tensors\": {\"encoder\": {\"source\": \"pkg:enc.safetensors\", \"prefix\": \"enc\"}},"
                          "  \"optional_tensors\": {\"absent\": {\"source\": \"pkg:none.safetensors\", \"prefix\": "
                          "\"x\"}, \"whole\": \"pkg:enc.safetensors\"}}]"));
    AssetRegistry registry = load_model_resources_for_family(tree_.path("p"), "fam");
    EXPECT_FALSE(registry.has_file("absent"));
    const auto encoder = registry.tensor_source("encoder");
    EXPECT_TRUE(encoder->has("w"));
    EXPECT_FALSE(encoder->has("enc/w"));
    EXPECT_TRUE(registry.tensor_source("whole")->has("dec/w"));
}

// A spec whose one source lists `count` optional files, "f<i>" for "f<i>.txt".
std::string many_optional_files_spec(std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        list += (i > 0 ? ", \"f" : "\"f") + n + "\": \"pkg:f" + n + ".txt\"";
    }
    return spec_json(
        "many", "[{\"format\": \"safetensors\", \"roots\": {\"pkg\": \".\"}, \"optional_files\": {" + list + "}}]");
}

TEST_F(ModelPackageResources, ResourceListsUpToTheBound) {
    ASSERT_EQ(kMaxSpecResourceListEntries, 4096u);
    for (const char* name : {"f0.txt", "f2048.txt", "f4095.txt"}) tree_.write(std::string("p/") + name, "x");
    const fs::path spec = tree_.write("p/model_specs/many.json", many_optional_files_spec(4096));
    const fs::path pkg = tree_.canonical("p");
    const std::map<std::string, fs::path> present = {
        {"f0", pkg / "f0.txt"}, {"f2048", pkg / "f2048.txt"}, {"f4095", pkg / "f4095.txt"}};
    EXPECT_EQ(files_of(load_model_resources_for_family(tree_.path("p"), "many")), present);
    const std::vector<ModelResourceEntry> listed = discover_model_resources(tree_.path("p"), spec, 0);
    EXPECT_EQ(group(listed, 0, listed.size()), present);

    tree_.write("p/model_specs/many.json", many_optional_files_spec(4097));
    const std::string label = "model spec '" + tree_.canonical("p/model_specs/many.json").string() + "'";
    EXPECT_EQ(error_of([&] { load_model_resources_for_family(tree_.path("p"), "many"); }),
              "failed to parse " + label + ": " + label +
                  ".sources[0].optional_files: lists 4097 resources; at most 4096 are allowed");
}

TEST_F(ModelPackageResources, ForFamilyKeepsTheHostOverride) {
    write_safetensors_package();
    // The host's override names a spec that only lists the config file.
    const fs::path override_spec =
        tree_.write("override/qwen3_asr.json",
                    spec_json("qwen3_asr",
                              "[{\"format\": \"safetensors\", \"roots\": {\"p\": \".\"}, \"files\": {\"cfg\": "
                              "\"p:config.json\"}}]"));
    ModelSpecContextScope outer(tree_.path("override"), tree_.path("elsewhere"));
    AssetRegistry registry = load_model_resources_for_family(tree_.path("pkg"), "qwen3_asr");
    EXPECT_EQ(files_of(registry), (std::map<std::string, fs::path>{{"cfg", tree_.canonical("pkg/config.json")}}));
    EXPECT_EQ(model_spec_context().model_path, tree_.path("elsewhere"));
    EXPECT_EQ(model_spec_context().spec_override, tree_.path("override"));
    EXPECT_TRUE(is_host_override_model_spec(fs::weakly_canonical(override_spec)));
}

}  // namespace
}  // namespace engine::spec
