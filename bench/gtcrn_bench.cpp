// GTCRN on one CPU thread with synthetic weights of the real size. Streaming:
// microseconds per 16 ms frame (target <= 320). Offline: real-time factor of
// denoising 60 s of 16 kHz audio (target >= 50). Counters: *_cpu are per
// second of process CPU time (the figures to read on a shared machine);
// floor_us = the same run's CPU time of a ggml graph with as many compute
// nodes as the frame graph, each a tiny element-wise operator: the per-node
// dispatch cost that bounds a frame network of this many small operators;
// floor_share = floor_us / frame CPU time.

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <vector>

#include "bench_timing.h"
#include "enhance/gtcrn/gtcrn_frame_graph.h"
#include "enhance/gtcrn/gtcrn_model.h"
#include "support/gtcrn_test_weights.h"
#include "support/temp_dir.h"

namespace {

constexpr int kSampleRate = 16000;
constexpr int kSeconds = 60;

engine::enhance::GTCRNModel synthetic_model() {
    const engine::test::TempDir dir;
    const std::filesystem::path path =
        engine::test::write_gtcrn_safetensors(engine::test::make_gtcrn_test_weights(1), dir.path());
    return engine::enhance::load_gtcrn(path, {engine::runtime::BackendKind::Cpu, 0, 1});
}

// CPU microseconds of one computation of a chain of `nodes` additions of 64-float tensors.
double dispatch_floor_us(int nodes) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 1);
    const std::size_t capacity = static_cast<std::size_t>(nodes) + 16;
    ggml_init_params params{ggml_tensor_overhead() * capacity + ggml_graph_overhead_custom(capacity, false), nullptr,
                            true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_tensor* x = a;
    for (int i = 0; i < nodes; ++i) x = ggml_add(ctx, x, a);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, capacity, false);
    ggml_build_forward_expand(graph, x);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_clear(buffer, 0);
    ggml_backend_graph_plan_t plan = ggml_backend_graph_plan_create(backend, graph);
    double best = 1e30;
    for (int round = 0; round < 20; ++round) {
        korvel_bench::Timing t;
        t.add([&] { ggml_backend_graph_plan_compute(backend, plan); });
        best = std::min(best, t.cpu * 1e6);
    }
    ggml_backend_graph_plan_free(backend, plan);
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
    return best;
}

std::vector<float> noise(std::size_t count, float scale) {
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

void BM_GTCRNStreamFrame(benchmark::State& state) {
    engine::enhance::GTCRNModel model = synthetic_model();
    auto session = model.create_streaming_session();
    const std::vector<float> input = noise(engine::enhance::kGTCRNFrameFloats, 1.0f);
    std::vector<float> output(engine::enhance::kGTCRNFrameFloats);
    session->process_frame(input, output);
    korvel_bench::Timing timing;
    for (auto _ : state) {
        timing.add([&] { session->process_frame(input.data(), input.size(), output.data(), output.size()); });
    }
    const double frame_cpu_us = timing.cpu * 1e6 / static_cast<double>(state.iterations());
    const int nodes = session->stream_state()->graph->compute_node_count();
    const double floor_us = dispatch_floor_us(nodes);
    state.counters["frame_cpu_us"] = frame_cpu_us;
    state.counters["nodes"] = nodes;
    state.counters["floor_us"] = floor_us;
    state.counters["floor_share"] = floor_us / frame_cpu_us;
}
BENCHMARK(BM_GTCRNStreamFrame)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_GTCRNDenoise60s(benchmark::State& state) {
    engine::enhance::GTCRNModel model = synthetic_model();
    const std::vector<float> audio = noise(static_cast<std::size_t>(kSampleRate) * kSeconds, 0.1f);
    korvel_bench::Timing timing;
    for (auto _ : state) timing.add([&] { benchmark::DoNotOptimize(model.denoise(audio)); });
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["rtf"] = kSeconds * iterations / timing.wall;
    state.counters["rtf_cpu"] = kSeconds * iterations / timing.cpu;
}
BENCHMARK(BM_GTCRNDenoise60s)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
