/*
 * Tests the Qwen3 ASR loader both through the C interface and directly. The loader must handle
 * nested and flat safetensors packages and a GGUF conversion of the same weights. The tests also
 * cover the answers the loader gives without loading (can_load, capabilities, endpoint hints) and
 * what inspect reports. They check the errors for missing files, for weight indexes that loop or
 * nest too deeply, and for unsupported session tasks and modes. The fixture writes one-layer
 * packages into named subdirectories of one temporary directory, so several packages can coexist
 * in a test.
 */
#include "models/qwen3_asr/qwen3_asr_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "assets/gguf_writer.h"
#include "korvel.h"
#include "support/error_text.h"
#include "support/qwen3_asr_test_package.h"
#include "support/temp_dir.h"

namespace engine::models::qwen3_asr {
namespace {

namespace fs = std::filesystem;

// Sets only the model path, with no family hint, so can_load decides from the package itself.
runtime::ModelLoadRequest request_for(const fs::path& path) {
    runtime::ModelLoadRequest request;
    request.model_path = path;
    return request;
}

class Qwen3ASRLoaderTest : public ::testing::Test {
protected:
    // Each package goes into its own subdirectory, named by the caller.
    fs::path package(bool flat, const std::string& name) {
        test::Qwen3ASRTestPackageOptions options;
        options.flat_layout = flat;
        options.encoder_layers = 1;
        const fs::path path = dir_.path() / name;
        test::write_qwen3_asr_test_package(path, options);
        return path;
    }
    test::TempDir dir_;
};

// Both layouts load through the C interface, found by asking every built-in
// loader, and report the family, the package's languages with "Auto" first,
// and recognition offline and streaming without timestamps.
TEST_F(Qwen3ASRLoaderTest, LoadsNestedAndFlatPackagesThroughTheInterface) {
    // The registry is created with null options, and each load finds the loader by asking every
    // built-in loader.
    korvel_registry* registry = nullptr;
    ASSERT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK);
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat);
        const fs::path path = package(flat, flat ? "flat" : "nested");
        korvel_model* model = nullptr;
        ASSERT_EQ(korvel_model_load(registry, path.string().c_str(), nullptr, nullptr, &model), KORVEL_OK)
            << korvel_last_error();
        EXPECT_STREQ(korvel_model_family(model), "qwen3_asr");
        EXPECT_STREQ(korvel_model_description(model), "Qwen3 ASR loaded from local assets.");
        // 31 languages, with "Auto" at index 0. The loaded model reports no timestamps, although
        // the loader offers them before reading a package (see LoaderAnswers).
        ASSERT_EQ(korvel_model_language_count(model), 31u);
        const char* language = nullptr;
        ASSERT_EQ(korvel_model_language(model, 0, &language), KORVEL_OK);
        EXPECT_STREQ(language, "Auto");
        EXPECT_EQ(korvel_model_supports(model, "asr", "offline"), 1);
        EXPECT_EQ(korvel_model_supports(model, "asr", "streaming"), 1);
        EXPECT_EQ(korvel_model_supports(model, "vad", "offline"), 0);
        EXPECT_EQ(korvel_model_supports_timestamps(model), 0);
        EXPECT_EQ(korvel_model_supports_speaker_reference(model), 0);
        korvel_model_free(model);

        // Direct loading reports a different variant per layout, and its info lists no config or
        // weight assets.
        const std::unique_ptr<Qwen3ASRLoadedModel> loaded = load_qwen3_asr(request_for(path));
        EXPECT_EQ(loaded->info().family, "qwen3_asr");
        EXPECT_EQ(loaded->info().variant, flat ? "Qwen3-ASR-1.7B-hf" : "qwen3_asr");
        EXPECT_TRUE(loaded->info().config_assets.empty());
        EXPECT_TRUE(loaded->info().weight_assets.empty());
    }
    korvel_registry_free(registry);
}

