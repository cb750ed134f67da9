/*
 * Tests for the model registry. They cover building the loader list from builtins or from a config
 * file (key=value lines or JSON), and family lookup with aliases. They check choosing a loader by
 * hint or by asking each loader's can_load, the order of request checks, and that the spec context
 * is set only while a load runs. They also check traced loading. The fixture gives each test a
 * fresh temp directory, a `write` helper and three counting test loaders in a fixed builtin order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "runtime/logging.h"
#include "runtime/model_registry.h"
#include "spec/model_spec_context.h"
#include "support/test_models.h"
#include "support/error_text.h"

namespace engine::runtime {
namespace {

namespace fs = std::filesystem;
using test_support::TestLoader;
using Names = std::vector<std::string>;

using engine::test::error_of;

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Putting the process id in the name keeps concurrent test processes apart, and remove_all
        // first clears leftovers from an earlier run that died before TearDown.
        dir_ = fs::path(::testing::TempDir()) / ("korvel_registry_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        silero_ = std::make_shared<TestLoader>("silero_vad");
        marblenet_ = std::make_shared<TestLoader>("marblenet_vad");
        // qwen_ also answers to the alias "qwen_asr", which the has_family and hint checks rely
        // on.
        qwen_ = std::make_shared<TestLoader>("qwen3_asr", Names{"qwen_asr"});
        // This order (silero, marblenet, qwen) is the default order that loaders() must keep.
        builtins_ = {silero_, marblenet_, qwen_};
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const std::string& name, const std::string& text) {
        // The temporary ofstream is closed at the end of this statement, so the file is complete
        // before its path is used; reusing a name overwrites it, as the repeated "r.conf" writes
        // need.
        std::ofstream(dir_ / name) << text;
        return dir_ / name;
    }
    // Maps loaders to family names in list order, so the comparisons below check ordering as well
    // as membership.
    Names families_of(const LoaderList& loaders) {
        Names names;
        for (const auto& loader : loaders) names.push_back(loader->family());
        return names;
    }

    fs::path dir_;
    std::shared_ptr<TestLoader> silero_, marblenet_, qwen_;
    LoaderList builtins_;
};

TEST_F(ModelRegistryTest, DefaultListKeepsOrderAndFamiliesAreSorted) {
    // With no config path, the builtins are used unchanged.
    ModelRegistry registry(load_registry_loaders(std::nullopt, builtins_));
    EXPECT_EQ(families_of(registry.loaders()), (Names{"silero_vad", "marblenet_vad", "qwen3_asr"}));
    // families() is sorted and deduplicated, unlike loaders(); describe_loaders() follows the
    // sorted order, so marblenet comes first and silero last.
    EXPECT_EQ(registry.families(), (Names{"marblenet_vad", "qwen3_asr", "silero_vad"}));
    auto described = registry.describe_loaders();
    ASSERT_EQ(described.size(), 3u);
    EXPECT_EQ(described[0].family, "marblenet_vad");
    EXPECT_EQ(described[2].family, "silero_vad");
    // An alias counts as a family, lookup is case-sensitive and the empty name matches nothing.
    EXPECT_TRUE(registry.has_family("qwen_asr"));
    EXPECT_FALSE(registry.has_family("Silero_vad"));
    EXPECT_FALSE(registry.has_family(""));
}

TEST_F(ModelRegistryTest, ConfigurationSelectsAndOrdersLoaders) {
    const struct {
        const char* text;
        Names loaders;
    } cases[] = {
        {"families = qwen3_asr, silero_vad\n", {"qwen3_asr", "silero_vad"}},
        {"families=\nloaders=silero_vad\n", {}},
        {"loaders= marblenet_vad ,\t,silero_vad,,\n", {"marblenet_vad", "silero_vad"}},
        {"other=silero_vad\n", {}},
        {"families=silero_vad,silero_vad\n", {"silero_vad", "silero_vad"}},
    };
    // From the table: entries are trimmed and empty items dropped, a present but empty families
    // line yields no loaders even with a loaders line, an unrelated key yields none, and a
    // repeated family stays twice in the list.
    for (const auto& c : cases) {
        LoaderList loaders = load_registry_loaders(write("registry.conf", c.text), builtins_);
        EXPECT_EQ(families_of(loaders), c.loaders) << c.text;
    }
    ModelRegistry twice(load_registry_loaders(write("r.conf", "families=silero_vad,silero_vad"), builtins_));
    // The duplicate kept in the loader list is shown once by families().
    EXPECT_EQ(twice.families(), Names{"silero_vad"});

    // A JSON object whose "families" value is a comma list is accepted too.
    ModelRegistry json(load_registry_loaders(write("r.json", R"({"families": "qwen3_asr"})"), builtins_));
    EXPECT_EQ(families_of(json.loaders()), Names{"qwen3_asr"});

    // An unknown name is reported exactly as written; matching does not fold case.
    EXPECT_EQ(error_of([&] { load_registry_loaders(write("r.conf", "families=Silero_VAD"), builtins_); }),
              "registry config requested unknown loader family: Silero_VAD");
    EXPECT_EQ(error_of([&] { load_registry_loaders(dir_ / "missing.conf", builtins_); }),
              "registry config path does not exist: " + (dir_ / "missing.conf").string());
    // A directory is rejected with the same message as a missing file.
    EXPECT_EQ(error_of([&] { load_registry_loaders(dir_, builtins_); }),
              "registry config path does not exist: " + dir_.string());
    LoaderList with_null;
    EXPECT_THROW(append_loader(with_null, nullptr), std::invalid_argument);
    // Splitting trims each item and drops empty ones, so text that is only commas and white space,
    // CR and LF included, gives an empty list.
    EXPECT_EQ(split_comma_list("silero_vad, qwen3_asr,,"), (Names{"silero_vad", "qwen3_asr"}));
    EXPECT_TRUE(split_comma_list("").empty());
    EXPECT_TRUE(split_comma_list(" , \r\n").empty());
}

TEST_F(ModelRegistryTest, LoaderChoiceByHintOrByCanLoad) {
    ModelRegistry registry(builtins_);
    const fs::path silero_path = write("silero_vad.safetensors", "x");

    ModelLoadRequest request;
    request.model_path = silero_path;
    // With no hint, loaders are asked through can_load; silero, first in the list, accepts this
    // file name, so it is asked exactly once.
    EXPECT_EQ(registry.select_loader(request), silero_.get());
    EXPECT_EQ(silero_->log->can_load, 1);

    // A hint picks its loader without asking can_load, even for a path another loader accepts.
    request.family_hint = "qwen3_asr";
    EXPECT_EQ(registry.select_loader(request), qwen_.get());
    request.family_hint = "qwen_asr";
    EXPECT_EQ(registry.select_loader(request), qwen_.get());
    // The counts are unchanged after both hinted calls, which shows a hint skips can_load
    // entirely.
    EXPECT_EQ(silero_->log->can_load, 1);
    EXPECT_EQ(qwen_->log->can_load, 0);

    request.family_hint.reset();
    request.model_path = write("unknown.bin", "x");
    // No loader accepts this path, so select_loader returns null and load and inspect each throw
    // with their own verb.
    EXPECT_EQ(registry.select_loader(request), nullptr);
    EXPECT_EQ(error_of([&] { registry.load(request); }),
              "no registered model loader can load: " + request.model_path.string());
    EXPECT_EQ(error_of([&] { registry.inspect(request); }),
              "no registered model loader can inspect: " + request.model_path.string());
}

// Checks run in a fixed order: model path existence, then the family hint, then the spec override
// path. Each row fails the first check it breaks. A bare "rnnoise" passes the path check without
// existing on disk while "not_a_utility" does not, and a directory passes as both model and spec
// path.
TEST_F(ModelRegistryTest, RequestChecksInOrder) {
    ModelRegistry registry(builtins_);
    const fs::path model = write("silero_vad.safetensors", "x");
    const struct {
        std::string path;
        std::optional<std::string> hint;
        std::optional<fs::path> spec;
        std::string message;
    } cases[] = {
        {(dir_ / "missing").string(), "nobody", std::nullopt,
         "model path does not exist: " + (dir_ / "missing").string()},
        {model.string(), "nobody", dir_ / "no_spec.json", "unsupported model family hint: nobody"},
        {"rnnoise", "builtin_audio_utils", std::nullopt, "unsupported model family hint: builtin_audio_utils"},
        {"not_a_utility", "builtin_audio_utils", std::nullopt, "model path does not exist: not_a_utility"},
        {model.string(), std::nullopt, dir_ / "no_spec.json",
         "model spec override path does not exist: " + (dir_ / "no_spec.json").string()},
        {dir_.string(), "silero_vad", dir_, "<no error>"},
    };
    for (const auto& c : cases) {
        ModelLoadRequest request;
        request.model_path = c.path;
        request.family_hint = c.hint;
        request.model_spec_path = c.spec;
        EXPECT_EQ(error_of([&] { registry.validate_request(request); }), c.message);
    }
}

TEST_F(ModelRegistryTest, LoadInstallsTheSpecContextOnlyForItsDuration) {
    ModelRegistry registry(builtins_);
    const fs::path model = write("silero_vad.safetensors", "x");
    const fs::path spec = write("spec.json", "{}");
    ModelLoadRequest request;
    request.model_path = model;
    request.model_spec_path = spec;
    auto loaded = registry.load(request);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->info().family, "silero_vad");
    // The request's spec override path reaches the chosen loader's load call.
    EXPECT_EQ(silero_->last_load->model_spec_path, spec);
    EXPECT_EQ(silero_->log->inspect, 0);  // no inspection without tracing
    // After load returns, the spec context no longer holds the model path.
    EXPECT_FALSE(spec::model_spec_context().model_path);

    silero_->fail_load = true;
    EXPECT_EQ(error_of([&] { registry.load_path(model); }), "test load failed");
    // A throwing load still clears both the model path and the spec override from the context.
    EXPECT_FALSE(spec::model_spec_context().model_path || spec::model_spec_context().spec_override);

    // Inspection still works while fail_load is set, so inspect does not go through load.
    EXPECT_EQ(registry.inspect_path(model).info.family, "silero_vad");
}

TEST_F(ModelRegistryTest, TracedLoadWritesModelLinesAndSurvivesAFailedInspection) {
    ModelRegistry registry(builtins_);
    const fs::path model = write("silero_vad.safetensors", "x");
    const fs::path log_file = dir_ / "trace.log";
    // Tracing on makes each load also inspect the model and log its info as "runtime.model.<key>
    // <value>" lines.
    configure_logging(LoggingConfig{true, log_file.string()});
    auto traced = registry.load_path(model);
    // The second load's inspection throws, yet the load must still return a model and the failure
    // text must appear in the log.
    silero_->fail_inspect = true;
    auto untraced = registry.load_path(model);
    disable_logging();
    EXPECT_NE(traced, nullptr);
    EXPECT_NE(untraced, nullptr);
    // Both traced loads inspected once each, including the one whose inspection failed.
    EXPECT_EQ(silero_->log->inspect, 2);

    std::stringstream text;
    text << std::ifstream(log_file).rdbuf();
    const std::string lines = text.str();
    for (const char* expected :
         {"runtime.model.family silero_vad", "runtime.model.variant tiny", "runtime.model.task_count 2",
          "runtime.model.language_count 2", "runtime.model.discovered_weight_count 0",
          "runtime.model.supports_speaker_reference 0", "runtime.model.supports_timestamps 1",
          "test inspection failed"}) {
        EXPECT_NE(lines.find(expected), std::string::npos) << expected;
    }
}

}  // namespace
}  // namespace engine::runtime
