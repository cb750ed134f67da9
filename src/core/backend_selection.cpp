/*
 * Chooses, creates and inspects ggml compute backends, mapping BackendKind values onto ggml
 * backend registries by registry name. Every lookup goes through registries(), which returns
 * ggml's own list unless a provider was installed by ScopedBackendRegistryProvider. Creating or
 * listing devices first loads ggml's backends when nothing is registered. Devices are addressed by
 * kind plus their index within the matching registry, the same index list_backend_devices reports.
 * Vendor-specific operations are looked up by name on the backend's registry and called only when
 * that registry exports them.
 */
#include "core/backend_selection.h"

#include <cstring>
#include <stdexcept>

namespace engine::core {
namespace {

// One kind and up to three registry names that count as that kind; unused slots are null.
struct RegistryRow {
    BackendKind kind;
    const char* names[3];
};

// The Cuda row accepts two registry names. Cpu and Best have no rows, so they match no registry.
constexpr RegistryRow kRegistryRows[] = {
    {BackendKind::Cuda, {"CUDA", "MUSA", nullptr}},
    {BackendKind::Hip, {"ROCm", nullptr, nullptr}},
    {BackendKind::Vulkan, {"Vulkan", nullptr, nullptr}},
    {BackendKind::Metal, {"MTL", nullptr, nullptr}},
};

// Snapshot of ggml's registries in ggml's order, which sets the search order for every lookup.
std::vector<ggml_backend_reg_t> ggml_registries() {
    std::vector<ggml_backend_reg_t> out;
    const std::size_t count = ggml_backend_reg_count();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(ggml_backend_reg_get(i));
    }
    return out;
}

// When set, this replaces ggml's registry list in every lookup here and suppresses automatic
// backend loading. It is a plain global, saved and restored by ScopedBackendRegistryProvider.
BackendRegistryProvider g_provider = nullptr;

std::vector<ggml_backend_reg_t> registries() {
    if (g_provider != nullptr) {
        return g_provider();
    }
    return ggml_registries();
}

void load_backends_if_none() {
    // Loads only when ggml has no registries at all and no provider is installed, so repeated
    // calls after loading do nothing.
    if (g_provider == nullptr && ggml_backend_reg_count() == 0) {
        ggml_backend_load_all();
    }
}

// Null for Cpu, Best and any other value; create_backend calls it only for the four device kinds.
const char* display_name_of(BackendKind kind) {
    switch (kind) {
        case BackendKind::Cuda:
            return "CUDA";
        case BackendKind::Hip:
            return "HIP";
        case BackendKind::Vulkan:
            return "Vulkan";
        case BackendKind::Metal:
            return "Metal";
        default:
            return nullptr;
    }
}

ggml_backend_dev_t device_of(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
}

// Null-tolerant chain from backend to device to registry; any missing link yields null.
ggml_backend_reg_t registry_of(ggml_backend_t backend) {
    ggml_backend_dev_t device = device_of(backend);
    return device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
}

// True for registries matching either the Cuda or the Hip kind, so the CUDA helpers below also act
// on HIP backends.
bool is_cuda_kind(ggml_backend_t backend) {
    ggml_backend_reg_t reg = registry_of(backend);
    if (reg == nullptr) {
        return false;
    }
    const char* name = ggml_backend_reg_name(reg);
    return backend_registry_matches(BackendKind::Cuda, name) || backend_registry_matches(BackendKind::Hip, name);
}

// Optional vendor functions are found by name on the backend's registry; the result is null when
// there is no registry or it does not export the name.
void* entry_point(ggml_backend_t backend, const char* name) {
    ggml_backend_reg_t reg = registry_of(backend);
    return reg != nullptr ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

using ClearGraphFn = void (*)(ggml_backend_t, ggml_cgraph*);
using BackendFn = void (*)(ggml_backend_t);
using BackendIntFn = void (*)(ggml_backend_t, int);
using StreamFn = void* (*)(ggml_backend_t);

// Calls only if the registry exports the function, so on other backends this does nothing.
void call_clear_graph(ggml_backend_t backend, ggml_cgraph* graph) {
    if (auto fn = reinterpret_cast<ClearGraphFn>(entry_point(backend, "ggml_backend_cuda_clear_graph"))) {
        fn(backend, graph);
    }
}

void call_trim_pools(ggml_backend_t backend) {
    if (auto fn = reinterpret_cast<BackendFn>(entry_point(backend, "ggml_backend_cuda_trim_pools"))) {
        fn(backend);
    }
}

// A zero total, or more free memory than total, gives a default-constructed info. Otherwise the
// result carries total, total minus free, and free, e.g. total 8 GiB and free 3 GiB give 5 GiB
// used.
BackendMemoryInfo device_memory(ggml_backend_dev_t device) {
    std::size_t free = 0;
    std::size_t total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    if (total == 0 || total < free) {
        return {};
    }
    return {true, total, total - free, free};
}

// Scans registries in order and their devices in index order, skipping null devices, and returns
// the first device of the given type.
ggml_backend_dev_t first_device_of_type(const std::vector<ggml_backend_reg_t>& regs, enum ggml_backend_dev_type type) {
    for (ggml_backend_reg_t reg : regs) {
        if (reg == nullptr) {
            continue;
        }
        const std::size_t count = ggml_backend_reg_dev_count(reg);
        for (std::size_t i = 0; i < count; ++i) {
            ggml_backend_dev_t device = ggml_backend_reg_dev_get(reg, i);
            if (device != nullptr && ggml_backend_dev_type(device) == type) {
                return device;
            }
        }
    }
    return nullptr;
}

// ggml's choice for "best": the first GPU, else the first integrated GPU,
// else the first CPU device.
ggml_backend_t init_best() {
    const std::vector<ggml_backend_reg_t> regs = registries();
    ggml_backend_dev_t device = first_device_of_type(regs, GGML_BACKEND_DEVICE_TYPE_GPU);
    if (device == nullptr) device = first_device_of_type(regs, GGML_BACKEND_DEVICE_TYPE_IGPU);
    if (device == nullptr) device = first_device_of_type(regs, GGML_BACKEND_DEVICE_TYPE_CPU);
    return device != nullptr ? ggml_backend_dev_init(device, nullptr) : nullptr;
}

}  // namespace

// Installs provider and remembers the one it replaces, so nested scopes restore in reverse order.
ScopedBackendRegistryProvider::ScopedBackendRegistryProvider(BackendRegistryProvider provider) : previous_(g_provider) {
    g_provider = provider;
}

ScopedBackendRegistryProvider::~ScopedBackendRegistryProvider() { g_provider = previous_; }

void ensure_backends_loaded() { load_backends_if_none(); }

// Cpu asks ggml for any CPU-type device, and the four accelerator kinds go by device index through
// create_backend_on_device. Best tries the first GPU, then integrated GPU, then CPU. Each path
// throws instead of returning null, and a value outside the enum reaches the final throw.
ggml_backend_t create_backend(const BackendOptions& options) {
    load_backends_if_none();
    switch (options.kind) {
        case BackendKind::Cpu: {
            ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
            if (backend == nullptr) {
                throw std::runtime_error("Failed to initialize CPU backend");
            }
            return backend;
        }
        case BackendKind::Cuda:
        case BackendKind::Hip:
        case BackendKind::Vulkan:
        case BackendKind::Metal:
            return create_backend_on_device(options.kind, display_name_of(options.kind), options);
        case BackendKind::Best: {
            ggml_backend_t backend = init_best();
            if (backend == nullptr) {
                throw std::runtime_error("Failed to initialize best backend");
            }
            return backend;
        }
    }
    throw std::runtime_error("Unsupported backend type");
}

ggml_backend_t create_backend_on_device(BackendKind kind, const char* display_name, const BackendOptions& options) {
    const std::string display = display_name != nullptr ? display_name : "";
    // Checked before the lookup so that a negative index gets its own message instead of the
    // missing-device text.
    if (options.device < 0) {
        throw std::runtime_error(display + " backend requested with negative device index");
    }
    ggml_backend_dev_t device = find_backend_device(kind, options.device);
    if (device == nullptr) {
        throw std::runtime_error(missing_backend_message(kind, display_name, options.device));
    }
    ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
    if (backend == nullptr) {
        throw std::runtime_error("Failed to initialize " + display + " backend on device " +
                                 std::to_string(options.device));
    }
    return backend;
}

// Exact, case-sensitive comparison against the kind's listed names; a null name, or a kind without
// a row, never matches.
bool backend_registry_matches(BackendKind kind, const char* registry_name) {
    if (registry_name == nullptr) {
        return false;
    }
    for (const RegistryRow& row : kRegistryRows) {
        if (row.kind != kind) {
            continue;
        }
        for (const char* name : row.names) {
            if (name != nullptr && std::strcmp(name, registry_name) == 0) {
                return true;
            }
        }
    }
    return false;
}

// The first matching registry wins, in registry order.
ggml_backend_reg_t find_backend_registry(BackendKind kind) {
    for (ggml_backend_reg_t reg : registries()) {
        if (reg == nullptr) {
            continue;
        }
        const char* name = ggml_backend_reg_name(reg);
        if (name != nullptr && backend_registry_matches(kind, name)) {
            return reg;
        }
    }
    return nullptr;
}

ggml_backend_dev_t find_backend_device(BackendKind kind, std::int32_t device_index) {
    if (device_index < 0) {
        return nullptr;
    }
    ggml_backend_reg_t reg = find_backend_registry(kind);
    // Null for a missing registry or an index at or past its device count, so the get below is
    // always in range.
    if (reg == nullptr || static_cast<std::size_t>(device_index) >= ggml_backend_reg_dev_count(reg)) {
        return nullptr;
    }
    return ggml_backend_reg_dev_get(reg, static_cast<std::size_t>(device_index));
}

std::vector<BackendDeviceInfo> list_backend_devices() {
    load_backends_if_none();
    std::vector<BackendDeviceInfo> out;
    for (ggml_backend_reg_t reg : registries()) {
        if (reg == nullptr) {
            continue;
        }
        const char* reg_name = ggml_backend_reg_name(reg);
        const std::size_t count = ggml_backend_reg_dev_count(reg);
        // The index is the position within the registry even when null devices are skipped, so it
        // stays valid for find_backend_device.
        for (std::size_t i = 0; i < count; ++i) {
            ggml_backend_dev_t device = ggml_backend_reg_dev_get(reg, i);
            if (device == nullptr) {
                continue;
            }
            BackendDeviceInfo info;
            info.registry = reg_name != nullptr ? reg_name : "<unnamed>";
            info.index = static_cast<std::int32_t>(i);
            const char* description = ggml_backend_dev_description(device);
            const char* name = ggml_backend_dev_name(device);
            // A non-empty description is preferred; if both description and name are missing, the
            // name stays empty.
            if (description != nullptr && *description != '\0') {
                info.name = description;
            } else if (name != nullptr) {
                info.name = name;
            }
            info.type = backend_device_type_name(ggml_backend_dev_type(device));
            out.push_back(std::move(info));
        }
    }
    return out;
}

namespace {

// Formats one device, e.g. Vulkan:1 "name" [GPU]; the quoted part is omitted when the name is
// empty.
std::string device_entry(const BackendDeviceInfo& info) {
    std::string out = info.registry + ":" + std::to_string(info.index);
    if (!info.name.empty()) {
        out += " \"" + info.name + "\"";
    }
    return out + " [" + info.type + "]";
}

}  // namespace

std::string available_backend_devices_text() {
    const std::vector<BackendDeviceInfo> devices = list_backend_devices();
    if (devices.empty()) {
        return "none";
    }
    std::string out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += device_entry(devices[i]);
    }
    return out;
}

