// Process CPU time for the benchmarks' CPU-time counters: on a shared machine
// the wall time of a one-thread run mostly measures the other processes.
#pragma once

#include <ctime>

namespace korvel_bench {

inline double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace korvel_bench