// A package whose weights were converted to one GGUF file loads through the
// model specification's GGUF source with the same tensors and values.
TEST_F(Qwen3ASRLoaderTest, LoadsAGgufPackage) {
    // The converted directory gets the JSON configs, model_specs and model.gguf but no safetensors
    // file. Loading it therefore has to go through the GGUF source.
    const fs::path source = package(false, "safetensors");
    const fs::path converted = dir_.path() / "gguf";
    fs::create_directories(converted);
    for (const auto& entry : fs::directory_iterator(source)) {
        if (entry.path().extension() == ".json") fs::copy_file(entry.path(), converted / entry.path().filename());
    }
    fs::copy(source / "model_specs", converted / "model_specs", fs::copy_options::recursive);
    assets::convert_to_gguf(source / "model.safetensors", converted / "model.gguf", assets::TensorStorageType::native,
                            false, false);

    korvel_registry* registry = nullptr;
    ASSERT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK);
    korvel_model* model = nullptr;
    ASSERT_EQ(korvel_model_load(registry, converted.string().c_str(), nullptr, nullptr, &model), KORVEL_OK)
        << korvel_last_error();
    EXPECT_STREQ(korvel_model_family(model), "qwen3_asr");
    korvel_model_free(model);
    korvel_registry_free(registry);

    const auto from_gguf = load_qwen3_asr_assets(converted);
    const auto from_safetensors = load_qwen3_asr_assets(source);
    const auto gguf_tensors = from_gguf->weights->list();
    const auto safetensors_tensors = from_safetensors->weights->list();
    // The two weight sources must list the same tensors in the same order, with the same shapes
    // and exactly equal f32 values, since the conversion kept the native storage type.
    ASSERT_EQ(gguf_tensors.size(), safetensors_tensors.size());
    for (std::size_t i = 0; i < gguf_tensors.size(); ++i) {
        const std::string& name = safetensors_tensors[i].name;
        EXPECT_EQ(gguf_tensors[i].name, name);
        EXPECT_EQ(gguf_tensors[i].shape, safetensors_tensors[i].shape) << name;
        EXPECT_EQ(from_gguf->weights->read_f32(name), from_safetensors->weights->read_f32(name)) << name;
    }
    // Inspection of the converted package finds model.gguf as its only weight file.
    EXPECT_TRUE(make_qwen3_asr_loader()->can_load(request_for(converted)));
    const runtime::ModelInspection inspection = make_qwen3_asr_loader()->inspect(request_for(converted));
    ASSERT_EQ(inspection.discovered_weights.size(), 1u);
    EXPECT_EQ(inspection.discovered_weights[0].path.filename(), "model.gguf");
}

TEST_F(Qwen3ASRLoaderTest, LoaderAnswers) {
    const auto loader = make_qwen3_asr_loader();
    const fs::path path = package(false, "nested");
    EXPECT_EQ(loader->family(), "qwen3_asr");
    EXPECT_TRUE(loader->aliases().empty());

    // A request with no hint, or with the exact family name, is accepted. The hint is matched
    // case-sensitively. A missing directory, or a package without config.json, is refused.
    runtime::ModelLoadRequest request = request_for(path);
    EXPECT_TRUE(loader->can_load(request));
    request.family_hint = "qwen3_asr";
    EXPECT_TRUE(loader->can_load(request));
    request.family_hint = "Qwen3_ASR";  // hints match exactly
    EXPECT_FALSE(loader->can_load(request));
    EXPECT_FALSE(loader->can_load(request_for(dir_.path() / "missing")));
    fs::remove(path / "config.json");
    EXPECT_FALSE(loader->can_load(request_for(path)));

    // Without reading a package the loader offers timestamps and no languages.
    const runtime::ModelCapabilities offered = loader->capabilities();
    EXPECT_TRUE(offered.timestamps);
    EXPECT_TRUE(offered.languages.empty());
    ASSERT_EQ(offered.tasks.size(), 1u);
    EXPECT_EQ(offered.tasks[0].modes,
              (std::vector<runtime::RunMode>{runtime::RunMode::Offline, runtime::RunMode::Streaming}));
    EXPECT_EQ(loader->endpoint_hints(), std::vector<std::string>{"/v1/audio/transcriptions"});
}

TEST_F(Qwen3ASRLoaderTest, InspectListsThePackage) {
    const auto loader = make_qwen3_asr_loader();
    const fs::path path = package(true, "flat");
    // model_root is the weakly canonical form of the given path.
    const runtime::ModelInspection inspection = loader->inspect(request_for(path));
    EXPECT_EQ(inspection.model_root, fs::weakly_canonical(path));
    EXPECT_EQ(inspection.info.variant, "Qwen3-ASR-1.7B-hf");
    EXPECT_EQ(inspection.capabilities.languages.front(), "Auto");
    EXPECT_FALSE(inspection.capabilities.timestamps);
    std::vector<std::string> configs;
    for (const runtime::AssetCandidate& c : inspection.discovered_configs) configs.push_back(c.id);
    // Sorting makes the check independent of the order in which configs are found.
    std::sort(configs.begin(), configs.end());
    EXPECT_EQ(configs, (std::vector<std::string>{"config", "generation_config", "processor_config", "tokenizer_config",
                                                 "tokenizer_json"}));
    ASSERT_EQ(inspection.discovered_weights.size(), 1u);
    EXPECT_EQ(inspection.discovered_weights[0].id, "weights");
    EXPECT_TRUE(inspection.options.session.empty());

    // The model specification's resource messages, after its own prefix.
    const auto ends_with = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Without the weight file, inspect fails on the 'weights' tensor source. Without config.json
    // as well, load fails on the 'config' package file.
    fs::remove(path / "model.safetensors");
    const std::string no_weights = test::error_of([&] { loader->inspect(request_for(path)); });
    EXPECT_TRUE(ends_with(no_weights, "missing model tensor source 'weights': " +
                                          (fs::weakly_canonical(path) / "model.safetensors").string()))
        << no_weights;
    fs::remove(path / "config.json");
    const std::string no_config = test::error_of([&] { loader->load(request_for(path)); });
    EXPECT_TRUE(ends_with(
        no_config, "missing model package file 'config': " + (fs::weakly_canonical(path) / "config.json").string()))
        << no_config;
}

