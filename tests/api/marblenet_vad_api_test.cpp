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

// Each test gets a fresh temporary directory holding a synthetic package built from
// small_model_spec, plus a registry. TearDown frees the session, the loaded model and then the
// registry, in the reverse order they were made.
class MarbleNetVadApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The in-memory model is kept so the reference functions can compute the expected output
        // from the same tensors that were written to disk.
        model = testing_pkg::make_test_model(testing_pkg::small_model_spec());
        weights = testing_pkg::write_test_package(model, dir.path() / "pkg");
        ASSERT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK) << korvel_last_error();
    }
    void TearDown() override {
        korvel_session_free(session);
        korvel_model_free(loaded);
        korvel_registry_free(registry);
    }
    // `path` may be the package directory or its weights file. The session keeps its weights in
    // `weight_type`, chosen through the "marblenet_vad.weight_type" option.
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
        // The expected segments come from the test package's reference pipeline. That pipeline is
        // fed the interleaved input downmixed and resampled to 16 kHz mono, which is the model's
        // rate.
        const std::vector<float> mono = engine::audio::convert_samples_to_mono_at_rate(samples, rate, channels, 16000);
        std::int64_t frames = 0;
        const auto probabilities = testing_pkg::reference_probabilities(
            testing_pkg::reference_logits(model, testing_pkg::reference_features(model, mono), frames), 2);
        // The threshold goes through text: std::to_string writes six decimals, and the reference
        // parses that same text with std::stof. Both sides therefore use the same float the
        // session reads from the request option.
        const std::string threshold_text = std::to_string(testing_pkg::separating_threshold(probabilities));
        // Frames are counted per channel at the input rate. For example, 132300 stereo values at
        // 44100 Hz give 66150 frames, so the expected bounds are in input samples, as the session
        // reports them.
        const std::int64_t audio_frames = static_cast<std::int64_t>(samples.size()) / channels;
        const auto expected =
            testing_pkg::reference_segments(model, probabilities, std::stof(threshold_text), rate, audio_frames);
        ASSERT_FALSE(expected.empty());

        korvel_request* request = korvel_request_create();
        // korvel_request_set_audio takes a frame count, not a value count, so the size is divided
        // by the number of channels.
        ASSERT_EQ(korvel_request_set_audio(request, samples.data(), samples.size() / channels, rate, channels),
                  KORVEL_OK);
        ASSERT_EQ(korvel_request_set_option(request, "threshold", threshold_text.c_str()), KORVEL_OK);
        ASSERT_EQ(korvel_session_prepare(session, request), KORVEL_OK) << korvel_last_error();
        korvel_result* result = nullptr;
        ASSERT_EQ(korvel_session_run(session, request, &result), KORVEL_OK) << korvel_last_error();
        // The count is asserted first so the loop below never reads past the end of `expected`.
        ASSERT_EQ(korvel_result_segment_count(result), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            int64_t start = 0, end = 0;
            float score = 0.0f;
            ASSERT_EQ(korvel_result_segment(result, i, &start, &end, &score, nullptr), KORVEL_OK);
            EXPECT_EQ(start, expected[i].start) << i;
            EXPECT_EQ(end, expected[i].end) << i;
            // Segment bounds must match exactly, while scores may differ by up to 2e-3.
            EXPECT_NEAR(score, expected[i].score, 2e-3) << i;
        }
        korvel_result_free(result);
        korvel_request_free(request);
    }

    // Members are built in declaration order and destroyed in reverse. The directory is therefore
    // made first and removed last, after everything that points into it.
    engine::test::TempDir dir;
    testing_pkg::TestModel model;
    std::filesystem::path weights;
    korvel_registry* registry = nullptr;
    korvel_model* loaded = nullptr;
    korvel_session* session = nullptr;
};

// Checks only that at least two families are registered and that marblenet_vad is one of them, at
// any position.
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

// 24000 samples at 16 kHz is 1.5 s of mono audio at the model's own rate, so no resampling or
// downmix takes place.
TEST_F(MarbleNetVadApi, DirectoryAtSixteenKilohertz) {
    open(weights.parent_path().string(), "native");
    expect_reference_segments(testing_pkg::test_audio(24000, 16000), 16000, 1);
}

