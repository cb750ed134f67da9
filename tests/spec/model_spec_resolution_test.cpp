/*
 * Tests find_model_spec and its helpers inside a SpecTree, whose "work" folder is the working
 * directory for each test. Resolution is tried in this order: a spec override; the spec embedded
 * in the model's GGUF; files near the model; a search upward from the working directory; and last
 * the installed spec directory. An existing candidate that fails to parse or validate ends the
 * search with an error. Further tests pin the not-found messages, the legacy rules in
 * find_model_spec_legacy and their once-per-thread warning, and the labels and readers for
 * embedded and builtin spec references.
 */
#include "spec/model_spec_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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

class ModelSpecResolution : public ::testing::Test {
protected:
    // find_model_spec inside a scope for the model path (relative to the tree)
    // and the override.
    fs::path find(const std::string& family, const std::string& model,
                  const std::optional<std::string>& spec_override = std::nullopt) {
        // The override is made absolute inside the tree. An empty model name becomes an empty
        // path, which the scope treats as having no model at all.
        std::optional<fs::path> override_path;
        if (spec_override) override_path = tree_.path(*spec_override);
        ModelSpecContextScope scope(override_path, model.empty() ? fs::path() : tree_.path(model));
        return find_model_spec(family);
    }
    std::string find_error(const std::string& family, const std::string& model,
                           const std::optional<std::string>& spec_override = std::nullopt) {
        // error_of runs the lookup and gives back the text of the error it raises, so each test
        // compares whole messages.
        return error_of([&] { find(family, model, spec_override); });
    }

    SpecTree tree_;
};

TEST_F(ModelSpecResolution, OverrideComesFirstAndIsUsedUnchanged) {
    tree_.write("override/fam.json", spec_json("another_family"));
    tree_.write("single.json", spec_json("fam"));
    write_model_gguf(tree_.path("m/model.gguf"), "fam");
    tree_.write("m/model_specs/fam.json", spec_json("fam"));

    // An override folder is joined with "<family>.json". An override file is used as it is,
    // whatever family it names, once "." and ".." are resolved.
    EXPECT_EQ(find("fam", "m", "override"), tree_.canonical("override/fam.json"));
    EXPECT_EQ(find("fam", "m", "override/../single.json"), tree_.canonical("single.json"));
    EXPECT_EQ(find_error("other", "m", "override"),
              "model spec override not found: " + (tree_.path("override") / "other.json").string());
    EXPECT_EQ(find_error("fam", "m", "missing.json"),
              "model spec override not found: " + tree_.path("missing.json").string());
}

TEST_F(ModelSpecResolution, EmbeddedSpecIsNeverBypassed) {
    write_model_gguf(tree_.path("m/model.gguf"), "vad");
    tree_.write("m/model_specs/qwen3_asr.json", spec_json("qwen3_asr"));
    // The GGUF embeds "vad", so asking for "qwen3_asr" fails even though
    // model_specs/qwen3_asr.json lies right beside it.
    EXPECT_EQ(find_error("qwen3_asr", "m"), "GGUF embeds model spec for family 'vad', not 'qwen3_asr'");
    // A folder and its model.gguf named directly both give the same "@gguf/<family>.json"
    // reference instead of a file path.
    EXPECT_EQ(find("vad", "m"), fs::path("@gguf/vad.json"));
    EXPECT_EQ(find("vad", "m/model.gguf"), embedded_model_spec_reference("vad"));
}

TEST_F(ModelSpecResolution, FileSearchOrderNearTheModel) {
    tree_.write("a/m/model_specs/fam.json", spec_json("fam"));
    tree_.write("a/m/fam.json", spec_json("fam"));
    tree_.write("a/m/model_spec.json", spec_json("other"));
    tree_.write("a/model_specs/fam.json", spec_json("fam"));
    tree_.write("a/m/weights.safetensors", "x");
    // Near the model the order is model_specs/<family>.json, then <family>.json, then
    // model_spec.json if its family matches, then the parent folder's model_specs/<family>.json.
    EXPECT_EQ(find("fam", "a/m"), tree_.canonical("a/m/model_specs/fam.json"));
    // A model file stands for its directory.
    EXPECT_EQ(find("fam", "a/m/weights.safetensors"), tree_.canonical("a/m/model_specs/fam.json"));

    fs::remove(tree_.path("a/m/model_specs/fam.json"));
    EXPECT_EQ(find("fam", "a/m"), tree_.canonical("a/m/fam.json"));
    fs::remove(tree_.path("a/m/fam.json"));
    // model_spec.json holds another family: skipped without a message.
    EXPECT_EQ(find("fam", "a/m"), tree_.canonical("a/model_specs/fam.json"));
    // model_spec.json is taken only for the family it declares.
    EXPECT_EQ(find("other", "a/m"), tree_.canonical("a/m/model_spec.json"));

    // A relative model path is taken against the working directory.
    tree_.write("work/rel/fam.json", spec_json("fam"));
    ModelSpecContextScope scope(std::nullopt, "rel");
    // The fixture's working directory is "work", so "rel" resolves to work/rel.
    EXPECT_EQ(find_model_spec("fam"), tree_.canonical("work/rel/fam.json"));
}

