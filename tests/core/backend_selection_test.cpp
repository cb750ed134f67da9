/*
 * Exercises backend selection, device listing, memory queries and extension entry points against
 * registries built from ggml's own registry and device structs. SetUp fills g_registries with four
 * registries, a lower-case "cuda", a two-device "Vulkan", a "MUSA" and an unnamed one, and the
 * fixture's provider_ hands them to the selection code through fake_provider. Device callbacks
 * recover their FakeDevice through dev->context, and named extension entries resolve through each
 * registry's entries map to counters in g_calls. SetUp resets both globals, so each test starts
 * from the same four registries. The last test uses no fixture and runs against the real
 * registries of the build.
 */
#include "core/backend_selection.h"
#include "core/graph_compute.h"
#include "support/error_text.h"

#include <ggml-backend-impl.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

namespace engine::core {
namespace {

using engine::test::error_of;

// Registries and devices that exist only in this test, built on ggml's own
// registry structures so that the selection code walks them as it would walk
// accelerator registries.
struct FakeDevice {
    // The ggml device struct; add_device points its context back at this FakeDevice, which is how
    // every fake_dev_* callback finds the fields below.
    ggml_backend_device dev{};
    std::string name;
    std::string description;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    // Reported by fake_dev_memory; add_device starts every device at 6000 free of 8000 total.
    std::size_t free = 0;
    std::size_t total = 0;
    // When set, fake_init returns nullptr instead of a backend.
    bool init_fails = false;
};

// Devices are held through unique_ptr so the ggml_backend_device addresses handed out stay put
// when the vector grows.
struct FakeRegistry {
    ggml_backend_reg reg{};
    const char* name = nullptr;
    std::vector<std::unique_ptr<FakeDevice>> devices;
    // Extension name to function pointer, served by fake_reg_proc; a name not in the map resolves
    // to nullptr.
    std::map<std::string, void*> entries;
};

const char* fake_backend_name(ggml_backend_t) { return "fake"; }
void fake_backend_free(ggml_backend_t backend) { delete backend; }

// Builds a bare backend with only get_name and free filled in; freeing it through
// ggml_backend_free ends in fake_backend_free's delete.
ggml_backend_t fake_init(ggml_backend_dev_t dev, const char*) {
    auto* fake = static_cast<FakeDevice*>(dev->context);
    if (fake->init_fails) return nullptr;
    auto* backend = new ggml_backend{};
    backend->iface.get_name = fake_backend_name;
    backend->iface.free = fake_backend_free;
    backend->device = dev;
    return backend;
}
const char* fake_dev_name(ggml_backend_dev_t dev) { return static_cast<FakeDevice*>(dev->context)->name.c_str(); }
const char* fake_dev_description(ggml_backend_dev_t dev) {
    return static_cast<FakeDevice*>(dev->context)->description.c_str();
}
void fake_dev_memory(ggml_backend_dev_t dev, std::size_t* free, std::size_t* total) {
    *free = static_cast<FakeDevice*>(dev->context)->free;
    *total = static_cast<FakeDevice*>(dev->context)->total;
}
enum ggml_backend_dev_type fake_dev_type(ggml_backend_dev_t dev) {
    return static_cast<FakeDevice*>(dev->context)->type;
}
// The fake devices compute everything but unary operators.
bool fake_supports_op(ggml_backend_dev_t, const ggml_tensor* op) { return op->op != GGML_OP_UNARY; }

const char* fake_reg_name(ggml_backend_reg_t reg) { return static_cast<FakeRegistry*>(reg->context)->name; }
std::size_t fake_reg_count(ggml_backend_reg_t reg) { return static_cast<FakeRegistry*>(reg->context)->devices.size(); }
ggml_backend_dev_t fake_reg_device(ggml_backend_reg_t reg, std::size_t i) {
    // at() throws std::out_of_range for an index past the registry's devices rather than reading
    // past the vector.
    return &static_cast<FakeRegistry*>(reg->context)->devices.at(i)->dev;
}
void* fake_reg_proc(ggml_backend_reg_t reg, const char* name) {
    auto& entries = static_cast<FakeRegistry*>(reg->context)->entries;
    const auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second;
}

// Source of everything fake_provider returns; clearing it mid-test leaves the selection code with
// no registries at all.
std::vector<std::unique_ptr<FakeRegistry>> g_registries;

std::vector<ggml_backend_reg_t> fake_provider() {
    std::vector<ggml_backend_reg_t> out;
    for (auto& r : g_registries) out.push_back(&r->reg);
    return out;
}

// Sets context to the heap object before moving the unique_ptr into g_registries, so the pointer
// stays valid after the move.
FakeRegistry& add_registry(const char* name) {
    auto r = std::make_unique<FakeRegistry>();
    r->name = name;
    r->reg.api_version = GGML_BACKEND_API_VERSION;
    r->reg.iface.get_name = fake_reg_name;
    r->reg.iface.get_device_count = fake_reg_count;
    r->reg.iface.get_device = fake_reg_device;
    r->reg.iface.get_proc_address = fake_reg_proc;
    r->reg.context = r.get();
    g_registries.push_back(std::move(r));
    return *g_registries.back();
}

// Every device reports 8000 total and 6000 free, so a memory query derives used = 8000 - 6000 =
// 2000.
FakeDevice& add_device(FakeRegistry& reg, std::string name, std::string description,
                       enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU) {
    auto d = std::make_unique<FakeDevice>();
    d->name = std::move(name);
    d->description = std::move(description);
    d->type = type;
    d->total = 8000;
    d->free = 6000;
    d->dev.iface.get_name = fake_dev_name;
    d->dev.iface.get_description = fake_dev_description;
    d->dev.iface.get_memory = fake_dev_memory;
    d->dev.iface.get_type = fake_dev_type;
    d->dev.iface.init_backend = fake_init;
    d->dev.iface.supports_op = fake_supports_op;
    d->dev.reg = &reg.reg;
    d->dev.context = d.get();
    reg.devices.push_back(std::move(d));
    return *reg.devices.back();
}

// Counts calls that reach the count_* stubs through registry entries; SetUp zeroes it before each
// test.
struct Calls {
    int clear = 0, trim = 0, priority = 0, threads = 0;
};
Calls g_calls;
// Its address is what get_stream returns, and it also stands in for a graph pointer that is only
// compared, never read.
int g_stream_marker = 0;
void count_clear(ggml_backend_t, ggml_cgraph*) { ++g_calls.clear; }
void count_trim(ggml_backend_t) { ++g_calls.trim; }
void count_priority(ggml_backend_t, int) { ++g_calls.priority; }
void count_threads(ggml_backend_t, int) { ++g_calls.threads; }
void* get_stream(ggml_backend_t) { return &g_stream_marker; }

struct BackendDeleter {
    void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
using BackendPtr = std::unique_ptr<ggml_backend, BackendDeleter>;

// Wraps create_backend so each backend made in a test is freed when the BackendPtr leaves scope.
BackendPtr make(BackendKind kind, int device) { return BackendPtr(create_backend({kind, device, 1})); }

class FakeBackendsTest : public ::testing::Test {
protected:
    // The order here fixes the indices the tests use: g_registries[0] is "cuda", [1] is "Vulkan",
    // [2] is "MUSA" and [3] is unnamed. Vulkan exports set_n_threads and clear_graph, while MUSA
    // exports clear_graph, trim_pools and set_stream_priority, and only gains get_stream when a
    // test adds it.
    void SetUp() override {
        g_registries.clear();
        g_calls = {};
        FakeRegistry& cuda_lower = add_registry("cuda");
        add_device(cuda_lower, "c0", "lower-case registry");
        FakeRegistry& vulkan = add_registry("Vulkan");
        add_device(vulkan, "Vulkan0", "");
        add_device(vulkan, "Vulkan1", "Second GPU");
        vulkan.entries["ggml_backend_set_n_threads"] = reinterpret_cast<void*>(count_threads);
        vulkan.entries["ggml_backend_cuda_clear_graph"] = reinterpret_cast<void*>(count_clear);
        FakeRegistry& musa = add_registry("MUSA");
        add_device(musa, "MUSA0", "Moore");
        musa.entries["ggml_backend_cuda_clear_graph"] = reinterpret_cast<void*>(count_clear);
        musa.entries["ggml_backend_cuda_trim_pools"] = reinterpret_cast<void*>(count_trim);
        musa.entries["ggml_backend_cuda_set_stream_priority"] = reinterpret_cast<void*>(count_priority);
        FakeRegistry& unnamed = add_registry(nullptr);
        add_device(unnamed, "", "", GGML_BACKEND_DEVICE_TYPE_ACCEL);
    }
    void TearDown() override { g_registries.clear(); }

