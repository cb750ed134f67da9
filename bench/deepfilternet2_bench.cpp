// DeepFilterNet2 on one CPU thread with full-size synthetic weights: denoising
// 60 s of 48 kHz audio (80 cross-faded one-second segments through one cached
// 102-frame graph). Counters: rtf = audio seconds per wall second; rtf_cpu =
// audio seconds per second of process CPU time (the figure to read on a
// shared machine); bound_ms = the CPU time the same run's ggml needs for the
// recurrent matrix-vector products alone (five GRU layers x 256-wide state, one
// product per layer and frame), a floor no lowering of the network can beat;
// bound_share = bound_ms / CPU ms of the denoising.

#include <benchmark/benchmark.h>
#include <ggml-cpu.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_model.h"
#include "support/deepfilternet2_test_weights.h"

namespace {

constexpr int kSampleRate = 48000;
constexpr int kSeconds = 60;
constexpr std::int64_t kSegmentFrames = 102;
constexpr std::int64_t kSegments = 80;  // (2880000 - 48000) / 36000 rounded up, plus the first
constexpr int kGruLayers = 5;

double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A model written once to a temporary directory and loaded on one thread.
engine::enhance::DeepFilterNet2Model synthetic_model() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korvel_dfn2_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    korvel_test::dfn2::write_weights(dir, korvel_test::dfn2::make_weights());
    engine::enhance::DeepFilterNet2Model model =
        engine::enhance::load_deepfilternet2(dir, {engine::runtime::BackendKind::Cpu, 0, 1});
    std::filesystem::remove_all(dir);
    return model;
}

// CPU milliseconds of `count` 768 x 256 matrix-vector products chained through one graph.
double recurrent_product_ms(int count) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 1);
    const std::size_t nodes = static_cast<std::size_t>(count) * 4 + 16;
    ggml_init_params params{ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 768);
    ggml_tensor* h = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 256);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    ggml_tensor* x = h;
    for (int i = 0; i < count; ++i) x = ggml_view_1d(ctx, ggml_mul_mat(ctx, w, x), 256, 0);
    ggml_build_forward_expand(graph, x);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_clear(buffer, 0);
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const double t0 = process_cpu_ms();
        ggml_backend_graph_compute(backend, graph);
        best = std::min(best, process_cpu_ms() - t0);
    }
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
    return best;
}

void BM_DeepFilterNet2Denoise60s(benchmark::State& state) {
    engine::enhance::DeepFilterNet2Model model = synthetic_model();
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> audio(static_cast<std::size_t>(kSampleRate) * kSeconds);
    for (float& v : audio) v = dist(rng);
    model.denoise(std::vector<float>(audio.begin(), audio.begin() + kSampleRate));  // builds the segment graph
    double total_ms = 0.0, total_cpu_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_ms();
        benchmark::DoNotOptimize(model.denoise(audio));
        total_cpu_ms += process_cpu_ms() - c0;
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double wall_ms = total_ms / static_cast<double>(state.iterations());
    const double cpu_ms = total_cpu_ms / static_cast<double>(state.iterations());
    const double bound_ms = recurrent_product_ms(kGruLayers * kSegmentFrames) * kSegments;
    state.counters["rtf"] = kSeconds * 1000.0 / wall_ms;
    state.counters["rtf_cpu"] = kSeconds * 1000.0 / cpu_ms;
    state.counters["bound_ms"] = bound_ms;
    state.counters["bound_share"] = bound_ms / cpu_ms;
}
BENCHMARK(BM_DeepFilterNet2Denoise60s)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