TEST_F(ModelSpecResolution, SearchesUpwardFromTheWorkingDirectory) {
    tree_.write("model_specs/fam.json", spec_json("fam"));
    fs::create_directories(tree_.path("work/a/b"));
    fs::create_directories(tree_.path("elsewhere"));
    // Moves the working directory two levels deeper for this test. The upward search climbs from
    // work/a/b through work/a and work to the tree root, where it finds model_specs/fam.json.
    test::ScopedWorkingDirectory deeper(tree_.path("work/a/b"));
    EXPECT_EQ(find("fam", ""), tree_.canonical("model_specs/fam.json"));
    // A model folder with no spec files falls through to the same upward search.
    EXPECT_EQ(find("fam", "elsewhere"), tree_.canonical("model_specs/fam.json"));
    EXPECT_EQ(search_model_spec_files_upward("fam"), tree_.canonical("model_specs/fam.json"));
    // An unknown family gives an empty result from the upward search, not an error.
    EXPECT_EQ(search_model_spec_files_upward("none_such_family"), std::nullopt);
}

TEST_F(ModelSpecResolution, BrokenCandidateEndsTheSearch) {
    const struct {
        const char* text;
        const char* cause;
    } cases[] = {
        {"{not json", "failed to parse json at byte 1"},
        {"{\"sources\": []}", "missing required json key: family"},
        {"{\"family\": 7}", "json value is not a string"},
        {"[]", "missing required json key: family"},
    };
    // m/fam.json would match, but the earlier candidate m/model_specs/fam.json is rewritten as
    // broken in each case, and the search must stop there with an error that includes the cause.
    tree_.write("m/fam.json", spec_json("fam"));  // later candidate that would match
    for (const auto& c : cases) {
        const fs::path broken = tree_.write("m/model_specs/fam.json", c.text);
        EXPECT_EQ(find_error("fam", "m"),
                  "invalid candidate model spec '" + broken.string() + "' while resolving family 'fam': " + c.cause)
            << c.text;
    }
    // Unreadable: a candidate that cannot be opened.
    EXPECT_FALSE(check_candidate_model_spec(tree_.path("m/nothing.json"), "fam"));
    // A folder cannot be opened as a text file either, so it is not treated as a candidate.
    EXPECT_FALSE(check_candidate_model_spec(tree_.path("m"), "fam"));
}

TEST_F(ModelSpecResolution, NotFoundMessages) {
    write_model_gguf(tree_.path("one/only.gguf"));
    // The names are written out of order, yet the message must list them as a.gguf, b.gguf,
    // c.gguf.
    for (const char* name : {"a.gguf", "c.gguf", "b.gguf"}) write_model_gguf(tree_.path("three") / name);
    fs::create_directories(tree_.path("plain"));
    const std::string general =
        "model spec not found for family 'nofam' (provide --model-spec-override, embed it in the GGUF, enable "
        "KORVEL_DEPLOYMENT_BUILD, or install model_specs/nofam.json)";
    const struct {
        const char* model;
        std::string message;
    } cases[] = {
        {"", general},
        {"plain", general},
        {"one/only.gguf", general},  // a GGUF named directly gets no advice
        {"one", "GGUF has no embedded model spec for family 'nofam': " + (tree_.path("one") / "only.gguf").string() +
                    "; install model_specs/nofam.json next to it, or pass --model-spec-override"},
        {"three",
         "model directory contains 3 GGUF files: " + tree_.path("three").string() +
             "; found: a.gguf, b.gguf, c.gguf; pass one of them directly with --model, or keep a single GGUF in the "
             "directory"},
    };
    // Per the table: no model, a plain folder and a GGUF named directly get the general message; a
    // folder with one GGUF that has no spec gets advice naming that file; a folder with several
    // GGUFs gets their count and names.
    for (const auto& c : cases) EXPECT_EQ(find_error("nofam", c.model), c.message) << c.model;
    EXPECT_EQ(join_file_names({}), "");
}

