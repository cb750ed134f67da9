#include "runtime/parallel_for.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace engine::runtime {
namespace {

// Every item runs exactly once, in chunks no longer than the grain, on slots
// below the announced count, whatever the team.
TEST(ParallelFor, CoversEveryItemOnceWithinSlotsAndGrain) {
    struct Case {
        std::int64_t count, grain;
        std::size_t threads;
    };
    for (const Case& c : {Case{0, 1, 4}, Case{1, 1, 8}, Case{7, 3, 2}, Case{1000, 1, 8}, Case{1000, 64, 8},
                          Case{100000, 1000, 0}, Case{5, 100, 8}, Case{33, 0, 3}}) {
        SCOPED_TRACE(testing::Message() << c.count << "/" << c.grain << "/" << c.threads);
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.count));
        const std::size_t slots = parallel_slots(c.count, c.grain, c.threads);
        std::atomic<bool> bad_slot{false}, bad_chunk{false};
        parallel_for(c.count, c.grain, c.threads, [&](std::size_t slot, std::int64_t begin, std::int64_t end) {
            if (slot >= slots) bad_slot = true;
            if (end <= begin || end - begin > std::max<std::int64_t>(1, c.grain)) bad_chunk = true;
            for (std::int64_t i = begin; i < end; ++i) seen[static_cast<std::size_t>(i)]++;
        });
        EXPECT_FALSE(bad_slot);
        EXPECT_FALSE(bad_chunk);
        for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    }
    EXPECT_EQ(parallel_slots(10, 5, 8), 2u);
    EXPECT_EQ(parallel_slots(0, 5, 8), 1u);
    EXPECT_GE(resolve_thread_count(0), 1u);
    EXPECT_LE(resolve_thread_count(100000), std::max(1u, std::thread::hardware_concurrency()));
}

// A thread pinned to one CPU gets a team of one however many threads it asks
// for: more would only queue for that CPU.
TEST(ParallelFor, TeamsFitTheCpusTheCallerMayUse) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &saved)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const std::size_t pinned = resolve_thread_count(8);
    const std::size_t slots = parallel_slots(1000, 1, 8);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(slots, 1u);
}

// Two participants never hold the same slot at the same time.
TEST(ParallelFor, SlotsAreExclusive) {
    std::vector<std::atomic<int>> busy(parallel_slots(4000, 1, 8));
    std::atomic<bool> shared{false};
    parallel_for(4000, 1, 8, [&](std::size_t slot, std::int64_t, std::int64_t) {
        if (busy[slot].fetch_add(1) != 0) shared = true;
        std::this_thread::yield();
        busy[slot].fetch_sub(1);
    });
    EXPECT_FALSE(shared);
}

// A failing chunk's exception reaches the caller, and the pool keeps working.
TEST(ParallelFor, RethrowsTheFailureAndStaysUsable) {
    EXPECT_THROW(parallel_for(100000, 1, 8,
                              [&](std::size_t, std::int64_t begin, std::int64_t) {
                                  if (begin == 10) throw std::runtime_error("chunk failed");
                              }),
                 std::runtime_error);
    std::atomic<std::int64_t> sum{0};
    parallel_for(1000, 10, 8, [&](std::size_t, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) sum += i;
    });
    EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

// A loop started from inside a chunk runs on that chunk's thread alone, and
// loops from several host threads at once each complete.
TEST(ParallelFor, NestedAndConcurrentCallers) {
    std::atomic<std::int64_t> total{0};
    parallel_for(16, 1, 4, [&](std::size_t, std::int64_t, std::int64_t) {
        const auto outer = std::this_thread::get_id();
        parallel_for(50, 1, 8, [&](std::size_t slot, std::int64_t begin, std::int64_t end) {
            EXPECT_EQ(slot, 0u);
            EXPECT_EQ(std::this_thread::get_id(), outer);
            total += end - begin;
        });
    });
    EXPECT_EQ(total.load(), 16 * 50);

    std::vector<std::thread> hosts;
    std::vector<std::int64_t> sums(6, 0);
    for (std::size_t h = 0; h < sums.size(); ++h) {
        hosts.emplace_back([&, h] {
            for (int round = 0; round < 20; ++round) {
                std::atomic<std::int64_t> sum{0};
                parallel_for(5000, 7, 4, [&](std::size_t, std::int64_t begin, std::int64_t end) {
                    for (std::int64_t i = begin; i < end; ++i) sum += i;
                });
                sums[h] += sum.load();
            }
        });
    }
    for (auto& t : hosts) t.join();
    for (std::int64_t s : sums) EXPECT_EQ(s, 20 * (4999LL * 5000 / 2));
}

}  // namespace
}  // namespace engine::runtime
