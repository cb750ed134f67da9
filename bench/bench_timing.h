// Wall and process CPU time of repeated work, the memory read bandwidth of a
// thread count, and the compute-node count of a graph: what the model
// benchmarks report beside their own figures.
#pragma once

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace korvel_bench {

// CPU seconds used by the process (all threads).
inline double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// On a machine shared with other jobs the wall time includes time spent
// waiting for a core; the CPU time divided by the thread count approximates
// the time on a quiet machine.
struct Timing {
    double wall = 0.0;
    double cpu = 0.0;
    template <typename F>
    void add(F&& work) {
        const double cpu_start = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        work();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += process_cpu_seconds() - cpu_start;
    }
};

struct Bandwidth {
    double wall = 0.0;  // bytes per wall second
    double cpu = 0.0;   // bytes per (CPU second / threads)
};

// Read bandwidth with `threads` threads over a buffer far larger than the
// caches (best of a few passes).
inline Bandwidth read_bandwidth(int threads) {
    static std::vector<std::uint64_t> buffer(std::size_t{1} << 26, 1);  // 512 MiB
    const double bytes = static_cast<double>(buffer.size() * sizeof(std::uint64_t));
    Bandwidth best;
    for (int pass = 0; pass < 4; ++pass) {
        std::uint64_t total = 0;
        Timing t;
        t.add([&] {
#pragma omp parallel for num_threads(threads) reduction(+ : total) schedule(static)
            for (std::size_t i = 0; i < buffer.size(); ++i) total += buffer[i];
        });
        benchmark::DoNotOptimize(total);
        best.wall = std::max(best.wall, bytes / t.wall);
        best.cpu = std::max(best.cpu, bytes / (t.cpu / threads));
    }
    return best;
}

// Wall seconds of the fastest of `rounds` computes of an allocated graph.
inline double best_compute_seconds(ggml_backend_t backend, ggml_cgraph* graph, int rounds = 3) {
    double best = 1e30;
    for (int round = 0; round < rounds; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_backend_graph_compute(backend, graph);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Nodes that compute (views and reshapes cost nothing); each one is a
// synchronisation point of the CPU backend's threads. KORVEL_BENCH_OPS lists them.
inline int compute_nodes(ggml_cgraph* graph) {
    int count = 0;
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        switch (ggml_graph_node(graph, i)->op) {
            case GGML_OP_NONE:
            case GGML_OP_RESHAPE:
            case GGML_OP_VIEW:
            case GGML_OP_PERMUTE:
            case GGML_OP_TRANSPOSE:
                break;
            default:
                if (std::getenv("KORVEL_BENCH_OPS"))
                    std::fprintf(stderr, "%s ", ggml_op_desc(ggml_graph_node(graph, i)));
                ++count;
        }
    }
    return count;
}

// Counters of a decode benchmark: tokens/s and the fraction of the read
// bandwidth reached with `bytes` read per step, by wall time and by CPU time
// per thread, with the bandwidth measured now at the same thread count.
inline void report_decode(benchmark::State& state, const Timing& timing, int threads, double bytes,
                          ggml_cgraph* graph) {
    const double steps = static_cast<double>(state.iterations());
    const double step = timing.wall / steps;
    const double cpu_step = timing.cpu / steps / threads;
    const Bandwidth bandwidth = read_bandwidth(threads);
    state.counters["tokens_per_s"] = 1.0 / step;
    state.counters["bandwidth_fraction"] = bytes / step / bandwidth.wall;
    state.counters["read_GBps"] = bandwidth.wall / 1e9;
    state.counters["cpu_tokens_per_s"] = 1.0 / cpu_step;
    state.counters["cpu_bandwidth_fraction"] = bytes / cpu_step / bandwidth.cpu;
    state.counters["MB_per_token"] = bytes / 1e6;
    state.counters["nodes"] = compute_nodes(graph);
}

}  // namespace korvel_bench
