// Process CPU time for the benchmarks' CPU-time counters: on a shared machine
// the wall time of a one-thread run mostly measures the other processes.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

namespace korvel_bench {

inline double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct IterationTimes {
    double wall_ms = 0.0;  // per iteration
    double cpu_ms = 0.0;   // process CPU time per iteration
};

// Runs `body` once per benchmark iteration and averages its wall and CPU time.
template <typename Body>
IterationTimes time_iterations(benchmark::State& state, Body&& body) {
    double wall_ms = 0.0, cpu_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = process_cpu_ms();
        body();
        cpu_ms += process_cpu_ms() - c0;
        wall_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const auto n = static_cast<double>(state.iterations());
    return {wall_ms / n, cpu_ms / n};
}

}  // namespace korvel_bench
