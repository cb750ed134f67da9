// Parallel loops of the library's own host code (audio framing, transforms,
// conversions) on a process-wide pool of worker threads.
//
// The loop is cut into chunks that the calling thread and the workers claim
// one by one, so a worker the system does not schedule in time simply gets no
// work: the caller never waits for a thread that has not started, and idle
// workers sleep instead of spinning. On a busy machine a loop asked to run on
// many threads is therefore never much slower than on one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace engine::runtime {

// The number of CPUs this process may run on (its affinity mask), at least 1.
std::size_t usable_cpus();

// The number of threads a loop runs on when `requested` are asked for: 0
// means the OpenMP default (OMP_NUM_THREADS or one per hardware thread); the
// result is at least 1 and at most the number of CPUs the process may run on.
std::size_t resolve_thread_count(std::size_t requested);

// Runs `body(slot, begin, end)` over consecutive chunks [begin, end) of
// [0, count), each at most `grain` items long, on the calling thread and up to
// `threads` - 1 pooled workers (never more participants than chunks). `slot`
// is unique among the participants of this call and lies in
// [0, parallel_slots(count, grain, threads)), so callers can keep per-slot
// scratch. Chunks may run in any order; the first exception a chunk throws
// stops further chunks from starting and is rethrown here once every running
// chunk has ended. Called from inside a chunk, the loop runs on its caller's
// thread alone. On a busy machine the loop starts no more participants than
// there are idle CPUs (the CPU backend's busy cap, ggml_ext_set_busy_cap).
void parallel_for(std::int64_t count, std::int64_t grain, std::size_t threads,
                  const std::function<void(std::size_t slot, std::int64_t begin, std::int64_t end)>& body);

// How many slots parallel_for(count, grain, threads, ...) hands out at most.
std::size_t parallel_slots(std::int64_t count, std::int64_t grain, std::size_t threads);

}  // namespace engine::runtime
