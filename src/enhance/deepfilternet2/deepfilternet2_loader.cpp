// Loading a DeepFilterNet2 directory onto a backend.
#include <cstring>
#include <stdexcept>
#include <utility>

#include "assets/safetensors_format.h"
#include "assets/tensor_source_factory.h"
#include "core/backend_selection.h"
#include "enhance/deepfilternet2/deepfilternet2_model.h"

namespace engine::enhance {
namespace {

constexpr char kWeightFile[] = "deepfilternet2.safetensors";
constexpr char kArchitecture[] = "DeepFilterNet2";

// Reads one file tensor: it must be F32 with exactly elements x 4 bytes. Shape {64, 1, 3, 3}, for
// example, is 576 elements and must be 2304 bytes. The host copy goes into `values`, and a
// separate copy is declared in the store.
DeepFilterNet2Weight read_weight(assets::TensorSource& source, const assets::TensorInfo& info,
                                 core::BackendWeightStore& store) {
    const assets::RawTensor raw = source.read_raw(info.name);
    if (raw.dtype != "F32") {
        throw std::runtime_error("DeepFilterNet2 named runtime supports only F32 weights: " + info.name);
    }
    const std::int64_t count = deepfilternet2_element_count(raw.shape);
    if (raw.bytes.size() != static_cast<std::uint64_t>(count) * sizeof(float)) {
        throw std::runtime_error("DeepFilterNet2 weight byte size mismatch: " + info.name);
    }
    DeepFilterNet2Weight weight;
    weight.shape = raw.shape;
    weight.values.resize(static_cast<std::size_t>(count));
    // The byte-size check above guarantees the copy fills `values` exactly.
    std::memcpy(weight.values.data(), raw.bytes.data(), raw.bytes.size());
    // A fresh vector is passed so `values` stays on the host for derived weights until the loader
    // releases it.
    weight.tensor =
        store.add_host_weight_f32(deepfilternet2_weight_shape(weight.shape), std::vector<float>(weight.values));
    return weight;
}

}  // namespace

// The graph and weights are dropped first, then this state's reference to the store, and the
// backend is freed last, after the store that was created on it.
DeepFilterNet2ModelState::~DeepFilterNet2ModelState() {
    forward_graph.reset();
    weights.clear();
    weight_store.reset();
    if (backend != nullptr) ggml_backend_free(backend);
}

DeepFilterNet2Model::DeepFilterNet2Model(std::shared_ptr<DeepFilterNet2ModelState> state) : state_(std::move(state)) {
    if (state_ == nullptr || state_->backend == nullptr || state_->weight_store == nullptr || state_->weights.empty()) {
        throw std::runtime_error("DeepFilterNet2 requires loaded named weights");
    }
}

DeepFilterNet2Model load_deepfilternet2(const std::filesystem::path& directory,
                                        const runtime::BackendOptions& options) {
    const std::filesystem::path file = directory / kWeightFile;
    const assets::SafetensorsHeader header = assets::read_safetensors_header(file);
    // The metadata is checked before any backend is created, so a file of the wrong kind fails
    // without allocating one.
    const auto architecture = header.metadata.find("architecture");
    if (architecture == header.metadata.end() || architecture->second != kArchitecture) {
        throw std::runtime_error("DeepFilterNet2 safetensors is missing DeepFilterNet2 architecture metadata: " +
                                 file.string());
    }
    auto state = std::make_shared<DeepFilterNet2ModelState>();
    state->backend = core::create_backend(options);
    // A non-positive thread count leaves the backend's own setting.
    if (options.threads > 0) core::set_cpu_backend_threads(state->backend, options.threads);
    state->backend_kind = static_cast<std::int32_t>(core::backend_kind_of(state->backend));
    // The store's context is 33554432 bytes, 32 MiB.
    state->weight_store = std::make_shared<core::BackendWeightStore>(
        state->backend, state->backend_kind, "DeepFilterNet2", kDeepFilterNet2WeightContextBytes);

    const std::shared_ptr<assets::TensorSource> source = assets::open_tensor_source(file);
    for (const assets::TensorInfo& info : source->list()) {
        // insert_or_assign keeps the last tensor if a name repeats in the listing.
        state->weights.insert_or_assign(info.name, read_weight(*source, info, *state->weight_store));
    }
    source->release();
    // Required shapes are checked before deriving, then derived weights are declared before the
    // single upload, and host values are released only after both steps have read them.
    deepfilternet2_check_required_weights(state->weights);
    deepfilternet2_create_derived_weights(state->weights, *state->weight_store);
    state->weight_store->upload();
    deepfilternet2_release_host_values(state->weights);
    return DeepFilterNet2Model(std::move(state));
}

DeepFilterNet2Model load_deepfilternet2(const std::filesystem::path& directory) {
    // The single-argument overload loads onto the CPU backend with fixed options.
    return load_deepfilternet2(directory, runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 1});
}

}  // namespace engine::enhance
