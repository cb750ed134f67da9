#include "spec/model_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "spec/model_spec_context.h"
#include "spec/model_spec_test_files.h"
#include "support/error_text.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using testing::spec_json;
using testing::SpecTree;
using testing::write_model_gguf;

constexpr const char* kBothSources =
    "[{\"format\": \"onnx\", \"roots\": {}},"
    " {\"format\": \"gguf\", \"roots\": {\"pkg\": \".\", \"model\": \"$gguf\"}},"
    " {\"format\": \"safetensors\", \"roots\": {\"pkg\": \".\"}}]";

class ModelSourceSelection : public ::testing::Test {
protected:
    ModelSourceSelection() {
        spec_ = tree_.write("spec.json", spec_json("fam", kBothSources));
        label_ = "model spec '" + spec_.string() + "'";
    }
    fs::path spec_with(const std::string& sources) { return tree_.write("spec.json", spec_json("fam", sources)); }

    SpecTree tree_;
    fs::path spec_;
    std::string label_;
};

TEST_F(ModelSourceSelection, ModelShapeChoosesTheSource) {
    write_model_gguf(tree_.path("g/model.gguf"));
    write_model_gguf(tree_.path("one/x.gguf"));
    tree_.write("st/weights.safetensors", "x");
    const struct {
        const char* model;
        const char* format;
        const char* root;
        const char* gguf;  // expected "model" root; null for safetensors
    } cases[] = {
        {"g/model.gguf", "gguf", "g", "g/model.gguf"},
        {"g", "gguf", "g", "g/model.gguf"},
        {"one", "gguf", "one", "one/x.gguf"},
        {"st", "safetensors", "st", nullptr},
        {"st/weights.safetensors", "safetensors", "st", nullptr},
    };
    for (const auto& c : cases) {
        const ModelSource source = select_model_source(tree_.path(c.model), spec_);
        EXPECT_EQ(source.format, c.format) << c.model;
        EXPECT_EQ(source.root, tree_.canonical(c.root)) << c.model;
        EXPECT_EQ(source.roots.at("pkg"), tree_.canonical(c.root)) << c.model;
        EXPECT_EQ(source.spec_label, label_);
        EXPECT_EQ(source.scope, ModelPathScope::package);
        EXPECT_EQ(source_format(source.source), c.format);
        if (c.gguf) {
            EXPECT_EQ(source.roots.at("model"), tree_.canonical(c.gguf)) << c.model;
        } else {
            EXPECT_EQ(source.roots.count("model"), 0u) << c.model;
        }
    }
}

TEST_F(ModelSourceSelection, GgufSideFilesBecomeThePackageRoot) {
    write_model_gguf(tree_.path("side/model.gguf"), "", "", {{"config.json", "{\"a\": 1}"}});
    const ModelSource source = select_model_source(tree_.path("side/model.gguf"), spec_);
    EXPECT_EQ(source.root.parent_path(), tree_.canonical("cache/korvel-gguf"));
    EXPECT_EQ(source.roots.at("pkg"), source.root);
    EXPECT_EQ(source.roots.at("model"), tree_.canonical("side/model.gguf"));
    EXPECT_TRUE(fs::is_regular_file(source.root / "config.json"));
}

TEST_F(ModelSourceSelection, Failures) {
    for (const char* name : {"a.gguf", "b.gguf"}) write_model_gguf(tree_.path("two") / name);
    fs::create_directories(tree_.path("st"));
    write_model_gguf(tree_.path("g/model.gguf"));
    const std::string st = tree_.canonical("st").string();
    const struct {
        const char* sources;  // null: the spec as written by the fixture
        const char* model;
        std::string message;
    } cases[] = {
        {nullptr, "two",
         "model directory contains 2 GGUF files: " + tree_.path("two").string() +
             "; found: a.gguf, b.gguf; pass one of them directly with --model, or keep a single GGUF in the directory"},
        {nullptr, "absent", "model path does not exist: " + tree_.path("absent").string()},
        {"[{\"format\": \"gguf\", \"roots\": {}}]", "st", "no safetensors model source in " + label_},
        {"[{\"format\": \"safetensors\", \"roots\": {}}]", "g", "no gguf model source in " + label_},
        {"[{\"format\": \"safetensors\", \"roots\": {\"model\": \"$gguf\"}}]", "st",
         "failed to select safetensors source from " + label_ + ": model source requires a GGUF root: model"},
        // Only the first source of the wanted format is tried.
        {"[{\"format\": \"safetensors\", \"roots\": {\"extra\": \"nope\"}}, {\"format\": \"safetensors\", \"roots\": "
         "{}}]",
         "st", "failed to select safetensors source from " + label_ + ": missing model root: extra=" + st + "/nope"},
        {"[{\"format\": \"gguf\"}]", "g",
         "failed to parse " + label_ + ": " + label_ + ".sources[0]: missing required field 'roots'"},
    };
    for (const auto& c : cases) {
        if (c.sources) spec_with(c.sources);
        EXPECT_EQ(error_of([&] { select_model_source(tree_.path(c.model), spec_); }), c.message) << c.model;
    }
    tree_.write("spec.json", "{oops");
    EXPECT_EQ(error_of([&] { select_model_source(tree_.path("st"), spec_); }),
              "failed to parse " + label_ + ": failed to parse json at byte 1");
}

TEST(ModelResourceReferences, ResolveAgainstRoots) {
    const ModelRootPaths roots = {{"weights", "/r"}};
    const struct {
        const char* reference;
        const char* path;  // null: fails with `error`
        const char* error;
    } cases[] = {
        {"weights:model.safetensors", "/r/model.safetensors", nullptr},
        {"weights:", "/r", nullptr},
        {"weights:a:b", "/r/a:b", nullptr},
        {":x", nullptr, "invalid model resource reference: :x"},
        {"x", nullptr, "invalid model resource reference: x"},
        {"", nullptr, "invalid model resource reference: "},
        {"other:x", nullptr, "unknown model resource root: other"},
    };
    for (const auto& c : cases) {
        if (c.path) {
            EXPECT_EQ(resolve_resource_reference(roots, c.reference, ModelPathScope::anywhere), fs::path(c.path));
        } else {
            EXPECT_EQ(error_of([&] { resolve_resource_reference(roots, c.reference, ModelPathScope::anywhere); }),
                      c.error);
        }
    }

    std::string prefix = "stale";
    EXPECT_EQ(resolve_tensor_reference(roots, parse_json("{\"source\": \"weights:a.gguf\", \"prefix\": \"enc\"}"),
                                       prefix, ModelPathScope::anywhere),
              fs::path("/r/a.gguf"));
    EXPECT_EQ(prefix, "enc");
    EXPECT_EQ(resolve_tensor_reference(roots, parse_json("\"weights:b\""), prefix, ModelPathScope::anywhere),
              fs::path("/r/b"));
    EXPECT_EQ(prefix, "");
    EXPECT_EQ(error_of([&] {
                  resolve_tensor_reference(roots, parse_json("{\"prefix\": \"enc\"}"), prefix,
                                           ModelPathScope::anywhere);
              }),
              "model tensor source object requires source");
    EXPECT_EQ(error_of([&] { resolve_tensor_reference(roots, parse_json("3"), prefix, ModelPathScope::anywhere); }),
              "json value is not an object");
}

}  // namespace
}  // namespace engine::spec