// Tells apart a registry that exists but lacks the index from a kind with no registry at all, then
// lists every available device, e.g. "Vulkan backend requested but registry 'Vulkan' has no device
// 2 (available: ...)".
std::string missing_backend_message(BackendKind kind, const char* display_name, std::int32_t device_index) {
    std::string out = std::string(display_name != nullptr ? display_name : "") + " backend requested but ";
    ggml_backend_reg_t reg = find_backend_registry(kind);
    if (reg != nullptr) {
        out +=
            "registry '" + std::string(ggml_backend_reg_name(reg)) + "' has no device " + std::to_string(device_index);
    } else {
        out += "it is not registered in this build";
    }
    return out + " (available: " + available_backend_devices_text() + ")";
}

void print_backend_devices(std::ostream& out) {
    const std::vector<BackendDeviceInfo> devices = list_backend_devices();
    out << "available_devices=" << devices.size() << "\n";
    for (const BackendDeviceInfo& info : devices) {
        out << device_entry(info) << "\n";
    }
    out << "select with: --backend <cuda|hip|vulkan|metal|cpu> --device <index>\n";
}

const char* backend_device_type_name(enum ggml_backend_dev_type type) {
    switch (type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU:
            return "CPU";
        case GGML_BACKEND_DEVICE_TYPE_GPU:
            return "GPU";
        case GGML_BACKEND_DEVICE_TYPE_IGPU:
            return "IGPU";
        case GGML_BACKEND_DEVICE_TYPE_ACCEL:
            return "ACCEL";
        case GGML_BACKEND_DEVICE_TYPE_META:
            return "META";
        default:
            return "UNKNOWN";
    }
}

