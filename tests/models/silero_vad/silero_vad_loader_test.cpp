/*
 * Checks the Silero VAD model loader against a temporary layout: a package directory holding
 * silero_vad_16k.safetensors, an empty directory, and a loose vad.safetensors copied from the same
 * test model. Requests are built through request_for. The tests cover which paths and family hints
 * can_load accepts, what inspect reports, which weight ids load and which exact error texts come
 * back. They also check that loads resolving to one file share a single weights object, and that
 * this object is released once the last model using it is gone.
 */
#include "models/silero_vad/silero_vad_loader.h"

#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/silero_test_data.h"
#include "support/temp_dir.h"

namespace engine::models::silero_vad {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// Builds a load request from a path and an optional family hint, leaving every other field at its
// default.
runtime::ModelLoadRequest request_for(const fs::path& path, std::optional<std::string> hint = std::nullopt) {
    runtime::ModelLoadRequest request;
    request.model_path = path;
    request.family_hint = std::move(hint);
    return request;
}

class SileroLoaderTest : public ::testing::Test {
protected:
    // Runs before each test, so every test sees the same fresh layout.
    void SetUp() override {
        fs::create_directories(dir.path() / "package");
        fs::create_directories(dir.path() / "empty");
        fs::copy_file(testing::silero_model_file(), dir.path() / "package" / "silero_vad_16k.safetensors");
        fs::copy_file(testing::silero_model_file(), dir.path() / "vad.safetensors");
    }
    test::TempDir dir;
    std::shared_ptr<runtime::IVoiceModelLoader> loader = make_silero_vad_loader();
};

TEST_F(SileroLoaderTest, RecognisesPackagesAndFiles) {
    const fs::path package = dir.path() / "package";
    const fs::path file = package / "silero_vad_16k.safetensors";
    const fs::path other = dir.path() / "vad.safetensors";
    EXPECT_EQ(loader->family(), "silero_vad");
    // A package directory, or a file with the expected name, is recognised without a hint. The
    // loose vad.safetensors is recognised only with the exact hint "silero_vad": hints are matched
    // case-sensitively, and another family's hint refuses even a valid package.
    EXPECT_TRUE(loader->can_load(request_for(package)));
    EXPECT_TRUE(loader->can_load(request_for(file)));
    EXPECT_FALSE(loader->can_load(request_for(other)));
    EXPECT_TRUE(loader->can_load(request_for(other, "silero_vad")));
    EXPECT_FALSE(loader->can_load(request_for(package, "marblenet_vad")));
    EXPECT_FALSE(loader->can_load(request_for(package, "Silero_VAD")));
    EXPECT_FALSE(loader->can_load(request_for(dir.path() / "empty")));
    EXPECT_FALSE(loader->can_load(request_for(dir.path() / "absent")));
    // A config id passes can_load, but inspect and load both reject it with the same message.
    auto with_config = request_for(package);
    with_config.config_id = "x";
    EXPECT_TRUE(loader->can_load(with_config));
    EXPECT_EQ(error_of([&] { loader->inspect(with_config); }), "Silero VAD does not expose selectable config assets");
    EXPECT_EQ(error_of([&] { loader->load(with_config); }), "Silero VAD does not expose selectable config assets");

    // Inside a package the weight id comes from the file's stem, while a file given directly gets
    // the id "default".
    const runtime::ModelInspection inspection = loader->inspect(request_for(package));
    EXPECT_EQ(inspection.info.variant, "16k");
    EXPECT_EQ(inspection.model_root, fs::weakly_canonical(package));
    ASSERT_EQ(inspection.discovered_weights.size(), 1u);
    EXPECT_EQ(inspection.discovered_weights[0].id, "silero_vad_16k");
    EXPECT_EQ(loader->inspect(request_for(file)).discovered_weights[0].id, "default");
    ASSERT_EQ(loader->capabilities().tasks.size(), 1u);
    EXPECT_EQ(loader->capabilities().tasks[0].modes,
              (std::vector<runtime::RunMode>{runtime::RunMode::Offline, runtime::RunMode::Streaming}));
    EXPECT_TRUE(loader->capabilities().timestamps);
}

TEST_F(SileroLoaderTest, LoadsByWeightsIdAndReportsMissingFiles) {
    const fs::path package = dir.path() / "package";
    // Loading the loose vad.safetensors still reports the package file name as its weight asset.
    auto model = loader->load(request_for(dir.path() / "vad.safetensors"));
    EXPECT_EQ(model->info().family, "silero_vad");
    EXPECT_EQ(model->info().variant, "16k");
    EXPECT_EQ(model->info().description, "Silero VAD loaded from safetensors weights.");
    EXPECT_EQ(model->info().weight_assets, std::vector<std::string>{"silero_vad_16k.safetensors"});

    // Weight ids are checked against what the package exposes, so "default", which a direct file
    // gets, is unknown for a package.
    auto by_id = request_for(package);
    by_id.weights_id = "silero_vad_16k";
    EXPECT_NO_THROW(loader->load(by_id));
    by_id.weights_id = "default";
    EXPECT_EQ(error_of([&] { loader->load(by_id); }), "unknown weight id: default");

    // An empty directory names the file it expected. With an explicit weights id, the id check
    // fails first instead.
    const fs::path empty = dir.path() / "empty";
    EXPECT_EQ(error_of([&] { loader->load(request_for(empty)); }),
              "Silero VAD weights not found: " + (empty / "silero_vad_16k.safetensors").string());
    auto empty_with_id = request_for(empty);
    empty_with_id.weights_id = "w";
    EXPECT_EQ(error_of([&] { loader->load(empty_with_id); }), "unknown weight id: w");
    // A missing path fails in both load and inspect, with the same message.
    const fs::path absent = dir.path() / "absent";
    EXPECT_EQ(error_of([&] { loader->load(request_for(absent)); }),
              "Silero VAD model path does not exist: " + absent.string());
    EXPECT_EQ(error_of([&] { loader->inspect(request_for(absent)); }),
              "Silero VAD model path does not exist: " + absent.string());
}

TEST_F(SileroLoaderTest, SharesOneWeightsObjectPerFile) {
    const fs::path package = dir.path() / "package";
    // The second path reaches the same file through "..", and both models get the same weights
    // pointer.
    auto first = load_silero_vad(request_for(package));
    auto second = load_silero_vad(request_for(package / ".." / "package" / "silero_vad_16k.safetensors"));
    EXPECT_EQ(first->weights().get(), second->weights().get());
    // The weak pointer shows that nothing keeps the weights alive once both models are gone. The
    // third load then builds them again.
    const std::weak_ptr<const SileroWeights> watch = first->weights();
    first.reset();
    second.reset();
    EXPECT_TRUE(watch.expired());
    auto third = load_silero_vad(request_for(package));
    EXPECT_NE(third->weights(), nullptr);

    // A streaming VAD session can be created from the reloaded model with one thread.
    runtime::SessionOptions options;
    options.backend.threads = 1;
    auto session = third->create_session({runtime::VoiceTaskKind::Vad, runtime::RunMode::Streaming}, options);
    EXPECT_EQ(session->family(), "silero_vad");
    EXPECT_EQ(session->mode(), runtime::RunMode::Streaming);
}

}  // namespace
}  // namespace engine::models::silero_vad
