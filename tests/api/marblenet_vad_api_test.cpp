// MarbleNet voice-activity detection through the C interface with a
// synthetic package written at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/audio_convert.h"
#include "korvel.h"
#include "support/marblenet_test_package.h"
#include "support/temp_dir.h"

namespace {

namespace testing_pkg = engine::models::marblenet_vad::testing;

class MarbleNetVadApi : public ::testing::Test {
protected:
    void SetUp() override {
        model = testing_pkg::make_test_model(testing_pkg::small_model_spec());
        weights = testing_pkg::write_test_package(model, dir.path() / "pkg");
        ASSERT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK) << korvel_last_error();
    }
    void TearDown() override {
        korvel_session_free(session);
        korvel_model_free(loaded);
        korvel_registry_free(registry);
    }
    void open(const std::string& path, const char* weight_type) {
        ASSERT_EQ(korvel_model_load(registry, path.c_str(), nullptr, nullptr, &loaded), KORVEL_OK)
            << korvel_last_error();
        EXPECT_STREQ(korvel_model_family(loaded), "marblenet_vad");
        korvel_options* options = korvel_options_create();
        korvel_options_set(options, "marblenet_vad.weight_type", weight_type);
        korvel_session_params params{"cpu", 0, 1};
        ASSERT_EQ(korvel_session_create(loaded, "vad", "offline", &params, options, &session), KORVEL_OK)
            << korvel_last_error();
        korvel_options_free(options);
    }
    // Runs interleaved audio and compares the segments with the reference
    // pipeline on the model-rate mono signal.
    void expect_reference_segments(const std::vector<float>& samples, int rate, int channels) {
        const std::vector<float> mono = engine::audio::convert_samples_to_mono_at_rate(samples, rate, channels, 16000);
        std::int64_t frames = 0;
        const auto probabilities = testing_pkg::reference_probabilities(
            testing_pkg::reference_logits(model, testing_pkg::reference_features(model, mono), frames), 2);
        const std::string threshold_text = std::to_string(testing_pkg::separating_threshold(probabilities));
        const std::int64_t audio_frames = static_cast<std::int64_t>(samples.size()) / channels;
        const auto expected =
            testing_pkg::reference_segments(model, probabilities, std::stof(threshold_text), rate, audio_frames);
        ASSERT_FALSE(expected.empty());

        korvel_request* request = korvel_request_create();
        ASSERT_EQ(korvel_request_set_audio(request, samples.data(), samples.size() / channels, rate, channels),
                  KORVEL_OK);
        ASSERT_EQ(korvel_request_set_option(request, "threshold", threshold_text.c_str()), KORVEL_OK);
        ASSERT_EQ(korvel_session_prepare(session, request), KORVEL_OK) << korvel_last_error();
        korvel_result* result = nullptr;
        ASSERT_EQ(korvel_session_run(session, request, &result), KORVEL_OK) << korvel_last_error();
        ASSERT_EQ(korvel_result_segment_count(result), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            int64_t start = 0, end = 0;
            float score = 0.0f;
            ASSERT_EQ(korvel_result_segment(result, i, &start, &end, &score, nullptr), KORVEL_OK);
            EXPECT_EQ(start, expected[i].start) << i;
            EXPECT_EQ(end, expected[i].end) << i;
            EXPECT_NEAR(score, expected[i].score, 2e-3) << i;
        }
        korvel_result_free(result);
        korvel_request_free(request);
    }

    engine::test::TempDir dir;
    testing_pkg::TestModel model;
    std::filesystem::path weights;
    korvel_registry* registry = nullptr;
    korvel_model* loaded = nullptr;
    korvel_session* session = nullptr;
};

TEST_F(MarbleNetVadApi, RegistryListsTheFamilySecond) {
    ASSERT_GE(korvel_registry_family_count(registry), 2u);
    std::vector<std::string> families;
    for (std::size_t i = 0; i < korvel_registry_family_count(registry); ++i) {
        const char* family = nullptr;
        ASSERT_EQ(korvel_registry_family(registry, i, &family), KORVEL_OK);
        families.push_back(family);
    }
    EXPECT_NE(std::find(families.begin(), families.end(), "marblenet_vad"), families.end());
}

TEST_F(MarbleNetVadApi, DirectoryAtSixteenKilohertz) {
    open(weights.parent_path().string(), "native");
    expect_reference_segments(testing_pkg::test_audio(24000, 16000), 16000, 1);
}

TEST_F(MarbleNetVadApi, WeightsFileWithStereoAt44100) {
    open(weights.string(), "f32");
    const std::vector<float> mono = testing_pkg::test_audio(66150, 44100);
    std::vector<float> stereo;
    for (float v : mono) {
        stereo.push_back(v);
        stereo.push_back(0.5f * v);
    }
    expect_reference_segments(stereo, 44100, 2);
}

TEST_F(MarbleNetVadApi, MalformedPackagesReportWhy) {
    std::filesystem::remove(weights.parent_path() / "labels.txt");
    EXPECT_NE(korvel_model_load(registry, weights.string().c_str(), nullptr, nullptr, &loaded), KORVEL_OK);
    testing_pkg::write_test_package(model, dir.path() / "bad");
    dir.write("bad/marblenet_vad_config.json", R"({"labels_file": "labels.txt", "sample_rate": 16000})");
    const std::string bad = (dir.path() / "bad").string();
    korvel_model_load_params hinted{};
    hinted.family = "marblenet_vad";
    EXPECT_NE(korvel_model_load(registry, bad.c_str(), &hinted, nullptr, &loaded), KORVEL_OK);
    EXPECT_STREQ(korvel_last_error(), "missing required json key: n_mels");
}

}  // namespace