// A package whose own specification takes its weights from an index that
// leads back to itself, or nests too deeply, fails to load through the C
// interface with the index named.
TEST_F(Qwen3ASRLoaderTest, WeightsIndexesThatLoopOrNestTooDeeplyFailToLoad) {
    // The package's specification is rewritten to take its weights from
    // model.safetensors.index.json. Each case then writes index files whose weight_map sends
    // tensor "w" to the next shard.
    const fs::path path = package(false, "indexed");
    const fs::path spec = path / "model_specs" / "qwen3_asr.json";
    std::string text = test::read_file_bytes(spec);
    const std::string weights = R"("weights": "package:model.safetensors")";
    ASSERT_NE(text.find(weights), std::string::npos);
    text.replace(text.find(weights), weights.size(), R"("weights": "package:model.safetensors.index.json")");
    dir_.write("indexed/model_specs/qwen3_asr.json", text);
    // Writes <name>.safetensors.index.json under the package, pointing at the given shard.
    const auto index = [&](const std::string& name, const std::string& shard) {
        dir_.write("indexed/" + name + ".safetensors.index.json", R"({"weight_map": {"w": ")" + shard + R"("}})");
    };
    const auto canonical = [&](const std::string& name) {
        return fs::weakly_canonical(path / (name + ".safetensors.index.json")).string();
    };
    // The cases run in order on the same package, and each one rewrites the model index. The error
    // names the index where the loop closes; for both loop cases that is the model index.
    const std::string cycle = "indexed tensor source names itself, directly or through nested indexes: ";
    const struct {
        const char* what;
        std::function<void()> write;
        std::string message;
    } cases[] = {
        {"names itself", [&] { index("model", "model.safetensors.index.json"); }, cycle + canonical("model")},
        {"two name each other",
         [&] {
             index("model", "other.safetensors.index.json");
             index("other", "model.safetensors.index.json");
         },
         cycle + canonical("model")},
        {"too deep",
         [&] {
             // The chain model → l1 → … → l5 → model.safetensors has six indexes, and the error
             // names l4.
             index("model", "l1.safetensors.index.json");
             for (int i = 1; i < 5; ++i)
                 index("l" + std::to_string(i), "l" + std::to_string(i + 1) + ".safetensors.index.json");
             index("l5", "model.safetensors");
         },
         "indexed tensor sources nest more than 4 deep: " + canonical("l4")},
    };
    korvel_registry* registry = nullptr;
    ASSERT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK);
    for (const auto& c : cases) {
        c.write();
        korvel_model* model = nullptr;
        // A failed load leaves the model pointer null and sets korvel_last_error, which must
        // contain the expected message.
        EXPECT_NE(korvel_model_load(registry, path.string().c_str(), nullptr, nullptr, &model), KORVEL_OK) << c.what;
        EXPECT_EQ(model, nullptr);
        const std::string error = korvel_last_error();
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
    korvel_registry_free(registry);
}

// Sessions are refused for the Vad task, and for a run mode cast from the value 2; each refusal
// has its own message.
TEST_F(Qwen3ASRLoaderTest, SessionSelectionErrors) {
    const std::unique_ptr<Qwen3ASRLoadedModel> model = load_qwen3_asr(request_for(package(false, "nested")));
    EXPECT_EQ(test::error_of([&] {
                  model->create_session({runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline}, {});
              }),
              "Qwen3 ASR only supports the Asr task");
    EXPECT_EQ(test::error_of([&] {
                  model->create_session({runtime::VoiceTaskKind::Asr, static_cast<runtime::RunMode>(2)}, {});
              }),
              "Qwen3 ASR supports offline and streaming sessions");
}

}  // namespace
}  // namespace engine::models::qwen3_asr
