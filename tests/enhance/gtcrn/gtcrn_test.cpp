/*
 * Runs the whole GTCRN model on the CPU with generated weights: streaming frames against a
 * plain-loop reference network including every cached state, whole-waveform denoising against
 * frame-by-frame streaming through an STFT, session reset and move, loading from three file forms,
 * and refusal of bad weights, frames and inputs. One weight set is generated, written as
 * safetensors into a temporary directory and loaded once for the suite; tests needing other files
 * copy or rewrite it. Sessions come from the shared model and keep their own history, so each test
 * creates new ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "audio/stft.h"
#include "enhance/gtcrn/gtcrn_blocks.h"
#include "enhance/gtcrn/gtcrn_model.h"
#include "support/error_text.h"
#include "support/gtcrn_reference.h"
#include "support/gtcrn_test_weights.h"
#include "support/temp_dir.h"

namespace engine::enhance {
namespace {

using test::error_of;

// CPU backend options used by the loads here that pass options; the loads with default options
// below must still agree bit for bit.
runtime::BackendOptions one_thread() { return runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 1}; }

std::vector<float> random_values(std::size_t count, std::uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// Tolerance grows with the expected magnitude: 2e-3 allows 0.022 around 10 and 0.002 around 0. An
// ASSERT here returns only from this helper, so the calling test goes on after a failure.
void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                  const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], tolerance * (1.0f + std::fabs(expected[i]))) << what << " at " << i;
    }
}

// One generated weight file and the model loaded from it, shared by the suite.
class GTCRN : public ::testing::Test {
protected:
    // Order matters: weights are generated with seed 26, written into the directory, and the model
    // is loaded from that file; TearDownTestSuite frees in reverse, the directory object last.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        weights_ = new test::GTCRNTestWeights(test::make_gtcrn_test_weights(26));
        path_ = new std::filesystem::path(test::write_gtcrn_safetensors(*weights_, dir_->path()));
        model_ = new GTCRNModel(load_gtcrn(*path_, one_thread()));
    }
    static void TearDownTestSuite() {
        delete model_;
        delete path_;
        delete weights_;
        delete dir_;
    }

    static test::TempDir* dir_;
    static test::GTCRNTestWeights* weights_;
    static std::filesystem::path* path_;
    static GTCRNModel* model_;
};

test::TempDir* GTCRN::dir_ = nullptr;
test::GTCRNTestWeights* GTCRN::weights_ = nullptr;
std::filesystem::path* GTCRN::path_ = nullptr;
GTCRNModel* GTCRN::model_ = nullptr;

TEST_F(GTCRN, FramesAndHistoryMatchThePlainLoopNetwork) {
    auto session = model_->create_streaming_session();
    test::GTCRNReferenceHistory reference = test::gtcrn_reference_zero_history();
    std::vector<float> output;
    // Enough frames for every cache slot (up to ten frames back) to hold non-zero history.
    for (std::uint32_t frame = 0; frame < 12; ++frame) {
        // A frame interleaves the real and imaginary parts of each bin, here drawn in [-2, 2].
        const std::vector<float> input = random_values(kGTCRNFrameFloats, 100 + frame, 2.0f);
        session->process_frame(input, output);
        // The reference advances its own history on every frame, so the last comparison depends on
        // all eleven frames before it.
        const std::vector<float> expected = test::gtcrn_reference_frame(*weights_, input, reference);
        // Only the first two frames and the last are compared; the frames between still advance
        // both histories.
        if (frame < 2 || frame == 11) expect_close(output, expected, 2e-3f, "frame");
    }
    const GTCRNStreamState& history = *session->stream_state();
    // Each slot holds its frame count times 528 floats: slots of 2, 4 and 10 frames give 1056,
    // 2112 and 5280.
    const std::size_t cache_sizes[6] = {1056, 2112, 5280, 5280, 2112, 1056};
    for (std::size_t slot = 0; slot < 6; ++slot) {
        EXPECT_EQ(history.conv_caches[slot].size(), cache_sizes[slot]);
        expect_close(history.conv_caches[slot], reference.conv_caches[slot], 2e-3f, "conv cache");
        expect_close(history.tra_states[slot], reference.tra_states[slot], 2e-3f, "tra state");
    }
    for (std::size_t i = 0; i < 2; ++i)
        expect_close(history.inter_states[i], reference.inter_states[i], 2e-3f, "inter");
}

TEST_F(GTCRN, ZeroFrameWithZeroHistoryGivesZero) {
    auto session = model_->create_streaming_session();
    std::vector<float> output;
    // Exact equality: a zero frame on fresh history must give exactly zero, not just something
    // small.
    session->process_frame(std::vector<float>(kGTCRNFrameFloats, 0.0f), output);
    EXPECT_EQ(output, std::vector<float>(kGTCRNFrameFloats, 0.0f));
}

TEST_F(GTCRN, StreamingFrameByFrameEqualsDenoise) {
    // One second at 16 kHz: noise up to 0.1 plus a sine of amplitude 0.5.
    std::vector<float> samples = random_values(16000, 7, 0.1f);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += 0.5f * std::sin(0.05f * static_cast<float>(i));

    const MonoWaveform denoised = model_->denoise(samples);
    EXPECT_EQ(denoised.sample_rate, 16000);
    ASSERT_EQ(denoised.samples.size(), 16000u);
    // A second call must give identical samples, so no state may survive between denoise calls.
    EXPECT_EQ(model_->denoise(samples).samples, denoised.samples) << "no history carried between calls";

    audio::StftConfig config;
    config.n_fft = 512;
    config.hop_length = 256;
    config.win_length = 512;
    // Frames of 512 points with a 256-sample hop and gtcrn_window; 16000 samples must give 63
    // frames.
    const audio::FloatTensor spectrum = audio::compute_stft(samples, gtcrn_window(), 1, 16000, config, 1);
    const std::int64_t frames = spectrum.shape.at(2);
    ASSERT_EQ(frames, 63);
    auto session = model_->create_streaming_session();
    std::vector<float> enhanced(spectrum.values.size()), in(kGTCRNFrameFloats), out;
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t k = 0; k < kGTCRNBins; ++k) {
            // The spectrum is bin-major, [(k * frames + t) * 2 + c], while a session frame is 2k +
            // c; e.g. the real part of bin 3 in frame 10 sits at (3 * 63 + 10) * 2 = 398.
            for (int c = 0; c < 2; ++c) in[2 * k + c] = spectrum.values[(k * frames + t) * 2 + c];
        }
        session->process_frame(in, out);
        for (std::int64_t k = 0; k < kGTCRNBins; ++k) {
            // Scatters the enhanced frame back into the same bin-major layout for the inverse
            // STFT.
            for (int c = 0; c < 2; ++c) enhanced[(k * frames + t) * 2 + c] = out[2 * k + c];
        }
    }
    const audio::FloatTensor streamed =
        audio::compute_istft(enhanced, gtcrn_window(), 1, kGTCRNBins, frames, 16000, config, 1);
    // Frame-by-frame streaming followed by the inverse STFT must reproduce denoise to a relative
    // 1e-6.
    expect_close(streamed.values, denoised.samples, 1e-6f, "streamed");

    float energy = 0.0f;
    for (float v : denoised.samples) energy += v * v;
    // Non-zero energy rules out a silent output that would match a silent denoise trivially.
    EXPECT_GT(energy, 0.0f);
    for (float v : denoised.samples) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(GTCRN, ResetReturnsToAFreshSession) {
    auto fresh = model_->create_streaming_session();
    auto used = model_->create_streaming_session();
    std::vector<float> out;
    for (std::uint32_t i = 0; i < 3; ++i) used->process_frame(random_values(kGTCRNFrameFloats, 900 + i, 1.0f), out);
    // After reset the used session must match a fresh one bit for bit, so any history left behind
    // would show.
    used->reset();
    for (std::uint32_t i = 0; i < 3; ++i) {
        const std::vector<float> input = random_values(kGTCRNFrameFloats, 50 + i, 1.0f);
        std::vector<float> a, b;
        fresh->process_frame(input, a);
        used->process_frame(input, b);
        EXPECT_EQ(a, b) << "frame " << i;
    }
}

TEST_F(GTCRN, LoadsTheSameWeightsFromEveryFileForm) {
    const std::vector<float> input = random_values(kGTCRNFrameFloats, 3, 1.0f);
    std::vector<float> expected;
    // Output from the safetensors-loaded model; the sharded and GGUF files written from the same
    // weights must give identical output.
    model_->create_streaming_session()->process_frame(input, expected);
    for (const std::filesystem::path& path :
         {test::write_gtcrn_sharded(*weights_, dir_->path()), test::write_gtcrn_gguf(*weights_, dir_->path())}) {
        const GTCRNModel model = load_gtcrn(path);
        std::vector<float> output;
        model.create_streaming_session()->process_frame(input, output);
        EXPECT_EQ(output, expected) << path;
    }
}

TEST_F(GTCRN, LoaderRejectsMissingAndMisshapenTensors) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> shape;  // empty: drop the tensor
        std::string message;
    };
    const Case cases[] = {
        {"decoder.de_convs.1.depth_bn.__bn_scale", {}, "missing tensor: decoder.de_convs.1.depth_bn.__bn_scale"},
        {"decoder.de_convs.3.conv.__stream_weight", {}, "missing tensor: decoder.de_convs.3.conv.__stream_weight"},
        {"erb.erb_fc.weight", {192, 64}, "tensor shape mismatch for erb.erb_fc.weight"},
        // The network's sizes are fixed: a tensor of none in one dimension is
        // refused like any other size.
        {"erb.ierb_fc.weight", {0, 64}, "tensor shape mismatch for erb.ierb_fc.weight"},
        {"encoder.en_convs.0.conv.weight", {16, 9, 1, 0}, "tensor shape mismatch for encoder.en_convs.0.conv.weight"},
        {"encoder.en_convs.2.tra.att_gru.weight_hh_l0",
         {48, 0},
         "tensor shape mismatch for encoder.en_convs.2.tra.att_gru.weight_hh_l0"},
        {"dpgrnn1.intra_ln.weight", {0, 16}, "tensor shape mismatch for dpgrnn1.intra_ln.weight"},
        {"dpgrnn2.inter_rnn.rnn1.weight_ih_l0",
         {24, 9},
         "tensor shape mismatch for dpgrnn2.inter_rnn.rnn1.weight_ih_l0"},
        {"encoder.en_convs.1.act.weight", {0}, "tensor shape mismatch for encoder.en_convs.1.act.weight"},
        {"decoder.de_convs.4.bn.__bn_scale", {0}, "tensor shape mismatch for decoder.de_convs.4.bn.__bn_scale"},
    };
    for (const Case& c : cases) {
        // Each case edits its own copy of the shared weights; a reshaped tensor is resized to its
        // new element count, new elements 0.5, so its data matches the new shape.
        test::GTCRNTestWeights weights = *weights_;
        if (c.shape.empty()) {
            weights.erase(c.name);
        } else {
            test::GTCRNTestTensor& t = weights.at(c.name);
            t.shape = c.shape;
            std::int64_t count = 1;
            for (std::int64_t d : c.shape) count *= d;
            t.values.resize(static_cast<std::size_t>(count), 0.5f);
        }
        test::TempDir dir;
        const std::filesystem::path path = test::write_gtcrn_safetensors(weights, dir.path());
        // Loading and a two-sample denoise share one error_of, so the error may come from either;
        // only that the message contains the expected text is checked.
        EXPECT_NE(error_of([&] {
                      load_gtcrn(path, one_thread()).denoise({0.5f, -0.25f});
                  }).find(c.message),
                  std::string::npos)
            << c.name;
    }
    // The last decoder block has no PReLU slope, and none is asked for.
    EXPECT_EQ(weights_->count("decoder.de_convs.4.act.weight"), 0u);
}

TEST_F(GTCRN, RefusesBadFramesAndInputsWithoutTouchingHistory) {
    auto session = model_->create_streaming_session();
    std::vector<float> out;
    // One frame first, so the snapshot comes from a session that has run.
    session->process_frame(random_values(kGTCRNFrameFloats, 1, 1.0f), out);
    const std::vector<float> before = session->stream_state()->inter_states[0];

    std::vector<float> frame(kGTCRNFrameFloats, 0.1f), output(kGTCRNFrameFloats);
    // The pointer form refuses a null output or a null input with the not-initialized message.
    EXPECT_EQ(error_of([&] { session->process_frame(frame.data(), frame.size(), nullptr, 514); }),
              "GTCRN streaming session is not initialized");
    EXPECT_EQ(error_of([&] { session->process_frame(nullptr, 514, output.data(), output.size()); }),
              "GTCRN streaming session is not initialized");
    for (std::size_t in_count : {std::size_t{513}, std::size_t{514}}) {
        // A short input (513 in, 514 out) and a short output (514 in, 257 out) are both refused
        // with the same message.
        const std::size_t out_count = in_count == 514 ? 257 : 514;
        std::vector<float> small_in(in_count, 0.0f), small_out(out_count);
        EXPECT_EQ(error_of([&] {
                      session->process_frame(small_in.data(), small_in.size(), small_out.data(), small_out.size());
                  }),
                  "GTCRN streaming frame must hold 514 floats (257 complex bins)");
    }
    // None of the refused calls may change the stored inter state.
    EXPECT_EQ(session->stream_state()->inter_states[0], before);

    EXPECT_EQ(error_of([&] { model_->denoise({}); }), "GTCRN waveform input is empty");
    EXPECT_EQ(error_of([&] { model_->denoise({0.5f}); }), "GTCRN waveform input needs at least two samples");
    // Two samples are the smallest accepted input and come back as two.
    const MonoWaveform two = model_->denoise({0.5f, -0.25f});
    EXPECT_EQ(two.samples.size(), 2u);
    EXPECT_EQ(error_of([&] {
                  // A NaN input is not refused up front; it is caught when the output holds
                  // non-finite samples.
                  model_->denoise({0.5f, std::nanf(""), -0.25f, 0.1f});
              }),
              "GTCRN output contains non-finite samples");

    // After the move the source session holds no state, so reset and process_frame on it fail
    // instead of running.
    GTCRNStreamingSession moved(std::move(*session));
    EXPECT_EQ(error_of([&] { session->reset(); }), "GTCRN streaming session is not initialized");
    EXPECT_EQ(error_of([&] { session->process_frame(frame, output); }), "GTCRN streaming session is not initialized");
    EXPECT_EQ(error_of([] { GTCRNModel(nullptr); }), "GTCRN model requires state");
    EXPECT_EQ(error_of([] { GTCRNStreamingSession(nullptr); }), "GTCRN streaming session requires model state");
    EXPECT_EQ(error_of([] { GTCRNModel().create_streaming_session(); }), "GTCRN model is not initialized");
    EXPECT_EQ(error_of([] { GTCRNModel().denoise({0.1f, 0.2f}); }), "GTCRN model is not initialized");
}

TEST(GTCRNBlocks, CacheSlotsAndGroupChecks) {
    // Frames per cache slot: 2, 4 and 10, then the same in reverse.
    const std::int64_t frames[6] = {2, 4, 10, 10, 4, 2};
    for (std::int64_t slot = 0; slot < 6; ++slot) EXPECT_EQ(gtcrn_cache_slot_frames(slot), frames[slot]);
    for (std::int64_t slot : {-1, 6}) {
        // -1 and 6 lie just outside the valid slots 0 to 5.
        EXPECT_EQ(error_of([&] { gtcrn_cache_slot_frames(slot); }), "GTCRN cache slot out of range");
    }
    // no_alloc is true: the conv's shape check runs without any tensor data.
    ggml_init_params params{1 << 20, nullptr, true};
    ggml_context* ctx = ggml_init(params);
    GTCRNConvLayer layer;
    layer.in_channels = 16;
    layer.out_channels = 2;
    layer.kernel_w = 5;
    layer.groups = 4;
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 33, 16);
    GTCRNConstants consts(ctx);
    // With 16 input and 2 output channels, kernel width 5 and 4 groups on a 33 by 16 input, the
    // grouped conv is refused by its shape check.
    EXPECT_EQ(error_of([&] { gtcrn_frequency_conv(consts, x, layer, GTCRNBatchNorm{}, 1, 2, 2); }),
              "GTCRN grouped conv shape mismatch");
    ggml_free(ctx);
}

}  // namespace
}  // namespace engine::enhance
