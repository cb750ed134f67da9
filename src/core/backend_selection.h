// Turning backend options into a ggml compute backend, and the questions the
// rest of the system asks about backends and devices. A thin layer over
// ggml's backend registry; it keeps no state of its own.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/backend_options.h"

namespace engine::core {

using runtime::BackendKind;
using runtime::BackendOptions;

struct BackendDeviceInfo {
    std::string registry;  // "<unnamed>" when the registry reports no name
    std::int32_t index = 0;
    std::string name;  // description, else device name, else empty
    std::string type;  // "CPU", "GPU", "IGPU", "ACCEL", "META" or "UNKNOWN"
};

struct BackendMemoryInfo {
    bool valid = false;
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
};

// A new backend owned by the caller (free with ggml_backend_free); never null.
ggml_backend_t create_backend(const BackendOptions& options);
ggml_backend_t create_backend_on_device(BackendKind kind, const char* display_name, const BackendOptions& options);

// Loads the dynamic backends when no registry is registered at all.
void ensure_backends_loaded();

ggml_backend_reg_t find_backend_registry(BackendKind kind);
bool backend_registry_matches(BackendKind kind, const char* registry_name);
ggml_backend_dev_t find_backend_device(BackendKind kind, std::int32_t device_index);

std::vector<BackendDeviceInfo> list_backend_devices();
std::string available_backend_devices_text();
std::string missing_backend_message(BackendKind kind, const char* display_name, std::int32_t device_index);
void print_backend_devices(std::ostream& out);
const char* backend_device_type_name(enum ggml_backend_dev_type type);

BackendKind backend_kind_of(ggml_backend_t backend);
bool is_cpu_backend(ggml_backend_t backend);
bool backend_matches_kind(ggml_backend_t backend, BackendKind kind);
bool is_cuda_backend(ggml_backend_t backend);
bool is_hip_backend(ggml_backend_t backend);
bool is_vulkan_backend(ggml_backend_t backend);
bool is_metal_backend(ggml_backend_t backend);
bool is_cpu_backend_kind(BackendKind kind);
bool is_cpu_backend_options(const BackendOptions& options);

BackendMemoryInfo query_device_memory(const BackendOptions& options);
BackendMemoryInfo query_backend_memory(ggml_backend_t backend);

// Optional entry points reached by name through the backend's registry; each
// does nothing when the condition fails or the registry lacks the entry.
void set_cpu_backend_threads(ggml_backend_t backend, std::int32_t threads);
void clear_cuda_graph(ggml_backend_t backend, ggml_cgraph* graph, bool enabled);
void clear_cuda_graph_for_kind(BackendKind kind, ggml_backend_t backend, ggml_cgraph* graph, bool enabled);
void try_cuda_clear_graph(ggml_backend_t backend, ggml_cgraph* graph);
void trim_cuda_pools(ggml_backend_t backend);
void try_cuda_trim_pools(ggml_backend_t backend);
void set_cuda_stream_priority(ggml_backend_t backend, std::int32_t priority);
// The backend's stream, or null for a backend that is not of CUDA kind.
// Throws when a CUDA-kind registry does not export the lookup.
void* cuda_backend_stream(ggml_backend_t backend);

// The registries selection walks, in registration order. Tests substitute a
// list of their own (devices that do not exist on this machine); by default
// it is ggml's process-wide registry.
using BackendRegistryProvider = std::vector<ggml_backend_reg_t> (*)();

class ScopedBackendRegistryProvider {
public:
    explicit ScopedBackendRegistryProvider(BackendRegistryProvider provider);
    ~ScopedBackendRegistryProvider();
    ScopedBackendRegistryProvider(const ScopedBackendRegistryProvider&) = delete;
    ScopedBackendRegistryProvider& operator=(const ScopedBackendRegistryProvider&) = delete;

private:
    BackendRegistryProvider previous_;
};

}  // namespace engine::core