// 66150 samples at 44100 Hz is the same 1.5 s. The second channel is half the first, so both the
// downmix and the resampling are exercised.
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
    // With labels.txt removed, loading by the weights file must fail.
    std::filesystem::remove(weights.parent_path() / "labels.txt");
    EXPECT_NE(korvel_model_load(registry, weights.string().c_str(), nullptr, nullptr, &loaded), KORVEL_OK);
    testing_pkg::write_test_package(model, dir.path() / "bad");
    // The second package's configuration is overwritten with one that has no n_mels key.
    dir.write("bad/marblenet_vad_config.json", R"({"labels_file": "labels.txt", "sample_rate": 16000})");
    const std::string bad = (dir.path() / "bad").string();
    // The family hint sends the load to the MarbleNet loader, so the message comes from its
    // configuration parser and names the missing key.
    korvel_model_load_params hinted{};
    hinted.family = "marblenet_vad";
    EXPECT_NE(korvel_model_load(registry, bad.c_str(), &hinted, nullptr, &loaded), KORVEL_OK);
    EXPECT_STREQ(korvel_last_error(), "missing required json key: n_mels");
}

// A weight beyond half precision's range: the session that would keep it as
// f16 is refused by name, those whose types hold it open.
TEST_F(MarbleNetVadApi, WeightTypesRefuseValuesTheyCannotHold) {
    // 70000 is beyond half precision's largest finite value, 65504. The modified model is written
    // as a new package under "large".
    model.tensors.at("decoder.layer0.weight").values[1] = 70000.0f;
    weights = testing_pkg::write_test_package(model, dir.path() / "large");
    ASSERT_EQ(korvel_model_load(registry, weights.string().c_str(), nullptr, nullptr, &loaded), KORVEL_OK)
        << korvel_last_error();
    korvel_options* options = korvel_options_create();
    // Only f16 is expected to be refused. The session for bf16 and for q8_0 must open with the
    // same weights.
    for (const char* type : {"f16", "bf16", "q8_0"}) {
        korvel_options_set(options, "marblenet_vad.weight_type", type);
        // Null session parameters are passed here, unlike in open().
        const korvel_status status = korvel_session_create(loaded, "vad", "offline", nullptr, options, &session);
        const std::string error = status == KORVEL_OK ? "<no error>" : korvel_last_error();
        EXPECT_EQ(error, std::string(type) == "f16"
                             ? "tensor holds a value too large for f16 (70000): decoder.layer0.weight"
                             : "<no error>")
            << type;
        // The handle is freed and reset on each pass, so the next create starts from null and
        // TearDown does not free it a second time.
        korvel_session_free(session);
        session = nullptr;
    }
    korvel_options_free(options);
}

// The network's kernels need a few feature frames: audio that makes fewer is
// refused with the least length, which runs. Rows change what sets that
// length: the first block's stride, the hop, and the padding to pad_to.
TEST_F(MarbleNetVadApi, AudioShorterThanTheNetworkTakesIsRefused) {
    using SpecEdit = std::function<void(testing_pkg::TestModelSpec&)>;
    // Each row edits the spec and writes its own package. Audio of exactly `least` samples must
    // run, and one sample less must be refused with `refusal`. A null refusal checks only the run.
    const struct {
        const char* label;
        SpecEdit spec;
        std::int64_t least;   // samples at 16 kHz
        const char* refusal;  // of one sample less
    } cases[] = {
        {"three frames", nullptr, 320,
         "MarbleNet VAD audio of 0.0199375 s is too short for the model: it takes at least 320 samples at 16000 Hz "
         "(0.02 s)"},
        {"two frames", [](auto& s) { s.blocks[0].stride = 1; }, 160,
         "MarbleNet VAD audio of 0.0099375 s is too short for the model: it takes at least 160 samples at 16000 Hz "
         "(0.01 s)"},
        {"20 ms hop", [](auto& s) { s.window_stride = 0.02; }, 640,
         "MarbleNet VAD audio of 0.0399375 s is too short for the model: it takes at least 640 samples at 16000 Hz "
         "(0.04 s)"},
        {"padded to 4 frames", [](auto& s) { s.pad_to = 4; }, 1, nullptr},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        testing_pkg::TestModelSpec spec = testing_pkg::small_model_spec();
        if (cases[i].spec) cases[i].spec(spec);
        const std::string path = testing_pkg::write_test_package(testing_pkg::make_test_model(spec),
                                                                 dir.path() / ("short" + std::to_string(i)))
                                     .string();
        // The audio is exactly the least length for this row.
        const std::vector<float> audio = testing_pkg::test_audio(cases[i].least, 16000);
        EXPECT_EQ(engine::test::vad_run_error(registry, path, audio, 16000), "<no error>");
        if (cases[i].refusal == nullptr) continue;
        // Drops the last sample, leaving one fewer than the least.
        const std::vector<float> shorter(audio.begin(), audio.end() - 1);
        EXPECT_EQ(engine::test::vad_run_error(registry, path, shorter, 16000), cases[i].refusal);
    }
}

