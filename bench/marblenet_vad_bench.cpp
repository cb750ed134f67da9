// MarbleNet VAD at the published model's size (80 mel bands, the 3x2x64
// separable Jasper encoder with its 128-channel prologue and epilogue) with
// random weights, on one CPU thread: offline detection of ten minutes of
// 16 kHz audio. Counters: rtf (audio seconds per wall second), net_gflops
// (the encoder's multiply-adds x 2 per second of the whole run) and, measured
// alongside in the same run, matmul_gflops, the rate of one F32 ggml matrix
// product of the encoder's typical pointwise shape, as the bound to compare with.
// The argument is the window length of the graph in feature frames.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "models/marblenet_vad/marblenet_runtime.h"
#include "support/marblenet_test_package.h"
#include "support/temp_dir.h"

namespace {

using namespace engine::models::marblenet_vad;

testing::TestModelSpec published_size_spec() {
    testing::TestModelSpec spec;
    spec.n_mels = 80;
    spec.n_fft = 512;
    spec.window_size = 0.025;
    spec.window_stride = 0.01;
    spec.pad_to = 2;
    spec.blocks = {
        {128, 1, 11, 1, 1, false, true}, {64, 2, 13, 1, 1, true, true},   {64, 2, 15, 1, 1, true, true},
        {64, 2, 17, 1, 1, true, true},   {128, 1, 29, 1, 2, false, true}, {128, 1, 1, 1, 1, false, false},
    };
    return spec;
}

// Multiply-adds per input feature frame of the encoder and decoder.
double macs_per_frame(const testing::TestModelSpec& spec) {
    double macs = 0.0;
    std::int64_t in = spec.n_mels;
    for (const testing::TestBlock& b : spec.blocks) {
        const std::int64_t block_in = in;
        for (std::int64_t m = 0; m < b.repeat; ++m) {
            macs += b.separable ? static_cast<double>(in * b.kernel + in * b.filters)
                                : static_cast<double>(in * b.filters * b.kernel);
            in = b.filters;
        }
        if (b.residual) macs += static_cast<double>(block_in * b.filters);
    }
    return macs + static_cast<double>(in * spec.num_classes);
}

// Milliseconds of one F32 product [rows x k] x [k x n] on the backend.
double matmul_ms(ggml_backend_t backend, std::int64_t rows, std::int64_t k, std::int64_t n) {
    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, rows);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, w, x));
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    const std::vector<float> ones(static_cast<std::size_t>(std::max(rows, n) * k), 0.01f);
    ggml_backend_tensor_set(w, ones.data(), 0, ggml_nbytes(w));
    ggml_backend_tensor_set(x, ones.data(), 0, ggml_nbytes(x));
    ggml_backend_graph_compute(backend, graph);  // warm-up
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kRuns = 5;
    for (int i = 0; i < kRuns; ++i) ggml_backend_graph_compute(backend, graph);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kRuns;
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    return ms;
}

void BM_MarbleNetVadOffline10Minutes(benchmark::State& state) {
    const engine::test::TempDir dir;
    const testing::TestModelSpec spec = published_size_spec();
    const auto path = testing::write_test_package(testing::make_test_model(spec), dir.path());
    engine::runtime::BackendOptions options;
    options.kind = engine::runtime::BackendKind::Cpu;
    options.threads = 1;
    const engine::runtime::ExecutionBackend backend(options);
    MarbleNetRuntime runtime(load_marblenet_weights(path), backend, engine::assets::TensorStorageType::native);
    // The argument is the graph's window length in feature frames.
    runtime.set_window_frames(state.range(0));
    const engine::runtime::AudioBuffer audio{16000, 1, testing::test_audio(10 * 60 * 16000, 16000)};

    std::size_t segments = 0;
    for (auto _ : state) {
        segments = runtime.detect(audio, 0.5f).size();
        benchmark::DoNotOptimize(segments);
    }
    const double audio_seconds = static_cast<double>(audio.samples.size()) / 16000.0;
    const double frames = audio_seconds * 100.0;
    state.counters["rtf"] =
        benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["net_gflops"] =
        benchmark::Counter(2.0 * macs_per_frame(spec) * frames * static_cast<double>(state.iterations()) / 1e9,
                           benchmark::Counter::kIsRate);
    // The front end alone, for the share of the run it takes.
    const auto f0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(runtime.features(audio).data());
    state.counters["features_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count();
    const double ms = matmul_ms(backend.handle(), 64, 64, 4096);
    state.counters["matmul_gflops"] = 2.0 * 64.0 * 64.0 * 4096.0 / (ms * 1e6);
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_MarbleNetVadOffline10Minutes)
    ->Arg(kMarbleNetWindowFrames)
    ->Arg(1024)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
