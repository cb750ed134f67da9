/*
 * Tests the MarbleNet VAD loader from recognition to offline segments. It covers which paths and
 * hints it accepts, what inspection reports for a single weights file and for a package directory,
 * how session options, task and mode are validated, and the order a session requires: prepare with
 * an audio contract, then run. The fixture writes one package under "pkg" with the default weights
 * name and another under "file" as vad.safetensors. It loads the "pkg" model on first use and
 * shares it across the sessions of one test.
 */
#include "models/marblenet_vad/marblenet_vad_loader.h"

#include <gtest/gtest.h>

#include "models/marblenet_vad/marblenet_session.h"
#include "support/error_text.h"
#include "support/marblenet_test_package.h"
#include "support/temp_dir.h"

namespace engine::models::marblenet_vad {
namespace {

using runtime::RunMode;
using runtime::VoiceTaskKind;
using test::error_of;

namespace fs = std::filesystem;

// Only the model path is set; hints, config and weight ids stay empty.
runtime::ModelLoadRequest request_for(const fs::path& path) {
    runtime::ModelLoadRequest request;
    request.model_path = path;
    return request;
}

class MarbleNetLoader : public ::testing::Test {
protected:
    void SetUp() override {
        model = testing::make_test_model(testing::small_model_spec());
        package = testing::write_test_package(model, dir.path() / "pkg");
        other = testing::write_test_package(model, dir.path() / "file", "vad.safetensors");
    }
    // The model is loaded once per test and every session is created from it with one backend
    // thread.
    std::unique_ptr<runtime::IVoiceTaskSession> session(runtime::StringMap options = {},
                                                        RunMode mode = RunMode::Offline,
                                                        VoiceTaskKind task = VoiceTaskKind::Vad) {
        if (!loaded) loaded = load_marblenet_vad(request_for(package.parent_path()));
        runtime::SessionOptions session_options;
        session_options.backend.threads = 1;
        session_options.options = std::move(options);
        return loaded->create_session({task, mode}, session_options);
    }

