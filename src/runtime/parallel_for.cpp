#include "runtime/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <omp.h>
#include <sched.h>

#include "ggml-ext.h"

namespace engine::runtime {
namespace {

using Body = std::function<void(std::size_t, std::int64_t, std::int64_t)>;

thread_local bool t_inside_chunk = false;

// One parallel_for call. Participants claim chunks through `next`; the pool's
// mutex guards the membership fields.
struct Job {
    std::int64_t count = 0;
    std::int64_t grain = 1;
    const Body* body = nullptr;
    std::atomic<std::int64_t> next{0};

    std::size_t seats = 0;    // workers that may still join
    std::size_t joined = 0;   // workers that joined (their slots are 1..joined)
    std::size_t running = 0;  // workers still inside run_chunks
    bool closed = false;      // the caller has run out of chunks
    std::condition_variable finished;

    std::mutex error_mutex;
    std::exception_ptr error;
};

void run_chunks(Job& job, std::size_t slot) {
    t_inside_chunk = true;
    for (;;) {
        const std::int64_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
        const std::int64_t begin = chunk * job.grain;
        if (chunk < 0 || begin >= job.count) break;
        const std::int64_t end = std::min(job.count, begin + job.grain);
        try {
            (*job.body)(slot, begin, end);
        } catch (...) {
            std::lock_guard<std::mutex> lock(job.error_mutex);
            if (!job.error) job.error = std::current_exception();
            job.next.store(job.count, std::memory_order_relaxed);  // no chunk starts after a failure
        }
    }
    t_inside_chunk = false;
}

class WorkerPool {
public:
    static WorkerPool& instance() {
        static WorkerPool pool;
        return pool;
    }

    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    void run(Job& job, std::size_t helpers) {
        std::unique_lock<std::mutex> lock(mutex_);
        grow(helpers);
        job.seats = std::min(helpers, threads_.size());
        if (job.seats > 0) open_.push_back(&job);
        lock.unlock();
        for (std::size_t i = 0; i < job.seats; ++i) wake_.notify_one();

        run_chunks(job, 0);

        lock.lock();
        job.closed = true;
        open_.erase(std::remove(open_.begin(), open_.end(), &job), open_.end());
        job.finished.wait(lock, [&] { return job.running == 0; });
    }

private:
    // Starts workers until `helpers` exist; a thread the system refuses just
    // leaves the pool smaller. Called with the mutex held.
    void grow(std::size_t helpers) {
        while (threads_.size() < helpers) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !open_.empty(); });
            if (stopping_) return;
            Job& job = *open_.front();
            const std::size_t slot = ++job.joined;
            ++job.running;
            if (job.joined == job.seats) open_.pop_front();
            lock.unlock();
            run_chunks(job, slot);
            lock.lock();
            if (--job.running == 0 && job.closed) job.finished.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> open_;  // jobs with free seats
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace

// A process pinned to fewer CPUs than the machine has gains nothing from more
// threads than those, and on a busy machine loses a scheduler slice whenever
// a thread holding a chunk waits for a CPU.
std::size_t usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::size_t resolve_thread_count(std::size_t requested) {
    // One system call (the thread's affinity mask), not the file read behind
    // std::thread::hardware_concurrency: callers ask once per small transform.
    const std::size_t hardware = usable_cpus();
    const std::size_t wanted =
        requested == 0 ? static_cast<std::size_t>(std::max(1, omp_get_max_threads())) : requested;
    return std::min(wanted, hardware);
}

std::size_t parallel_slots(std::int64_t count, std::int64_t grain, std::size_t threads) {
    if (count <= 0) return 1;
    const std::int64_t g = std::max<std::int64_t>(1, grain);
    const std::int64_t chunks = count / g + (count % g != 0 ? 1 : 0);
    // One chunk or one thread asked for: no need to ask the system.
    if (chunks == 1 || threads == 1) return 1;
    return std::max<std::size_t>(1, std::min(resolve_thread_count(threads), static_cast<std::size_t>(chunks)));
}

void parallel_for(std::int64_t count, std::int64_t grain, std::size_t threads, const Body& body) {
    if (count <= 0) return;
    const std::int64_t g = std::max<std::int64_t>(1, grain);
    // Never more than parallel_slots promises; fewer when the machine is busy,
    // where a participant holding a chunk would wait for a CPU and the caller
    // for it.
    std::size_t team = t_inside_chunk ? 1 : parallel_slots(count, g, threads);
    if (team > 1) {
        const int capped = ggml_cpu_ext_team_size(static_cast<int>(std::min<std::size_t>(team, 4096)));
        team = std::max<std::size_t>(1, std::min(team, static_cast<std::size_t>(capped)));
    }
    if (team == 1) {
        const bool nested = t_inside_chunk;
        t_inside_chunk = true;
        try {
            for (std::int64_t begin = 0; begin < count; begin += g) body(0, begin, std::min(count, begin + g));
        } catch (...) {
            t_inside_chunk = nested;
            throw;
        }
        t_inside_chunk = nested;
        return;
    }
    Job job;
    job.count = count;
    job.grain = g;
    job.body = &body;
    WorkerPool::instance().run(job, team - 1);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace engine::runtime
