/*
 * Drives a tensor source through the reads models make. Each listed tensor gets raw and float
 * reads, then uploads into a CPU ggml tensor in native, f16 and q8_0 storage. Each attempt has its
 * own try, so a thrown error skips only that attempt.
 */
#include "fuzz_tensors.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>

#include <exception>
#include <memory>

namespace korvel_fuzz {
namespace {

// Uploads into a CPU tensor of the stored shape, converted to `storage`.
void upload_as(engine::assets::TensorSource& source, const engine::assets::TensorInfo& info,
               engine::assets::TensorStorageType storage) {
    if (info.shape.empty() || info.shape.size() > 4) return;
    std::int64_t ne[4] = {1, 1, 1, 1};
    std::int64_t elements = 1;
    // The shape is reversed into ggml's ne, innermost first: shape {2, 32} gives ne {32, 2, 1, 1}.
    // Each dimension and the running product stay at or below 2^24, checked by division so the
    // product cannot overflow.
    for (std::size_t i = 0; i < info.shape.size(); ++i) {
        const std::int64_t d = info.shape[info.shape.size() - 1 - i];
        if (d <= 0 || d > (1 << 24) || elements > (1 << 24) / d) return;  // keep each input cheap
        ne[i] = d;
        elements *= d;
    }
    const ggml_type type = engine::assets::tensor_storage_ggml_type(source.resolve_storage_type(info.name, storage));
    // Quantized types pack whole blocks along a row, so a row length that is not a multiple of the
    // block size is skipped.
    if (ne[0] % ggml_blck_size(type) != 0) return;
    // The context holds only tensor metadata (no_alloc); the backend buffer below holds the data.
    ggml_init_params params{ggml_tensor_overhead(), nullptr, true};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
    ggml_tensor* tensor = ggml_new_tensor(ctx.get(), type, static_cast<int>(info.shape.size()), ne);
    static ggml_backend_t backend = ggml_backend_cpu_init();
    std::unique_ptr<ggml_backend_buffer, decltype(&ggml_backend_buffer_free)> buffer(
        ggml_backend_alloc_ctx_tensors(ctx.get(), backend), ggml_backend_buffer_free);
    if (!buffer) return;
    source.upload(tensor, info.name, storage, info.shape);
}

}  // namespace

void read_every_tensor(engine::assets::TensorSource& source) {
    for (const engine::assets::TensorInfo& info : source.list()) {
        try {
            source.read_raw(info.name);
            source.read_f32(info.name);
        } catch (const std::exception&) {}
        for (const auto storage : {engine::assets::TensorStorageType::native, engine::assets::TensorStorageType::f16,
                                   engine::assets::TensorStorageType::q8_0}) {
            try {
                upload_as(source, info, storage);
            } catch (const std::exception&) {}
        }
    }
    source.release();
}

}  // namespace korvel_fuzz
