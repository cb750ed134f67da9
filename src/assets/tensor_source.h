#pragma once

#include <ggml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/tensor_info.h"
#include "assets/tensor_storage_type.h"
#include "nn/tensor_shape.h"

namespace engine::assets {

using OptionalShape = std::optional<std::vector<std::int64_t>>;

// A read-only container of named tensors. Names are compared exactly. One
// source is shared by every model and session made from its file, on any
// thread: read operations may reopen the underlying file and `release` may
// drop it, so sources that hold a file do both under one lock of their own,
// and layered sources hold no file state of their own.
class TensorSource {
public:
    virtual ~TensorSource() = default;

    // The file (or index file) the source was opened from.
    virtual const std::filesystem::path& path() const = 0;
    virtual bool has(std::string_view name) const noexcept = 0;
    virtual TensorInfo info(std::string_view name) const = 0;
    // Every tensor, sorted by name.
    virtual std::vector<TensorInfo> list() const = 0;
    // Drops the file data held open; the next data access reopens it.
    virtual void release() {}
    // The stored bytes, unconverted.
    virtual RawTensor read_raw(std::string_view name) = 0;
    // Calls `use` with what read_raw returns (the record as the source holding
    // the bytes names it), valid during the call only. Sources that keep their
    // file mapped pass the mapping itself, under their lock, instead of a copy.
    using RawVisitor = std::function<void(const TensorInfo& info, const std::uint8_t* data, std::uint64_t size)>;
    virtual void visit_raw(std::string_view name, const RawVisitor& use);
    // Values decoded to float; an expected shape must equal the stored one
    // ("tensor shape mismatch for <name>").
    virtual std::vector<float> read_f32(std::string_view name, const OptionalShape& expected_shape = std::nullopt) = 0;
    // read_f32 of a tensor the source has; nothing when it has no such name.
    virtual std::optional<std::vector<float>> try_read_f32(std::string_view name,
                                                           const OptionalShape& expected_shape = std::nullopt);
    // Fills a backend tensor with the stored tensor converted to `storage`
    // (native keeps the stored type). `shape` is the expected stored shape and
    // the logical shape of the backend tensor.
    virtual void upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                        const std::vector<std::int64_t>& shape);
    // Fills an F32 backend tensor with the values decoded to float.
    virtual void upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<std::int64_t>& shape);
    // The value of a one-element tensor of 64-bit integers.
    virtual std::int64_t read_i64_scalar(std::string_view name) = 0;

    std::vector<float> read_f32_with_shape(std::string_view name, std::initializer_list<std::int64_t> dims);
    ShapedF32Tensor read_shaped_f32(std::string_view name);
    ShapedF32Tensor read_shaped_f32(std::string_view name, const std::vector<std::int64_t>& expected_shape);
    std::optional<ShapedF32Tensor> try_read_shaped_f32(std::string_view name);
    std::optional<ShapedF32Tensor> try_read_shaped_f32(std::string_view name,
                                                       const std::vector<std::int64_t>& expected_shape);
    std::optional<RawTensor> try_read_raw(std::string_view name);
    // The first candidate the source has, in list order.
    std::optional<std::string> find_first_tensor(const std::vector<std::string>& candidates) const;
    // As find_first_tensor; throws "none of the candidate tensor names were found".
    std::string require_first_tensor(const std::vector<std::string>& candidates) const;
    // `storage`, or for native the storage type of the stored dtype.
    TensorStorageType resolve_storage_type(std::string_view name, TensorStorageType storage) const;
};

// Rank 1..4 ("tensor rank must be between 1 and 4"), positive dimensions.
nn::TensorShape tensor_shape_from_dims(const std::vector<std::int64_t>& dims);

void check_expected_shape(std::string_view name, const std::vector<std::int64_t>& stored,
                          const OptionalShape& expected);

// Row count of a tensor whose byte count must be rows x ggml_row_size(type, last_dim)
// ("tensor byte size mismatch for <name>").
std::int64_t check_tensor_byte_size(std::string_view name, const nn::TensorShape& shape, ggml_type type,
                                    std::uint64_t byte_count);

// The bytes of a stored tensor in the ggml type of `storage` and the logical
// shape `target_dims`, which may reshape `source_dims` (same element count).
// Stored bytes are used unchanged when type and shape already agree; a
// conversion that keeps the shape runs on up to `threads` threads of the
// shared pool (0: all).
EncodedTensor materialize_tensor_data(TensorSource& source, std::string_view name, TensorStorageType storage,
                                      const std::vector<std::int64_t>& source_dims,
                                      const std::vector<std::int64_t>& target_dims, std::size_t threads = 1);
EncodedTensor materialize_tensor_data(TensorSource& source, std::string_view name, TensorStorageType storage,
                                      const std::vector<std::int64_t>& dims, std::size_t threads = 1);

// Copies exactly ggml_nbytes(tensor) bytes into a backend tensor.
void upload_tensor_bytes(ggml_tensor* tensor, const void* data, std::uint64_t byte_count, std::string_view name);

// Encodes floats to `type` and uploads them; optionally keeps a copy of the
// uploaded bytes.
void upload_f32_as_type(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                        const nn::TensorShape& shape, ggml_type type,
                        std::vector<std::uint8_t>* uploaded_bytes = nullptr);
// As upload_f32_as_type; large F16/BF16 conversions run on the OpenMP team.
void upload_f32_as_type_parallel(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                                 const nn::TensorShape& shape, ggml_type type,
                                 std::vector<std::uint8_t>* uploaded_bytes = nullptr);

}  // namespace engine::assets
