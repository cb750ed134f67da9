// What every concrete task session shares: its options, the compute backend
// it runs on, a graph runner on that backend, and the rule that prepare comes
// before any work.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/backend_selection.h"
#include "runtime/logging.h"
#include "runtime/model_records.h"

namespace engine::runtime {

using core::BackendMemoryInfo;

// A request beyond what a graph can hold (rather than something broken).
class CapacityError : public std::runtime_error {
public:
    explicit CapacityError(const std::string& message) : std::runtime_error(message) {}
};

// A session's compute backend, made from its options; move-only.
class ExecutionBackend {
public:
    explicit ExecutionBackend(const BackendOptions& options);
    ~ExecutionBackend();
    ExecutionBackend(ExecutionBackend&& other) noexcept;
    ExecutionBackend& operator=(ExecutionBackend&& other) noexcept;
    ExecutionBackend(const ExecutionBackend&) = delete;
    ExecutionBackend& operator=(const ExecutionBackend&) = delete;

    ggml_backend_t handle() const { return backend_; }
    // The kind in use: for a "best" request, the kind of the backend created.
    BackendKind kind() const;
    const BackendOptions& options() const { return options_; }
    bool is_cpu() const;
    BackendMemoryInfo memory_info() const;

private:
    BackendOptions options_;
    ggml_backend_t backend_ = nullptr;
};

// Runs a graph built from a context and its output tensor on a backend,
// keeping the graph and its memory while the same context and output come
// back. Call invalidate() before freeing a context that was run, so that a
// new context at the same address is never mistaken for it.
class GraphExecutor {
public:
    explicit GraphExecutor(ExecutionBackend& backend);
    ~GraphExecutor();
    GraphExecutor(const GraphExecutor&) = delete;
    GraphExecutor& operator=(const GraphExecutor&) = delete;

    // Computes `warmup_runs` times, then max(timed_runs, 1) times under the
    // clock; returns the mean milliseconds of a timed computation. Throws when
    // a computation fails.
    double run(ggml_context* graph_context, ggml_tensor* output, int32_t warmup_runs, int32_t timed_runs);
    // Forgets the cached graph; the next run builds and allocates it anew.
    void invalidate() noexcept;

private:
    void compute();

    ExecutionBackend* backend_;
    ggml_gallocr_t allocator_ = nullptr;
    ggml_context* graph_context_ = nullptr;
    ggml_tensor* output_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    bool allocated_ = false;
};

// Base of every concrete task session.
class RuntimeSessionBase {
public:
    explicit RuntimeSessionBase(const SessionOptions& options);
    virtual ~RuntimeSessionBase() = default;

    const SessionOptions& options() const { return options_; }
    ExecutionBackend& backend() { return backend_; }
    const ExecutionBackend& backend() const { return backend_; }
    GraphExecutor& graph_executor() { return graph_executor_; }
    const GraphExecutor& graph_executor() const { return graph_executor_; }

    // A family's prepare starts with begin_prepare() and ends a successful run
    // with mark_prepared(), so a failed prepare leaves the session unprepared
    // and nothing runs on half-replaced state.
    void begin_prepare() noexcept { prepared_ = false; }
    void mark_prepared() noexcept { prepared_ = true; }
    void revoke_prepared() noexcept { prepared_ = false; }
    bool is_prepared() const noexcept { return prepared_; }
    // Throws "session prepare() must be called before <label>" when not prepared.
    void require_prepared(std::string_view label) const;

    ScopedTimer scoped_timer(LogLevel level, std::string_view component, std::string_view label) const {
        return ScopedTimer(level, component, label);
    }
    void log(LogLevel level, std::string_view component, std::string_view message) const {
        write_log(level, component, message);
    }

private:
    SessionOptions options_;
    ExecutionBackend backend_;
    GraphExecutor graph_executor_;
    bool prepared_ = false;
};

}  // namespace engine::runtime
