// A spec that comes with a model may not make the runtime read outside the
// model's package; one the host names itself may.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "spec/model_resources.h"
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
using testing::write_small_safetensors;

// Reports whether anything in a directory (or the directory itself) was
// opened or read while it watched.
class OpenWatch {
public:
    explicit OpenWatch(const fs::path& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, directory.c_str(), IN_OPEN | IN_ACCESS) < 0) {
            throw std::runtime_error("test could not watch " + directory.string());
        }
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Whether an event arrived since the last call.
    bool touched() {
        alignas(inotify_event) char buffer[4096];
        bool any = false;
        while (::read(fd_, buffer, sizeof buffer) > 0) any = true;
        return any;
    }

private:
    int fd_;
};

std::string safetensors_source(const std::string& roots, const std::string& lists) {
    return "[{\"format\": \"safetensors\", \"roots\": " + roots + lists + "}]";
}

class ModelPackageConfinement : public ::testing::Test {
protected:
    ModelPackageConfinement() {
        tree_.write("outside/secret.json", "{\"secret\": true}");
        write_small_safetensors(tree_.path("outside/secret.safetensors"), {"w"});
        tree_.write("pkg/config.json", "{}");
        write_small_safetensors(tree_.path("pkg/model.safetensors"), {"w"});
        fs::create_directory_symlink("../outside", tree_.path("pkg/link_dir"));
        fs::create_symlink("../outside/secret.json", tree_.path("pkg/link_file.json"));
        fs::create_symlink("../outside/secret.safetensors", tree_.path("pkg/link_tensor.safetensors"));
        fs::create_symlink("config.json", tree_.path("pkg/inner_link.json"));
        fs::create_directories(tree_.path("outside/sub"));
        fs::create_directory_symlink("../outside/sub", tree_.path("pkg/link_sub"));
        outside_ = tree_.canonical("outside");
    }

    SpecTree tree_;
    fs::path outside_;
};

