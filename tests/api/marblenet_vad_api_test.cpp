// MarbleNet voice-activity detection through the C interface with a
// synthetic package written at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_convert.h"
#include "korvel.h"
#include "support/marblenet_test_package.h"
#include "support/temp_dir.h"
#include "support/vad_run_error.h"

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

// Sizes of the configuration and of the checkpoint's tensors, each changed in
// one package: every one is refused with its own message when the model is
// loaded or the session made, or runs; none may end in a backend assertion.
TEST_F(MarbleNetVadApi, SizesOutOfRangeAreRefusedBeforeAnyGraph) {
    using SpecEdit = std::function<void(testing_pkg::TestModelSpec&)>;
    using TensorEdit = std::function<void(testing_pkg::TestModel&)>;
    const auto reshape = [](testing_pkg::TestModel& m, const std::string& name, std::vector<std::int64_t> shape) {
        std::int64_t count = 1;
        for (std::int64_t d : shape) count *= d;
        m.tensors.at(name).shape = std::move(shape);
        m.tensors.at(name).values.assign(static_cast<std::size_t>(count), 0.25f);
    };
    const auto tensor = [&](const std::string& name, std::vector<std::int64_t> shape) -> TensorEdit {
        return [=](testing_pkg::TestModel& m) { reshape(m, name, shape); };
    };
    const std::string metadata = "invalid MarbleNet metadata values";
    const std::string block = "invalid MarbleNet jasper block metadata";
    const std::string positive = "Tensor dimensions must be positive";
    const std::string batch_norm = "MarbleNet batch norm channel count does not match conv output";
    const struct {
        const char* label;
        SpecEdit spec;
        TensorEdit tensors;
        std::string message;
    } cases[] = {
        {"n_mels 0", [](auto& s) { s.n_mels = 0; }, nullptr, metadata},
        {"n_fft 0", [](auto& s) { s.n_fft = 0; }, nullptr, metadata},
        {"num_classes 0", [](auto& s) { s.num_classes = 0; }, nullptr, metadata},
        {"no blocks", [](auto& s) { s.blocks.clear(); }, nullptr, "empty MarbleNet jasper config"},
        {"filters 0", [](auto& s) { s.blocks[1].filters = 0; }, nullptr, block},
        {"repeat 0", [](auto& s) { s.blocks[3].repeat = 0; }, nullptr, block},
        {"kernel 0", [](auto& s) { s.blocks[0].kernel = 0; }, nullptr, block},
        {"pad_to beyond any frame count", [](auto& s) { s.pad_to = std::int64_t{1} << 40; }, nullptr, metadata},
        {"pad_to 0", [](auto& s) { s.pad_to = 0; }, nullptr, "<no error>"},
        {"decoder of no class", nullptr, tensor("decoder.layer0.weight", {0, 16}), positive},
        {"decoder bias of no class", nullptr, tensor("decoder.layer0.bias", {0}),
         "tensor shape mismatch for decoder.layer0.bias"},
        {"conv of no output", nullptr, tensor("encoder.encoder.3.mconv.0.conv.weight", {0, 24, 3}), batch_norm},
        {"batch norm of no channel", nullptr, tensor("encoder.encoder.3.mconv.1.weight", {0}), positive},
        {"conv and batch norm of no channel", nullptr,
         [&](testing_pkg::TestModel& m) {
             reshape(m, "encoder.encoder.3.mconv.0.conv.weight", {0, 24, 3});
             for (const char* part : {"weight", "bias", "running_mean", "running_var"})
                 reshape(m, std::string("encoder.encoder.3.mconv.1.") + part, {0});
         },
         positive},
        {"conv kernel 0", nullptr, tensor("encoder.encoder.3.mconv.0.conv.weight", {16, 24, 0}), positive},
        {"conv kernel wider than configured", nullptr, tensor("encoder.encoder.3.mconv.0.conv.weight", {16, 24, 9}),
         "ResidualAdd residual shape mismatch: expected [63, 16], got [75, 16]"},
        {"conv input channels", nullptr, tensor("encoder.encoder.3.mconv.0.conv.weight", {16, 20, 3}),
         "input shape mismatch: expected [1, 20, 75], got [1, 24, 75]"},
        {"depthwise channels", nullptr, tensor("encoder.encoder.1.mconv.0.conv.weight", {20, 1, 32}),
         "MarbleNet only supports regular or depthwise Conv1d groups"},
        {"depthwise of no channel", nullptr, tensor("encoder.encoder.1.mconv.0.conv.weight", {0, 1, 32}), positive},
        {"pointwise input channels", nullptr, tensor("encoder.encoder.1.mconv.1.conv.weight", {24, 20, 1}),
         "input shape mismatch: expected [75, 20], got [75, 24]"},
        {"residual output channels", nullptr, tensor("encoder.encoder.3.res.0.0.conv.weight", {20, 24, 1}), batch_norm},
        {"decoder input channels", nullptr, tensor("decoder.layer0.weight", {2, 20}),
         "input shape mismatch: expected [75, 20], got [75, 16]"},
        {"decoder of one class", nullptr,
         [&](testing_pkg::TestModel& m) {
             reshape(m, "decoder.layer0.weight", {1, 16});
             reshape(m, "decoder.layer0.bias", {1});
         },
         "<no error>"},
    };
    const std::vector<float> audio = testing_pkg::test_audio(24000, 16000);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        testing_pkg::TestModelSpec spec = testing_pkg::small_model_spec();
        if (cases[i].spec) cases[i].spec(spec);
        testing_pkg::TestModel edited = testing_pkg::make_test_model(spec);
        if (cases[i].tensors) cases[i].tensors(edited);
        const auto path = testing_pkg::write_test_package(edited, dir.path() / ("case" + std::to_string(i)));
        EXPECT_EQ(engine::test::vad_run_error(registry, path.string(), audio, 16000), cases[i].message)
            << cases[i].label;
    }
}

}  // namespace
