// The Qwen3 ASR audio path at the size of the 0.6B model (18 layers, width
// 896, 14 heads, FFN 3584, 128 mel bins, convolution width 480, output 1024)
// with random F16 weights: the audio encoder on 30 s of features on all
// cores, reported as milliseconds and GFLOP/s against a ggml F16 matrix
// product measured in the same run (the ratio "of_matmul"), and the front end
// on 30 s of audio on one thread.

#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "assets/memory_tensor_source.h"
#include "qwen3_asr_06b_config.h"
#include "models/qwen3_asr/qwen3_asr_audio_encoder.h"
#include "models/qwen3_asr/qwen3_asr_frontend.h"

namespace {

using namespace engine::models::qwen3_asr;
using engine::assets::RawTensor;

constexpr std::int64_t kFrames = 3000;  // 30 s at 100 frames per second

// Only the audio half of the config is filled in, since nothing here runs the thinker.
Qwen3ASRConfig encoder_config() {
    Qwen3ASRConfig config;
    config.model_type = "qwen3_asr";
    korvel_bench::set_qwen3_asr_06b_audio(config);
    return config;
}

// Every encoder tensor in F16, uniform in ±1/sqrt(fan in).
std::vector<RawTensor> random_encoder_tensors(const Qwen3ASRAudioConfig& a) {
    // A fixed seed makes every run draw the same weights, so results compare across runs.
    std::mt19937 rng(3);
    std::vector<RawTensor> tensors;
    // Each tensor gets the product of its shape as its element count, with values uniform in [-1,
    // 1) times 1/sqrt(fan_in), stored as F16 bytes; for example fc1 has fan_in 896, so a scale of
    // about 0.033.
    auto add = [&](const std::string& name, std::vector<std::int64_t> shape, std::int64_t fan_in) {
        std::int64_t count = 1;
        for (std::int64_t d : shape) count *= d;
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        const float scale = 1.0f / std::sqrt(static_cast<float>(fan_in));
        std::vector<float> values(static_cast<std::size_t>(count));
        for (float& v : values) v = scale * dist(rng);
        tensors.push_back({name, "F16", std::move(shape), engine::assets::f32_to_f16_bytes(values)});
    };
    const std::string t = "thinker.audio_tower";
    const std::int64_t h = a.downsample_hidden_size, d = a.d_model, f = a.encoder_ffn_dim;
    // The first convolution has one input channel and a 3x3 kernel, so fan_in is 9; the next two
    // read h channels, so fan_in is 9*h, which is 4320 at width 480.
    add(t + ".conv2d1.weight", {h, 1, 3, 3}, 9);
    add(t + ".conv2d1.bias", {h}, 9);
    for (const char* c : {".conv2d2", ".conv2d3"}) {
        add(t + c + ".weight", {h, h, 3, 3}, 9 * h);
        add(t + c + ".bias", {h}, 9 * h);
    }
    // The fan_in h*16 matches the 16 mel rows left after the three halvings of 128 that
    // encoder_flops traces.
    add(t + ".conv_out.weight", {d, h * qwen3_asr_conv_output_rows(a.num_mel_bins)}, h * 16);
    for (std::int64_t i = 0; i < a.encoder_layers; ++i) {
        const std::string l = t + ".layers." + std::to_string(i);
        for (const char* n : {".self_attn_layer_norm", ".final_layer_norm"}) {
            // Norm tensors get fan_in 1, so their values span the whole [-1, 1).
            add(l + n + ".weight", {d}, 1);
            add(l + n + ".bias", {d}, 1);
        }
        for (const char* p : {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.out_proj"}) {
            add(l + p + ".weight", {d, d}, d);
            add(l + p + ".bias", {d}, d);
        }
        add(l + ".fc1.weight", {f, d}, d);
        add(l + ".fc1.bias", {f}, d);
        add(l + ".fc2.weight", {d, f}, f);
        add(l + ".fc2.bias", {d}, f);
    }
    add(t + ".ln_post.weight", {d}, 1);
    add(t + ".ln_post.bias", {d}, 1);
    add(t + ".proj1.weight", {d, d}, d);
    add(t + ".proj1.bias", {d}, d);
    add(t + ".proj2.weight", {a.output_dim, d}, d);
    add(t + ".proj2.bias", {a.output_dim}, d);
    return tensors;
}

std::shared_ptr<const Qwen3ASRAssets> encoder_assets() {
    Qwen3ASRConfig config = encoder_config();
    auto source = std::make_shared<engine::assets::testing::MemoryTensorSource>(random_encoder_tensors(config.audio));
    // The registry has an empty path because every tensor comes from the in-memory source.
    return std::make_shared<const Qwen3ASRAssets>(
        Qwen3ASRAssets{engine::spec::AssetRegistry{std::filesystem::path{}}, std::move(config), std::move(source)});
}

// Multiply-adds ×2 of one encoder call: convolutions, projection, layers
// (attention over the whole masked square), projector.
double encoder_flops(const Qwen3ASRAudioConfig& a, const Qwen3ASREncoderLayout& layout) {
    // Each chunk goes through the convolutions on its own, padded to max_chunk_frames columns, so
    // the convolution cost scales with the chunk count.
    const double chunks = static_cast<double>(layout.chunk_lengths.size());
    const double h = static_cast<double>(a.downsample_hidden_size);
    double rows = static_cast<double>(a.num_mel_bins), cols = static_cast<double>(layout.max_chunk_frames);
    double flops = 0.0;
    // Each of the three convolutions halves rows and columns, rounding up (128 mel rows give 64,
    // 32, 16; a 100-frame chunk would give 50, 25, 13). Each output position costs 9 taps times
    // the input channels times h outputs, where the first layer has 1 input channel and the later
    // ones have h.
    for (int i = 0; i < 3; ++i) {
        rows = std::ceil(rows / 2);
        cols = std::ceil(cols / 2);
        flops += 2.0 * chunks * rows * cols * h * 9.0 * (i == 0 ? 1.0 : h);
    }
    const double d = static_cast<double>(a.d_model), f = static_cast<double>(a.encoder_ffn_dim);
    const double tokens = static_cast<double>(layout.total_tokens);
    // The projection maps h*rows features into d at each of the chunks*cols positions.
    flops += 2.0 * chunks * cols * (h * rows) * d;
    // Per layer and token there are four d*d attention projections and two d*f FFN products. QK^T
    // and the value product each add tokens*tokens*d multiply-adds over the full square, with no
    // discount for the mask.
    flops += static_cast<double>(a.encoder_layers) *
             (2.0 * tokens * (4.0 * d * d + 2.0 * d * f) + 4.0 * tokens * tokens * d);
    // The projector is proj1 (d*d) followed by proj2 (d*output_dim).
    flops += 2.0 * tokens * (d * d + d * static_cast<double>(a.output_dim));
    return flops;
}

// GFLOP/s of one F16 [3584, 896] weight times F32 [896, 390] activations on
// `threads` CPU threads (the encoder's FFN product at 30 s).
double matmul_gflops(int threads) {
    // no_alloc is true, so the context holds only tensor metadata and the data lives in the
    // backend buffer allocated below.
    ggml_init_params params{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    // ggml lists the row length first: w has 3584 rows of 896, and the product has shape [3584,
    // 390].
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 896, 3584);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 896, 390);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    std::vector<ggml_fp16_t> weights(896 * 3584, ggml_fp32_to_fp16(0.01f));
    std::vector<float> inputs(896 * 390, 0.5f);
    ggml_backend_tensor_set(w, weights.data(), 0, weights.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(x, inputs.data(), 0, inputs.size() * sizeof(float));
    // This untimed compute keeps first-run costs out of the 20 timed runs.
    ggml_backend_graph_compute(backend, graph);
    constexpr int kRuns = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) ggml_backend_graph_compute(backend, graph);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    ggml_free(ctx);
    // One product is 2*896*3584*390, about 2.5 GFLOP, so the 20 runs do about 50 GFLOP in total.
    return 2.0 * 896.0 * 3584.0 * 390.0 * kRuns / seconds / 1e9;
}

// Argument: CPU threads, 0 for all cores.
void BM_Qwen3ASREncoder30s(benchmark::State& state) {
    const int threads =
        state.range(0) > 0 ? static_cast<int>(state.range(0)) : static_cast<int>(std::thread::hardware_concurrency());
    const auto assets = encoder_assets();
    engine::runtime::ExecutionBackend backend(
        engine::runtime::BackendOptions{engine::runtime::BackendKind::Cpu, 0, threads});
    Qwen3ASRAudioEncoder encoder(assets, &backend, 128ull << 20, engine::assets::TensorStorageType::f16);
    Qwen3ASRAudioFeatures features;
    features.n_mels = 128;
    features.n_frames = kFrames;
    // The token count comes from the frame count through the library's own rule, so it stays
    // consistent with the graph's layout.
    features.audio_token_count = qwen3_asr_audio_token_count(kFrames);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    features.values.resize(static_cast<std::size_t>(128 * kFrames));
    for (float& v : features.values) v = dist(rng);
    // Encoding once before the loop keeps graph building out of the timings, and it builds the
    // graph whose layout and buffer size are read after the loop.
    encoder.encode(features);  // builds the graph

    // Only the encode call is timed, by hand, and the per-call average feeds the GFLOP/s figure.
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(encoder.encode(features).values.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double per_call = seconds / static_cast<double>(state.iterations());
    // The FLOP count uses the layout the built graph actually chose, including its chunks and
    // token total, not one recomputed here.
    const double gflops = encoder_flops(assets->config.audio, encoder.graph()->layout()) / per_call / 1e9;
    // The reference product runs on the same thread count, so of_matmul compares like with like; a
    // value of 1.0 would mean the encoder reaches the rate of its FFN-shaped product.
    const double reference = matmul_gflops(threads);
    state.counters["ms"] = per_call * 1e3;
    state.counters["gflops"] = gflops;
    state.counters["matmul_gflops"] = reference;
    state.counters["of_matmul"] = gflops / reference;
    state.counters["threads"] = threads;
    // The compute buffer size is converted from bytes to MiB.
    state.counters["graph_mib"] = static_cast<double>(encoder.graph()->compute_buffer_bytes()) / (1 << 20);
}
// Argument 0 means all cores; 2 gives a fixed small thread count for comparison.
BENCHMARK(BM_Qwen3ASREncoder30s)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_Qwen3ASRFrontend30s(benchmark::State& state) {
    // The front end needs only the config from these assets, but it reuses the same random-weight
    // set.
    const auto assets = encoder_assets();
    const Qwen3ASRWhisperFrontend frontend(assets);
    engine::runtime::AudioBuffer audio;
    audio.sample_rate = 16000;
    audio.channels = 1;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    // 30 s at 16 kHz is 480,000 mono samples, drawn uniformly in [-0.5, 0.5).
    audio.samples.resize(30 * 16000);
    for (float& v : audio.samples) v = dist(rng);
    for (auto _ : state) benchmark::DoNotOptimize(frontend.compute(audio, 1).values.data());
}
BENCHMARK(BM_Qwen3ASRFrontend30s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