TEST_F(ModelSpecResolution, LegacyRules) {
    const std::string legacy = spec_json("legacy_fam");
    // The current form carries schema_version 1. spec_json gives the legacy form without it.
    const std::string current = "{\"schema_version\": 1, \"family\": \"current_fam\"}";
    write_model_gguf(tree_.path("cur/model.gguf"), "current_fam", current);
    write_model_gguf(tree_.path("leg/model.gguf"), "legacy_fam", legacy);
    write_model_gguf(tree_.path("bare/model.gguf"));
    const fs::path bare_gguf = tree_.canonical("bare/model.gguf");
    auto legacy_find = [&](const std::string& family, const std::string& model) {
        ModelSpecContextScope scope(std::nullopt, model.empty() ? fs::path() : tree_.path(model));
        return find_model_spec_legacy(family);
    };
    auto legacy_error = [&](const std::string& family, const std::string& model) {
        return error_of([&] { legacy_find(family, model); });
    };

    // Warnings of the whole test, checked at its end.
    ::testing::internal::CaptureStderr();
    // An embedded current-schema spec of the requested family is returned as the embedded
    // reference.
    EXPECT_EQ(legacy_find("current_fam", "cur"), embedded_model_spec_reference("current_fam"));
    EXPECT_EQ(legacy_error("other", "cur"), "GGUF embeds model spec for family 'current_fam', not 'other'");
    // A legacy embedded spec with no installed current spec is an error, and this path writes no
    // warning.
    EXPECT_EQ(legacy_error("legacy_fam", "leg/model.gguf"),
              "GGUF for family 'legacy_fam' embeds a legacy model spec, but no current schema-v1 model contract was "
              "found. Install model_specs/legacy_fam.json, enable KORVEL_DEPLOYMENT_BUILD, regenerate the GGUF, or "
              "pass --model-spec-override.");
    EXPECT_EQ(legacy_error("fam", "bare"),
              "GGUF for family 'fam' does not embed an korvel model spec: " + bare_gguf.string() +
                  ". Published GGUF packages must embed a model spec; regenerate the GGUF or pass "
                  "--model-spec-override.");
    // minimax_h3 gets the same message as any other family when nothing is installed.
    EXPECT_EQ(legacy_error("minimax_h3", "bare"),
              "GGUF for family 'minimax_h3' does not embed an korvel model spec: " + bare_gguf.string() +
                  ". Published GGUF packages must embed a model spec; regenerate the GGUF or pass "
                  "--model-spec-override.");
    // With no model path the legacy message lists its remedies in a different order from
    // find_model_spec's.
    EXPECT_EQ(legacy_error("fam", ""),
              "model contract spec not found for family 'fam' (provide --model-spec-override, install "
              "model_specs/fam.json, enable KORVEL_DEPLOYMENT_BUILD, or embed it in the GGUF)");

    // Installed current specs win over a legacy embedded one; the model's own
    // folder is not searched by these rules.
    tree_.write("work/model_specs/legacy_fam.json", spec_json("legacy_fam"));
    tree_.write("work/model_specs/minimax_h3.json", spec_json("minimax_h3"));
    tree_.write("leg/model_specs/legacy_fam.json", spec_json("legacy_fam"));
    // work/model_specs is found by the upward search from the working directory. It wins over the
    // legacy embedded spec, and leg/model_specs beside the model is not used.
    EXPECT_EQ(legacy_find("legacy_fam", "leg"), tree_.canonical("work/model_specs/legacy_fam.json"));
    // The lookup is repeated so that the captured text can show the warning is printed only once.
    EXPECT_EQ(legacy_find("legacy_fam", "leg"), tree_.canonical("work/model_specs/legacy_fam.json"));
    // For a GGUF with no embedded spec, an installed current spec of that family is used.
    EXPECT_EQ(legacy_find("minimax_h3", "bare"), tree_.canonical("work/model_specs/minimax_h3.json"));
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // Only the legacy_fam lookups that succeed produce a warning, and only once, so the capture
    // holds exactly one line.
    EXPECT_EQ(warnings,
              "[warning][model_spec] GGUF for family 'legacy_fam' embeds a legacy model spec. Using the current "
              "schema-v1 model contract from the installed korvel runtime for option validation. Regenerate the GGUF "
              "to make the package fully standalone.\n");
}