    test::TempDir dir;
    testing::TestModel model;
    fs::path package, other;
    std::unique_ptr<MarbleNetVADLoadedModel> loaded;
    const std::shared_ptr<runtime::IVoiceModelLoader> loader = make_marblenet_vad_loader();
};

TEST_F(MarbleNetLoader, RecognisesPackagesByTheirSideFiles) {
    EXPECT_EQ(loader->family(), "marblenet_vad");
    EXPECT_TRUE(loader->aliases().empty());
    EXPECT_TRUE(loader->can_load(request_for(package.parent_path())));
    // The "file" directory holds only vad.safetensors and its sidecar, so it is recognised as a
    // file but not as a directory.
    EXPECT_TRUE(loader->can_load(request_for(other)));                 // any file name with its sidecar
    EXPECT_FALSE(loader->can_load(request_for(dir.path() / "file")));  // no marblenet_vad.safetensors
    EXPECT_FALSE(loader->can_load(request_for(dir.path() / "missing")));
    // The labels file sits beside the weights; without it the package is no longer recognised.
    fs::remove(dir.path() / "pkg" / "labels.txt");
    EXPECT_FALSE(loader->can_load(request_for(package)));
    runtime::ModelLoadRequest hinted = request_for(other);
    hinted.family_hint = "silero_vad";
    EXPECT_FALSE(loader->can_load(hinted));
    hinted.family_hint = "marblenet_vad";
    EXPECT_TRUE(loader->can_load(hinted));
    // `can_load` ignores config_id, but inspect and load refuse it.
    hinted.config_id = "x";
    EXPECT_TRUE(loader->can_load(hinted));
    EXPECT_EQ(error_of([&] { loader->inspect(hinted); }), "MarbleNet VAD does not expose selectable config assets");
    EXPECT_EQ(error_of([&] { loader->load(hinted); }), "MarbleNet VAD does not expose selectable config assets");
}

TEST_F(MarbleNetLoader, InspectsAndLoadsFilesAndDirectories) {
    const runtime::ModelInspection file = loader->inspect(request_for(other));
    // A weights file takes its variant from the file stem, while the directory below reports
    // "marblenet_vad" and uses that as its weight id instead of "default".
    EXPECT_EQ(file.info.variant, "vad");
    EXPECT_EQ(file.info.description, "MarbleNet VAD loaded from safetensors weights.");
    EXPECT_EQ(file.info.weight_assets, (std::vector<std::string>{"marblenet_vad.safetensors"}));
    EXPECT_TRUE(file.info.config_assets.empty());
    ASSERT_EQ(file.discovered_weights.size(), 1u);
    EXPECT_EQ(file.discovered_weights[0].id, "default");
    EXPECT_EQ(file.model_root, other.parent_path());
    ASSERT_EQ(file.capabilities.tasks.size(), 1u);
    EXPECT_EQ(file.capabilities.tasks[0].modes, (std::vector<RunMode>{RunMode::Offline}));
    EXPECT_TRUE(file.capabilities.timestamps);

    const runtime::ModelInspection directory = loader->inspect(request_for(package.parent_path()));
    EXPECT_EQ(directory.info.variant, "marblenet_vad");
    EXPECT_EQ(directory.discovered_weights[0].id, "marblenet_vad");

    auto a = load_marblenet_vad(request_for(other));
    auto b = load_marblenet_vad(request_for(other));
    // The two loads of one file give weights handles that compare equal.
    EXPECT_EQ(a->weights(), b->weights());
    EXPECT_EQ(a->info().variant, "vad");

    runtime::ModelLoadRequest by_id = request_for(package.parent_path());
    by_id.weights_id = "default";
    // The "default" id belongs to file inspection, so a directory refuses it.
    EXPECT_EQ(error_of([&] { loader->load(by_id); }), "unknown weight id: default");
    const fs::path empty_dir = dir.path() / "file";
    EXPECT_EQ(error_of([&] { loader->load(request_for(empty_dir)); }),
              "MarbleNet VAD weights not found: " + (empty_dir / "marblenet_vad.safetensors").string());
    EXPECT_EQ(error_of([&] { loader->inspect(request_for(dir.path() / "missing")); }),
              "MarbleNet VAD model path does not exist: " + (dir.path() / "missing").string());
}

TEST_F(MarbleNetLoader, SessionOptionsTaskAndMode) {
    const struct {
        const char* value;
        std::string message;
    } cases[] = {
        {"F16", "<no error>"},
        {"float16", "<no error>"},
        {"q8_0", "<no error>"},
        {"q4_0", "marblenet_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {"int8", "unsupported tensor storage type: int8"},
        {"", "unsupported tensor storage type: "},
    };
    // "F16", "float16" and "fp16" are all accepted spellings. "q4_0" is a known type that this
    // model refuses, while "int8" and the empty string are not known types at all.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { session({{"marblenet_vad.weight_type", c.value}}); }), c.message) << c.value;
    }
    auto* typed = dynamic_cast<MarbleNetVADSession*>(session({{"marblenet_vad.weight_type", "fp16"}}).get());
    EXPECT_TRUE(typed != nullptr);
    EXPECT_EQ(error_of([&] { session({}, RunMode::Streaming); }), "MarbleNet VAD only supports offline mode");
    EXPECT_EQ(error_of([&] { session({}, RunMode::Offline, VoiceTaskKind::Asr); }),
              "MarbleNet VAD only supports VoiceTaskKind::Vad");
    // The weight type is checked before the mode, so the weight-type error wins over the streaming
    // error.
    EXPECT_EQ(error_of([&] {
                  session({{"marblenet_vad.weight_type", "q4_0"}}, RunMode::Streaming);
              }),
              "marblenet_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0");
}

TEST_F(MarbleNetLoader, OfflineRunFromPrepareToSegments) {
    auto base = session();
    auto* offline = dynamic_cast<runtime::IOfflineVoiceTaskSession*>(base.get());
    ASSERT_TRUE(offline != nullptr);
    EXPECT_EQ(base->family(), "marblenet_vad");
    runtime::VoiceTaskRequest request;
    const std::vector<float> audio = testing::test_audio(12000, 16000);
    request.audio = runtime::AudioBuffer{16000, 1, audio};
    // Before prepare, run is refused regardless of the request.
    EXPECT_EQ(error_of([&] { offline->run(request); }), "session prepare() must be called before MarbleNet VAD run()");
    EXPECT_EQ(error_of([&] { base->prepare({}); }), "MarbleNet VAD prepare() requires an audio contract");
    runtime::RequestContract contract;
    // Prepare accepts this 44100 Hz stereo contract, and the runs below use 16000 Hz mono audio.
    contract.audio = runtime::AudioContract{44100, 2, 7};
    base->prepare(contract);
    EXPECT_EQ(error_of([&] { offline->run({}); }), "MarbleNet VAD run() requires audio_input");

    const auto segments_with = [&](runtime::StringMap options) {
        request.options = std::move(options);
        return offline->run(request).segments;
    };
    EXPECT_EQ(error_of([&] {
                  // Giving both threshold keys with different values is refused; the later call
                  // with both at 0 shows that equal values are accepted.
                  segments_with({{"marblenet_vad.threshold", "0.4"}, {"threshold", "0.5"}});
              }),
              "conflicting option values for marblenet_vad.threshold and threshold");
    EXPECT_EQ(error_of([&] { segments_with({{"threshold", "0.5x"}}); }), "threshold must be a float");
    // Segments match the reference pipeline at a threshold no frame is close to.
    std::int64_t frames = 0;
    const auto probabilities = testing::reference_probabilities(
        testing::reference_logits(model, testing::reference_features(model, audio), frames), 2);

    EXPECT_TRUE(segments_with({{"threshold", "1.5"}}).empty());
    const auto all = segments_with({{"marblenet_vad.threshold", "0"}, {"threshold", "0"}});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].start, 0);
    // Each output frame is 160 × 2 = 320 samples (hop times total stride), and the end is clipped
    // to the 12000 samples of the audio.
    EXPECT_EQ(all[0].end, std::min<std::int64_t>(frames * 320, 12000));
    // The threshold goes through its text form and `std::stof`, so the session and the reference
    // compare against the same float.
    const std::string threshold_text = std::to_string(testing::separating_threshold(probabilities));
    const float threshold = std::stof(threshold_text);
    const auto expected = testing::reference_segments(model, probabilities, threshold, 16000, 12000);
    EXPECT_FALSE(expected.empty());
    const auto got = segments_with({{"threshold", threshold_text}});
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, expected[i].start);
        EXPECT_EQ(got[i].end, expected[i].end);
        EXPECT_NEAR(got[i].score, expected[i].score, 1e-3);
    }
}

}  // namespace
}  // namespace engine::models::marblenet_vad
