/*
 * Tests the MarbleNet feature front end, the ggml-backed runtime and the turning of frame logits
 * into speech segments. Features and logits are compared with the reference pipeline that the
 * test-package support computes from the same generated model. Runtime tests also check the
 * storage type chosen for each weight, the graph cache (counted by `graph_builds`), and that
 * windowed inference gives the same frames as one pass. Segment tests use hand-built logits so
 * that every boundary can be computed by hand.
 */
#include "models/marblenet_vad/marblenet_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "models/marblenet_vad/marblenet_features.h"
#include "models/marblenet_vad/marblenet_segments.h"
#include "support/error_text.h"
#include "support/marblenet_test_package.h"
#include "support/temp_dir.h"

namespace engine::models::marblenet_vad {
namespace {

using assets::TensorStorageType;
using test::error_of;

// Every runtime in this file runs on the CPU backend with one thread.
runtime::BackendOptions one_cpu_thread() {
    runtime::BackendOptions options;
    options.kind = runtime::BackendKind::Cpu;
    options.threads = 1;
    return options;
}

// Members are initialised in declaration order, not initialiser order. `dir` must come before
// `path`, which writes into `dir.path()`, and `model` must come before `path`, which serialises
// it. `weights` is loaded back from the written package, so the tests exercise the real loading
// path.
struct Package {
    explicit Package(testing::TestModelSpec spec = testing::small_model_spec())
        : model(testing::make_test_model(spec)),
          path(testing::write_test_package(model, dir.path())),
          weights(load_marblenet_weights(path)) {}
    test::TempDir dir;
    testing::TestModel model;
    std::filesystem::path path;
    std::shared_ptr<const MarbleNetWeights> weights;
};

// Gives frames × n_mels values that depend only on the seed, so the two runtimes compared in one
// test see identical input.
std::vector<float> random_features(std::int64_t frames, std::int64_t n_mels, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-6.0f, 4.0f);
    std::vector<float> out(static_cast<std::size_t>(frames * n_mels));
    for (float& v : out) v = dist(rng);
    return out;
}

TEST(MarbleNetFeatures, MatchTheReferenceLogMelPower) {
    testing::TestModelSpec spec = testing::small_model_spec();
    // With pad_to 16, 16000 samples at hop 160 give 16000 / 160 + 1 = 101 frames, which are padded
    // up to 7 × 16 = 112.
    spec.pad_to = 16;
    const Package package(spec);
    const std::vector<float> audio = testing::test_audio(16000, 16000);  // 101 frames -> 112
    const std::vector<float> features = compute_marblenet_features(audio, *package.weights, 1);
    const std::vector<float> expected = testing::reference_features(package.model, audio);
    ASSERT_EQ(features.size(), 112u * 16u);
    ASSERT_EQ(expected.size(), features.size());
    for (std::size_t i = 0; i < features.size(); ++i) ASSERT_NEAR(features[i], expected[i], 2e-3) << i;
    // Features are laid out frame by frame with 16 mels each, so the padding frames start at index
    // 101 × 16 and must be exactly zero.
    for (std::size_t i = 101 * 16; i < features.size(); ++i) ASSERT_EQ(features[i], 0.0f);

    // Silence is the log of the guard; one sample still makes one frame.
    for (float v : compute_marblenet_features(std::vector<float>(1600, 0.0f), *package.weights, 1)) {
        // Zeros here are padding frames: 1600 samples give 11 frames, padded to 16.
        if (v != 0.0f) {
            ASSERT_NEAR(v, -16.635532f, 1e-5f);
        }
    }
    // One sample makes one frame, padded to 16 frames × 16 mels.
    EXPECT_EQ(compute_marblenet_features({0.5f}, *package.weights, 1).size(), 16u * 16u);

    // A shortened copy of the weights makes the size checks fail without touching the shared
    // package.
    MarbleNetWeights broken = *package.weights;
    EXPECT_EQ(error_of([&] { compute_marblenet_features({}, broken, 1); }), "waveform is empty");
    broken.window.pop_back();
    EXPECT_EQ(error_of([&] { compute_marblenet_features(audio, broken, 1); }), "unexpected window size in checkpoint");
    broken = *package.weights;
    broken.filterbank.pop_back();
    EXPECT_EQ(error_of([&] { compute_marblenet_features(audio, broken, 1); }),
              "unexpected mel filterbank size in checkpoint");
}

TEST(MarbleNetRuntime, LogitsMatchTheReferenceInEveryWeightType) {
    const struct {
        const char* stored;
        TensorStorageType type;
        // Tolerances are looser for 16-bit and q8_0 storage because those types lose precision.
        float tolerance;  // on speech probabilities
    } cases[] = {
        {"F32", TensorStorageType::native, 2e-4f}, {"F32", TensorStorageType::f32, 2e-4f},
        {"F32", TensorStorageType::f16, 2e-2f},    {"F32", TensorStorageType::bf16, 4e-2f},
        {"F32", TensorStorageType::q8_0, 4e-2f},   {"BF16", TensorStorageType::native, 2e-2f},
        {"F16", TensorStorageType::native, 2e-2f},
    };
    const runtime::ExecutionBackend backend(one_cpu_thread());
    for (const auto& c : cases) {
        testing::TestModelSpec spec = testing::small_model_spec();
        spec.weight_dtype = c.stored;
        const Package package(spec);
        const std::int64_t frames = 90;
        const std::vector<float> features = random_features(frames, 16, 11);
        std::int64_t expected_frames = 0;
        // The reference reports its output frame count through `expected_frames`. The second
        // argument is the class count.
        const std::vector<float> expected =
            testing::reference_probabilities(testing::reference_logits(package.model, features, expected_frames), 2);

        // The third argument selects the storage type the runtime converts the weights into.
        MarbleNetRuntime runtime(package.weights, backend, c.type);
        const MarbleNetFrameLogits logits = runtime.infer_features(features, frames);
        ASSERT_EQ(logits.frames, expected_frames) << c.stored;
        ASSERT_EQ(logits.classes, 2);
        for (std::int64_t t = 0; t < logits.frames; ++t) {
            ASSERT_NEAR(marblenet_frame_probability(logits, t), expected[t], c.tolerance)
                << c.stored << " as " << tensor_storage_type_name(c.type) << " frame " << t;
        }
        // Storage as chosen: q8_0 only where the kernel width is a whole number of blocks.
        const MarbleNetBackendWeights& w = runtime.backend_weights();
        const ggml_type depthwise32 = w.blocks[1].separable_repeats[0].depthwise.params.weight.tensor->type;
        const ggml_type folded = w.blocks[3].repeats[0].params.weight.tensor->type;
        if (c.type == TensorStorageType::q8_0) {
            EXPECT_EQ(depthwise32, GGML_TYPE_Q8_0);
            EXPECT_EQ(folded, GGML_TYPE_F32);
        }
        // Native storage keeps the stored 16-bit type for the depthwise kernel, but the folded
        // convolution is still F32.
        if (c.type == TensorStorageType::native) {
            EXPECT_EQ(folded, GGML_TYPE_F32);
            EXPECT_EQ(depthwise32, std::string(c.stored) == "BF16"  ? GGML_TYPE_BF16
                                   : std::string(c.stored) == "F16" ? GGML_TYPE_F16
                                                                    : GGML_TYPE_F32);
        }
    }
}

TEST(MarbleNetRuntime, WindowsGiveExactlyTheSinglePassFrames) {
    const Package package;
    const runtime::ExecutionBackend backend(one_cpu_thread());
    MarbleNetRuntime whole(package.weights, backend, TensorStorageType::native);
    MarbleNetRuntime windowed(package.weights, backend, TensorStorageType::native);
    // Lengths 221, 333 and 602 all exceed one 220-frame window, so the windowed runtime must
    // stitch windows together. 333 is repeated to test the graph cache.
    windowed.set_window_frames(40);  // below the reach: windows of 220 frames
    EXPECT_EQ(windowed.geometry().stride, 2);
    std::int64_t builds = 0;
    for (const std::int64_t frames : {221, 333, 602, 333}) {
        const std::vector<float> features = random_features(frames, 16, static_cast<std::uint32_t>(frames));
        const MarbleNetFrameLogits a = whole.infer_features(features, frames);
        const MarbleNetFrameLogits b = windowed.infer_features(features, frames);
        ASSERT_EQ(a.frames, b.frames) << frames;
        ASSERT_EQ(a.values.size(), b.values.size());
        // The same arithmetic up to the matrix-product kernel ggml picks for
        // the product's size, which may round the last bit differently.
        for (std::size_t i = 0; i < a.values.size(); ++i) {
            // The bound is 1e-5 relative to the value, with a floor of 1e-5 absolute when |a| < 1.
            ASSERT_NEAR(a.values[i], b.values[i], 1e-5f * std::max(1.0f, std::fabs(a.values[i])))
                << frames << " at " << i;
        }
        // The count is taken after the last new length, so the repeated 333 must add no builds.
        if (frames == 602) builds = windowed.graph_builds();
    }
    // The window graphs are kept: the same length again builds nothing.
    EXPECT_EQ(windowed.graph_builds(), builds);
}

TEST(MarbleNetRuntime, GraphIsBuiltOncePerFrameCount) {
    const Package package;
    const runtime::ExecutionBackend backend(one_cpu_thread());
    MarbleNetRuntime runtime(package.weights, backend, TensorStorageType::native);
    const runtime::AudioBuffer audio{16000, 1, testing::test_audio(8000, 16000)};
    // 8000 samples give one frame count, so the second call reuses the graph and must give
    // bit-identical values.
    const MarbleNetFrameLogits first = runtime.infer(audio);
    const MarbleNetFrameLogits second = runtime.infer(audio);
    EXPECT_EQ(runtime.graph_builds(), 1);
    EXPECT_EQ(first.values, second.values);
    // 9000 samples give a different frame count, which needs a second graph.
    runtime.infer({16000, 1, testing::test_audio(9000, 16000)});
    EXPECT_EQ(runtime.graph_builds(), 2);
    EXPECT_EQ(error_of([&] { runtime.context_for(0); }), "frames must be positive");
    // One value cannot hold one frame of 16 mels.
    EXPECT_EQ(error_of([&] { runtime.infer_features({1.0f}, 1); }), "feature tensor size mismatch");
    EXPECT_EQ(error_of([&] { MarbleNetRuntime(nullptr, backend, TensorStorageType::native); }),
              "MarbleNet runtime requires weights");
}

TEST(MarbleNetRuntime, RefusesWeightsItsOperatorsCannotUse) {
    // A folded regular convolution with a kernel of 32 stays q8_0, which the
    // regular convolution cannot take: refused when the graph is built.
    testing::TestModelSpec spec = testing::small_model_spec();
    // Widening the last block's kernel to 32 makes its folded weights a whole Q8_0 block, so q8_0
    // storage keeps them quantised.
    spec.blocks.back().kernel = 32;
    const Package package(spec);
    const runtime::ExecutionBackend backend(one_cpu_thread());
    MarbleNetRuntime runtime(package.weights, backend, TensorStorageType::q8_0);
    // Construction succeeded; the refusal comes only from the first inference, when the graph is
    // built.
    EXPECT_EQ(error_of([&] { runtime.infer_features(random_features(64, 16, 1), 64); }),
              "FastConv1dModule does not support weight type with the current ggml conv path: q8_0");
    // The same model in f16 runs.
    MarbleNetRuntime f16(package.weights, backend, TensorStorageType::f16);
    EXPECT_GT(f16.infer_features(random_features(64, 16, 1), 64).frames, 0);
}

MarbleNetFrameLogits logits_of(std::int64_t classes, std::vector<float> values) {
    // The frame count is the number of values divided by the class count, so values must hold
    // whole frames.
    return {static_cast<std::int64_t>(values.size()) / classes, classes, std::move(values)};
}

TEST(MarbleNetSegments, RunsOfFramesAtOrAboveTheThreshold) {
    MarbleNetConfig config;
    config.sample_rate = 16000;
    config.hop_length = 160;
    // With stride 1 and hop 160, frame t covers samples 160t to 160(t + 1) at 16000 Hz.
    config.total_stride = 1;
    // Two classes: frames 10..19 speech (logit of class 1 higher).
    std::vector<float> values(2 * 30, 0.0f);
    for (int t = 0; t < 30; ++t) values[2 * t + (t >= 10 && t < 20 ? 1 : 0)] = 3.0f;
    const MarbleNetFrameLogits two = logits_of(2, values);
    // Each two-class frame has logits (0, 3) or (3, 0), so its speech probability is the softmax 1
    // / (1 + e^-3) ≈ 0.95 or its complement ≈ 0.05.
    const float p = 1.0f / (1.0f + std::exp(-3.0f));
    auto segments = marblenet_speech_segments(config, two, 16000, 0.5f, 1 << 20);
    ASSERT_EQ(segments.size(), 1u);
    // Frames 10 to 19 give 10 × 160 = 1600 to 20 × 160 = 3200.
    EXPECT_EQ(segments[0].start, 1600);
    EXPECT_EQ(segments[0].end, 3200);
    EXPECT_NEAR(segments[0].score, p, 1e-6);
    EXPECT_TRUE(segments[0].text.empty());
    // At 8000 Hz, sample positions scale by 8000 / 16000, giving 800 to 1600.
    segments = marblenet_speech_segments(config, two, 8000, 0.5f, 1 << 20);
    EXPECT_EQ(segments[0].start, 800);
    EXPECT_EQ(segments[0].end, 1600);
    // Clipped to the audio; a run wholly past its end is dropped.
    segments = marblenet_speech_segments(config, two, 16000, 0.5f, 2000);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].end, 2000);
    // With 1600 samples the run would start at the end of the audio, so nothing is left.
    EXPECT_TRUE(marblenet_speech_segments(config, two, 16000, 0.5f, 1600).empty());
    // A threshold of 0 takes every frame, one above 1 none.
    segments = marblenet_speech_segments(config, two, 16000, 0.0f, 1 << 20);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].end, 30 * 160);
    EXPECT_TRUE(marblenet_speech_segments(config, two, 16000, 1.5f, 1 << 20).empty());

    // One class: the sigmoid of the logit; a probability equal to the threshold
    // counts, and speech in the last frame closes at frames x step.
    const MarbleNetFrameLogits one = logits_of(1, {-4.0f, 0.0f, -4.0f, 2.0f});
    EXPECT_FLOAT_EQ(marblenet_frame_probability(one, 3), 1.0f / (1.0f + std::exp(-2.0f)));
    segments = marblenet_speech_segments(config, one, 16000, 0.5f, 1 << 20);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].start, 160);
    EXPECT_EQ(segments[0].end, 320);
    // Frame 1 has logit 0, whose sigmoid is exactly 0.5, which meets the threshold and gives 160
    // to 320. Frame 3 then gives 480 to 4 × 160 = 640.
    EXPECT_EQ(segments[0].score, 0.5f);
    EXPECT_EQ(segments[1].end, 640);
    // NaN never counts as speech.
    const MarbleNetFrameLogits nan = logits_of(1, {std::numeric_limits<float>::quiet_NaN()});
    // Even a threshold of −1, which every real probability meets, yields nothing for NaN.
    EXPECT_TRUE(marblenet_speech_segments(config, nan, 16000, -1.0f, 1 << 20).empty());
    // One class with no frames gives an empty result rather than an error.
    EXPECT_EQ(error_of([&] { marblenet_speech_segments(config, logits_of(1, {}), 16000, 0.5f, 1); }), "<no error>");
    // Built directly because `logits_of` would divide by zero classes.
    const MarbleNetFrameLogits none{0, 0, {}};
    EXPECT_EQ(error_of([&] { marblenet_speech_segments(config, none, 16000, 0.5f, 1); }),
              "MarbleNet VAD output must have at least one class");
}

}  // namespace
}  // namespace engine::models::marblenet_vad