// Expects two copies of the warning: one from the main thread, where the second call is silent,
// and one from the new thread, whose per-thread record has not yet seen the family.
TEST(ModelSpecLegacyWarning, OncePerFamilyAndThread) {
    ::testing::internal::CaptureStderr();
    warn_legacy_embedded_spec("warned_once_family");
    warn_legacy_embedded_spec("warned_once_family");
    std::thread([] { warn_legacy_embedded_spec("warned_once_family"); }).join();
    const std::string text = ::testing::internal::GetCapturedStderr();
    const std::string line = "[warning][model_spec] GGUF for family 'warned_once_family' embeds a legacy model spec.";
    const std::size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos);
    // Searching again from first + 1 finds the second copy. The third search below must fail,
    // which caps the count at two.
    const std::size_t second = text.find(line, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.find(line, second + 1), std::string::npos);
}

TEST_F(ModelSpecResolution, LabelsAndDocuments) {
    // describe_model_spec turns embedded and builtin references into readable labels and quotes
    // any other path.
    EXPECT_EQ(describe_model_spec(embedded_model_spec_reference("qwen3_asr")),
              "embedded GGUF model spec for family 'qwen3_asr'");
    EXPECT_EQ(describe_model_spec(builtin_model_spec_reference("x")), "builtin model spec for family 'x'");
    EXPECT_EQ(describe_model_spec("/a/b.json"), "model spec '/a/b.json'");
    // This build has no builtin specs, so a builtin reference has no text.
    EXPECT_TRUE(builtin_model_specs().empty());
    EXPECT_EQ(builtin_model_spec_text(builtin_model_spec_reference("x")), std::nullopt);

    write_model_gguf(tree_.path("m/model.gguf"), "fam", spec_json("fam", "[{\"format\": \"gguf\", \"roots\": {}}]"));
    write_model_gguf(tree_.path("odd/model.gguf"), "fam", spec_json("not_fam"));
    const fs::path bad = tree_.write("bad.json", spec_json("fam", "{}"));
    {
        ModelSpecContextScope scope(std::nullopt, tree_.path("m"));
        // An embedded reference is read from the GGUF of the current scope's model, and the
        // document is validated on load.
        const JsonValue document = load_validated_model_spec_json(embedded_model_spec_reference("fam"));
        EXPECT_EQ(document.at("family").as_string(), "fam");
        // The reference must name the family that the GGUF embeds.
        EXPECT_EQ(error_of([] { read_model_spec_json(embedded_model_spec_reference("other")); }),
                  "embedded GGUF model spec is not available for: other");
    }
    {
        ModelSpecContextScope scope(std::nullopt, tree_.path("odd"));
        // The family metadata says "fam" but the JSON says "not_fam", and this mismatch is an
        // error.
        EXPECT_EQ(error_of([] { read_model_spec_json(embedded_model_spec_reference("fam")); }),
                  "embedded GGUF model spec family metadata does not match its JSON");
    }
    // Outside any scope there is no model, so no embedded spec can be read.
    EXPECT_EQ(error_of([] { read_model_spec_json(embedded_model_spec_reference("fam")); }),
              "embedded GGUF model spec is not available for: fam");
    // A builtin reference missing from the table reads as a file of that name.
    EXPECT_EQ(error_of([] { read_model_spec_json(builtin_model_spec_reference("x")); }),
              "failed to open text file: @builtin/x.json");
    // read_model_spec_json only parses. The "{}" sources fail validation only in
    // load_validated_model_spec_json.
    EXPECT_NO_THROW(read_model_spec_json(bad));
    // rfind with position 0 checks that the message starts with "model spec '<path>'".
    EXPECT_EQ(error_of([&] { load_validated_model_spec_json(bad); }).rfind("model spec '" + bad.string() + "'", 0), 0u);
}

TEST_F(ModelSpecResolution, InstalledSpecsComeLast) {
    const std::optional<fs::path> installed = installed_model_spec_directory();
    ASSERT_TRUE(installed);
    // The test is skipped where the installed directory lacks the spec, since it depends on the
    // files present in the build.
    if (!fs::is_regular_file(*installed / "qwen3_asr.json")) GTEST_SKIP() << "no installed qwen3_asr spec";
    EXPECT_EQ(find("qwen3_asr", ""), fs::weakly_canonical(*installed / "qwen3_asr.json"));
    // Anything near the model or above the working directory comes first.
    tree_.write("model_specs/qwen3_asr.json", spec_json("qwen3_asr"));
    // A spec found by the upward search from the working directory comes before the installed one.
    EXPECT_EQ(find("qwen3_asr", ""), tree_.canonical("model_specs/qwen3_asr.json"));
}

}  // namespace
}  // namespace engine::spec
