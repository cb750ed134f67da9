// Loading one GTCRN weight file onto a backend.
#include <utility>

#include "assets/tensor_source_factory.h"
#include "core/backend_selection.h"
#include "enhance/gtcrn/gtcrn_model.h"

namespace engine::enhance {

// The steps run in a fixed order: create the backend, build a weight store on it, declare the
// weights from the source, upload them, then release the source. The returned model holds the only
// reference to the state until it is copied or a session is made from it.
GTCRNModel load_gtcrn(const std::filesystem::path& path, const runtime::BackendOptions& options) {
    std::shared_ptr<assets::TensorSource> source = assets::open_tensor_source(path);
    auto state = std::make_shared<GTCRNModelState>();
    state->path = path;
    state->backend = core::create_backend(options);
    // A thread count of zero or less leaves the CPU thread count at the backend's default.
    if (options.threads > 0) core::set_cpu_backend_threads(state->backend, options.threads);
    state->backend_kind = static_cast<std::int32_t>(core::backend_kind_of(state->backend));
    state->weights = std::make_shared<core::BackendWeightStore>(state->backend, state->backend_kind, "GTCRN",
                                                                kGTCRNWeightContextBytes);
    // Declaring must come before upload, because upload fills the declared tensors; the PReLU
    // slopes are read from the source here, during declaration.
    declare_gtcrn_weights(*state, *source);
    state->weights->upload();
    // The source is released only after upload, since upload still reads from it.
    source->release();
    return GTCRNModel(std::move(state));
}

GTCRNModel load_gtcrn(const std::filesystem::path& path) {
    // A thread count of 0 fails the `threads > 0` test above, so no thread setting is made.
    return load_gtcrn(path, runtime::BackendOptions{runtime::BackendKind::Cpu, 0, 0});
}

}  // namespace engine::enhance
