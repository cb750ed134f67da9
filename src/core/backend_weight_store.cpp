/*
 * BackendWeightStore declares weight tensors in a ggml context that holds metadata only, and
 * queues how each one is filled: from a tensor source with a storage type, as F32 from a source,
 * or from host bytes the store holds. upload then allocates one backend buffer for every declared
 * tensor and runs the queued fills in order. Declaring is allowed only before upload, and upload
 * succeeds only once, after which set_tensor_bytes can overwrite an uploaded tensor. A failed fill
 * frees the buffer and unplaces the tensors, so the queue is kept for another attempt. For source
 * weights, a native storage type comes from the source's dtype, BF16 becomes F16 on the Vulkan and
 * Metal kinds, and quantized types fall back to F32 when the shape does not fit the block size.
 */
#include "core/backend_weight_store.h"

#include <ggml-alloc.h>

#include <cstring>
#include <stdexcept>

#include "runtime/backend_options.h"

namespace engine::core {
namespace {

using assets::TensorStorageType;

// The store keeps its backend kind as a plain int32, so the kind enum values are cast for the
// comparison.
bool converts_bf16_to_f16(std::int32_t kind) {
    return kind == static_cast<std::int32_t>(runtime::BackendKind::Vulkan) ||
           kind == static_cast<std::int32_t>(runtime::BackendKind::Metal);
}

}  // namespace

// ggml tensors have at most four dimensions, so ranks outside 1 to 4 are refused before the shape
// itself is validated.
nn::TensorShape weight_shape_from_dims(const std::vector<std::int64_t>& dims) {
    if (dims.empty() || dims.size() > 4) throw std::runtime_error("weight tensor rank must be between 1 and 4");
    nn::TensorShape shape(dims);
    shape.validate();
    return shape;
}

// A quantized type needs rank 2 or more and a last dimension that is a whole number of blocks. For
// example, with a block size of 32, a last dimension of 100 falls back to f32, while 128 keeps the
// quantized type.
TensorStorageType fit_storage_to_shape(TensorStorageType storage, const nn::TensorShape& shape) {
    if (storage == TensorStorageType::native) return storage;
    const ggml_type type = assets::tensor_storage_ggml_type(storage);
    if (ggml_is_quantized(type) && (shape.rank < 2 || shape.last_dim() % ggml_blck_size(type) != 0)) {
        return TensorStorageType::f32;
    }
    return storage;
}

// metadata_bytes sizes the context for tensor headers only. The third ggml_init_params field sets
// no_alloc, so the context holds no tensor data.
BackendWeightStore::BackendWeightStore(ggml_backend_t backend, std::int32_t backend_kind, std::string name,
                                       std::size_t metadata_bytes)
    : backend_(backend), kind_(backend_kind), name_(std::move(name)) {
    if (backend_ == nullptr) throw std::runtime_error(name_ + " backend is not initialized");
    if (metadata_bytes == 0) throw std::runtime_error(name_ + " context bytes must be non-zero");
    ggml_init_params params{metadata_bytes, nullptr, true};
    context_ = ggml_init(params);
    if (context_ == nullptr) throw std::runtime_error("failed to initialize " + name_ + " weight context");
}

// The buffer is freed before the context whose tensors point into it.
BackendWeightStore::~BackendWeightStore() {
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    pending_.clear();
    ggml_free(context_);
}

// Once the buffer exists, its layout is fixed, so no tensor can join it. The tensor returned here
// has no data until upload.
nn::LogicalTensor BackendWeightStore::create_weight_tensor(const nn::TensorShape& shape, std::int32_t ggml_type) {
    if (buffer_ != nullptr) throw std::runtime_error(name_ + " cannot add weights after upload");
    shape.validate();
    const auto ne = shape.to_ggml_ne();
    ggml_tensor* tensor =
        ggml_new_tensor(context_, static_cast<enum ggml_type>(ggml_type), static_cast<int>(shape.rank), ne.data());
    if (tensor == nullptr) throw std::runtime_error("failed to create " + name_ + " weight tensor");
    return nn::wrap_ggml_tensor(tensor, shape, ggml_type);
}

void BackendWeightStore::check_bytes(const ggml_tensor* tensor, std::size_t byte_count) const {
    if (tensor == nullptr) throw std::runtime_error(name_ + " cannot upload a null tensor");
    if (byte_count != ggml_nbytes(tensor)) throw std::runtime_error(name_ + " tensor byte size mismatch");
}

void BackendWeightStore::queue_tensor_bytes(ggml_tensor* tensor, std::vector<std::uint8_t>&& bytes) {
    check_bytes(tensor, bytes.size());
    // Bytes queued after the upload would never be written.
    if (buffer_ != nullptr) throw std::runtime_error(name_ + " cannot add weights after upload");
    PendingWeightUpload entry;
    entry.tensor = tensor;
    entry.kind = UploadKind::host_bytes;
    entry.host_bytes = std::move(bytes);
    pending_.push_back(std::move(entry));
}

// The floats are copied into a byte queue entry. The swap then frees the caller's vector storage,
// which clear() would keep, so only one copy stays alive.
nn::LogicalTensor BackendWeightStore::add_host_weight_f32(const nn::TensorShape& shape, std::vector<float>&& values) {
    nn::LogicalTensor out = create_weight_tensor(shape, GGML_TYPE_F32);
    if (static_cast<std::int64_t>(values.size()) != shape.element_count()) {
        throw std::runtime_error(name_ + " F32 tensor value count does not match shape");
    }
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    std::vector<float>().swap(values);
    queue_tensor_bytes(out.tensor, std::move(bytes));
    return out;
}

// An explicit storage type is kept as given, and native is replaced by the type matching the
// source's dtype. Either way, the result passes through fit_storage_to_shape.
TensorStorageType BackendWeightStore::resolve_source_storage(const assets::TensorSource& source,
                                                             std::string_view tensor_name, TensorStorageType storage,
                                                             const nn::TensorShape& shape) const {
    if (storage == TensorStorageType::native) {
        storage = assets::native_tensor_storage_type(source.info(tensor_name).dtype);
        if (storage == TensorStorageType::bf16 && converts_bf16_to_f16(kind_)) storage = TensorStorageType::f16;
    }
    return fit_storage_to_shape(storage, shape);
}

// The source pointer is stored, not owned, and is used again in upload, so it must stay valid
// until upload has run.
nn::LogicalTensor BackendWeightStore::create_source_weight(assets::TensorSource* source, std::string_view tensor_name,
                                                           TensorStorageType storage,
                                                           const std::vector<std::int64_t>& dims) {
    if (source == nullptr) throw std::runtime_error(name_ + " weight source is null");
    const nn::TensorShape shape = weight_shape_from_dims(dims);
    storage = resolve_source_storage(*source, tensor_name, storage, shape);
    nn::LogicalTensor out = create_weight_tensor(shape, assets::tensor_storage_ggml_type(storage));
    PendingWeightUpload entry;
    entry.tensor = out.tensor;
    entry.source = source;
    entry.tensor_name = std::string(tensor_name);
    entry.storage = storage;
    entry.shape = dims;
    entry.kind = UploadKind::source;
    pending_.push_back(std::move(entry));
    return out;
}

// This variant skips storage resolution: the tensor is always F32, and the fill goes through the
// source's upload_f32.
nn::LogicalTensor BackendWeightStore::create_source_weight_f32(assets::TensorSource* source,
                                                               std::string_view tensor_name,
                                                               const std::vector<std::int64_t>& dims) {
    if (source == nullptr) throw std::runtime_error(name_ + " weight source is null");
    const nn::TensorShape shape = weight_shape_from_dims(dims);
    nn::LogicalTensor out = create_weight_tensor(shape, GGML_TYPE_F32);
    PendingWeightUpload entry;
    entry.tensor = out.tensor;
    entry.source = source;
    entry.tensor_name = std::string(tensor_name);
    entry.storage = TensorStorageType::f32;
    entry.shape = dims;
    entry.kind = UploadKind::source_f32;
    pending_.push_back(std::move(entry));
    return out;
}

// Freeing the buffer alone would leave every tensor pointing into freed memory.
void BackendWeightStore::release_buffer() {
    ggml_backend_buffer_free(buffer_);
    buffer_ = nullptr;
    // The tensors keep pointers into the freed buffer; clear them so a later
    // allocation places them again.
    for (ggml_tensor* t = ggml_get_first_tensor(context_); t != nullptr; t = ggml_get_next_tensor(context_, t)) {
        t->data = nullptr;
        t->buffer = nullptr;
    }
}

// ggml_backend_alloc_ctx_tensors places every tensor in the context into a single buffer on this
// backend. The WEIGHTS usage then marks that buffer as holding weights.
void BackendWeightStore::upload() {
    if (buffer_ != nullptr) throw std::runtime_error(name_ + " weights were already uploaded");
    buffer_ = ggml_backend_alloc_ctx_tensors(context_, backend_);
    if (buffer_ == nullptr) throw std::runtime_error("failed to allocate " + name_ + " backend weight buffer");
    ggml_backend_buffer_set_usage(buffer_, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    try {
        for (PendingWeightUpload& entry : pending_) {
            switch (entry.kind) {
                case UploadKind::source:
                    entry.source->upload(entry.tensor, entry.tensor_name, entry.storage, entry.shape);
                    break;
                case UploadKind::source_f32:
                    entry.source->upload_f32(entry.tensor, entry.tensor_name, entry.shape);
                    break;
                case UploadKind::host_bytes:
                    // Host entries are checked again against the now-placed tensor before copying.
                    check_bytes(entry.tensor, entry.host_bytes.size());
                    ggml_backend_tensor_set(entry.tensor, entry.host_bytes.data(), 0, entry.host_bytes.size());
                    break;
            }
        }
    } catch (...) {
        // Nothing half-filled stays behind: the store is back to declaring
        // with every fill still queued.
        release_buffer();
        throw;
    }
    // The swap releases the queue's memory, including all held host bytes; a failed upload never
    // reaches this point, so its queue survives.
    std::vector<PendingWeightUpload>().swap(pending_);
}

// Unlike the queued paths, this writes at once and requires the buffer to exist, so it serves only
// to overwrite weights after upload.
void BackendWeightStore::set_tensor_bytes(ggml_tensor* tensor, const std::vector<std::uint8_t>& bytes) {
    check_bytes(tensor, bytes.size());
    if (buffer_ == nullptr) throw std::runtime_error(name_ + " weights are not uploaded");
    ggml_backend_tensor_set(tensor, bytes.data(), 0, bytes.size());
}

}  // namespace engine::core
