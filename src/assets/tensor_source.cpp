/*
 * Implements TensorSource's shared helpers on top of its virtual has, info, read_raw and read_f32,
 * plus free functions that turn stored tensors into backend bytes. materialize_tensor_data checks
 * shapes, resolves the wanted ggml type, then passes the stored bytes through, converts them in
 * chunks when the shape is kept, or decodes and re-encodes them when it is reshaped.
 * upload_tensor_bytes is the single path into backend buffers, and its ggml_nbytes check guards
 * every upload here. upload_f32_as_type_parallel splits large F16 and BF16 encodes into chunks
 * checked piece by piece.
 */
#include "assets/tensor_source.h"

#include <ggml-backend.h>

#include <stdexcept>
#include <string>

#include "assets/tensor_codec.h"
#include "runtime/parallel_for.h"

namespace engine::assets {
namespace {

std::runtime_error named_error(const char* message, std::string_view name) {
    return std::runtime_error(std::string(message) + std::string(name));
}

std::runtime_error rank_error() { return std::runtime_error("tensor rank must be between 1 and 4"); }

// Product of the dimensions, or false when one is negative or it overflows.
bool dims_product(const std::vector<std::int64_t>& dims, std::int64_t& out) {
    std::int64_t product = 1;
    for (const std::int64_t dim : dims) {
        // A zero dimension yields 0 without failing; {2,3,4} yields 24.
        if (dim < 0 || __builtin_mul_overflow(product, dim, &product)) {
            return false;
        }
    }
    out = product;
    return true;
}

// 1048576 floats (4 MiB) is the least a parallel F16/BF16 encode takes; 3,000,000 values make 46
// chunks of 65536, the last holding 50,880, each encoded and checked in pieces of 4096.
constexpr std::size_t kParallelThresholdValues = 1048576;
constexpr std::size_t kParallelChunkValues = 65536;
constexpr std::size_t kCheckedPieceValues = 4096;

}  // namespace

nn::TensorShape tensor_shape_from_dims(const std::vector<std::int64_t>& dims) {
    if (dims.empty() || dims.size() > 4) {
        throw rank_error();
    }
    nn::TensorShape shape(dims);
    std::int64_t product = 0;
    // The product itself is discarded; a negative dimension also fails here and is reported with
    // this same overflow message.
    if (!dims_product(dims, product)) {
        throw std::runtime_error("tensor shape element count overflows");
    }
    return shape;
}

void check_expected_shape(std::string_view name, const std::vector<std::int64_t>& stored,
                          const OptionalShape& expected) {
    // An empty expected shape accepts any stored shape.
    if (expected && *expected != stored) {
        throw named_error("tensor shape mismatch for ", name);
    }
}

// Expected bytes are (last_dim / block) x type size x rows; for F32 (block 1, 4 bytes) a shape
// {3,5} must hold 5 x 4 x 3 = 60 bytes. A row length that is not a whole number of blocks is
// refused.
std::int64_t check_tensor_byte_size(std::string_view name, const nn::TensorShape& shape, ggml_type type,
                                    std::uint64_t byte_count) {
    const std::int64_t row_length = shape.last_dim();
    const std::int64_t rows = shape.row_count();
    const std::int64_t block = ggml_blck_size(type);
    std::uint64_t expected = 0;
    if (block <= 0 || row_length % block != 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(row_length / block) * ggml_type_size(type),
                               static_cast<std::uint64_t>(rows), &expected) ||
        expected != byte_count) {
        throw named_error("tensor byte size mismatch for ", name);
    }
    return rows;
}

void TensorSource::upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                          const std::vector<std::int64_t>& shape) {
    // `shape` is both the source and target dims, so upload never reshapes, and it converts on the
    // default single thread.
    if (shape.empty() || shape.size() > 4) {
        throw rank_error();
    }
    const EncodedTensor encoded = materialize_tensor_data(*this, name, storage, shape, shape);
    upload_tensor_bytes(tensor, encoded.bytes.data(), encoded.bytes.size(), name);
}

void TensorSource::visit_raw(std::string_view name, const RawVisitor& use) {
    const RawTensor raw = read_raw(name);
    // The bytes are a local copy, so `use` must not keep the pointer past the call.
    use({raw.name, raw.dtype, raw.shape}, raw.bytes.data(), raw.bytes.size());
}

std::optional<std::vector<float>> TensorSource::try_read_f32(std::string_view name,
                                                             const OptionalShape& expected_shape) {
    // Only absence gives nothing; a shape mismatch or read failure of a present tensor still
    // throws.
    if (!has(name)) return std::nullopt;
    return read_f32(name, expected_shape);
}

