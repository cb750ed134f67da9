/*
 * Implements the backend ownership, cached graph execution and prepare check that task sessions
 * share. ExecutionBackend owns one backend handle and frees it once; GraphExecutor builds a
 * forward graph from a context and output, allocates it through an allocator on the backend's
 * default buffer type, and reuses both until the context or output changes or invalidate runs.
 * Members are declared so that the session's backend exists before the executor that points at it.
 */
#include "runtime/session_base.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/graph_compute.h"

namespace engine::runtime {

ExecutionBackend::ExecutionBackend(const BackendOptions& options) : options_(options) {
    backend_ = core::create_backend(options_);
    // A zero or negative thread count leaves the thread setting that create_backend chose.
    if (options_.threads > 0) core::set_cpu_backend_threads(backend_, options_.threads);
}

ExecutionBackend::~ExecutionBackend() {
    if (backend_ != nullptr) ggml_backend_free(backend_);
}

ExecutionBackend::ExecutionBackend(ExecutionBackend&& other) noexcept
    : options_(other.options_), backend_(std::exchange(other.backend_, nullptr)) {}

ExecutionBackend& ExecutionBackend::operator=(ExecutionBackend&& other) noexcept {
    if (this != &other) {
        if (backend_ != nullptr) ggml_backend_free(backend_);
        options_ = other.options_;
        backend_ = std::exchange(other.backend_, nullptr);
    }
    return *this;
}

BackendKind ExecutionBackend::kind() const {
    // An explicit kind is reported as requested; only Best asks the created backend.
    if (options_.kind != BackendKind::Best) return options_.kind;
    return core::backend_kind_of(backend_);
}

bool ExecutionBackend::is_cpu() const { return core::is_cpu_backend(backend_); }

BackendMemoryInfo ExecutionBackend::memory_info() const {
    // For Best the created backend is queried; otherwise the memory is looked up from the options
    // alone.
    if (options_.kind == BackendKind::Best) return core::query_backend_memory(backend_);
    return core::query_device_memory(options_);
}

GraphExecutor::GraphExecutor(ExecutionBackend& backend) : backend_(&backend) {
    allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.handle()));
    if (allocator_ == nullptr) throw std::runtime_error("GraphExecutor failed to create a graph allocator");
}

GraphExecutor::~GraphExecutor() {
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
}

void GraphExecutor::invalidate() noexcept {
    graph_context_ = nullptr;
    output_ = nullptr;
    graph_ = nullptr;
    allocated_ = false;
}

double GraphExecutor::run(ggml_context* graph_context, ggml_tensor* output, int32_t warmup_runs, int32_t timed_runs) {
    if (graph_context == nullptr || output == nullptr) {
        throw std::runtime_error("GraphExecutor::run requires non-null graph context and output tensor");
    }
    // A different context or output, or no graph yet, rebuilds the graph with room for 32768
    // nodes, and invalidate clears allocated_ so the new graph is allocated afresh.
    if (graph_context != graph_context_ || output != output_ || graph_ == nullptr) {
        invalidate();
        ggml_cgraph* graph = ggml_new_graph_custom(graph_context, 32768, false);
        ggml_build_forward_expand(graph, output);
        graph_context_ = graph_context;
        output_ = output;
        graph_ = graph;
    }
    if (!allocated_) {
        if (!ggml_gallocr_alloc_graph(allocator_, graph_)) {
            throw std::runtime_error("GraphExecutor failed to allocate graph memory");
        }
        allocated_ = true;
    }
    for (int32_t i = 0; i < warmup_runs; ++i) compute();
    // A timed_runs of 0, 1 or less runs once; for example 30,000,000 ns over 3 runs gives
    // 30,000,000 / 1e6 / 3 = 10 ms.
    const int32_t runs = timed_runs < 2 ? 1 : timed_runs;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < runs; ++i) compute();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / 1e6 / runs;
}

void GraphExecutor::compute() {
    const auto status = static_cast<ggml_status>(core::compute_backend_graph(backend_->handle(), graph_, nullptr));
    if (status != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("GraphExecutor graph compute failed: ") + ggml_status_to_string(status));
    }
}

RuntimeSessionBase::RuntimeSessionBase(const SessionOptions& options)
    : options_(options), backend_(options_.backend), graph_executor_(backend_) {}

void RuntimeSessionBase::require_prepared(std::string_view label) const {
    if (!prepared_) throw std::runtime_error("session prepare() must be called before " + std::string(label));
}

}  // namespace engine::runtime