TEST_F(ModelPackageConfinement, HostileSpecsAreRefusedUnread) {
    const std::string abs = outside_.string();
    const std::string st_select = "failed to select safetensors source from ";
    const struct {
        const char* what;
        std::string sources;
        std::string cause;  // after the wrapper of selection or loading
        bool at_selection;
    } cases[] = {
        {"absolute root", safetensors_source("{\"pkg\": \"" + abs + "\"}", ", \"files\": {\"c\": \"pkg:secret.json\"}"),
         "model root leaves the package: pkg=" + abs, true},
        {"root climbing out",
         safetensors_source("{\"pkg\": \"../outside\"}", ", \"files\": {\"c\": \"pkg:secret.json\"}"),
         "model root leaves the package: pkg=../outside", true},
        {"root climbing out inside", safetensors_source("{\"pkg\": \"a/../../outside\"}", ""),
         "model root leaves the package: pkg=a/../../outside", true},
        {"root through a link",
         safetensors_source("{\"pkg\": \"link_dir\"}", ", \"files\": {\"c\": \"pkg:secret.json\"}"),
         "model root leaves the package: pkg=link_dir (resolves to " + abs + ")", true},
        {"$gguf in a safetensors source", safetensors_source("{\"model\": \"$gguf\"}", ""),
         "model source requires a GGUF root: model", true},
        {"reference climbing out",
         safetensors_source("{\"pkg\": \".\"}", ", \"files\": {\"c\": \"pkg:../outside/secret.json\"}"),
         "model resource reference leaves its root: pkg:../outside/secret.json", false},
        {"absolute reference",
         safetensors_source("{\"pkg\": \".\"}", ", \"files\": {\"c\": \"pkg:" + abs + "/secret.json\"}"),
         "model resource reference leaves its root: pkg:" + abs + "/secret.json", false},
        {"reference through a link",
         safetensors_source("{\"pkg\": \".\"}", ", \"files\": {\"c\": \"pkg:link_file.json\"}"),
         "model resource reference leaves its root: pkg:link_file.json (resolves to " + abs + "/secret.json)", false},
        {"optional reference through a link",
         safetensors_source("{\"pkg\": \".\"}", ", \"optional_files\": {\"c\": \"pkg:link_dir/secret.json\"}"),
         "model resource reference leaves its root: pkg:link_dir/secret.json (resolves to " + abs + "/secret.json)",
         false},
        // Lexically inside the package, but ".." after the link climbs out of its target.
        {"reference back out of a link",
         safetensors_source("{\"pkg\": \".\"}", ", \"optional_files\": {\"c\": \"pkg:link_sub/../secret.json\"}"),
         "model resource reference leaves its root: pkg:link_sub/../secret.json (resolves to " + abs + "/secret.json)",
         false},
        {"tensor object through a link",
         safetensors_source("{\"pkg\": \".\"}",
                            ", \"tensors\": {\"w\": {\"source\": \"pkg:link_tensor.safetensors\", \"prefix\": \"x\"}}"),
         "model resource reference leaves its root: pkg:link_tensor.safetensors (resolves to " + abs +
             "/secret.safetensors)",
         false},
    };
    const fs::path spec = tree_.path("pkg/model_specs/fam.json");
    const std::string label = "model spec '" + fs::weakly_canonical(spec).string() + "'";
    OpenWatch watch(outside_);
    for (const auto& c : cases) {
        tree_.write("pkg/model_specs/fam.json", spec_json("fam", c.sources));
        const std::string expected =
            c.at_selection ? st_select + label + ": " + c.cause
                           : "failed to load model resources using " + label + " source 'safetensors': " + c.cause;
        EXPECT_EQ(error_of([&] { load_model_resources_for_family(tree_.path("pkg"), "fam"); }), expected) << c.what;
        if (!c.at_selection) {
            const std::int32_t which =
                c.sources.find("\"tensors\"") != std::string::npos ? kModelResourceTensors : kModelResourceFiles;
            EXPECT_EQ(error_of([&] { discover_model_resources(tree_.path("pkg"), spec, which); }),
                      "failed to discover model resources using " + label + " source 'safetensors': " + c.cause)
                << c.what;
        }
        EXPECT_FALSE(watch.touched()) << c.what;
    }

    // The same from a spec embedded in a GGUF.
    const std::string gguf_spec =
        spec_json("fam", "[{\"format\": \"gguf\", \"roots\": {\"pkg\": \"" + abs + "\", \"model\": \"$gguf\"}}]");
    write_model_gguf(tree_.path("g/model.gguf"), "fam", gguf_spec);
    EXPECT_EQ(error_of([&] { load_model_resources_for_family(tree_.path("g"), "fam"); }),
              "failed to select GGUF source from embedded GGUF model spec for family 'fam': model root leaves the "
              "package: pkg=" +
                  abs);
    write_model_gguf(tree_.path("g/model.gguf"), "fam",
                     spec_json("fam",
                               "[{\"format\": \"gguf\", \"roots\": {\"model\": \"$gguf\"}, \"files\": {\"c\": "
                               "\"model:../../outside/secret.json\"}}]"));
    EXPECT_EQ(error_of([&] { load_model_resources_for_family(tree_.path("g"), "fam"); }),
              "failed to load model resources using embedded GGUF model spec for family 'fam' source 'gguf': model "
              "resource reference leaves its root: model:../../outside/secret.json");
    EXPECT_FALSE(watch.touched());
}

TEST_F(ModelPackageConfinement, LinksInsideThePackageAndHostOverridesAreAllowed) {
    tree_.write(
        "pkg/model_specs/fam.json",
        spec_json("fam", safetensors_source("{\"pkg\": \".\"}", ", \"files\": {\"c\": \"pkg:inner_link.json\"}")));
    OpenWatch watch(outside_);
    EXPECT_EQ(load_model_resources_for_family(tree_.path("pkg"), "fam").file_path("c"),
              tree_.canonical("pkg/config.json"));
    EXPECT_FALSE(watch.touched());

    // The host may point its own spec anywhere.
    const fs::path host_spec = tree_.write(
        "host/fam.json", spec_json("fam", safetensors_source("{\"pkg\": \"" + outside_.string() + "\"}",
                                                             ", \"files\": {\"c\": \"pkg:secret.json\"}, \"tensors\": "
                                                             "{\"w\": \"pkg:secret.safetensors\"}")));
    ModelSpecContextScope scope(host_spec, fs::path());
    AssetRegistry registry = load_model_resources_for_family(tree_.path("pkg"), "fam");
    EXPECT_EQ(registry.read_text("c"), "{\"secret\": true}");
    EXPECT_TRUE(registry.tensor_source("w")->has("w"));
    EXPECT_TRUE(watch.touched());  // the watch sees reads
}

}  // namespace
}  // namespace engine::spec
