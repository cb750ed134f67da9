// One model's weight tensors for one backend: declared first (metadata only),
// then uploaded together into a single backend buffer.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "assets/tensor_source.h"
#include "assets/tensor_storage_type.h"
#include "nn/logical_tensor.h"

namespace engine::core {

// 1 to 4 dimensions, outermost first ("weight tensor rank must be between 1 and 4").
nn::TensorShape weight_shape_from_dims(const std::vector<std::int64_t>& dims);

// `storage` for a tensor of `shape`: a block-quantised type becomes F32 for
// rank below 2 or an innermost dimension that is not a multiple of its block.
assets::TensorStorageType fit_storage_to_shape(assets::TensorStorageType storage, const nn::TensorShape& shape);

class BackendWeightStore {
public:
    // `backend` is not owned and must outlive the store. `backend_kind` is a
    // runtime::BackendKind value; Vulkan and Metal turn stored BF16 into F16.
    BackendWeightStore(ggml_backend_t backend, std::int32_t backend_kind, std::string name, std::size_t metadata_bytes);
    ~BackendWeightStore();
    BackendWeightStore(const BackendWeightStore&) = delete;
    BackendWeightStore& operator=(const BackendWeightStore&) = delete;

    const std::string& name() const { return name_; }
    std::int32_t backend_kind() const { return kind_; }
    bool uploaded() const { return buffer_ != nullptr; }

    nn::LogicalTensor create_weight_tensor(const nn::TensorShape& shape, std::int32_t ggml_type);
    // Queues the exact bytes of `tensor`, written at upload.
    void queue_tensor_bytes(ggml_tensor* tensor, std::vector<std::uint8_t>&& bytes);
    nn::LogicalTensor add_host_weight_f32(const nn::TensorShape& shape, std::vector<float>&& values);

    // The storage a source tensor of `shape` gets here: native resolves to the
    // stored type (BF16 as F16 on Vulkan and Metal), then fit_storage_to_shape.
    assets::TensorStorageType resolve_source_storage(const assets::TensorSource& source, std::string_view tensor_name,
                                                     assets::TensorStorageType storage,
                                                     const nn::TensorShape& shape) const;

    // A weight filled from `source` in `storage` (native: the stored type,
    // BF16 as F16 on Vulkan and Metal; quantised types fall back to F32 for
    // rank below 2 or an innermost dimension that is not a multiple of the
    // block size). `source` must stay alive until upload returns.
    nn::LogicalTensor create_source_weight(assets::TensorSource* source, std::string_view tensor_name,
                                           assets::TensorStorageType storage, const std::vector<std::int64_t>& dims);
    nn::LogicalTensor add_source_weight(assets::TensorSource* source, std::string_view tensor_name,
                                        assets::TensorStorageType storage, std::initializer_list<std::int64_t> dims) {
        return create_source_weight(source, tensor_name, storage, std::vector<std::int64_t>(dims));
    }
    // An F32 weight filled from the source's values; `dims` is the expected stored shape.
    nn::LogicalTensor create_source_weight_f32(assets::TensorSource* source, std::string_view tensor_name,
                                               const std::vector<std::int64_t>& dims);
    nn::LogicalTensor add_source_weight_f32(assets::TensorSource* source, std::string_view tensor_name,
                                            std::initializer_list<std::int64_t> dims) {
        return create_source_weight_f32(source, tensor_name, std::vector<std::int64_t>(dims));
    }

    // Allocates one buffer for every declared tensor and fills them in
    // declaration order. On failure the buffer is released and every queued
    // fill kept, so the store is back to declaring and upload may be retried.
    void upload();
    // Immediate write into an uploaded tensor.
    void set_tensor_bytes(ggml_tensor* tensor, const std::vector<std::uint8_t>& bytes);

private:
    enum class UploadKind : std::int32_t { source = 0, source_f32 = 1, host_bytes = 2 };
    struct PendingWeightUpload {
        ggml_tensor* tensor = nullptr;
        assets::TensorSource* source = nullptr;
        std::string tensor_name;
        assets::TensorStorageType storage = assets::TensorStorageType::f32;
        std::vector<std::int64_t> shape;
        UploadKind kind = UploadKind::host_bytes;
        std::vector<std::uint8_t> host_bytes;
    };

    void check_bytes(const ggml_tensor* tensor, std::size_t byte_count) const;
    void release_buffer();

    ggml_backend_t backend_ = nullptr;
    std::int32_t kind_ = 0;
    std::string name_;
    ggml_context* context_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    std::vector<PendingWeightUpload> pending_;
};

}  // namespace engine::core
