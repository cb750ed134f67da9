/*
 * Tests the Qwen3 ASR audio encoder in four areas: the frame-to-token count rule, the planning of
 * chunks, windows and the attention mask, the sinusoid positional table, and weight loading, and
 * it checks the encoder's output against a plain-loop reference. Most tests write a synthetic
 * package to a temporary directory, load its assets and build a CPU execution backend before they
 * construct an encoder or load weights. The helpers make seeded random features, turn package
 * options into the reference's shape, and compare outputs with a relative error that reports only
 * the worst element.
 */
#include "models/qwen3_asr/qwen3_asr_audio_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/safetensors_format.h"
#include "assets/tensor_codec.h"
#include "models/qwen3_asr/qwen3_asr_reference.h"
#include "models/qwen3_asr/qwen3_asr_test_assets.h"
#include "support/error_text.h"
#include "support/qwen3_asr_test_package.h"
#include "support/temp_dir.h"

namespace engine::models::qwen3_asr {
namespace {

using test::Qwen3ASRTestPackageOptions;

// Values are drawn from [-1, 1.5) with a fixed seed, so the same seed always gives the same
// features, which the graph-reuse test depends on. There are mels * frames values, laid out one
// row of frames per mel, as the frontend test reads them. The mask is all ones, and the token
// count comes from the same rule the encoder checks, so encode accepts the features unless a test
// changes a field on purpose.
Qwen3ASRAudioFeatures random_features(std::int64_t mels, std::int64_t frames, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.5f);
    Qwen3ASRAudioFeatures features;
    features.values.resize(static_cast<std::size_t>(mels * frames));
    for (float& v : features.values) v = dist(rng);
    features.frame_mask.assign(static_cast<std::size_t>(frames), 1);
    features.n_mels = mels;
    features.n_frames = frames;
    features.audio_token_count = qwen3_asr_audio_token_count(frames);
    return features;
}

// Copies the package options field by field into the reference's shape, so the reference and the
// encoder describe the same model.
testref::EncoderShape shape_of(const Qwen3ASRTestPackageOptions& o) {
    testref::EncoderShape s;
    s.mels = o.num_mel_bins;
    s.hidden = o.downsample_hidden_size;
    s.width = o.d_model;
    s.heads = o.encoder_attention_heads;
    s.ffn = o.encoder_ffn_dim;
    s.output = o.output_dim;
    s.layers = o.encoder_layers;
    s.n_window = o.n_window;
    s.n_window_infer = o.n_window_infer;
    return s;
}

// Weight prefixes depend on the layout. Flat packages keep the tower under model.audio_tower and
// the projector under model.multi_modal_projector, with linear_1 and linear_2. Nested packages
// keep both under thinker.audio_tower, with proj1 and proj2. The reference reads every weight back
// as f32 through the assets.
std::vector<float> reference_output(const Qwen3ASRAssets& assets, const Qwen3ASRTestPackageOptions& o,
                                    const Qwen3ASRAudioFeatures& features) {
    const std::string tower = o.flat_layout ? "model.audio_tower" : "thinker.audio_tower";
    const std::string projector = o.flat_layout ? "model.multi_modal_projector" : tower;
    const auto read = [&](const std::string& name) { return assets.weights->read_f32(name); };
    return testref::encoder(features.values, features.n_frames, shape_of(o), tower,
                            projector + (o.flat_layout ? ".linear_1" : ".proj1"),
                            projector + (o.flat_layout ? ".linear_2" : ".proj2"), read);
}

// The error is scaled by 1 + |expected|, so values near zero are judged almost absolutely and
// large values relatively. For example, expected 100 and actual 100.02 give 0.02 / 101, about
// 2e-4. Only the largest error and its index are kept.
void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    double worst = 0.0;
    std::size_t where = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double error = std::abs(double(actual[i]) - expected[i]) / (1.0 + std::abs(double(expected[i])));
        if (!(error <= worst)) {
            worst = error;
            where = i;
        }
    }
    // One expectation covers the whole vector, and its message names the worst index with both
    // values.
    EXPECT_LE(worst, tolerance) << "at " << where << ": " << actual[where] << " vs " << expected[where];
}