void TensorSource::upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<std::int64_t>& shape) {
    const std::vector<float> values = read_f32(name, shape);
    // Because upload_tensor_bytes compares against ggml_nbytes, the backend tensor must be F32
    // with the same element count.
    upload_tensor_bytes(tensor, values.data(), values.size() * sizeof(float), name);
}

std::vector<float> TensorSource::read_f32_with_shape(std::string_view name, std::initializer_list<std::int64_t> dims) {
    return read_f32(name, std::vector<std::int64_t>(dims));
}

ShapedF32Tensor TensorSource::read_shaped_f32(std::string_view name) {
    // The stored shape is taken from info, so any shape is accepted, but a stored rank outside
    // 1..4 throws before the values are read.
    const TensorInfo stored = info(name);
    ShapedF32Tensor out;
    out.shape = tensor_shape_from_dims(stored.shape);
    out.values = read_f32(name, stored.shape);
    return out;
}

ShapedF32Tensor TensorSource::read_shaped_f32(std::string_view name, const std::vector<std::int64_t>& expected_shape) {
    ShapedF32Tensor out;
    // Values are read and shape-checked before the rank check, so a mismatch is reported ahead of
    // a rank error.
    out.values = read_f32(name, expected_shape);
    out.shape = tensor_shape_from_dims(expected_shape);
    return out;
}

std::optional<ShapedF32Tensor> TensorSource::try_read_shaped_f32(std::string_view name) {
    if (!has(name)) {
        return std::nullopt;
    }
    return read_shaped_f32(name);
}

std::optional<ShapedF32Tensor> TensorSource::try_read_shaped_f32(std::string_view name,
                                                                 const std::vector<std::int64_t>& expected_shape) {
    if (!has(name)) {
        return std::nullopt;
    }
    return read_shaped_f32(name, expected_shape);
}

std::optional<RawTensor> TensorSource::try_read_raw(std::string_view name) {
    if (!has(name)) {
        return std::nullopt;
    }
    return read_raw(name);
}

