// Loading a ZipEnhancer directory onto a backend.
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "assets/tensor_source_factory.h"
#include "core/backend_selection.h"
#include "enhance/zipenhancer/zipenhancer_model.h"

namespace engine::enhance {
namespace {

constexpr char kWeightFile[] = "zipenhancer.safetensors";

// The element count of stored dims, or -1 when a dim is negative or the
// byte size would overflow.
std::int64_t checked_element_count(const std::vector<std::int64_t>& dims) {
    std::int64_t count = 1;
    for (const std::int64_t dim : dims) {
        if (dim < 0) return -1;
        // Dividing the limit by 4 as well as by dim keeps count * sizeof(float) within int64, so
        // the byte-size comparison below cannot wrap. A zero dim skips the test and makes the
        // count 0.
        if (dim != 0 && count > std::numeric_limits<std::int64_t>::max() / 4 / dim) return -1;
        count *= dim;
    }
    return count;
}

// Returns a weight holding a host copy of its F32 values together with a backend tensor of the
// same shape. The tensor's bytes are only queued here and reach the backend when the store
// uploads.
ZipEnhancerWeight read_weight(assets::TensorSource& source, const assets::TensorInfo& info,
                              core::BackendWeightStore& store) {
    assets::RawTensor raw = source.read_raw(info.name);
    if (raw.dtype != "F32") throw std::runtime_error("ZipEnhancer only supports F32 tensors: " + info.name);
    const std::int64_t count = checked_element_count(raw.shape);
    if (count < 0 || raw.bytes.size() != static_cast<std::uint64_t>(count) * sizeof(float)) {
        throw std::runtime_error("ZipEnhancer tensor byte size mismatch: " + info.name);
    }
    ZipEnhancerWeight weight;
    weight.shape = raw.shape;
    weight.values.resize(static_cast<std::size_t>(count));
    // This copy has to happen before the move below empties raw.bytes.
    if (count > 0) std::memcpy(weight.values.data(), raw.bytes.data(), raw.bytes.size());
    const nn::TensorShape shape = zipenhancer_tensor_shape(weight.shape);
    weight.tensor = store.create_weight_tensor(shape, GGML_TYPE_F32);
    // This compares the host value count with the element count of the converted shape. A mismatch
    // means the conversion to the wrapper shape lost or changed elements.
    if (static_cast<std::int64_t>(weight.values.size()) != shape.element_count()) {
        throw std::runtime_error(store.name() + " F32 tensor value count does not match shape");
    }
    store.queue_tensor_bytes(weight.tensor.tensor, std::move(raw.bytes));
    return weight;
}

}  // namespace

// Tear-down runs from graph to weights to store, and the backend they were built on is freed last.
ZipEnhancerModelState::~ZipEnhancerModelState() {
    forward_graph.reset();
    weights.clear();
    weight_store.reset();
    if (backend != nullptr) ggml_backend_free(backend);
}

ZipEnhancerModel load_zipenhancer(const std::filesystem::path& directory, const runtime::BackendOptions& options) {
    const std::shared_ptr<assets::TensorSource> source = assets::open_tensor_source(directory / kWeightFile);
    auto state = std::make_shared<ZipEnhancerModelState>();
    state->backend = core::create_backend(options);
    // Thread counts of 0 or below leave the backend's own setting untouched.
    if (options.threads > 0) core::set_cpu_backend_threads(state->backend, options.threads);
    state->backend_kind = static_cast<std::int32_t>(core::backend_kind_of(state->backend));
    state->weight_store = std::make_shared<core::BackendWeightStore>(state->backend, state->backend_kind, "ZipEnhancer",
                                                                     kZipEnhancerWeightContextBytes);
    for (const assets::TensorInfo& info : source->list()) {
        // insert_or_assign lets a later tensor with an already-seen name replace the earlier one.
        state->weights.insert_or_assign(info.name, read_weight(*source, info, *state->weight_store));
    }
    // Queued bytes reach the backend here. Only after this are the source and the host values let
    // go, which is why the order of these three calls matters.
    state->weight_store->upload();
    source->release();
    zipenhancer_release_host_values(state->weights);
    return ZipEnhancerModel(std::move(state));
}

ZipEnhancerModel load_zipenhancer(const std::filesystem::path& directory) {
    return load_zipenhancer(directory, runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 1});
}

}  // namespace engine::enhance
