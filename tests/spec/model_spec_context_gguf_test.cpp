/*
 * Tests how the per-thread model context finds a model's GGUF file and reads the spec embedded in
 * it. The fixture builds a scratch tree of GGUF files: most embed a family and JSON text, one
 * leaves the JSON key out, and one carries no metadata at all. Each test opens a
 * ModelSpecContextScope for a model path and then calls context_model_gguf or
 * cached_embedded_model_spec, which read the path of the innermost scope. Scopes can nest: leaving
 * an inner scope brings back the outer model, and its embedded spec is read again. Threads that
 * each hold their own scope must each see only their own model.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "assets/assets_test_util.h"
#include "assets/gguf_test_file.h"
#include "spec/model_spec_context.h"

namespace engine::spec {
namespace {

namespace fs = std::filesystem;
using assets::testing::GgufBuilder;
using assets::testing::ScratchDir;

// A GGUF file without tensors carrying an embedded specification of `family`;
// with `complete` false the JSON key is missing, which makes the metadata
// invalid.
void write_spec_gguf(const fs::path& path, const std::string& family, bool complete = true) {
    GgufBuilder builder;
    builder.u32("korvel.model_spec.version", 1).str("korvel.model_spec.family", family);
    // The JSON text is built from the family, so for "fam_a" it is {"family": "fam_a"}, which the
    // caching test compares character for character.
    if (complete) builder.str("korvel.model_spec.json", "{\"family\": \"" + family + "\"}");
    builder.write(path);
}

class ModelSpecContextGguf : public ::testing::Test {
protected:
    void SetUp() override {
        // The folders must exist before files are written into them. "none" stays empty, and
        // "missing", used by the lookup table, is never created.
        for (const char* d : {"a", "b", "two", "single", "none"}) fs::create_directories(dir_.file(d));
        write_spec_gguf(dir_.file("a/model.gguf"), "fam_a");
        write_spec_gguf(dir_.file("a/other.gguf"), "fam_other");
        write_spec_gguf(dir_.file("b/model.gguf"), "fam_b");
        write_spec_gguf(dir_.file("two/x.gguf"), "x");
        write_spec_gguf(dir_.file("two/y.gguf"), "y");
        // The upper-case extension is there so the lookup table can show that a lone GGUF is
        // matched whatever the case of its extension.
        write_spec_gguf(dir_.file("single/X.GGUF"), "fam_single");
        // Written at the tree root with version and family but no JSON key, so that reading its
        // embedded spec raises an error.
        write_spec_gguf(dir_.file("broken.gguf"), "broken", false);
        // A GGUF with no metadata at all, to show that a model file without a spec gives no result
        // rather than an error.
        GgufBuilder().write(dir_.file("plain.gguf"));
    }
    ScratchDir dir_;
};

// Per the table: a folder holding model.gguf picks that file even beside other GGUFs ("a"); a
// folder with exactly one GGUF picks it ("single"); two GGUFs without model.gguf ("two"), an empty
// folder or a missing path give nothing; and a file named directly is returned after "." and ".."
// are resolved, so "a/../b/./model.gguf" gives b/model.gguf.
TEST_F(ModelSpecContextGguf, FindsTheModelGguf) {
    const struct {
        const char* model;
        std::optional<fs::path> gguf;
    } cases[] = {
        {"a", fs::path("a/model.gguf")},
        {"single", fs::path("single/X.GGUF")},
        {"two", std::nullopt},
        {"none", std::nullopt},
        {"missing", std::nullopt},
        {"a/other.gguf", fs::path("a/other.gguf")},
        {"a/../b/./model.gguf", fs::path("b/model.gguf")},
    };
    for (const auto& c : cases) {
        // No spec override is given, so only the model path is set for the lookup.
        ModelSpecContextScope scope(std::nullopt, dir_.file(c.model));
        const std::optional<fs::path> found = context_model_gguf();
        if (c.gguf) {
            ASSERT_TRUE(found) << c.model;
            // The result is compared in canonical form, which shows that the lookup returns a
            // normalized path and not the text it was given.
            EXPECT_EQ(*found, fs::weakly_canonical(dir_.file(c.gguf->string()))) << c.model;
        } else {
            EXPECT_FALSE(found) << c.model;
        }
    }
    EXPECT_FALSE(context_model_gguf());  // no model path outside a scope
}

TEST_F(ModelSpecContextGguf, EmbeddedSpecIsCachedPerInstallation) {
    // The outer scope names folder "a", whose model.gguf embeds "fam_a".
    ModelSpecContextScope outer(std::nullopt, dir_.file("a"));
    ASSERT_TRUE(cached_embedded_model_spec());
    EXPECT_EQ(cached_embedded_model_spec()->family, "fam_a");
    EXPECT_EQ(cached_embedded_model_spec()->json, "{\"family\": \"fam_a\"}");
    {
        // The inner scope must not be served the outer scope's cached spec, so "fam_b" is expected
        // here.
        ModelSpecContextScope inner(std::nullopt, dir_.file("b"));
        EXPECT_EQ(cached_embedded_model_spec()->family, "fam_b");
    }
    // Read again for the restored model, not the inner one's.
    ASSERT_TRUE(cached_embedded_model_spec());
    EXPECT_EQ(cached_embedded_model_spec()->family, "fam_a");
    // A folder with no GGUF and a GGUF with no metadata both give an empty result and raise no
    // error.
    for (const char* without_spec : {"none", "plain.gguf"}) {
        ModelSpecContextScope scope(std::nullopt, dir_.file(without_spec));
        EXPECT_FALSE(cached_embedded_model_spec()) << without_spec;
    }
    {
        ModelSpecContextScope broken(std::nullopt, dir_.file("broken.gguf"));
        // broken.gguf has version and family but no JSON key, so the first lookup must throw this
        // exact runtime_error.
        try {
            cached_embedded_model_spec();
            ADD_FAILURE() << "invalid metadata accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "GGUF embedded model spec metadata is invalid");
        }
        // A failed lookup is not repeated within the same installation.
        EXPECT_FALSE(cached_embedded_model_spec());
    }
}

TEST_F(ModelSpecContextGguf, ThreadsResolveTheirOwnModels) {
    std::string family_a, family_b;
    // Each thread opens its own scope, so the two lookups work on separate per-thread contexts and
    // not on one shared cache.
    auto resolve = [this](const char* model, std::string& family) {
        ModelSpecContextScope scope(std::nullopt, dir_.file(model));
        // Up to 50 lookups are made so that the two threads are likely to overlap in time. The
        // loop stops at the first wrong family and leaves it in the output for the assertions
        // below.
        for (int i = 0; i < 50; ++i) {
            const auto& spec = cached_embedded_model_spec();
            family = spec ? spec->family : "none";
            if (family != (std::string("fam_") + model)) return;
        }
    };
    std::thread ta(resolve, "a", std::ref(family_a));
    std::thread tb(resolve, "b", std::ref(family_b));
    ta.join();
    tb.join();
    EXPECT_EQ(family_a, "fam_a");
    EXPECT_EQ(family_b, "fam_b");
}

}  // namespace
}  // namespace engine::spec