    // Constructed with the fixture, before SetUp runs, so the selection code already reads
    // g_registries when the first device is made.
    ScopedBackendRegistryProvider provider_{fake_provider};
};

// Listing format expected from the code: registry:index, the description in quotes, or the device
// name when the description is empty (Vulkan0), then the type in brackets; a null registry name
// shows as <unnamed> and an empty name and description drop the quoted part.
const char* kFakeList =
    "cuda:0 \"lower-case registry\" [GPU], Vulkan:0 \"Vulkan0\" [GPU], Vulkan:1 \"Second GPU\" [GPU], "
    "MUSA:0 \"Moore\" [GPU], <unnamed>:0 [ACCEL]";

TEST_F(FakeBackendsTest, SelectsDevicesByRegistryName) {
    BackendPtr vulkan = make(BackendKind::Vulkan, 1);
    // Vulkan device 1 is the second device of the second registry, g_registries[1]->devices[1].
    EXPECT_EQ(ggml_backend_get_device(vulkan.get()), &g_registries[1]->devices[1]->dev);
    EXPECT_EQ(backend_kind_of(vulkan.get()), BackendKind::Vulkan);
    EXPECT_TRUE(is_vulkan_backend(vulkan.get()));
    EXPECT_FALSE(is_cuda_backend(vulkan.get()));
    EXPECT_FALSE(is_cpu_backend(vulkan.get()));

    // MUSA belongs to the cuda row; the lower-case "cuda" registry belongs to nothing.
    BackendPtr musa = make(BackendKind::Cuda, 0);
    EXPECT_EQ(backend_kind_of(musa.get()), BackendKind::Cuda);
    EXPECT_TRUE(is_cuda_backend(musa.get()));
    // Matching is case-sensitive by name, so "cuda" is not accepted for Cuda, and a null name
    // never matches.
    EXPECT_FALSE(backend_registry_matches(BackendKind::Cuda, "cuda"));
    EXPECT_FALSE(backend_registry_matches(BackendKind::Cuda, nullptr));
    EXPECT_TRUE(backend_registry_matches(BackendKind::Hip, "ROCm"));

    // Best takes the first GPU device in registry order.
    BackendPtr best = make(BackendKind::Best, 0);
    EXPECT_EQ(ggml_backend_get_device(best.get()), &g_registries[0]->devices[0]->dev);
    EXPECT_EQ(backend_kind_of(best.get()), BackendKind::Best);
    // A null backend reports Best rather than failing.
    EXPECT_EQ(backend_kind_of(nullptr), BackendKind::Best);
}

TEST_F(FakeBackendsTest, MissingDevicesAreNamedWithTheListing) {
    EXPECT_EQ(available_backend_devices_text(), kFakeList);
    EXPECT_EQ(
        error_of([] { make(BackendKind::Vulkan, 2); }),
        std::string("Vulkan backend requested but registry 'Vulkan' has no device 2 (available: ") + kFakeList + ")");
    EXPECT_EQ(
        error_of([] { make(BackendKind::Hip, 0); }),
        std::string("HIP backend requested but it is not registered in this build (available: ") + kFakeList + ")");
    EXPECT_EQ(error_of([] { make(BackendKind::Metal, -1); }), "Metal backend requested with negative device index");
    // The device still exists, so the failure comes from init_backend, not from the lookup.
    g_registries[1]->devices[0]->init_fails = true;
    EXPECT_EQ(error_of([] { make(BackendKind::Vulkan, 0); }), "Failed to initialize Vulkan backend on device 0");
    // 9 is outside the BackendKind values used here.
    EXPECT_EQ(error_of([] { make(static_cast<BackendKind>(9), 0); }), "Unsupported backend type");

    std::ostringstream printed;
    print_backend_devices(printed);
    EXPECT_EQ(printed.str(),
              "available_devices=5\ncuda:0 \"lower-case registry\" [GPU]\nVulkan:0 \"Vulkan0\" [GPU]\n"
              "Vulkan:1 \"Second GPU\" [GPU]\nMUSA:0 \"Moore\" [GPU]\n<unnamed>:0 [ACCEL]\n"
              "select with: --backend <cuda|hip|vulkan|metal|cpu> --device <index>\n");

    // With no registries the listing reads "none" and Best finds no device to fall back on.
    g_registries.clear();
    EXPECT_EQ(available_backend_devices_text(), "none");
    EXPECT_EQ(error_of([] { make(BackendKind::Best, 0); }), "Failed to initialize best backend");
}

TEST_F(FakeBackendsTest, DeviceMemory) {
    const BackendMemoryInfo info = query_device_memory({BackendKind::Vulkan, 1, 1});
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.total, 8000u);
    EXPECT_EQ(info.free, 6000u);
    EXPECT_EQ(info.used, 2000u);
    // Device 2 does not exist in Vulkan, no registry matches Hip, and Best is not resolved to a
    // device for a memory query.
    EXPECT_FALSE(query_device_memory({BackendKind::Vulkan, 2, 1}).valid);
    EXPECT_FALSE(query_device_memory({BackendKind::Hip, 0, 1}).valid);
    EXPECT_FALSE(query_device_memory({BackendKind::Best, 0, 1}).valid);