std::optional<std::string> TensorSource::find_first_tensor(const std::vector<std::string>& candidates) const {
    for (const std::string& candidate : candidates) {
        if (has(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string TensorSource::require_first_tensor(const std::vector<std::string>& candidates) const {
    std::optional<std::string> found = find_first_tensor(candidates);
    if (!found) {
        throw std::runtime_error("none of the candidate tensor names were found");
    }
    return *found;
}

TensorStorageType TensorSource::resolve_storage_type(std::string_view name, TensorStorageType storage) const {
    if (storage != TensorStorageType::native) {
        return storage;
    }
    // For native the storage type follows the stored dtype, which costs an info lookup.
    return native_tensor_storage_type(info(name).dtype);
}

EncodedTensor materialize_tensor_data(TensorSource& source, std::string_view name, TensorStorageType storage,
                                      const std::vector<std::int64_t>& source_dims,
                                      const std::vector<std::int64_t>& target_dims, std::size_t threads) {
    // The target is validated first (rank 1..4 and no overflow); source {6,4} and target {24} both
    // count 24 and pass as a reshape.
    const nn::TensorShape target = tensor_shape_from_dims(target_dims);
    std::int64_t source_count = 0;
    if (!dims_product(source_dims, source_count) || source_count != target.element_count()) {
        throw named_error("tensor source shape element count mismatch for ", name);
    }
    // The source rank is checked only after the counts agree.
    if (source_dims.empty() || source_dims.size() > 4) {
        throw rank_error();
    }
    const nn::TensorShape stored = tensor_shape_from_dims(source_dims);
    // The type is resolved before read_raw, so an unknown name fails in info when storage is
    // native.
    const ggml_type type = tensor_storage_ggml_type(source.resolve_storage_type(name, storage));
    RawTensor raw = source.read_raw(name);
    // The source's own shape must equal source_dims exactly, not merely in element count.
    if (raw.shape != source_dims) {
        throw named_error("tensor shape mismatch for ", name);
    }

    EncodedTensor out;
    out.shape = target;
    out.type = type;
    // Pass-through needs both the same shape and a matching dtype; a reshape in the same type
    // still goes through decode and encode below. The bytes are moved, not copied.
    if (raw.shape == target_dims && dtype_matches_ggml_type(raw.dtype, type)) {
        check_tensor_byte_size(name, target, type, raw.bytes.size());
        out.bytes = std::move(raw.bytes);
        return out;
    }

    // The stored type comes from the raw dtype alone, independent of the requested storage.
    const ggml_type stored_type = tensor_storage_ggml_type(native_tensor_storage_type(raw.dtype));
    EncodedTensor encoded_source{stored, stored_type, std::move(raw.bytes)};
    // With the shape kept, convert_tensor holds only one chunk of floats at a time.
    if (source_dims == target_dims) {
        out.bytes = convert_tensor(name, encoded_source, type, threads);
        return out;
    }
    // A reshape decodes the whole tensor to floats at once, then encodes with the target shape so
    // rows follow the target's last dimension.
    const std::vector<float> values = decode_tensor_f32(name, encoded_source);
    out.bytes = encode_tensor_f32(name, values, target, type);
    return out;
}

EncodedTensor materialize_tensor_data(TensorSource& source, std::string_view name, TensorStorageType storage,
                                      const std::vector<std::int64_t>& dims, std::size_t threads) {
    return materialize_tensor_data(source, name, storage, dims, dims, threads);
}

void upload_tensor_bytes(ggml_tensor* tensor, const void* data, std::uint64_t byte_count, std::string_view name) {
    if (tensor == nullptr) {
        throw named_error("cannot upload to a null backend tensor: ", name);
    }
    if (byte_count != ggml_nbytes(tensor)) {
        throw named_error("backend tensor byte size mismatch for ", name);
    }
    // A view's data lives in the buffer of the tensor it views.
    const ggml_backend_buffer_t buffer = tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
    if (buffer == nullptr || tensor->data == nullptr) {
        throw named_error("backend tensor has no buffer: ", name);
    }
    ggml_backend_tensor_set(tensor, data, 0, static_cast<std::size_t>(byte_count));
}

void upload_f32_as_type(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                        const nn::TensorShape& shape, ggml_type type, std::vector<std::uint8_t>* uploaded_bytes) {
    std::vector<std::uint8_t> bytes = encode_tensor_f32(name, values, shape, type);
    upload_tensor_bytes(tensor, bytes.data(), bytes.size(), name);
    // The copy is handed out only after the upload succeeded; on a throw `uploaded_bytes` is left
    // as it was.
    if (uploaded_bytes != nullptr) {
        *uploaded_bytes = std::move(bytes);
    }
}

void upload_f32_as_type_parallel(ggml_tensor* tensor, std::string_view name, const std::vector<float>& values,
                                 const nn::TensorShape& shape, ggml_type type,
                                 std::vector<std::uint8_t>* uploaded_bytes) {
    const std::size_t count = values.size();
    // Quantised and F32 targets, and small tensors, always take the serial path.
    if (count < kParallelThresholdValues || (type != GGML_TYPE_F16 && type != GGML_TYPE_BF16)) {
        upload_f32_as_type(tensor, name, values, shape, type, uploaded_bytes);
        return;
    }
    // F16 and BF16 both take 2 bytes per value.
    std::vector<std::uint8_t> bytes(count * 2);
    const auto chunks = static_cast<std::int64_t>((count + kParallelChunkValues - 1) / kParallelChunkValues);
    const bool half = type == GGML_TYPE_F16;
    // Each call gets chunk indices [first, last), turned into a value range clipped to `count`.
    runtime::parallel_for(chunks, 1, 0, [&](std::size_t, std::int64_t first, std::int64_t last) {
        // Each piece is checked while its encoding is still in the nearest cache.
        for (std::size_t begin = static_cast<std::size_t>(first) * kParallelChunkValues,
                         end = std::min(static_cast<std::size_t>(last) * kParallelChunkValues, count);
             begin < end; begin += kCheckedPieceValues) {
            // The last piece of a chunk may be shorter than 4096.
            const auto n = static_cast<std::int64_t>(std::min(kCheckedPieceValues, end - begin));
            if (half) {
                ggml_fp32_to_fp16_row(values.data() + begin, reinterpret_cast<ggml_fp16_t*>(bytes.data()) + begin, n);
            } else {
                ggml_fp32_to_bf16_row(values.data() + begin, reinterpret_cast<ggml_bf16_t*>(bytes.data()) + begin, n);
            }
            // Encoded offsets are twice the value offset because each value takes 2 bytes.
            check_encoded_values(name, values.data() + begin, n, bytes.data() + 2 * begin, type);
        }
    });
    upload_tensor_bytes(tensor, bytes.data(), bytes.size(), name);
    if (uploaded_bytes != nullptr) {
        *uploaded_bytes = std::move(bytes);
    }
}

}  // namespace engine::assets