// A 64 MiB graph arena for encoders that must succeed; the Errors test shows that 1 MiB is too
// small even for one layer.
constexpr std::uint64_t kArena = 64ull << 20;

// The table follows one rule: each full 100-frame chunk gives 13 tokens, and a remainder of r
// frames is halved three times, rounding up each time. For example, 9 → 5 → 3 → 2, 101 = 100 + 1
// gives 13 + 1 = 14, 250 = 100 + 100 + 50 gives 13 + 13 + 7 = 33, and 3000 gives 30 × 13 = 390.
// Zero frames are refused.
TEST(Qwen3ASRAudioTokens, CountRule) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> table{{1, 1},    {8, 1},    {9, 2},    {99, 13},
                                                                   {100, 13}, {101, 14}, {250, 33}, {3000, 390}};
    for (const auto& [frames, tokens] : table) EXPECT_EQ(qwen3_asr_audio_token_count(frames), tokens) << frames;
    EXPECT_EQ(test::error_of([] { qwen3_asr_audio_token_count(0); }),
              "Qwen3 ASR requires positive feature frame count");
}

// With n_window 50 the chunks hold 100 frames, so 250 frames split into 100, 100 and 50, giving
// 13, 13 and 7 tokens. conv_frames is the token count of the largest chunk, and window_tokens is
// 13 × (800 / 100) = 104. The 33 tokens fit in one window.
TEST(Qwen3ASREncoderLayout, ChunksWindowsAndMask) {
    Qwen3ASRAudioConfig audio;
    audio.n_window = 50;
    audio.n_window_infer = 800;
    audio.max_source_positions = 1500;
    const Qwen3ASREncoderLayout short_audio = plan_qwen3_asr_encoder_layout(audio, 250);
    EXPECT_EQ(short_audio.chunk_lengths, (std::vector<std::int64_t>{100, 100, 50}));
    EXPECT_EQ(short_audio.chunk_tokens, (std::vector<std::int64_t>{13, 13, 7}));
    EXPECT_EQ(short_audio.max_chunk_frames, 100);
    EXPECT_EQ(short_audio.conv_frames, 13);
    EXPECT_EQ(short_audio.total_tokens, 33);
    EXPECT_EQ(short_audio.window_tokens, 104);
    EXPECT_EQ(short_audio.window_lengths, (std::vector<std::int64_t>{33}));

    // 390 tokens split into three full windows of 104 and a remainder of 390 − 312 = 78.
    const Qwen3ASREncoderLayout long_audio = plan_qwen3_asr_encoder_layout(audio, 3000);
    EXPECT_EQ(long_audio.total_tokens, 390);
    EXPECT_EQ(long_audio.window_lengths, (std::vector<std::int64_t>{104, 104, 104, 78}));
    // The mask is a 390 × 390 row-major matrix: 0 where the row and column tokens share a window
    // and -inf across windows. It is sampled every 7th row and every 5th column.
    const std::vector<float> mask = build_window_mask(390, long_audio.window_lengths);
    for (std::int64_t r = 0; r < 390; r += 7) {
        for (std::int64_t c = 0; c < 390; c += 5) {
            const bool same_window = r / 104 == c / 104;
            EXPECT_EQ(mask[static_cast<std::size_t>(r * 390 + c)],
                      same_window ? 0.0f : -std::numeric_limits<float>::infinity());
        }
    }
    // Splits into equal pieces with the remainder last: 7 in pieces of 3 gives 3, 3, 1.
    EXPECT_EQ(split_lengths(7, 3), (std::vector<std::int64_t>{3, 3, 1}));
    // Window lengths must sum to the token count exactly; 2 + 2 covers only 4 of 5 tokens.
    EXPECT_EQ(test::error_of([] {
                  build_window_mask(5, {2, 2});
              }),
              "Qwen3 ASR audio attention windows do not cover all tokens");

    // 250 frames give 33 tokens, one more than the 32 allowed positions.
    audio.max_source_positions = 32;
    EXPECT_EQ(test::error_of([&] { plan_qwen3_asr_encoder_layout(audio, 250); }),
              "Qwen3 ASR audio encoder token count exceeds max_source_positions");
    audio.max_source_positions = 1500;
    audio.n_window_infer = 50;  // fewer frames than one chunk: no whole chunk per window
    EXPECT_EQ(test::error_of([&] { plan_qwen3_asr_encoder_layout(audio, 250); }),
              "Qwen3 ASR audio attention window lengths require positive sizes");
    audio.n_window = 60;  // the fixed token rule asks more of a 120-frame chunk than it has
    audio.n_window_infer = 800;
    // Only the part of the message about n_window is checked.
    EXPECT_NE(test::error_of([&] { plan_qwen3_asr_encoder_layout(audio, 250); }).find("n_window must be 50"),
              std::string::npos);
}

