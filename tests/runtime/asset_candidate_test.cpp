/*
 * Tests how asset files become candidates and how one is picked. collect_asset_candidates keeps
 * the listed files that exist, using each file's stem as its id unless two listed names share that
 * stem, in which case the generic path is the id. select_asset_candidate and find_asset_candidate
 * pick by id or take a sole candidate. collect_spec_asset_candidates builds the same kind of list
 * from a model spec.
 */
#include "runtime/asset_candidate.h"

#include <gtest/gtest.h>

#include "spec/model_spec_test_files.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace engine::runtime {
namespace {

TEST(AssetCandidates, CollectsExistingFilesWithUniqueIds) {
    test::TempDir dir;
    dir.write("model.safetensors", "x");
    dir.write("model.gguf", "x");
    dir.write("vocab.json", "x");
    const auto absolute = dir.write("sub/extra.bin", "x");
    const auto found = collect_asset_candidates(
        dir.path(), {"model.safetensors", "model.gguf", "vocab.json", "absent.json", absolute.string()});
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].id, "model.safetensors");  // shares its stem with model.gguf
    EXPECT_EQ(found[1].id, "model.gguf");
    EXPECT_EQ(found[2].id, "vocab");
    // The stored path is canonical and joined under the directory, not the name as listed.
    EXPECT_EQ(found[2].path, std::filesystem::weakly_canonical(dir.path() / "vocab.json"));
    EXPECT_EQ(found[3].id, "extra");
}

TEST(AssetCandidates, SelectsByIdOrTheOnlyOne) {
    const std::vector<AssetCandidate> one = {{"a", "/x/a"}};
    const std::vector<AssetCandidate> two = {{"a", "/x/a"}, {"b", "/x/b"}};
    // No candidates and no id give an empty result, not an error.
    EXPECT_FALSE(select_asset_candidate({}, std::nullopt, "weight").has_value());
    EXPECT_EQ(select_asset_candidate(one, std::nullopt, "weight")->id, "a");
    EXPECT_EQ(select_asset_candidate(two, std::string("b"), "weight")->path, "/x/b");
    // Two candidates without an id is an error naming the flag made from the kind, here --weight.
    EXPECT_EQ(test::error_of([&] { select_asset_candidate(two, std::nullopt, "weight"); }),
              "multiple weight candidates found; specify --weight");
    // An unknown id fails even when only one candidate exists.
    EXPECT_EQ(test::error_of([&] { select_asset_candidate(one, std::string("c"), "config"); }), "unknown config id: c");
}

TEST(AssetCandidates, CollidingStemsUseGenericNames) {
    test::TempDir dir;
    dir.write("sub/model.safetensors", "x");
    const auto both = collect_asset_candidates(dir.path(), {"sub/model.safetensors", "model.bin"});
    ASSERT_EQ(both.size(), 1u);  // model.bin is missing but still collides
    EXPECT_EQ(both[0].id, "sub/model.safetensors");
    // Listed alone, the same file takes its stem as id.
    EXPECT_EQ(collect_asset_candidates(dir.path(), {"sub/model.safetensors"})[0].id, "model");
    // Backslashes turn into forward slashes.
    EXPECT_EQ(generic_asset_name("sub\\deeper\\model.safetensors"), "sub/deeper/model.safetensors");

    // Equal paths still count as two candidates.
    const std::vector<AssetCandidate> same_path = {{"a", "/x/a"}, {"b", "/x/a"}};
    EXPECT_EQ(find_asset_candidate(same_path, "b", "weight").id, "b");
    // Id lookup is case-sensitive.
    EXPECT_EQ(test::error_of([&] { find_asset_candidate(same_path, "A", "weight"); }), "unknown weight id: A");
    EXPECT_EQ(test::error_of([&] { select_asset_candidate(same_path, std::nullopt, "config"); }),
              "multiple config candidates found; specify --config");
}

TEST(AssetCandidates, ListsWhatTheSpecSourceNames) {
    spec::testing::SpecTree tree;
    tree.write("pkg/config.json", "{}");
    tree.write("pkg/extra.json", "{}");
    spec::testing::write_small_safetensors(tree.path("pkg/model.safetensors"), {"w"});
    // Root p is the package directory; gone.json is optional and does not exist.
    const auto spec = tree.write(
        "pkg/model_specs/fam.json",
        spec::testing::spec_json("fam",
                                 "[{\"format\": \"safetensors\", \"roots\": {\"p\": \".\"},"
                                 " \"files\": {\"config\": \"p:config.json\"},"
                                 " \"optional_files\": {\"extra\": \"p:extra.json\", \"gone\": \"p:gone.json\"},"
                                 " \"tensors\": {\"weights\": \"p:model.safetensors\"}}]"));
    const auto pkg = tree.canonical("pkg");

    // File candidates take their spec keys as ids; the missing optional one is dropped.
    const auto files = collect_spec_asset_candidates(tree.path("pkg"), spec, kSpecFileCandidates);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].id, "config");
    EXPECT_EQ(files[0].path, pkg / "config.json");
    EXPECT_EQ(files[1].id, "extra");
    const auto weights = collect_spec_asset_candidates(tree.path("pkg"), spec, kSpecTensorCandidates);
    ASSERT_EQ(weights.size(), 1u);
    EXPECT_EQ(select_asset_candidate(weights, std::nullopt, "weight")->path, pkg / "model.safetensors");

    // A model directory that does not exist is an error, not an empty list.
    EXPECT_EQ(test::error_of([&] { collect_spec_asset_candidates(tree.path("absent"), spec, kSpecFileCandidates); }),
              "model path does not exist: " + tree.path("absent").string());
}

}  // namespace
}  // namespace engine::runtime
