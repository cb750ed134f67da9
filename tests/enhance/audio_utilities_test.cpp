/*
 * Checks the built-in audio utility catalogue without running any model: exact-name lookup with
 * each entry's kind and sample rates, the listing order, the wording of unsupported-name errors
 * and the default assets root. The second test maps each name to its weights location under a
 * scratch root of folders made in the test temp directory, then removes that root. Lookups and
 * error texts need no files; only the weights-path checks touch the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "enhance/audio_utilities.h"
#include "support/error_text.h"

namespace engine::enhance {
namespace {

namespace fs = std::filesystem;

using engine::test::error_of;

TEST(AudioUtilities, LookupIsExact) {
    auto gtcrn = find_audio_utility("gtcrn");
    ASSERT_TRUE(gtcrn);
    EXPECT_EQ(gtcrn->kind, AudioUtilityKind::denoise);
    EXPECT_EQ(gtcrn->input_rate, 16000);
    EXPECT_EQ(gtcrn->output_rate, 16000);
    auto flashsr = find_audio_utility("flashsr");
    ASSERT_TRUE(flashsr);
    EXPECT_EQ(flashsr->kind, AudioUtilityKind::super_resolve);
    EXPECT_EQ(flashsr->output_rate, 48000);
    // Matching is exact: a change of case, a trailing space, the empty string and the label quoted
    // in the error text all miss.
    for (const char* miss : {"GTCRN", "gtcrn ", "", "builtin_audio_utils"}) EXPECT_FALSE(find_audio_utility(miss));

    auto rows = list_audio_utilities();
    ASSERT_EQ(rows.size(), 8u);
    std::string names;
    // Joins the names with ", " so the whole listing order is compared to kAllAudioUtilityNames in
    // one check; the first row gets no separator because names is still empty.
    for (const auto& row : rows) names += (names.empty() ? "" : ", ") + std::string(row.name);
    EXPECT_EQ(names, kAllAudioUtilityNames);

    EXPECT_EQ(error_of([] { require_audio_utility("nope"); }),
              "unsupported audio utility model for builtin_audio_utils: nope (valid: deepfilternet2, rnnoise, "
              "zipenhancer, gtcrn, gtcrn_streaming, gtcrn_dns3, gtcrn_vctk, flashsr)");
    // The caller supplies the task label and the valid list, so the same raise serves each task;
    // here only flashsr is valid for super_resolve.
    EXPECT_EQ(error_of([] { raise_unsupported_audio_utility("super_resolve", "rnnoise", kSuperResolveUtilityNames); }),
              "unsupported audio utility model for super_resolve: rnnoise (valid: flashsr)");
    EXPECT_EQ(default_audio_utility_root(), fs::path("assets/framework/audio_utilities"));
}

TEST(AudioUtilities, WeightsPathsUnderTheRoot) {
    // Clears anything left by an earlier run that stopped midway, so every check starts from
    // freshly made, empty folders.
    const fs::path root = fs::path(testing::TempDir()) / "korvel_audio_utils";
    fs::remove_all(root);
    for (const char* dir : {"deepfilternet2", "rnnoise", "zipenhancer", "gtcrn", "flashsr"}) {
        fs::create_directories(root / dir);
    }
    AudioUtilityOptions options{root, {}};
    EXPECT_EQ(audio_utility_weights_path("deepfilternet2", options), root / "deepfilternet2");
    // Some names resolve to a whole folder, others to one file inside it; the gtcrn names share
    // one folder, and plain gtcrn takes the streaming file.
    EXPECT_EQ(audio_utility_weights_path("rnnoise", options), root / "rnnoise" / "rnnoise10Gb_15.safetensors");
    EXPECT_EQ(audio_utility_weights_path("gtcrn", options), root / "gtcrn" / "gtcrn_streaming.safetensors");
    EXPECT_EQ(audio_utility_weights_path("gtcrn_streaming", options), root / "gtcrn" / "gtcrn_streaming.safetensors");
    EXPECT_EQ(audio_utility_weights_path("gtcrn_dns3", options), root / "gtcrn" / "gtcrn_dns3.safetensors");
    EXPECT_EQ(audio_utility_weights_path("flashsr", options), root / "flashsr");

    // Unknown names fail before the file system is asked; a missing or
    // non-directory asset folder is named.
    AudioUtilityOptions nowhere{root / "missing", {}};
    EXPECT_NE(error_of([&] { audio_utility_weights_path("nope", nowhere); }).find("builtin_audio_utils: nope"),
              std::string::npos);
    // gtcrn_vctk is looked up in the shared gtcrn folder, so the error names that folder, not one
    // called gtcrn_vctk.
    EXPECT_EQ(error_of([&] { audio_utility_weights_path("gtcrn_vctk", nowhere); }),
              "audio utility assets directory is missing: " + (root / "missing" / "gtcrn").string());
    fs::remove_all(root / "zipenhancer");
    // Replaces the folder with a plain file of the same name: a path that exists but is not a
    // directory is reported as missing.
    std::ofstream(root / "zipenhancer") << "not a directory";
    EXPECT_EQ(error_of([&] { audio_utility_weights_path("zipenhancer", options); }),
              "audio utility assets directory is missing: " + (root / "zipenhancer").string());
    fs::remove_all(root);
}

}  // namespace
}  // namespace engine::enhance