// A table with 3 positions and 8 channels stores sines in channels 0–3 and cosines in channels 4–7
// of each row. Row 0 is therefore 0s then 1s, and row 1 starts with sin(1) and cos(1) because the
// first frequency is 1.
TEST(Qwen3ASREncoderWeights, SinusoidTable) {
    const std::vector<float> table = qwen3_asr_sinusoid_table(3, 8);
    for (std::int64_t j = 0; j < 4; ++j) {
        EXPECT_EQ(table[static_cast<std::size_t>(j)], 0.0f);
        EXPECT_EQ(table[static_cast<std::size_t>(4 + j)], 1.0f);
    }
    EXPECT_FLOAT_EQ(table[8], std::sin(1.0f));
    EXPECT_FLOAT_EQ(table[12], std::cos(1.0f));
    // The last frequency of a row is 1/10000.
    EXPECT_FLOAT_EQ(table[16 + 3], static_cast<float>(std::sin(2.0 / 10000.0)));
    // Odd channel counts and counts below 4 are refused with separate messages.
    EXPECT_EQ(test::error_of([] { qwen3_asr_sinusoid_table(4, 7); }),
              "Qwen3 ASR audio positional embedding requires even channel count");
    EXPECT_EQ(test::error_of([] { qwen3_asr_sinusoid_table(4, 2); }),
              "Qwen3 ASR audio positional embedding requires at least 4 channels");
    // Mel rows shrink by a factor of 8 through the convolutions: 128 → 16 and 80 → 10.
    EXPECT_EQ(qwen3_asr_conv_output_rows(128), 16);
    EXPECT_EQ(qwen3_asr_conv_output_rows(80), 10);
}

// Encoder output against the plain-loop reference for 0.1 s, 2.5 s and 30 s
// of features, in both tensor layouts and all three stored types.
TEST(Qwen3ASRAudioEncoder, MatchesReference) {
    // Tolerance grows as stored precision falls: 2e-4 for F32, 2e-2 for F16 and 6e-2 for BF16.
    // Only the nested F32 case runs all three lengths.
    struct Case {
        bool flat;
        const char* dtype;
        double tolerance;
        std::vector<std::int64_t> frames;
    };
    const std::vector<Case> cases{{false, "F32", 2e-4, {50, 250, 3000}},
                                  {true, "F32", 2e-4, {250}},
                                  {false, "F16", 2e-2, {250}},
                                  {true, "BF16", 6e-2, {250}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flat ? "flat " : "nested ") + c.dtype);
        // Each case writes its own package in a fresh directory and runs on a two-thread CPU
        // backend. The encoder keeps the native storage type, so the weights stay in the stored
        // dtype.
        test::TempDir dir;
        Qwen3ASRTestPackageOptions o;
        o.flat_layout = c.flat;
        o.dtype = c.dtype;
        test::write_qwen3_asr_test_package(dir.path(), o);
        const auto assets = test_assets(dir.path());
        runtime::ExecutionBackend backend(runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 2});
        Qwen3ASRAudioEncoder encoder(assets, &backend, kArena, assets::TensorStorageType::native);
        for (std::int64_t frames : c.frames) {
            SCOPED_TRACE(frames);
            const Qwen3ASRAudioFeatures features =
                random_features(o.num_mel_bins, frames, 11u + static_cast<std::uint32_t>(frames));
            const AudioEmbeddings embeddings = encoder.encode(features);
            // The token count must match the rule used in the features, and the width must match
            // the projector's output_dim.
            EXPECT_EQ(embeddings.tokens, features.audio_token_count);
            EXPECT_EQ(embeddings.hidden, o.output_dim);
            expect_close(embeddings.values, reference_output(*assets, o, features), c.tolerance);
        }
    }
}