// A null backend or an unrecognised registry gives Best; any CPU-type device reports Cpu before
// its registry name is checked.
BackendKind backend_kind_of(ggml_backend_t backend) {
    ggml_backend_dev_t device = device_of(backend);
    if (device == nullptr) {
        return BackendKind::Best;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        return BackendKind::Cpu;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char* name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    for (BackendKind kind : {BackendKind::Hip, BackendKind::Cuda, BackendKind::Vulkan, BackendKind::Metal}) {
        if (backend_registry_matches(kind, name)) {
            return kind;
        }
    }
    return BackendKind::Best;
}

bool is_cpu_backend(ggml_backend_t backend) {
    ggml_backend_dev_t device = device_of(backend);
    return device != nullptr && ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

bool backend_matches_kind(ggml_backend_t backend, BackendKind kind) {
    ggml_backend_reg_t reg = registry_of(backend);
    return reg != nullptr && backend_registry_matches(kind, ggml_backend_reg_name(reg));
}

bool is_cuda_backend(ggml_backend_t backend) { return backend_matches_kind(backend, BackendKind::Cuda); }
bool is_hip_backend(ggml_backend_t backend) { return backend_matches_kind(backend, BackendKind::Hip); }
bool is_vulkan_backend(ggml_backend_t backend) { return backend_matches_kind(backend, BackendKind::Vulkan); }
bool is_metal_backend(ggml_backend_t backend) { return backend_matches_kind(backend, BackendKind::Metal); }
bool is_cpu_backend_kind(BackendKind kind) { return kind == BackendKind::Cpu; }
bool is_cpu_backend_options(const BackendOptions& options) { return options.kind == BackendKind::Cpu; }

BackendMemoryInfo query_device_memory(const BackendOptions& options) {
    // Cpu and Best have no device index to resolve, so they report default info, as does an index
    // with no matching device.
    if (options.kind == BackendKind::Cpu || options.kind == BackendKind::Best) {
        return {};
    }
    ggml_backend_dev_t device = find_backend_device(options.kind, options.device);
    return device != nullptr ? device_memory(device) : BackendMemoryInfo{};
}

BackendMemoryInfo query_backend_memory(ggml_backend_t backend) {
    ggml_backend_dev_t device = device_of(backend);
    return device != nullptr ? device_memory(device) : BackendMemoryInfo{};
}

// Ignored for non-CPU backends and when the registry lacks the thread-count entry point.
void set_cpu_backend_threads(ggml_backend_t backend, std::int32_t threads) {
    if (!is_cpu_backend(backend)) {
        return;
    }
    if (auto fn = reinterpret_cast<BackendIntFn>(entry_point(backend, "ggml_backend_set_n_threads"))) {
        fn(backend, threads);
    }
}

// Checks the backend's own registry, whereas clear_cuda_graph_for_kind trusts the caller's kind
// and try_cuda_clear_graph relies on the entry-point lookup alone.
void clear_cuda_graph(ggml_backend_t backend, ggml_cgraph* graph, bool enabled) {
    if (enabled && backend != nullptr && graph != nullptr && is_cuda_kind(backend)) {
        call_clear_graph(backend, graph);
    }
}

void clear_cuda_graph_for_kind(BackendKind kind, ggml_backend_t backend, ggml_cgraph* graph, bool enabled) {
    if (enabled && (kind == BackendKind::Cuda || kind == BackendKind::Hip) && backend != nullptr && graph != nullptr) {
        call_clear_graph(backend, graph);
    }
}

// No kind check: any backend whose registry exports the function has it called.
void try_cuda_clear_graph(ggml_backend_t backend, ggml_cgraph* graph) {
    if (backend != nullptr && graph != nullptr) {
        call_clear_graph(backend, graph);
    }
}

// Acts only for registries matching Cuda or Hip.
void trim_cuda_pools(ggml_backend_t backend) {
    if (backend != nullptr && is_cuda_kind(backend)) {
        call_trim_pools(backend);
    }
}

void try_cuda_trim_pools(ggml_backend_t backend) {
    if (backend != nullptr) {
        call_trim_pools(backend);
    }
}

// Silently ignored on other backends or when the entry point is absent.
void set_cuda_stream_priority(ggml_backend_t backend, std::int32_t priority) {
    if (backend == nullptr || !is_cuda_kind(backend)) {
        return;
    }
    if (auto fn = reinterpret_cast<BackendIntFn>(entry_point(backend, "ggml_backend_cuda_set_stream_priority"))) {
        fn(backend, priority);
    }
}

// A CUDA or HIP backend without the stream getter is an error here, unlike in the other helpers;
// other backends simply return null.
void* cuda_backend_stream(ggml_backend_t backend) {
    if (backend == nullptr || !is_cuda_kind(backend)) {
        return nullptr;
    }
    auto fn = reinterpret_cast<StreamFn>(entry_point(backend, "ggml_backend_cuda_get_stream"));
    if (fn == nullptr) {
        throw std::runtime_error(
            "CUDA backend stream lookup failed: backend does not export ggml_backend_cuda_get_stream");
    }
    return fn(backend);
}

}  // namespace engine::core