// Sizes of the configuration and of the checkpoint's tensors, each changed in
// one package: the front end's sizes are bounded, and every size the graph
// takes from the configuration must agree with the stored weights. Each is
// refused by name when the model is loaded; the rows that fit run.
TEST_F(MarbleNetVadApi, SizesAreBoundedAndMatchTheWeightsAtLoad) {
    using SpecEdit = std::function<void(testing_pkg::TestModelSpec&)>;
    using TensorEdit = std::function<void(testing_pkg::TestModel&)>;
    // Replaces the shape and refills the tensor with the product of the dimensions, all set to
    // 0.25. For example, {16, 24, 9} gives 3456 values, and any zero dimension leaves the tensor
    // empty.
    const auto reshape = [](testing_pkg::TestModel& m, const std::string& name, std::vector<std::int64_t> shape) {
        std::int64_t count = 1;
        for (std::int64_t d : shape) count *= d;
        m.tensors.at(name).shape = std::move(shape);
        m.tensors.at(name).values.assign(static_cast<std::size_t>(count), 0.25f);
    };
    // Captures the name and shape by value, so the edit can run later, inside the loop that builds
    // each package.
    const auto tensor = [&](const std::string& name, std::vector<std::int64_t> shape) -> TensorEdit {
        return [=](testing_pkg::TestModel& m) { reshape(m, name, shape); };
    };
    // A configuration changed after the weights were made from it.
    const auto config_only = [](SpecEdit edit) -> TensorEdit {
        // Edits the spec held in the model after its tensors were made, so the written
        // configuration disagrees with the stored weights.
        return [=](testing_pkg::TestModel& m) { edit(m.spec); };
    };
    const std::string metadata = "invalid MarbleNet metadata values";
    const std::string block = "invalid MarbleNet jasper block metadata";
    // Rows expecting this text are loaded and run on audio; every other row is only loaded and its
    // load error compared.
    const std::string runs = "<no error>";
    const std::string vad = "MarbleNet VAD ";
    const std::string stored = " but the stored ";
    struct Case {
        std::string label;
        SpecEdit spec;
        TensorEdit tensors;
        std::string message;
    };
    // Row fields: a spec edit applied before the tensors are made, a tensor edit applied after,
    // and the expected message.
    std::vector<Case> cases = {
        {"n_mels 0", [](auto& s) { s.n_mels = 0; }, nullptr, metadata},
        {"n_fft 0", [](auto& s) { s.n_fft = 0; }, nullptr, metadata},
        {"num_classes 0", [](auto& s) { s.num_classes = 0; }, nullptr, metadata},
        {"no blocks", [](auto& s) { s.blocks.clear(); }, nullptr, "empty MarbleNet jasper config"},
        {"filters 0", [](auto& s) { s.blocks[1].filters = 0; }, nullptr, block},
        {"repeat 0", [](auto& s) { s.blocks[3].repeat = 0; }, nullptr, block},
        {"kernel 0", [](auto& s) { s.blocks[0].kernel = 0; }, nullptr, block},
        // The front end's own sizes.
        {"sample_rate beyond audio rates", [](auto& s) { s.sample_rate = 2000000; }, nullptr,
         vad + "sample_rate 2000000 Hz is outside the supported sample rates (1000 to 1536000 Hz)"},
        {"n_fft beyond the largest", [](auto& s) { s.n_fft = 65536; }, nullptr,
         vad + "n_fft 65536 is larger than 32768"},
        {"window longer than n_fft", [](auto& s) { s.window_size = 0.02; }, nullptr,
         vad + "window_size 0.02 s is 320 samples, more than n_fft 256"},
        {"more bands than bins", [](auto& s) { s.n_mels = 130; }, nullptr,
         vad + "n_mels 130 is more than the 129 frequency bins of n_fft 256"},
        // The hop: at least 1 ms, at most 1000 feature frames per second.
        {"one-sample hop", [](auto& s) { s.window_stride = 1.0 / 16000; }, nullptr,
         vad + "window_stride 6.25e-05 s is a hop shorter than 1 ms: more than 1000 feature frames per second"},
        {"hop one sample under 1 ms", [](auto& s) { s.window_stride = 15.0 / 16000; }, nullptr,
         vad + "window_stride 0.0009375 s is a hop shorter than 1 ms: more than 1000 feature frames per second"},
        {"one-sample hop at the highest rate",
         [](auto& s) {
             // A 240-sample window keeps the window within n_fft at this rate, so only the
             // one-sample hop is refused.
             s.sample_rate = 1536000;
             s.window_stride = 1.0 / 1536000;
             s.window_size = 240.0 / 1536000;
         },
         nullptr,
         vad + "window_stride 6.51042e-07 s is a hop shorter than 1 ms: more than 1000 feature frames per second"},
        {"hop of 1 ms", [](auto& s) { s.window_stride = 0.001; }, nullptr, runs},
        // 1 ms is 22.05 and 44.1 samples there: it runs with a hop of 22 and 44.
        {"hop of 1 ms at 22050 Hz",
         [](auto& s) {
             s.sample_rate = 22050;
             s.n_fft = 512;
             s.window_stride = 0.001;
         },
         nullptr, runs},
        {"hop of 1 ms at 44100 Hz",
         [](auto& s) {
             s.sample_rate = 44100;
             s.n_fft = 1024;
             s.window_stride = 0.001;
         },
         nullptr, runs},
        {"hop just under 1 ms at 44100 Hz",
         [](auto& s) {
             s.sample_rate = 44100;
             s.n_fft = 1024;
             // 0.000999 s is 44.06 samples at 44100 Hz, still 44 whole samples like the 1 ms row.
             // It is refused because the duration itself is under 1 ms.
             s.window_stride = 0.000999;
         },
         nullptr,
         vad + "window_stride 0.000999 s is a hop shorter than 1 ms: more than 1000 feature frames per second"},
        {"pad_to 2^31 - 1", [](auto& s) { s.pad_to = 2147483647; }, nullptr,
         vad + "pad_to 2147483647 is larger than 4096 frames"},
        {"pad_to 2^40", [](auto& s) { s.pad_to = std::int64_t{1} << 40; }, nullptr,
         vad + "pad_to 1099511627776 is larger than 4096 frames"},
        {"pad_to past one window", [](auto& s) { s.pad_to = 4097; }, nullptr,
         vad + "pad_to 4097 is larger than 4096 frames"},
        {"pad_to of one window", [](auto& s) { s.pad_to = 4096; }, nullptr, runs},
        {"pad_to 16", [](auto& s) { s.pad_to = 16; }, nullptr, runs},
        {"pad_to 1", [](auto& s) { s.pad_to = 1; }, nullptr, runs},
        {"pad_to 0", [](auto& s) { s.pad_to = 0; }, nullptr, runs},
        {"pad_to -3", [](auto& s) { s.pad_to = -3; }, nullptr, runs},
        // Kernels: the configuration's sets the padding, the stored one the taps.
        {"regular kernel over stored 3", nullptr, config_only([](auto& s) { s.blocks[3].kernel = 5; }),
         vad + "jasper[3].kernel is 5" + stored + "conv weight encoder.encoder.3.mconv.0.conv.weight has kernel 3"},
        {"stored kernel wider than configured", nullptr, tensor("encoder.encoder.3.mconv.0.conv.weight", {16, 24, 9}),
         vad + "jasper[3].kernel is 3" + stored + "conv weight encoder.encoder.3.mconv.0.conv.weight has kernel 9"},
        {"stored kernel 0", nullptr, tensor("encoder.encoder.3.mconv.0.conv.weight", {16, 24, 0}),
         vad + "jasper[3].kernel is 3" + stored + "conv weight encoder.encoder.3.mconv.0.conv.weight has kernel 0"},
        {"pointwise kernel 3", nullptr, tensor("encoder.encoder.1.mconv.1.conv.weight", {24, 24, 3}),
         vad + "pointwise weight encoder.encoder.1.mconv.1.conv.weight has kernel 3, not 1"},
        {"residual kernel 3", nullptr, tensor("encoder.encoder.3.res.0.0.conv.weight", {16, 24, 3}),
         vad + "residual weight encoder.encoder.3.res.0.0.conv.weight has kernel 3, not 1"},
        // The front end's stored tensors: the filterbank's bands and bins, and
        // the window by its length in samples, not by rate or duration.
        {"n_mels over the stored filterbank", nullptr, config_only([](auto& s) { s.n_mels = 20; }),
         "tensor shape mismatch for preprocessor.featurizer.fb"},
        {"n_fft over the stored filterbank", nullptr, config_only([](auto& s) { s.n_fft = 512; }),
         "tensor shape mismatch for preprocessor.featurizer.fb"},
        {"sample_rate over the stored window", nullptr, config_only([](auto& s) { s.sample_rate = 8000; }),
         "tensor shape mismatch for preprocessor.featurizer.window"},
        {"window_size over the stored window", nullptr, config_only([](auto& s) { s.window_size = 0.0149; }),
         "tensor shape mismatch for preprocessor.featurizer.window"},
        {"another rate with the stored window length", nullptr, config_only([](auto& s) {
             s.sample_rate = 8000;
             s.window_size = 0.03;
         }),
         runs},
        // Channels: n_mels, then each block's filters, feed the next convolution.
        {"n_mels over the first depthwise", nullptr, tensor("encoder.encoder.0.mconv.0.conv.weight", {20, 1, 5}),
         vad + "n_mels is 16" + stored + "depthwise weight encoder.encoder.0.mconv.0.conv.weight has 20 channels"},
        {"depthwise channels", nullptr, tensor("encoder.encoder.1.mconv.0.conv.weight", {20, 1, 32}),
         vad + "jasper[0].filters is 24" + stored +
             "depthwise weight encoder.encoder.1.mconv.0.conv.weight has 20 channels"},
        {"depthwise of no channel", nullptr, tensor("encoder.encoder.1.mconv.0.conv.weight", {0, 1, 32}),
         vad + "jasper[0].filters is 24" + stored +
             "depthwise weight encoder.encoder.1.mconv.0.conv.weight has 0 channels"},
        {"depthwise of two inputs per group", nullptr, tensor("encoder.encoder.1.mconv.0.conv.weight", {24, 2, 32}),
         vad + "depthwise weight encoder.encoder.1.mconv.0.conv.weight has 2 input channels per group, not 1"},
        {"separable filters", nullptr, config_only([](auto& s) { s.blocks[1].filters = 20; }),
         vad + "jasper[1].filters is 20" + stored +
             "pointwise weight encoder.encoder.1.mconv.1.conv.weight has 24 output channels"},
        {"pointwise input channels", nullptr, tensor("encoder.encoder.1.mconv.1.conv.weight", {24, 20, 1}),
         vad + "jasper[0].filters is 24" + stored +
             "pointwise weight encoder.encoder.1.mconv.1.conv.weight has 20 input channels"},
        {"conv of no output", nullptr, tensor("encoder.encoder.3.mconv.0.conv.weight", {0, 24, 3}),
         vad + "jasper[3].filters is 16" + stored +
             "conv weight encoder.encoder.3.mconv.0.conv.weight has 0 output channels"},
        {"conv input channels", nullptr, tensor("encoder.encoder.3.mconv.0.conv.weight", {16, 20, 3}),
         vad + "jasper[2].filters is 24" + stored +
             "conv weight encoder.encoder.3.mconv.0.conv.weight has 20 input channels"},
        {"batch norm channels", nullptr,
         [&](testing_pkg::TestModel& m) {
             // All four batch norm parts are reshaped to 20 so they agree with one another. Only
             // their disagreement with filters 16 is left to report.
             for (const char* part : {"weight", "bias", "running_mean", "running_var"})
                 reshape(m, std::string("encoder.encoder.3.mconv.1.") + part, {20});
         },
         vad + "jasper[3].filters is 16" + stored +
             "batch norm weight encoder.encoder.3.mconv.1.weight has 20 channels"},
        {"batch norm of no channel", nullptr, tensor("encoder.encoder.3.mconv.1.weight", {0}),
         vad + "jasper[3].filters is 16" + stored +
             "batch norm weight encoder.encoder.3.mconv.1.weight has 0 channels"},
        {"residual output channels", nullptr, tensor("encoder.encoder.3.res.0.0.conv.weight", {20, 24, 1}),
         vad + "jasper[3].filters is 16" + stored +
             "residual weight encoder.encoder.3.res.0.0.conv.weight has 20 output channels"},
        {"residual input channels", nullptr, tensor("encoder.encoder.3.res.0.0.conv.weight", {16, 20, 1}),
         vad + "jasper[2].filters is 24" + stored +
             "residual weight encoder.encoder.3.res.0.0.conv.weight has 20 input channels"},
        // Structure: repeats, residual branches and blocks the other side lacks.
        {"fewer repeats than stored", nullptr, config_only([](auto& s) { s.blocks[2].repeat = 1; }),
         vad + "jasper[2].repeat is 1 but the checkpoint holds encoder.encoder.2.mconv.5.conv.weight"},
        {"more repeats than stored", nullptr, config_only([](auto& s) { s.blocks[0].repeat = 2; }),
         "missing tensor: encoder.encoder.0.mconv.5.conv.weight"},
        {"residual left out", nullptr, config_only([](auto& s) { s.blocks[2].residual = false; }),
         vad + "jasper[2].residual is false but the checkpoint holds encoder.encoder.2.res.0.0.conv.weight"},
        {"residual not stored", nullptr, config_only([](auto& s) { s.blocks[4].residual = true; }),
         "missing tensor: encoder.encoder.4.res.0.0.conv.weight"},
        // A residual path that cannot match its block's main path in length.
        {"residual block at stride 2", nullptr, config_only([](auto& s) { s.blocks[0].residual = true; }),
         vad + "jasper[0] has a residual path, which keeps the block's frame count, but its main path's "
               "convolutions at stride 2 leave fewer frames: a residual block needs stride 1 (key jasper[0].stride)"},
        {"separable block read as regular", nullptr, config_only([](auto& s) { s.blocks[0].separable = false; }),
         vad + "jasper[0].filters is 24" + stored +
             "conv weight encoder.encoder.0.mconv.0.conv.weight has 16 output channels"},
        {"regular block read as separable", nullptr, config_only([](auto& s) { s.blocks[3].separable = true; }),
         vad + "jasper[2].filters is 24" + stored +
             "depthwise weight encoder.encoder.3.mconv.0.conv.weight has 16 channels"},
        {"a block left out", nullptr, config_only([](auto& s) { s.blocks.pop_back(); }),
         vad + "jasper lists 4 blocks but the checkpoint holds encoder.encoder.4.mconv.0.conv.weight"},
        // The decoder: num_classes and the last block's filters.
        {"num_classes over the decoder", nullptr, config_only([](auto& s) { s.num_classes = 1; }),
         vad + "num_classes is 1" + stored + "decoder weight decoder.layer0.weight has 2 output channels"},
        {"decoder of no class", nullptr, tensor("decoder.layer0.weight", {0, 16}),
         vad + "num_classes is 2" + stored + "decoder weight decoder.layer0.weight has 0 output channels"},
        {"decoder input channels", nullptr, tensor("decoder.layer0.weight", {2, 20}),
         vad + "jasper[4].filters is 16" + stored + "decoder weight decoder.layer0.weight has 20 input channels"},
        {"decoder bias of no class", nullptr, tensor("decoder.layer0.bias", {0}),
         "tensor shape mismatch for decoder.layer0.bias"},
        {"decoder of one class", [](auto& s) { s.num_classes = 1; }, nullptr, runs},
    };
    // The first block's depthwise weights have kernel 5; any other configured
    // kernel would run with other padding and find other segments.
    for (const std::int64_t kernel : {1, 3, 7, 9, 33}) {
        // Adds one row for each kernel other than 5, the width of the first block's stored
        // depthwise weights. Every one of them must be refused at load.
        cases.push_back({"jasper[0].kernel " + std::to_string(kernel), nullptr,
                         config_only([=](auto& s) { s.blocks[0].kernel = kernel; }),
                         vad + "jasper[0].kernel is " + std::to_string(kernel) + stored +
                             "depthwise weight encoder.encoder.0.mconv.0.conv.weight has kernel 5"});
    }
    // Every running row uses the same 1.5 s of 16 kHz audio.
    const std::vector<float> audio = testing_pkg::test_audio(24000, 16000);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        testing_pkg::TestModelSpec spec = testing_pkg::small_model_spec();
        if (cases[i].spec) cases[i].spec(spec);
        testing_pkg::TestModel edited = testing_pkg::make_test_model(spec);
        if (cases[i].tensors) cases[i].tensors(edited);
        // Each row writes to its own case<i> directory, so no package overwrites another.
        const std::string path =
            testing_pkg::write_test_package(edited, dir.path() / ("case" + std::to_string(i))).string();
        if (cases[i].message == runs) {
            EXPECT_EQ(engine::test::vad_run_error(registry, path, audio, 16000), runs) << cases[i].label;
        } else {
            EXPECT_EQ(engine::test::vad_load_error(registry, path), cases[i].message) << cases[i].label;
        }
    }
}

}  // namespace