// A one-layer package on a one-thread CPU backend.
class OneLayerEncoderTest : public ::testing::Test {
protected:
    // Writes a default package cut to one encoder layer and loads its assets before each test; dir
    // is declared first, so it outlives nothing that reads from it.
    void SetUp() override {
        Qwen3ASRTestPackageOptions o;
        o.encoder_layers = 1;
        test::write_qwen3_asr_test_package(dir.path(), o);
        assets = test_assets(dir.path());
    }
    test::TempDir dir;
    std::shared_ptr<const Qwen3ASRAssets> assets;
    runtime::ExecutionBackend backend{runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 1}};
};

// The graph is built lazily on the first encode. A second encode with the same frame count returns
// the same graph object and bit-identical values for the same seed. A different frame count (130)
// rebuilds the graph with the new layout.
TEST_F(OneLayerEncoderTest, ReusesGraphForSameFrameCount) {
    Qwen3ASRAudioEncoder encoder(assets, &backend, kArena, assets::TensorStorageType::f16);
    EXPECT_EQ(encoder.graph(), nullptr);
    const AudioEmbeddings first = encoder.encode(random_features(16, 120, 1));
    const Qwen3ASRAudioEncoderGraph* graph = encoder.graph();
    ASSERT_NE(graph, nullptr);
    EXPECT_LE(graph->context_used_bytes(), graph->context_bytes());
    const AudioEmbeddings again = encoder.encode(random_features(16, 120, 1));
    EXPECT_EQ(encoder.graph(), graph);
    EXPECT_EQ(again.values, first.values);
    encoder.encode(random_features(16, 130, 2));
    EXPECT_EQ(encoder.graph()->layout().frames, 130);
}

// The constructor refuses null assets and a zero arena. encode then checks three things in turn: a
// token count of 12 where the rule gives 13 for 100 frames, 12 mels where the package has 16, and
// one value fewer than mels × frames.
TEST_F(OneLayerEncoderTest, Errors) {
    EXPECT_EQ(
        test::error_of([&] { Qwen3ASRAudioEncoder(nullptr, &backend, kArena, assets::TensorStorageType::native); }),
        "Qwen3 ASR audio encoder requires assets");
    EXPECT_EQ(test::error_of([&] { Qwen3ASRAudioEncoder(assets, &backend, 0, assets::TensorStorageType::native); }),
              "Qwen3 ASR audio encoder graph arena must be non-zero");

    Qwen3ASRAudioEncoder encoder(assets, &backend, kArena, assets::TensorStorageType::native);
    Qwen3ASRAudioFeatures features = random_features(16, 100, 3);
    features.audio_token_count = 12;
    EXPECT_EQ(test::error_of([&] { encoder.encode(features); }), "Qwen3 ASR audio encoder token count mismatch");
    features = random_features(12, 100, 3);
    EXPECT_EQ(test::error_of([&] { encoder.encode(features); }), "Qwen3 ASR audio encoder feature shape mismatch");
    features = random_features(16, 100, 3);
    features.values.pop_back();
    EXPECT_EQ(test::error_of([&] { encoder.encode(features); }),
              "Qwen3 ASR audio encoder feature value count mismatch");
    // A failed run keeps the encoder usable.
    EXPECT_EQ(encoder.encode(random_features(16, 100, 3)).tokens, 13);

    // The arena bounds the graph context instead of running out inside ggml.
    Qwen3ASRAudioEncoder tight(assets, &backend, 1u << 20, assets::TensorStorageType::native);
    // The failure is reported as an error from the encoder, and the failed graph is not kept, so
    // graph() stays null.
    EXPECT_NE(test::error_of([&] {
                  tight.encode(random_features(16, 100, 3));
              }).find("Qwen3 ASR audio encoder graph arena is too small"),
              std::string::npos);
    EXPECT_EQ(tight.graph(), nullptr);
}

