#include "runtime/session_base.h"

#include <ggml-cpu.h>

#include <chrono>
#include <string>
#include <utility>

namespace engine::runtime {
namespace {

// Backend creation over ggml's backend registry.
// TODO(backend selection): replace with the shared backend selection layer
// once it is available, which also names the accelerator registries.
const char* backend_display_name(BackendKind kind) {
  switch (kind) {
    case BackendKind::Cpu: return "CPU";
    case BackendKind::Cuda: return "CUDA";
    case BackendKind::Hip: return "HIP";
    case BackendKind::Vulkan: return "Vulkan";
    case BackendKind::Metal: return "Metal";
    case BackendKind::Best: return "best";
  }
  return "unknown";
}

ggml_backend_dev_t accelerator_device(BackendKind kind, int32_t device) {
  const std::string name = backend_display_name(kind);
  if (device < 0) throw std::runtime_error(name + " backend requested with negative device index");
  ggml_backend_reg_t reg = ggml_backend_reg_by_name(name.c_str());
  if (reg == nullptr) throw std::runtime_error(name + " backend requested but no " + name + " registry is loaded");
  if (static_cast<size_t>(device) >= ggml_backend_reg_dev_count(reg)) {
    throw std::runtime_error(name + " backend requested but device " + std::to_string(device) + " does not exist");
  }
  return ggml_backend_reg_dev_get(reg, static_cast<size_t>(device));
}

ggml_backend_t create_backend(const BackendOptions& options) {
  if (ggml_backend_reg_count() == 0) ggml_backend_load_all();
  switch (options.kind) {
    case BackendKind::Cpu: {
      ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
      if (backend == nullptr) throw std::runtime_error("Failed to initialize CPU backend");
      return backend;
    }
    case BackendKind::Best: {
      ggml_backend_t backend = ggml_backend_init_best();
      if (backend == nullptr) throw std::runtime_error("Failed to initialize best backend");
      return backend;
    }
    case BackendKind::Cuda:
    case BackendKind::Hip:
    case BackendKind::Vulkan:
    case BackendKind::Metal: {
      ggml_backend_t backend = ggml_backend_dev_init(accelerator_device(options.kind, options.device), nullptr);
      if (backend == nullptr) {
        throw std::runtime_error(std::string("Failed to initialize ") + backend_display_name(options.kind) +
                                 " backend on device " + std::to_string(options.device));
      }
      return backend;
    }
  }
  throw std::runtime_error("Unsupported backend type");
}

ggml_backend_dev_t cpu_device_of(ggml_backend_t backend) {
  if (backend == nullptr) return nullptr;
  ggml_backend_dev_t device = ggml_backend_get_device(backend);
  return device != nullptr && ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU ? device : nullptr;
}

void set_cpu_backend_threads(ggml_backend_t backend, int32_t threads) {
  ggml_backend_dev_t device = cpu_device_of(backend);
  if (device == nullptr) return;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
  if (reg == nullptr) return;
  auto set_threads =
      reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  if (set_threads != nullptr) set_threads(backend, threads);
}

BackendMemoryInfo device_memory(ggml_backend_dev_t device) {
  BackendMemoryInfo info;
  if (device == nullptr) return info;
  size_t free = 0;
  size_t total = 0;
  ggml_backend_dev_memory(device, &free, &total);
  if (total == 0 || free > total) return info;
  return BackendMemoryInfo{true, total, total - free, free};
}

}  // namespace

ExecutionBackend::ExecutionBackend(const BackendOptions& options) : options_(options) {
  backend_ = create_backend(options_);
  if (options_.threads > 0) set_cpu_backend_threads(backend_, options_.threads);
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
  if (options_.kind != BackendKind::Best) return options_.kind;
  if (backend_ == nullptr) return BackendKind::Best;
  if (cpu_device_of(backend_) != nullptr) return BackendKind::Cpu;
  ggml_backend_dev_t device = ggml_backend_get_device(backend_);
  ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
  const std::string name = reg != nullptr ? ggml_backend_reg_name(reg) : "";
  for (BackendKind kind : {BackendKind::Hip, BackendKind::Cuda, BackendKind::Vulkan, BackendKind::Metal}) {
    if (name == backend_display_name(kind)) return kind;
  }
  return BackendKind::Best;
}

bool ExecutionBackend::is_cpu() const { return cpu_device_of(backend_) != nullptr; }

BackendMemoryInfo ExecutionBackend::memory_info() const {
  if (options_.kind == BackendKind::Best) {
    return backend_ != nullptr ? device_memory(ggml_backend_get_device(backend_)) : BackendMemoryInfo{};
  }
  if (options_.kind == BackendKind::Cpu) return {};
  try {
    return device_memory(accelerator_device(options_.kind, options_.device));
  } catch (const std::exception&) {
    return {};
  }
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

double GraphExecutor::run(ggml_context* graph_context, ggml_tensor* output, int32_t warmup_runs,
                          int32_t timed_runs) {
  if (graph_context == nullptr || output == nullptr) {
    throw std::runtime_error("GraphExecutor::run requires non-null graph context and output tensor");
  }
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
  const int32_t runs = timed_runs < 2 ? 1 : timed_runs;
  const auto start = std::chrono::steady_clock::now();
  for (int32_t i = 0; i < runs; ++i) compute();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / 1e6 / runs;
}

void GraphExecutor::compute() {
  const ggml_status status = ggml_backend_graph_compute(backend_->handle(), graph_);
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