    g_registries[1]->devices[1]->free = 9000;  // more free than total
    EXPECT_FALSE(query_device_memory({BackendKind::Vulkan, 1, 1}).valid);
    // A zero total is refused as well, even with zero free.
    g_registries[1]->devices[1]->total = 0;
    g_registries[1]->devices[1]->free = 0;
    EXPECT_FALSE(query_device_memory({BackendKind::Vulkan, 1, 1}).valid);

    BackendPtr musa = make(BackendKind::Cuda, 0);
    // The query goes through the backend's device, here MUSA0 with the default 6000 of 8000.
    EXPECT_TRUE(query_backend_memory(musa.get()).valid);
    EXPECT_FALSE(query_backend_memory(nullptr).valid);
}

TEST_F(FakeBackendsTest, ExtensionEntryPointsFollowTheirConditions) {
    BackendPtr vulkan = make(BackendKind::Vulkan, 0);
    BackendPtr musa = make(BackendKind::Cuda, 0);
    ggml_cgraph* graph = reinterpret_cast<ggml_cgraph*>(&g_stream_marker);  // never dereferenced

    set_cpu_backend_threads(vulkan.get(), 4);  // not a CPU device
    EXPECT_EQ(g_calls.threads, 0);

    // Neither call reaches the entry: the first passes false, the second passes a null graph.
    clear_cuda_graph(musa.get(), graph, false);
    clear_cuda_graph(musa.get(), nullptr, true);
    clear_cuda_graph(vulkan.get(), graph, true);  // not of CUDA kind
    EXPECT_EQ(g_calls.clear, 0);
    clear_cuda_graph(musa.get(), graph, true);
    EXPECT_EQ(g_calls.clear, 1);
    try_cuda_clear_graph(vulkan.get(), graph);  // no kind test: Vulkan exports it here
    EXPECT_EQ(g_calls.clear, 2);
    // The kind argument decides, not the backend: Vulkan kind skips the call even on the MUSA
    // backend, while Hip kind lets it through.
    clear_cuda_graph_for_kind(BackendKind::Vulkan, musa.get(), graph, true);
    EXPECT_EQ(g_calls.clear, 2);
    clear_cuda_graph_for_kind(BackendKind::Hip, musa.get(), graph, true);
    EXPECT_EQ(g_calls.clear, 3);

    // Neither call counts: the first is refused because Vulkan is not of CUDA kind, and the second
    // finds no trim entry in Vulkan's registry.
    trim_cuda_pools(vulkan.get());
    try_cuda_trim_pools(vulkan.get());  // Vulkan lacks the entry: nothing happens
    EXPECT_EQ(g_calls.trim, 0);
    trim_cuda_pools(musa.get());
    EXPECT_EQ(g_calls.trim, 1);
    set_cuda_stream_priority(vulkan.get(), -1);
    set_cuda_stream_priority(musa.get(), -1);
    EXPECT_EQ(g_calls.priority, 1);

    // A non-CUDA backend gives nullptr, while a CUDA-kind backend without the entry throws.
    EXPECT_EQ(cuda_backend_stream(vulkan.get()), nullptr);
    EXPECT_EQ(error_of([&] { cuda_backend_stream(musa.get()); }),
              "CUDA backend stream lookup failed: backend does not export ggml_backend_cuda_get_stream");
    g_registries[2]->entries["ggml_backend_cuda_get_stream"] = reinterpret_cast<void*>(get_stream);
    EXPECT_EQ(cuda_backend_stream(musa.get()), &g_stream_marker);
}

// The graph runs add, relu and gelu in node order; fake_supports_op refuses every UNARY op, so the
// first refused node is relu at index 1.
TEST_F(FakeBackendsTest, GraphChecksAndPlansOnAcceleratorBackends) {
    BackendPtr vulkan = make(BackendKind::Vulkan, 0);
    ggml_init_params params{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor* sum = ggml_add(ctx, x, x);
    ggml_tensor* act = ggml_relu(ctx, sum);
    ggml_set_name(act, "act");
    ggml_tensor* act2 = ggml_gelu(ctx, act);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, act2);

    // The label heads the message; a null label becomes "graph" and an empty tensor name becomes
    // <unnamed>.
    EXPECT_EQ(error_of([&] { check_backend_graph_support(vulkan.get(), graph, "encoder"); }),
              "encoder contains unsupported backend op 'UNARY/RELU' at node 1 tensor 'act'");
    EXPECT_EQ(error_of([&] { check_backend_graph_support(vulkan.get(), graph, nullptr); }),
              "graph contains unsupported backend op 'UNARY/RELU' at node 1 tensor 'act'");
    ggml_set_name(act, "");
    EXPECT_EQ(error_of([&] { check_backend_graph_support(vulkan.get(), graph, "g"); }),
              "g contains unsupported backend op 'UNARY/RELU' at node 1 tensor '<unnamed>'");

    // Accelerators compute without a CPU plan.
    EXPECT_EQ(create_cpu_graph_plan(vulkan.get(), graph), nullptr);
    GraphPlanHandle handle;
    EXPECT_FALSE(rebuild_cpu_graph_plan(vulkan.get(), graph, handle));
    EXPECT_TRUE(handle.empty());
    ggml_free(ctx);
}

// On the real registries a CPU backend is created for index 7 and for -1 alike, so the index is
// not checked for CPU.
TEST(BackendSelection, CpuBackendOnThisBuild) {
    for (int device : {7, -1}) {
        BackendPtr cpu = make(BackendKind::Cpu, device);
        ASSERT_NE(cpu, nullptr);
        EXPECT_TRUE(is_cpu_backend(cpu.get()));
        EXPECT_EQ(backend_kind_of(cpu.get()), BackendKind::Cpu);
        set_cpu_backend_threads(cpu.get(), 2);
    }
    BackendPtr best = make(BackendKind::Best, 3);
    // Best with device 3 still resolves to CPU kind on this build.
    EXPECT_EQ(backend_kind_of(best.get()), BackendKind::Cpu);
    EXPECT_FALSE(query_device_memory({BackendKind::Cpu, 0, 1}).valid);
    EXPECT_TRUE(is_cpu_backend_kind(BackendKind::Cpu));
    EXPECT_FALSE(is_cpu_backend_options({BackendKind::Best, 0, 1}));
    // A device type outside ggml's enum is named UNKNOWN.
    EXPECT_EQ(backend_device_type_name(static_cast<enum ggml_backend_dev_type>(99)), std::string("UNKNOWN"));

    // The negative-index message comes even though no CUDA registry exists, so the index is
    // checked before the registry lookup.
    EXPECT_EQ(error_of([] { make(BackendKind::Cuda, -1); }), "CUDA backend requested with negative device index");
    std::string listing;
    // Rebuilds the expected listing from list_backend_devices in the kFakeList format, with every
    // device of type CPU.
    for (const BackendDeviceInfo& d : list_backend_devices()) {
        EXPECT_EQ(d.type, "CPU");
        listing += (listing.empty() ? "" : ", ") + d.registry + ":" + std::to_string(d.index) +
                   (d.name.empty() ? "" : " \"" + d.name + "\"") + " [CPU]";
    }
    EXPECT_EQ(error_of([] { make(BackendKind::Cuda, 0); }),
              "CUDA backend requested but it is not registered in this build (available: " + listing + ")");
}

}  // namespace
}  // namespace engine::core
