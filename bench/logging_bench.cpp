// Cost of the diagnostic writers while logging is off (the state every
// production run is in): each should be one atomic load and a return.

#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/logging.h"

namespace {

using namespace engine::runtime;

void BM_WriteLogWhileOff(benchmark::State& state) {
    disable_logging();
    for (auto _ : state) write_log(LogLevel::Info, "bench", "message that is never written");
}
BENCHMARK(BM_WriteLogWhileOff);

void BM_TimingWhileOff(benchmark::State& state) {
    disable_logging();
    const std::string name = "session.wall_ms";
    double value = 1.5;
    for (auto _ : state) {
        log_timing_f64(name, value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_TimingWhileOff);

void BM_TraceTensorWhileOff(benchmark::State& state) {
    disable_logging();
    const std::string name = "bench.tensor";
    const std::vector<std::int64_t> shape = {4, 256};
    const std::vector<float> values(1024, 0.5f);
    for (auto _ : state) log_trace_tensor(name, shape, values);
}
BENCHMARK(BM_TraceTensorWhileOff);

void BM_ScopedTimerWhileOff(benchmark::State& state) {
    disable_logging();
    for (auto _ : state) {
        ScopedTimer timer(LogLevel::Debug, "bench", "stage");
        benchmark::DoNotOptimize(&timer);
    }
}
BENCHMARK(BM_ScopedTimerWhileOff);

}  // namespace
