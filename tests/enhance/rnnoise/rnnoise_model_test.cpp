/*
 * Checks that the RNNoise model's whole-waveform denoise gives the same samples and VAD
 * probabilities as feeding the same audio through a streaming session one 480-sample frame at a
 * time. All tests use one shared synthetic model from the fixture. The helpers build a seeded
 * harmonic test signal, zero-pad it to whole frames and stream it, and compare two vectors within
 * a tolerance. The tests also cover output length, rejection of empty and NaN input, reuse of the
 * cached sequence graph, frame and null checks on sessions, reset, and refusal of null weights.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "enhance/rnnoise/rnnoise_model.h"
#include "support/error_text.h"
#include "support/rnnoise_model_fixture.h"
#include "support/temp_dir.h"

namespace {

using namespace engine::enhance;
using engine::test::error_of;
using korvel_test::rnnoise::shared_synthetic_model;

// Voiced-like audio: a harmonic tone with a slow envelope over noise.
std::vector<float> test_audio(std::size_t samples, std::uint32_t seed) {
    // The generator is seeded, so two calls with the same seed give identical samples.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = double(i) / 48000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * 3.14159265 * 3.0 * t);
        double v = 0.0;
        // Sums five harmonics of 180 Hz at amplitude 1/h, where sample i falls at time t = i /
        // 48000.
        for (int h = 1; h <= 5; ++h) v += std::sin(2.0 * 3.14159265 * 180.0 * h * t) / h;
        x[i] = static_cast<float>(0.2 * envelope * v) + noise(rng);
    }
    return x;
}

struct StreamedAudio {
    std::vector<float> samples;
    std::vector<float> vad;
};

StreamedAudio stream(RnnoiseStreamSession& session, const std::vector<float>& input) {
    std::vector<float> padded = input;
    // Rounds the length up to a multiple of 480. For example, 481 samples become (481 + 479) / 480
    // * 480 = 960, which is two frames.
    padded.resize((input.size() + 479) / 480 * 480, 0.0f);
    StreamedAudio out;
    out.samples.resize(padded.size());
    for (std::size_t f = 0; f < padded.size(); f += 480) {
        // Each frame gives one VAD value, so vad ends with one entry per padded frame.
        out.vad.push_back(session.process_frame(padded.data() + f, out.samples.data() + f, 480));
    }
    // Drops the padded tail so the streamed length matches the input length, which is what denoise
    // returns.
    out.samples.resize(input.size());
    return out;
}

void expect_close(const std::vector<float>& a, const std::vector<float>& b, float tolerance) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << i;
}

TEST(RnnoiseModelTest, DenoiseEqualsAFrameByFrameStream) {
    auto& model = shared_synthetic_model().model;
    // 64 frames fill one sequence chunk exactly, and 65 frames need a second chunk of one frame.
    for (std::size_t frames : {64u, 65u}) {
        SCOPED_TRACE(frames);
        // The seed is the frame count, so the two cases use different noise.
        const std::vector<float> input = test_audio(frames * 480, static_cast<std::uint32_t>(frames));
        const RnnoiseDenoiseResult result = model.denoise(input);
        EXPECT_EQ(result.sample_rate, 48000);
        ASSERT_EQ(result.samples.size(), input.size());
        ASSERT_EQ(result.vad_probabilities.size(), frames);
        // The whole first frame of the denoised output is expected to be exact zeros.
        for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(result.samples[i], 0.0f) << i;
        auto session = model.open_stream();
        const StreamedAudio streamed = stream(*session, input);
        // The 1e-5 tolerance allows for different float summation order between the sequence path
        // and the per-frame path.
        expect_close(result.samples, streamed.samples, 1e-5f);
        expect_close(result.vad_probabilities, streamed.vad, 1e-5f);
        double energy = 0.0;
        for (float v : result.samples) energy += double(v) * v;
        // Non-zero energy rules out an output of silence, which would match the stream trivially.
        EXPECT_GT(energy, 0.0);
    }
}

TEST(RnnoiseModelTest, OutputLengthFollowsTheInputAndFramesArePadded) {
    auto& model = shared_synthetic_model().model;
    const std::vector<float> input = test_audio(481, 7);
    // A single sample still makes one padded frame, so it yields one VAD value.
    const RnnoiseDenoiseResult one = model.denoise({0.25f});
    EXPECT_EQ(one.samples.size(), 1u);
    EXPECT_EQ(one.vad_probabilities.size(), 1u);
    const RnnoiseDenoiseResult two = model.denoise(input);
    EXPECT_EQ(two.samples.size(), 481u);
    // 481 samples round up to two frames.
    EXPECT_EQ(two.vad_probabilities.size(), 2u);
    for (float p : two.vad_probabilities) {
        EXPECT_GT(p, 0.0f);
        EXPECT_LT(p, 1.0f);
    }
    // The result binds to a MonoWaveform reference, so it carries the waveform fields directly.
    const MonoWaveform& waveform = two;
    EXPECT_EQ(waveform.sample_rate, 48000);
    EXPECT_EQ(error_of([&] { model.denoise({}); }), "RNNoise waveform input is empty");
    // One NaN spreads through the recurrent state to the whole output.
    std::vector<float> with_nan = input;
    // Index 100 lies inside the first frame.
    with_nan[100] = std::nanf("");
    EXPECT_EQ(error_of([&] { model.denoise(with_nan); }), "RNNoise output contains non-finite samples");
}

TEST(RnnoiseModelTest, SequenceGraphIsRebuiltOnlyForLongerChunks) {
    auto& fixture = shared_synthetic_model();
    RnnoiseWeights& weights = *fixture.model.weights();
    // Clearing the cached graph forces the next denoise to build a new one.
    weights.sequence_graph.reset();
    fixture.model.denoise(test_audio(10 * 480, 1));
    ASSERT_NE(weights.sequence_graph, nullptr);
    // Below the cap, the graph capacity equals the frame count of the call.
    EXPECT_EQ(weights.sequence_graph->capacity(), 10);
    const std::vector<float> long_input = test_audio(100 * 480, 2);
    fixture.model.denoise(long_input);
    // 100 frames exceed the cap, so the graph is built for 64 frames and the input runs in chunks.
    EXPECT_EQ(weights.sequence_graph->capacity(), 64);
    const RnnoiseSequenceGraph* cached = weights.sequence_graph.get();
    // A short call after a long one runs on the larger graph with zero rows.
    const std::vector<float> short_input = test_audio(10 * 480, 3);
    const RnnoiseDenoiseResult reused = fixture.model.denoise(short_input);
    // The pointer is unchanged, so the shorter call did not rebuild the graph.
    EXPECT_EQ(weights.sequence_graph.get(), cached);
    auto session = fixture.model.open_stream();
    // The padding rows behind the 10 real frames must leave the outputs the same as a stream's.
    expect_close(reused.samples, stream(*session, short_input).samples, 1e-5f);
}

TEST(RnnoiseModelTest, StreamRejectsWrongFramesAndResetRestoresAFreshSession) {
    auto& model = shared_synthetic_model().model;
    const std::vector<float> input = test_audio(6 * 480, 9);
    auto fresh = model.open_stream();
    // The reference output comes from a session that has seen nothing else.
    const StreamedAudio expected = stream(*fresh, input);

    auto session = model.open_stream();
    std::vector<float> out(480, 0.0f);
    // 479 is one sample short of the 480-sample frame.
    EXPECT_EQ(error_of([&] { session->process_frame(input.data(), out.data(), 479); }),
              "RNNoise audio frame size mismatch");
    EXPECT_EQ(error_of([&] { session->process_frame(nullptr, out.data(), 480); }),
              "RNNoise audio frame session is not initialized");
    // A feature row needs 65 values, so 64 is refused.
    EXPECT_EQ(error_of([&] { session->run_frame_features(input.data(), 64); }), "RNNoise frame feature size mismatch");
    // The rejected calls changed nothing.
    const StreamedAudio after_errors = stream(*session, input);
    // Exact equality is required, because each error must be raised before any session state
    // changes.
    EXPECT_EQ(after_errors.samples, expected.samples);
    EXPECT_EQ(after_errors.vad, expected.vad);

    // A session advanced by audio and by features alone, then reset.
    std::vector<float> features(65, 0.5f);
    session->run_frame_features(features.data(), 65);
    // reset must clear the state left by both the streamed audio and the feature-only step.
    session->reset();
    const StreamedAudio after_reset = stream(*session, input);
    EXPECT_EQ(after_reset.samples, expected.samples);
    EXPECT_EQ(after_reset.vad, expected.vad);
}

TEST(RnnoiseModelTest, MissingWeightsAreRefused) {
    EXPECT_EQ(error_of([] { RnnoiseModel model(nullptr); }), "RNNoise model requires weights");
    EXPECT_EQ(error_of([] { RnnoiseStreamSession session(nullptr); }), "RNNoise streaming session requires weights");
    // A null pointer gives the default configuration instead of an error.
    EXPECT_EQ(rnnoise_config_of(nullptr).gru_size, 384);
    EXPECT_TRUE(rnnoise_weight_path_of(nullptr).empty());
}

}  // namespace
