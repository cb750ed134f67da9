#include "runtime/asset_candidate.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(found[2].path, std::filesystem::weakly_canonical(dir.path() / "vocab.json"));
  EXPECT_EQ(found[3].id, "extra");
}

TEST(AssetCandidates, SelectsByIdOrTheOnlyOne) {
  const std::vector<AssetCandidate> one = {{"a", "/x/a"}};
  const std::vector<AssetCandidate> two = {{"a", "/x/a"}, {"b", "/x/b"}};
  EXPECT_FALSE(select_asset_candidate({}, std::nullopt, "weight").has_value());
  EXPECT_EQ(select_asset_candidate(one, std::nullopt, "weight")->id, "a");
  EXPECT_EQ(select_asset_candidate(two, std::string("b"), "weight")->path, "/x/b");
  EXPECT_EQ(test::error_of([&] { select_asset_candidate(two, std::nullopt, "weight"); }),
            "multiple weight candidates found; specify --weight");
  EXPECT_EQ(test::error_of([&] { select_asset_candidate(one, std::string("c"), "config"); }),
            "unknown config id: c");
}

}  // namespace
}  // namespace engine::runtime
