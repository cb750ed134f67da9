// FlashSR super-resolution of 60 s of 16 kHz audio with full-size synthetic
// weights on every hardware thread, on the host engine and on the ggml graph
// (20 cross-faded windows of 64000 samples).
// Counters: rtf = audio seconds per wall second; bound_ms = the wall time the
// same run's ggml needs for the network's 32-channel convolutions alone as
// matrix products of the same sizes (im2col columns times the weights), a
// floor for the convolution work; bound_share = bound_ms / wall ms.

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "enhance/flashsr/flashsr_model.h"
#include "runtime/parallel_for.h"
#include "support/flashsr_test_weights.h"

namespace {

constexpr int kSampleRate = 16000;
constexpr int kSeconds = 60;

int all_threads() { return static_cast<int>(engine::runtime::resolve_thread_count(0)); }

engine::enhance::FlashSrModel synthetic_model(int threads = all_threads()) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korvel_flashsr_bench_" + std::to_string(std::random_device{}()));
    korvel_test::flashsr::write_flashsr_weights(dir, korvel_test::flashsr::make_weights());
    engine::enhance::FlashSrModel model =
        engine::enhance::load_flashsr(dir, {engine::runtime::BackendKind::Cpu, 0, threads});
    std::filesystem::remove_all(dir);
    return model;
}

// Wall milliseconds of one [frames x 32K] by [32K x 32] product per
// convolution of the network, for `frames` output frames each.
double convolution_product_ms(std::int64_t frames) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, all_threads());
    ggml_init_params params{ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w11 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32 * 11, 32);
    ggml_tensor* x11 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32 * 11, frames);
    ggml_tensor* w3 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32 * 3, 32);
    ggml_tensor* x3 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32 * 3, frames);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, x11, w11));
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, x3, w3));
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_clear(buffer, 0);
    const double best = 1000.0 * korvel_bench::best_compute_seconds(backend, graph);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
    return best * 6.0;  // six convolutions of each kernel size
}

void run_super_resolve(benchmark::State& state, const char* engine_switch) {
    setenv("KORVEL_FLASHSR_DSP", engine_switch, 1);
    engine::enhance::FlashSrModel model = synthetic_model();
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> audio(static_cast<std::size_t>(kSampleRate) * kSeconds);
    for (float& v : audio) v = dist(rng);
    model.super_resolve(std::vector<float>(audio.begin(), audio.begin() + 64000));  // builds the window graph
    double total_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model.super_resolve(audio));
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    unsetenv("KORVEL_FLASHSR_DSP");
    const double wall_ms = total_ms / static_cast<double>(state.iterations());
    // 20 windows of 64000 samples cover the 960000 samples (padded to 976000).
    const std::int64_t windows = (static_cast<std::int64_t>(audio.size()) - 64000 + 47999) / 48000 + 1;
    const double bound_ms = convolution_product_ms(3 * 64000) * static_cast<double>(windows);
    state.counters["rtf"] = kSeconds * 1000.0 / wall_ms;
    state.counters["threads"] = all_threads();
    state.counters["bound_ms"] = bound_ms;
    state.counters["bound_share"] = bound_ms / wall_ms;
}

void BM_FlashSrEngine60s(benchmark::State& state) { run_super_resolve(state, "1"); }
void BM_FlashSrGraph60s(benchmark::State& state) { run_super_resolve(state, "0"); }
// One 64000-sample window (4 s) on the host engine with 1 thread (argument 1) and all threads (0).
void BM_FlashSrEngineWindow(benchmark::State& state) {
    engine::enhance::FlashSrModel model = synthetic_model(state.range(0) == 0 ? all_threads() : 1);
    const engine::enhance::FlashSrDspEngine engine(*model.weights());
    std::vector<float> window(64000);
    for (std::size_t i = 0; i < window.size(); ++i) window[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
    for (auto _ : state) benchmark::DoNotOptimize(engine.forward(window));
    state.counters["rtf"] =
        benchmark::Counter(4.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlashSrEngineWindow)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FlashSrEngine60s)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FlashSrGraph60s)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