// For both layouts, a BF16 package is loaded with f16 storage: matrix weights such as conv2d1
// become F16, while biases stay F32. The shapes checked are for the default test package with one
// layer.
TEST(Qwen3ASREncoderWeights, NamesLayoutsAndStorageTypes) {
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat);
        test::TempDir dir;
        Qwen3ASRTestPackageOptions o;
        o.flat_layout = flat;
        o.encoder_layers = 1;
        o.dtype = "BF16";
        test::write_qwen3_asr_test_package(dir.path(), o);
        const auto assets = test_assets(dir.path());
        runtime::ExecutionBackend backend(runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 1});
        const auto weights =
            load_qwen3_asr_audio_encoder_weights(*assets, backend.handle(), 0, assets::TensorStorageType::f16);
        EXPECT_EQ(weights->layers.size(), 1u);
        EXPECT_EQ(weights->conv_out_weight.shape, (nn::TensorShape{32, 6 * 2}));
        EXPECT_EQ(weights->conv2d1_weight.tensor->type, GGML_TYPE_F16);
        EXPECT_EQ(weights->conv2d1_bias.tensor->type, GGML_TYPE_F32);
        EXPECT_EQ(weights->proj2_bias.shape, (nn::TensorShape{24}));
        EXPECT_EQ(weights->positional_embedding.shape, (nn::TensorShape{1500, 32}));
    }

    // A matrix stored as 8-bit integers cannot feed a convolution or a matrix
    // product: refused by name before anything is uploaded.
    test::TempDir dir;
    Qwen3ASRTestPackageOptions o;
    o.encoder_layers = 1;
    test::write_qwen3_asr_test_package(dir.path(), o);
    // Rebuilds the package's weight file with every tensor as F32 except conv_out.weight, which is
    // written as I8 bytes all set to 1. It overwrites model.safetensors in the package directory.
    std::vector<assets::RawTensor> raw;
    for (auto& [name, tensor] : test::qwen3_asr_test_tensors(o)) {
        if (name == "thinker.audio_tower.conv_out.weight") {
            raw.push_back({name, "I8", tensor.shape, std::vector<std::uint8_t>(tensor.values.size(), 1)});
        } else {
            raw.push_back({name, "F32", tensor.shape, assets::f32_bytes(tensor.values)});
        }
    }
    assets::write_safetensors_file(dir.path() / "model.safetensors", raw);
    const auto assets = test_assets(dir.path());
    runtime::ExecutionBackend backend(runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 1});
    // The error names the tensor and the storage type in lower case.
    EXPECT_EQ(test::error_of([&] {
                  load_qwen3_asr_audio_encoder_weights(*assets, backend.handle(), 0, assets::TensorStorageType::native);
              }),
              "Qwen3 ASR audio encoder weight thinker.audio_tower.conv_out.weight has unsupported storage type i8");
}

}  // namespace
}  // namespace engine::models::qwen3_asr
