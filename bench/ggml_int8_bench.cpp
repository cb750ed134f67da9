// Ternary-weight matrix product: GGML_TYPE_I2_S weights against ggml's own
// TQ2_0 at the same shape and thread count, timed alternately in one run.
// Counters: i2_s_ms and tq2_0_ms per product, speedup = tq2_0 / i2_s.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {

constexpr int64_t kDim = 2048;

// Owns one context, the backend buffer holding its tensors, and a graph with a single product. The
// destructor frees the buffer before the context.
struct TernaryProduct {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph* graph = nullptr;

    TernaryProduct(ggml_backend_t backend, ggml_type type, int64_t rows, const std::vector<float>& w,
                   const std::vector<float>& x) {
        // Room for a few tensor headers and one graph. The final true means no_alloc, so tensor
        // data lives in the backend buffer allocated below.
        ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(params);
        // The weights are square kDim x kDim, and the product with xt yields kDim values per input
        // row.
        ggml_tensor* wt = ggml_new_tensor_2d(ctx, type, kDim, kDim);
        ggml_tensor* xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kDim, rows);
        ggml_tensor* out = ggml_mul_mat(ctx, wt, xt);
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);

        // Sized by ggml_nbytes for the weight type, so the buffer holds the quantized layout
        // rather than floats.
        std::vector<uint8_t> bytes(ggml_nbytes(wt));
        if (type == GGML_TYPE_I2_S) {
            quantize_i2_s(w.data(), bytes.data(), kDim * kDim);
        } else {
            // ggml_quantize_chunk is called with kDim rows of kDim values and no importance
            // matrix.
            ggml_quantize_chunk(type, w.data(), bytes.data(), 0, kDim, kDim, nullptr);
        }
        // The uploads need the buffer allocated above to exist first.
        ggml_backend_tensor_set(wt, bytes.data(), 0, bytes.size());
        ggml_backend_tensor_set(xt, x.data(), 0, x.size() * sizeof(float));
    }
    ~TernaryProduct() {
        ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
};

double time_ms(ggml_backend_t backend, ggml_cgraph* graph) {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(backend, graph);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_TernaryMatMulI2SvsTQ2(benchmark::State& state) {
    const int64_t rows = state.range(0);
    const int threads = static_cast<int>(state.range(1));

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Both products get the same weights and inputs, so their timings differ only in the weight
    // format.
    std::vector<float> w(static_cast<size_t>(kDim * kDim)), x(static_cast<size_t>(kDim * rows));
    for (auto& v : w) v = dist(rng);
    for (auto& v : x) v = dist(rng);

    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
    TernaryProduct i2s(backend, GGML_TYPE_I2_S, rows, w, x);
    TernaryProduct tq2(backend, GGML_TYPE_TQ2_0, rows, w, x);
    // These untimed runs let first-use costs happen outside the measurement.
    time_ms(backend, i2s.graph);  // warm-up
    time_ms(backend, tq2.graph);

    double i2s_ms = 0.0, tq2_ms = 0.0;
    for (auto _ : state) {
        // The two products alternate within each iteration, so both see the same machine
        // conditions.
        i2s_ms += time_ms(backend, i2s.graph);
        tq2_ms += time_ms(backend, tq2.graph);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["i2_s_ms"] = i2s_ms / n;
    state.counters["tq2_0_ms"] = tq2_ms / n;
    // This is a ratio of the two totals, so a value above 1 means I2_S is faster. For example, 30
    // ms against 20 ms gives 1.5.
    state.counters["speedup"] = tq2_ms / i2s_ms;
    ggml_backend_free(backend);
}

}  // namespace

// ArgsProduct gives four runs: 1 or 32 input rows, each on 1 or 4 threads.
BENCHMARK(BM_TernaryMatMulI2SvsTQ2)
    ->ArgNames({"rows", "threads"})
    ->ArgsProduct({{1, 32}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
