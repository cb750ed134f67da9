/*
 * Checks the Silero VAD network runtime on the CPU backend against an independent plain-loop
 * reference and against itself. The offline block graph over a whole waveform, chunk-by-chunk
 * streaming from a reset state, batched streams, several threads and reduced weight storage types
 * must all give the same window probabilities within stated tolerances. Every test builds its
 * runtime through make_runtime, which loads the bundled checkpoint and calls prepare(16000) before
 * any inference. The runtime carries hidden, cell and context state between calls, so tests call
 * reset() before replaying windows and compare that state after both paths. Further tests feed
 * edited checkpoints and bad sizes and expect exact error texts.
 */
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "assets/safetensors_format.h"
#include "assets/safetensors_source.h"
#include "models/silero_vad/silero_runtime.h"
#include "support/error_text.h"
#include "support/silero_test_data.h"
#include "support/temp_dir.h"

namespace engine::models::silero_vad {
namespace {

using assets::TensorStorageType;
using test::error_of;
using testing::CpuBackend;

// Opens the given safetensors file as the tensor source of a new SileroWeights, held through a
// shared pointer to const so a runtime can keep it.
std::shared_ptr<const SileroWeights> weights_from(const std::filesystem::path& file) {
    return std::make_shared<SileroWeights>(SileroWeights{assets::open_safetensors_source(file)});
}

// Each call opens the bundled checkpoint anew, so every runtime gets its own weights object.
std::shared_ptr<const SileroWeights> bundled_weights() { return weights_from(testing::silero_model_file()); }

// Builds a runtime over the given backend with the chosen weight storage type and prepares it for
// 16 kHz, the only rate prepare accepts; the tests call inference right away and rely on this
// prepare having run.
std::unique_ptr<SileroVADRuntime> make_runtime(const CpuBackend& backend,
                                               TensorStorageType type = TensorStorageType::native) {
    auto runtime = std::make_unique<SileroVADRuntime>(bundled_weights(), backend.handle, 0, type);
    runtime->prepare(16000);
    return runtime;
}

// Largest element-wise absolute difference. A size mismatch is recorded as a test failure, but the
// loop still compares the common prefix, so sizes 3 and 5 compare only the first 3 values.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float diff = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) diff = std::max(diff, std::fabs(a[i] - b[i]));
    return diff;
}

// Runs the offline pass once, then replays the same windows through the reference and through
// streaming, and compares all three pairwise.
TEST(SileroNetwork, MatchesPlainLoopForwardPassOnFixture) {
    CpuBackend backend;
    auto runtime = make_runtime(backend);
    const std::vector<float>& audio = testing::speech_pause_samples();
    const auto length = static_cast<std::int64_t>(audio.size());
    const std::vector<float> probabilities = runtime->window_probabilities(audio, 1, length, 16000);
    // One probability per 512-sample window, rounding up for a partial last window: a length of
    // 1000 gives (1000 + 511) / 512 = 2 windows.
    ASSERT_EQ(probabilities.size(), static_cast<std::size_t>((length + 511) / 512));
    // Snapshot the state the offline pass ended in, before the replay below overwrites it.
    const std::vector<float> offline_hidden = runtime->hidden();
    const std::vector<float> offline_cell = runtime->cell();
    const std::vector<float> offline_context = runtime->context();

    // The reference reads the same checkpoint directly and keeps its own state, advancing one
    // window per step call.
    auto source = assets::open_safetensors_source(testing::silero_model_file());
    testing::ReferenceSilero reference(*source);
    // Zero-pad to whole windows so the reference and the streaming path see the same samples as
    // the offline pass's padded last window.
    std::vector<float> padded(probabilities.size() * 512, 0.0f);
    std::copy(audio.begin(), audio.end(), padded.begin());
    // The offline block graph, and chunk-by-chunk inference (the streaming
    // path) from a reset state, both follow the plain loop over every window.
    runtime->reset();
    // max_diff compares reference with offline, chunk_diff reference with streaming, paths_diff
    // streaming with offline; the extremes of the offline probabilities feed the fixture check at
    // the end.
    float max_diff = 0.0f, chunk_diff = 0.0f, paths_diff = 0.0f, max_p = 0.0f, min_p = 1.0f;
    for (std::size_t w = 0; w < probabilities.size(); ++w) {
        const float expected = reference.step(padded.data() + w * 512);
        const std::vector<float> chunk(padded.begin() + w * 512, padded.begin() + (w + 1) * 512);
        // With batch 1, infer_chunks returns one probability and advances the runtime's state, so
        // the windows must be fed in order.
        const float streamed = runtime->infer_chunks(chunk, 1, 16000)[0];
        max_diff = std::max(max_diff, std::fabs(expected - probabilities[w]));
        chunk_diff = std::max(chunk_diff, std::fabs(expected - streamed));
        paths_diff = std::max(paths_diff, std::fabs(streamed - probabilities[w]));
        max_p = std::max(max_p, probabilities[w]);
        min_p = std::min(min_p, probabilities[w]);
    }
    EXPECT_LE(max_diff, 1e-5f);
    EXPECT_LE(chunk_diff, 1e-5f);
    EXPECT_LE(paths_diff, 1e-5f);
    // Both leave the state of the last (zero-padded) window.
    EXPECT_LE(max_abs_diff(runtime->hidden(), offline_hidden), 1e-5f);
    EXPECT_LE(max_abs_diff(runtime->cell(), offline_cell), 1e-4f);  // unbounded values
    // Context must match exactly, unlike the computed hidden and cell values, which only have to
    // come within a tolerance.
    EXPECT_EQ(runtime->context(), offline_context);
    // The fixture has both clear speech and clear silence.
    EXPECT_GT(max_p, 0.9f);
    EXPECT_LT(min_p, 0.1f);
}

// Two streams in one batch must give the same probabilities as each run alone, so batching must
// not mix state between streams. The clips are 3 s each, taken from 1 s and 7.5 s (120000 / 16000)
// into the fixture.
TEST(SileroNetwork, StreamsSideBySideMatchSingleStreams) {
    CpuBackend backend;
    auto runtime = make_runtime(backend);
    const std::vector<float>& audio = testing::speech_pause_samples();
    const std::int64_t length = 3 * 16000;
    std::vector<float> a(audio.begin() + 16000, audio.begin() + 16000 + length);
    std::vector<float> b(audio.begin() + 120000, audio.begin() + 120000 + length);
    const auto pa = runtime->window_probabilities(a, 1, length, 16000);
    const auto pb = runtime->window_probabilities(b, 1, length, 16000);
    // Batched input is laid out stream after stream, length samples each. The output follows the
    // same order: stream 0's windows first, then stream 1's from offset pa.size().
    std::vector<float> both(a);
    both.insert(both.end(), b.begin(), b.end());
    const auto pboth = runtime->window_probabilities(both, 2, length, 16000);
    ASSERT_EQ(pboth.size(), pa.size() * 2);
    for (std::size_t w = 0; w < pa.size(); ++w) {
        EXPECT_NEAR(pboth[w], pa[w], 1e-5f);
        EXPECT_NEAR(pboth[pa.size() + w], pb[w], 1e-5f);
    }
}

// Splitting the offline graph over 4 threads must not change any probability by more than 1e-6.
// Using 5 s plus 100 samples, 80100 samples, gives 157 windows with a partial last one.
TEST(SileroNetwork, OfflineGraphOnSeveralThreadsMatchesOneThread) {
    CpuBackend one, several;
    // Only the second backend is set to 4 threads; the first keeps its default thread count.
    ggml_backend_cpu_set_n_threads(several.handle, 4);
    const std::vector<float>& audio = testing::speech_pause_samples();
    const std::vector<float> part(audio.begin(), audio.begin() + 5 * 16000 + 100);
    const auto length = static_cast<std::int64_t>(part.size());
    const auto expected = make_runtime(one)->window_probabilities(part, 1, length, 16000);
    auto runtime = make_runtime(several);
    const auto p = runtime->window_probabilities(part, 1, length, 16000);
    EXPECT_LE(max_abs_diff(p, expected), 1e-6f);
}

// Compares each storage type with F32 weights over the whole fixture, by largest and mean
// per-window difference. It then checks that type's own offline pass against chunk-by-chunk
// streaming, and finally checks which tensors q8_0 actually quantises.
TEST(SileroNetwork, WeightTypesRunCloseToF32) {
    CpuBackend backend;
    const std::vector<float>& audio = testing::speech_pause_samples();
    const auto length = static_cast<std::int64_t>(audio.size());
    // The F32 baseline is computed once and shared by every case.
    const auto f32 = make_runtime(backend, TensorStorageType::f32)->window_probabilities(audio, 1, length, 16000);
    // Per storage type: the largest and mean allowed difference from F32, then the largest and
    // mean allowed difference between the two inference paths of that same type.
    struct Case {
        TensorStorageType type;
        float max_tolerance;
        double mean_tolerance;
        float paths_max;  // offline block graph against chunk by chunk
        double paths_mean;
    };
    // The recurrent state carries rounding from chunk to chunk; the largest
    // differences sit on steep speech onsets. The two paths quantise or round
    // activations that differ in their last bits, so they agree only as
    // closely as the type's rounding steps allow (on average far closer than
    // either is to F32).
    for (const Case& c : {Case{TensorStorageType::native, 0.0f, 0.0, 1e-5f, 1e-6},
                          Case{TensorStorageType::f16, 0.03f, 0.001, 0.003f, 1e-4},
                          Case{TensorStorageType::bf16, 0.15f, 0.005, 0.015f, 4e-4},
                          Case{TensorStorageType::q8_0, 0.25f, 0.005, 0.08f, 1.5e-3}}) {
        // Adds the storage type's name to every failure in this iteration. The native row allows
        // zero difference, so native weights must reproduce the F32 probabilities exactly.
        SCOPED_TRACE(assets::tensor_storage_type_name(c.type));
        auto runtime = make_runtime(backend, c.type);
        const auto p = runtime->window_probabilities(audio, 1, length, 16000);
        ASSERT_EQ(p.size(), f32.size());
        float max_diff = 0.0f;
        double sum_diff = 0.0;
        for (std::size_t i = 0; i < p.size(); ++i) {
            max_diff = std::max(max_diff, std::fabs(p[i] - f32[i]));
            sum_diff += std::fabs(p[i] - f32[i]);
        }
        EXPECT_LE(max_diff, c.max_tolerance);
        // Mean over windows: a summed difference of 2.0 over 400 windows gives 0.005, the limit
        // for bf16 and q8_0.
        EXPECT_LE(sum_diff / p.size(), c.mean_tolerance);

        // Clear the state left by the offline pass so streaming starts from the same zero state.
        runtime->reset();
        std::vector<float> padded(p.size() * 512, 0.0f);
        std::copy(audio.begin(), audio.end(), padded.begin());
        float paths_max = 0.0f;
        double paths_sum = 0.0;
        for (std::size_t w = 0; w < p.size(); ++w) {
            const std::vector<float> chunk(padded.begin() + w * 512, padded.begin() + (w + 1) * 512);
            const float d = std::fabs(runtime->infer_chunks(chunk, 1, 16000)[0] - p[w]);
            paths_max = std::max(paths_max, d);
            paths_sum += d;
        }
        EXPECT_LE(paths_max, c.paths_max);
        EXPECT_LE(paths_sum / p.size(), c.paths_mean);
    }
    // q8_0 quantises only tensors whose rows fill whole blocks.
    auto q8 = make_runtime(backend, TensorStorageType::q8_0);
    // The STFT convolution and both LSTM matrices must come out Q8_0, while the listed conv
    // weights and biases stay F32.
    const SileroBackendWeights& w = q8->backend_weights();
    EXPECT_EQ(w.stft_conv_weight.tensor->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(w.lstm_weight_ih.tensor->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(w.lstm_weight_hh.tensor->type, GGML_TYPE_Q8_0);
    for (const auto* t : {&w.conv1_weight, &w.conv2_weight, &w.conv3_weight, &w.conv4_weight, &w.final_conv_weight,
                          &w.conv1_bias, &w.lstm_bias_ih, &w.final_conv_bias}) {
        EXPECT_EQ(t->tensor->type, GGML_TYPE_F32);
    }
}

// Each case writes an edited copy of the bundled checkpoint and expects construction to fail with
// an exact message naming the tensor. The last two cases pass null weights and weights without a
// source.
TEST(SileroNetwork, RejectsBadCheckpoints) {
    CpuBackend backend;
    test::TempDir dir;
    auto source = assets::open_safetensors_source(testing::silero_model_file());
    std::vector<assets::RawTensor> tensors;
    // Raw tensors carry name, dtype, shape and bytes, so an edited copy can be written back with
    // everything else untouched.
    for (const auto& info : source->list()) tensors.push_back(source->read_raw(info.name));

    auto wrong_shape = tensors;
    for (auto& t : wrong_shape) {
        if (t.name == "conv2.weight") {
            // Shape and byte count change together, 64 * 128 * 5 elements at 4 bytes each, so the
            // file stays consistent and only the model's shape check can reject it.
            t.shape = {64, 128, 5};
            t.bytes.resize(64 * 128 * 5 * 4);
        }
    }
    assets::write_safetensors_file(dir.path() / "shape.safetensors", wrong_shape);
    EXPECT_EQ(error_of([&] {
                  SileroVADRuntime(weights_from(dir.path() / "shape.safetensors"), backend.handle, 0,
                                   TensorStorageType::native);
              }),
              "tensor shape mismatch for conv2.weight");

    auto missing = tensors;
    missing.erase(std::remove_if(missing.begin(), missing.end(),
                                 [](const assets::RawTensor& t) { return t.name == "final_conv.bias"; }),
                  missing.end());
    assets::write_safetensors_file(dir.path() / "missing.safetensors", missing);
    EXPECT_EQ(error_of([&] {
                  SileroVADRuntime(weights_from(dir.path() / "missing.safetensors"), backend.handle, 0,
                                   TensorStorageType::native);
              }),
              "missing tensor: final_conv.bias");

    // A weight stored in a type the matrix product has no kernel for is
    // refused before anything is read or built.
    auto int8 = tensors;
    for (auto& t : int8) {
        if (t.name == "lstm_cell.weight_hh") {
            t.dtype = "I8";
            // The dtype becomes I8, and the bytes are replaced with 512 * 128 bytes of value 1.
            t.bytes.assign(512 * 128, 1);
        }
    }
    assets::write_safetensors_file(dir.path() / "i8.safetensors", int8);
    EXPECT_EQ(error_of([&] {
                  SileroVADRuntime(weights_from(dir.path() / "i8.safetensors"), backend.handle, 0,
                                   TensorStorageType::native);
              }),
              "weight type i8 of lstm_cell.weight_hh is not supported by the matrix product");

    // A null weights pointer and a default SileroWeights with no tensor source are each refused
    // with their own message.
    EXPECT_EQ(error_of([&] { SileroVADRuntime(nullptr, backend.handle, 0, TensorStorageType::native); }),
              "Silero VAD runtime requires weights");
    EXPECT_EQ(error_of([&] {
                  SileroVADRuntime(std::make_shared<SileroWeights>(), backend.handle, 0, TensorStorageType::native);
              }),
              "Silero VAD weights require a tensor source");
}

// Every storage type a user can ask for either runs (probabilities in [0, 1])
// or is refused with the weight and operator named.
TEST(SileroNetwork, EveryStorageTypeRunsOrIsRefused) {
    CpuBackend backend;
    const std::vector<float> audio(testing::speech_pause_samples().begin(),
                                   testing::speech_pause_samples().begin() + 4 * 512);
    // Tries every integer value from 0 up to q8_0 cast to the enum, so every storage type up to
    // q8_0 is exercised.
    for (int value = 0; value <= static_cast<int>(TensorStorageType::q8_0); ++value) {
        const auto type = static_cast<TensorStorageType>(value);
        SCOPED_TRACE(assets::tensor_storage_type_name(type));
        // i8 is the type refused here, with stft_conv.weight and the convolution named rather than
        // the matrix product.
        if (type == TensorStorageType::i8) {
            EXPECT_EQ(error_of([&] { make_runtime(backend, type); }),
                      "weight type i8 of stft_conv.weight is not supported by the convolution");
            continue;
        }
        const auto runtime = make_runtime(backend, type);
        // Four whole windows of real audio are enough to check that every output is a probability.
        for (const float p : runtime->window_probabilities(audio, 1, static_cast<std::int64_t>(audio.size()), 16000)) {
            EXPECT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        }
    }
}

// Covers graph reuse, the rate and size checks, window counting with padding, and how streaming
// state carries from one chunk to the next.
TEST(SileroNetwork, StateGraphAndSizeRules) {
    CpuBackend backend;
    auto runtime = make_runtime(backend);
    const SileroChunkGraph* graph = runtime->chunk_graph();
    ASSERT_NE(graph, nullptr);
    // A second prepare at the same rate keeps the existing chunk graph.
    runtime->prepare(16000);
    EXPECT_EQ(runtime->chunk_graph(), graph);  // reused, not rebuilt

    const std::string rate = "Silero VAD 16k model only supports sample_rate=16000";
    // Every entry point checks the rate, even when it is given no samples.
    EXPECT_EQ(error_of([&] { runtime->prepare(44100); }), rate);
    EXPECT_EQ(error_of([&] { runtime->window_probabilities({}, 1, 0, 8000); }), rate);
    EXPECT_EQ(error_of([&] { runtime->infer_chunks(std::vector<float>(512), 1, 8000); }), rate);
    // Batch 2 needs 2 * 512 = 1024 samples, so 1023 is refused.
    EXPECT_EQ(error_of([&] { runtime->infer_chunks(std::vector<float>(1023), 2, 16000); }),
              "Silero VAD chunk input size mismatch");
    // The buffer size must agree with batch times length; 10 samples for a declared length of 11
    // is refused.
    EXPECT_EQ(error_of([&] { runtime->window_probabilities(std::vector<float>(10), 1, 11, 16000); }),
              "Silero VAD waveform size mismatch");
    EXPECT_EQ(error_of([&] { runtime->build_chunk_graph(0); }),
              "Silero VAD chunk graph requires a positive batch size");

    // Zero length gives zero windows, and exactly 512 samples give one.
    EXPECT_EQ(runtime->window_probabilities({}, 1, 0, 16000).size(), 0u);
    EXPECT_EQ(runtime->window_probabilities(std::vector<float>(512, 0.1f), 1, 512, 16000).size(), 1u);
    // 513 samples: the second window holds one sample and 511 zeros.
    std::vector<float> one_more(513, 0.0f);
    one_more[512] = 0.5f;
    const auto two = runtime->window_probabilities(one_more, 1, 513, 16000);
    ASSERT_EQ(two.size(), 2u);
    // Replays the two padded windows as separate chunks from a reset state. Each must match its
    // offline window within 1e-6, so the offline pass also starts each call from zero state.
    runtime->reset();
    std::vector<float> windows(1024, 0.0f);
    windows[512] = 0.5f;
    EXPECT_NEAR(runtime->infer_chunks(std::vector<float>(windows.begin(), windows.begin() + 512), 1, 16000)[0], two[0],
                1e-6f);
    EXPECT_NEAR(runtime->infer_chunks(std::vector<float>(windows.begin() + 512, windows.end()), 1, 16000)[0], two[1],
                1e-6f);

    // The same chunk twice: the second sees the first as context and state.
    const std::vector<float>& audio = testing::speech_pause_samples();
    const std::vector<float> chunk(audio.begin() + 30000, audio.begin() + 30512);
    runtime->reset();
    const float first = runtime->infer_chunks(chunk, 1, 16000)[0];
    const float second = runtime->infer_chunks(chunk, 1, 16000)[0];
    EXPECT_NE(first, second);
    // reset zeroes all 128 hidden values and all 64 context values, after which the same chunk
    // gives the first result again.
    runtime->reset();
    EXPECT_EQ(runtime->hidden(), std::vector<float>(128, 0.0f));
    EXPECT_EQ(runtime->context(), std::vector<float>(64, 0.0f));
    EXPECT_FLOAT_EQ(runtime->infer_chunks(chunk, 1, 16000)[0], first);
}

}  // namespace
}  // namespace engine::models::silero_vad
