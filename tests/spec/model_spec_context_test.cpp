/*
 * Tests the ModelSpecContextScope contract on model_spec_context(), the per-thread record of model
 * path, spec override, embedded-spec cache and warned families. A scope sets the override and
 * model path when it opens and puts the previous values back when it closes. An empty model path
 * becomes no path, and changing the model empties the embedded-spec cache so it is read again on
 * next use. A separate test pins down what is_gguf_file accepts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "spec/model_spec_context.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;

TEST(ModelSpecContextScope, NestsAndRestores) {
    ModelSpecContext& context = model_spec_context();
    // This is a precondition: no scope may already be active on this thread, or the restore checks
    // at the end would compare against leftover values.
    ASSERT_FALSE(context.model_path || context.spec_override);
    {
        ModelSpecContextScope outer(fs::path("spec.json"), "model_a");
        EXPECT_EQ(*context.model_path, "model_a");
        EXPECT_EQ(*context.spec_override, "spec.json");
        // The cache is filled by hand so the tests can see whether opening a nested scope clears
        // it.
        context.embedded_spec_loaded = true;
        context.embedded_spec = EmbeddedModelSpec{"fam", "{}"};
        {
            // The thread's own override is kept; an empty model path clears the path.
            ModelSpecContextScope keep(context.spec_override, "");
            EXPECT_EQ(*context.spec_override, "spec.json");
            EXPECT_FALSE(context.model_path);
            EXPECT_FALSE(context.embedded_spec_loaded || context.embedded_spec);
            {
                ModelSpecContextScope clear(std::nullopt, "model_b");
                EXPECT_FALSE(context.spec_override);
                EXPECT_EQ(*context.model_path, "model_b");
            }
            EXPECT_EQ(*context.spec_override, "spec.json");
            EXPECT_FALSE(context.model_path);
            // The flag is set again inside the inner scope, so that closing that scope must reset
            // it instead of bringing back the outer value.
            context.embedded_spec_loaded = true;
        }
        EXPECT_EQ(*context.model_path, "model_a");
        EXPECT_FALSE(context.embedded_spec_loaded);  // looked up again on next use
    }
    EXPECT_FALSE(context.model_path || context.spec_override);
}

TEST(ModelSpecContextScope, IsPerThread) {
    ModelSpecContextScope scope(std::nullopt, "main_thread_model");
    // The warned families are added only on the main thread, so an empty set on the new thread
    // shows that the record is kept per thread.
    model_spec_context().warned_families.insert("fam");
    bool other_empty = false;
    std::thread([&] {
        const ModelSpecContext& other = model_spec_context();
        other_empty = !other.model_path && other.warned_families.empty();
    }).join();
    EXPECT_TRUE(other_empty);
    EXPECT_EQ(*model_spec_context().model_path, "main_thread_model");
}

// Only an existing regular file with a .gguf extension counts, in any letter case: a folder named
// m.gguf, a missing path, a dotfile named ".gguf" (which std::filesystem gives no extension) and
// ".ggufx" are all rejected.
TEST(IsGgufFile, ExistingRegularFilesByExtension) {
    const fs::path dir = fs::path(testing::TempDir()) / "korvel_is_gguf";
    // Removes anything left from an earlier run, since the folder sits under the shared test
    // temporary directory.
    fs::remove_all(dir);
    fs::create_directories(dir / "m.gguf");
    std::ofstream(dir / "m.Gguf") << "x";
    std::ofstream(dir / ".gguf") << "x";
    std::ofstream(dir / "m.ggufx") << "x";
    EXPECT_TRUE(is_gguf_file(dir / "m.Gguf"));
    EXPECT_FALSE(is_gguf_file(dir / "m.gguf"));  // a directory
    EXPECT_FALSE(is_gguf_file(dir / "missing.gguf"));
    EXPECT_FALSE(is_gguf_file(dir / ".gguf"));
    EXPECT_FALSE(is_gguf_file(dir / "m.ggufx"));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace engine::spec
