// ZipEnhancer with full-size synthetic weights on every core the process may
// use: denoising 60 s of 16 kHz audio (39 windows of 2 s through one cached
// 321-frame graph). Counters: rtf = audio seconds per wall second;
// bound_ms = the wall time the window graph's matrix products need at the
// F32 matrix-product rate ggml reaches in the same run on a large square
// product, times the window count (a floor for the network's dense work);
// bound_share = bound_ms / wall ms of the denoising. The longest single pass
// (96000 samples, 961 frames) reports its graph's compute and constant
// buffers and the process's peak resident memory after running it.

#include <benchmark/benchmark.h>
#include <ggml-cpu.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "enhance/zipenhancer/zipenhancer_model.h"
#include "support/zipenhancer_test_weights.h"

namespace {

constexpr int kSampleRate = 16000;
constexpr int kSeconds = 60;
constexpr double kMiB = 1024.0 * 1024.0;

int thread_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

engine::enhance::ZipEnhancerModel synthetic_model(int threads) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korvel_zipenhancer_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    korvel_test::zipenhancer::write_package(dir, korvel_test::zipenhancer::make_weights());
    engine::enhance::ZipEnhancerModel model =
        engine::enhance::load_zipenhancer(dir, {engine::runtime::BackendKind::Cpu, 0, threads});
    std::filesystem::remove_all(dir);
    return model;
}

std::vector<float> noisy_speech(std::size_t n) {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> audio(n);
    for (std::size_t i = 0; i < n; ++i) {
        audio[i] =
            0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i)) + noise(rng);
    }
    return audio;
}

// Floating-point operations of the graph's matrix products.
double matmul_flops(ggml_cgraph* graph) {
    double flops = 0.0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        const ggml_tensor* node = ggml_graph_node(graph, i);
        if (node->op == GGML_OP_MUL_MAT) flops += 2.0 * static_cast<double>(ggml_nelements(node)) * node->src[0]->ne[0];
    }
    return flops;
}

// FLOP/s of a 1024 x 1024 x 1024 F32 product on `threads` threads (best of three).
double matmul_rate(int threads) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 1024);
    ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 1024);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, a, b));
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_clear(buffer, 0);
    const double best = korvel_bench::best_compute_seconds(backend, graph);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
    return 2.0 * 1024.0 * 1024.0 * 1024.0 / best;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ZipEnhancerDenoise60s(benchmark::State& state) {
    const int threads = thread_count();
    engine::enhance::ZipEnhancerModel model = synthetic_model(threads);
    const std::vector<float> audio = noisy_speech(static_cast<std::size_t>(kSampleRate) * kSeconds);
    model.denoise(std::vector<float>(audio.begin(), audio.begin() + kSampleRate));  // builds the window graph
    const double window_flops = matmul_flops(model.state()->forward_graph->graph());
    const auto windows = static_cast<double>(engine::enhance::zipenhancer_plan_passes(audio.size()).windows.size());
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.denoise(audio));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double wall_ms = total_ms / static_cast<double>(state.iterations());
    const double bound_ms = window_flops * windows / matmul_rate(threads) * 1000.0;
    state.counters["threads"] = threads;
    state.counters["rtf"] = kSeconds * 1000.0 / wall_ms;
    state.counters["bound_ms"] = bound_ms;
    state.counters["bound_share"] = bound_ms / wall_ms;
}
BENCHMARK(BM_ZipEnhancerDenoise60s)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ZipEnhancerLongestPass(benchmark::State& state) {
    const int threads = thread_count();
    engine::enhance::ZipEnhancerModel model = synthetic_model(threads);
    const std::vector<float> audio = noisy_speech(96000);
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.denoise(audio));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const auto& graph = *model.state()->forward_graph;
    state.counters["frames"] = static_cast<double>(graph.frames());
    state.counters["compute_mib"] = static_cast<double>(graph.compute_buffer_bytes()) / kMiB;
    state.counters["constants_mib"] = static_cast<double>(graph.constant_buffer_bytes()) / kMiB;
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ZipEnhancerLongestPass)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
