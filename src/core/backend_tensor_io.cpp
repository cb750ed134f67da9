/*
 * Reads copy a backend tensor's bytes to the host and, when the tensor is not contiguous or its
 * element stride differs from the host type, gather elements one at a time so the result is dense
 * in logical order. F16 and BF16 float reads first read the raw halves through the same typed
 * path, then widen them to floats; read_tensor_float picks the path from the ggml tensor's own
 * type. Writes check the LogicalTensor's recorded type and logical element count, narrow floats
 * into a temporary where needed, and end in set_bytes, which does a single ggml_backend_tensor_set
 * after checking the buffer and the byte range. The plain and "_vector" forms wrap the "_into" and
 * pointer forms, and every failure throws std::runtime_error naming the function.
 */
#include "core/backend_tensor_io.h"

#include <ggml-backend.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace engine::core {

// For a view, the buffer is taken from the viewed tensor. data must also be set, because a tensor
// that is declared but not yet allocated has a null data pointer.
bool has_backend_data(const ggml_tensor* tensor) {
    if (tensor == nullptr) return false;
    const ggml_backend_buffer_t buffer = tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
    return buffer != nullptr && tensor->data != nullptr;
}

namespace {

// ggml aborts on a tensor without a buffer; report it as an error instead.
void require_backend_data(const ggml_tensor* tensor, const char* function) {
    if (tensor == nullptr) {
        throw std::runtime_error(std::string(function) + " requires non-null tensor");
    }
    if (!has_backend_data(tensor)) {
        throw std::runtime_error(std::string(function) + " requires a tensor allocated on a backend buffer");
    }
}

// Used only in error messages; a LogicalTensor with no ggml tensor reads as "<null>".
std::string tensor_name(const nn::LogicalTensor& tensor) {
    return tensor.tensor != nullptr ? std::string(ggml_get_name(tensor.tensor)) : std::string("<null>");
}

// The count is compared with the logical shape's element count, not with ggml_nelements. For
// example, shape [2,3] expects exactly 6 values, and 5 or 7 throws.
void check_count(const nn::LogicalTensor& tensor, std::size_t count, const char* function) {
    const auto expected = static_cast<std::uint64_t>(tensor.shape.element_count());
    if (count != expected) {
        throw std::runtime_error(std::string(function) + " value count does not match tensor shape for tensor '" +
                                 tensor_name(tensor) + "': expected " + std::to_string(expected) + ", got " +
                                 std::to_string(count));
    }
}

// One backend copy, after checking the destination can take it.
void set_bytes(const nn::LogicalTensor& tensor, const void* data, std::size_t offset, std::size_t size,
               const char* function) {
    require_backend_data(tensor.tensor, function);
    // The offset is checked before the remaining space, so offset + size is never formed and
    // cannot wrap. With capacity 24, offset 16 and size 12, 12 > 8 throws.
    const std::size_t capacity = ggml_nbytes(tensor.tensor);
    if (offset > capacity || size > capacity - offset) {
        throw std::runtime_error(std::string(function) + " write exceeds backend tensor '" + tensor_name(tensor) + "'");
    }
    // A zero-length write passes the checks but is never handed to ggml.
    if (size > 0) {
        ggml_backend_tensor_set(tensor.tensor, data, offset, size);
    }
}

// The type check is made against the logical tensor's type. The floats are then narrowed into a
// temporary of T and written to the whole tensor from offset 0; for example, 6 floats into F16
// become 12 bytes.
template <typename T, typename Convert>
void write_converted(const nn::LogicalTensor& tensor, const float* values, std::size_t count, ggml_type type,
                     const char* type_message, const char* function, Convert convert) {
    if (tensor.type != type) {
        throw std::runtime_error(type_message);
    }
    check_count(tensor, count, function);
    // The temporary is sized even for count 0, but then the conversion is skipped and set_bytes
    // writes nothing.
    std::vector<T> converted(count);
    if (count > 0) {
        convert(values, converted.data(), static_cast<std::int64_t>(count));
    }
    set_bytes(tensor, converted.data(), 0, count * sizeof(T), function);
}

}  // namespace

// The expected type must equal the ggml tensor's type exactly. out is reset to ggml_nelements zero
// values, so its earlier contents and size never leak into the result.
template <typename T>
void read_tensor_typed_into(const ggml_tensor* tensor, ggml_type expected, std::vector<T>& out) {
    if (tensor == nullptr) {
        throw std::runtime_error("read_tensor_typed requires non-null tensor");
    }
    if (tensor->type != expected) {
        throw std::runtime_error("read_tensor_typed type mismatch");
    }
    require_backend_data(tensor, "read_tensor_typed");
    out.assign(static_cast<std::size_t>(ggml_nelements(tensor)), T{});
    const std::size_t bytes = ggml_nbytes(tensor);
    // A zero-element tensor leaves out empty and reads nothing from the backend.
    if (out.empty()) {
        return;
    }
    // When the tensor is contiguous with elements exactly sizeof(T) apart, the backend bytes are
    // already in logical order, so a single copy into out is enough.
    if (ggml_is_contiguous(tensor) && tensor->nb[0] == sizeof(T)) {
        ggml_backend_tensor_get(tensor, out.data(), 0, bytes);
        return;
    }
    // Otherwise all ggml_nbytes bytes from offset 0 are fetched. For these element types, that
    // span reaches the last strided element, so every offset computed below lies inside host.
    std::vector<std::uint8_t> host(bytes);
    ggml_backend_tensor_get(tensor, host.data(), 0, bytes);
    std::size_t index = 0;
    // i0 runs fastest, so out follows ggml's order. For example, with ne=[2,3] and nb=[4,16],
    // element (i0=1, i1=2) is read from byte 4+32=36 and stored at out[5].
    for (std::int64_t i3 = 0; i3 < tensor->ne[3]; ++i3) {
        for (std::int64_t i2 = 0; i2 < tensor->ne[2]; ++i2) {
            for (std::int64_t i1 = 0; i1 < tensor->ne[1]; ++i1) {
                for (std::int64_t i0 = 0; i0 < tensor->ne[0]; ++i0) {
                    const std::size_t offset =
                        i0 * tensor->nb[0] + i1 * tensor->nb[1] + i2 * tensor->nb[2] + i3 * tensor->nb[3];
                    std::memcpy(&out[index++], host.data() + offset, sizeof(T));
                }
            }
        }
    }
}

// Same checks and layout as the "_into" form, but the result is returned in a fresh vector.
template <typename T>
std::vector<T> read_tensor_typed(const ggml_tensor* tensor, ggml_type expected) {
    std::vector<T> out;
    read_tensor_typed_into(tensor, expected, out);
    return out;
}

// Only these four element types are instantiated here, so any other T has no definition to link
// against.
template void read_tensor_typed_into<float>(const ggml_tensor*, ggml_type, std::vector<float>&);
template void read_tensor_typed_into<std::int32_t>(const ggml_tensor*, ggml_type, std::vector<std::int32_t>&);
template void read_tensor_typed_into<ggml_fp16_t>(const ggml_tensor*, ggml_type, std::vector<ggml_fp16_t>&);
template void read_tensor_typed_into<ggml_bf16_t>(const ggml_tensor*, ggml_type, std::vector<ggml_bf16_t>&);
template std::vector<float> read_tensor_typed<float>(const ggml_tensor*, ggml_type);
template std::vector<std::int32_t> read_tensor_typed<std::int32_t>(const ggml_tensor*, ggml_type);
template std::vector<ggml_fp16_t> read_tensor_typed<ggml_fp16_t>(const ggml_tensor*, ggml_type);
template std::vector<ggml_bf16_t> read_tensor_typed<ggml_bf16_t>(const ggml_tensor*, ggml_type);

void read_tensor_f32_into(const ggml_tensor* tensor, std::vector<float>& out) {
    read_tensor_typed_into(tensor, GGML_TYPE_F32, out);
}

std::vector<float> read_tensor_f32(const ggml_tensor* tensor) {
    return read_tensor_typed<float>(tensor, GGML_TYPE_F32);
}

// Going through the typed read keeps the strided gather; the halves are then widened in one row
// call into out, which has the same element count.
void read_tensor_f16_as_f32_into(const ggml_tensor* tensor, std::vector<float>& out) {
    const std::vector<ggml_fp16_t> half = read_tensor_typed<ggml_fp16_t>(tensor, GGML_TYPE_F16);
    out.assign(half.size(), 0.0f);
    ggml_fp16_to_fp32_row(half.data(), out.data(), static_cast<std::int64_t>(half.size()));
}

std::vector<float> read_tensor_f16_as_f32(const ggml_tensor* tensor) {
    std::vector<float> out;
    read_tensor_f16_as_f32_into(tensor, out);
    return out;
}

// Same as the F16 path, with BF16 halves widened to floats.
void read_tensor_bf16_as_f32_into(const ggml_tensor* tensor, std::vector<float>& out) {
    const std::vector<ggml_bf16_t> half = read_tensor_typed<ggml_bf16_t>(tensor, GGML_TYPE_BF16);
    out.assign(half.size(), 0.0f);
    ggml_bf16_to_fp32_row(half.data(), out.data(), static_cast<std::int64_t>(half.size()));
}

std::vector<float> read_tensor_bf16_as_f32(const ggml_tensor* tensor) {
    std::vector<float> out;
    read_tensor_bf16_as_f32_into(tensor, out);
    return out;
}

// The null check must come here, because the switch reads tensor->type before any delegate could
// check it.
void read_tensor_float_into(const ggml_tensor* tensor, std::vector<float>& out) {
    if (tensor == nullptr) {
        throw std::runtime_error("read_tensor_float requires non-null tensor");
    }
    switch (tensor->type) {
        case GGML_TYPE_F32:
            return read_tensor_f32_into(tensor, out);
        case GGML_TYPE_F16:
            return read_tensor_f16_as_f32_into(tensor, out);
        case GGML_TYPE_BF16:
            return read_tensor_bf16_as_f32_into(tensor, out);
        default:
            throw std::runtime_error("read_tensor_float supports only f32/f16/bf16 tensors");
    }
}

std::vector<float> read_tensor_float(const ggml_tensor* tensor) {
    std::vector<float> out;
    read_tensor_float_into(tensor, out);
    return out;
}

void read_tensor_i32_into(const ggml_tensor* tensor, std::vector<std::int32_t>& out) {
    read_tensor_typed_into(tensor, GGML_TYPE_I32, out);
}

std::vector<std::int32_t> read_tensor_i32(const ggml_tensor* tensor) {
    return read_tensor_typed<std::int32_t>(tensor, GGML_TYPE_I32);
}

// There is no type check and no gathering. For a strided view, the bytes come out as they are laid
// out in the buffer, gaps included.
void read_tensor_bytes_into(const ggml_tensor* tensor, std::vector<std::uint8_t>& out) {
    if (tensor == nullptr) {
        throw std::runtime_error("read_tensor_bytes requires non-null tensor");
    }
    require_backend_data(tensor, "read_tensor_bytes");
    out.assign(ggml_nbytes(tensor), 0);
    if (!out.empty()) {
        ggml_backend_tensor_get(tensor, out.data(), 0, out.size());
    }
}

std::vector<std::uint8_t> read_tensor_bytes(const ggml_tensor* tensor) {
    std::vector<std::uint8_t> out;
    read_tensor_bytes_into(tensor, out);
    return out;
}

// Host floats already match the F32 layout, so the caller's pointer goes straight to set_bytes
// with no temporary.
void write_tensor_f32(const nn::LogicalTensor& tensor, const float* values, std::size_t count) {
    if (tensor.type != GGML_TYPE_F32) {
        throw std::runtime_error("write_tensor_f32 requires GGML_TYPE_F32 tensor");
    }
    check_count(tensor, count, "write_tensor_f32");
    set_bytes(tensor, values, 0, count * sizeof(float), "write_tensor_f32");
}

void write_tensor_f32_vector(const nn::LogicalTensor& tensor, const std::vector<float>& values) {
    write_tensor_f32(tensor, values.data(), values.size());
}

// Floats are narrowed with ggml's row conversion into a temporary of halves before the single
// write.
void write_tensor_f16(const nn::LogicalTensor& tensor, const float* values, std::size_t count) {
    write_converted<ggml_fp16_t>(tensor, values, count, GGML_TYPE_F16, "write_tensor_f16 requires GGML_TYPE_F16 tensor",
                                 "write_tensor_f16", ggml_fp32_to_fp16_row);
}

void write_tensor_f16_vector(const nn::LogicalTensor& tensor, const std::vector<float>& values) {
    write_tensor_f16(tensor, values.data(), values.size());
}

void write_tensor_bf16(const nn::LogicalTensor& tensor, const float* values, std::size_t count) {
    write_converted<ggml_bf16_t>(tensor, values, count, GGML_TYPE_BF16,
                                 "write_tensor_bf16 requires GGML_TYPE_BF16 tensor", "write_tensor_bf16",
                                 ggml_fp32_to_bf16_row);
}

void write_tensor_bf16_vector(const nn::LogicalTensor& tensor, const std::vector<float>& values) {
    write_tensor_bf16(tensor, values.data(), values.size());
}

// The choice follows the logical tensor's recorded type, whereas read_tensor_float follows the
// ggml tensor's type.
void write_tensor_float(const nn::LogicalTensor& tensor, const float* values, std::size_t count) {
    switch (tensor.type) {
        case GGML_TYPE_F32:
            return write_tensor_f32(tensor, values, count);
        case GGML_TYPE_F16:
            return write_tensor_f16(tensor, values, count);
        case GGML_TYPE_BF16:
            return write_tensor_bf16(tensor, values, count);
        default:
            throw std::runtime_error("write_tensor_float supports only f32/f16/bf16 tensors");
    }
}

void write_tensor_float_vector(const nn::LogicalTensor& tensor, const std::vector<float>& values) {
    write_tensor_float(tensor, values.data(), values.size());
}

// The range is checked in elements against the logical count, and set_bytes then checks the byte
// range again. With 10 elements, offset 8 and count 3 throws (3 > 2), while offset 8 and count 2
// writes bytes 32 to 40.
void write_tensor_f32_slice(const nn::LogicalTensor& tensor, std::size_t offset, const float* values,
                            std::size_t count) {
    if (tensor.type != GGML_TYPE_F32) {
        throw std::runtime_error("write_tensor_f32_slice requires GGML_TYPE_F32 tensor");
    }
    const auto n = static_cast<std::uint64_t>(tensor.shape.element_count());
    if (offset > n || count > n - offset) {
        throw std::runtime_error("write_tensor_f32_slice range exceeds tensor shape");
    }
    set_bytes(tensor, values, offset * sizeof(float), count * sizeof(float), "write_tensor_f32_slice");
}

// Same rule as the F32 write: the count must equal the logical element count, and the error
// message does not name the tensor.
void write_tensor_i32(const nn::LogicalTensor& tensor, const std::int32_t* values, std::size_t count) {
    if (tensor.type != GGML_TYPE_I32) {
        throw std::runtime_error("write_tensor_i32 requires GGML_TYPE_I32 tensor");
    }
    if (count != static_cast<std::uint64_t>(tensor.shape.element_count())) {
        throw std::runtime_error("write_tensor_i32 value count does not match tensor shape");
    }
    set_bytes(tensor, values, 0, count * sizeof(std::int32_t), "write_tensor_i32");
}

void write_tensor_i32_vector(const nn::LogicalTensor& tensor, const std::vector<std::int32_t>& values) {
    write_tensor_i32(tensor, values.data(), values.size());
}

// The size is checked against ggml_nbytes with no type check, so any tensor type can be filled,
// provided the caller supplies the exact bytes.
void write_tensor_bytes(const nn::LogicalTensor& tensor, const std::vector<std::uint8_t>& bytes) {
    if (tensor.tensor == nullptr) {
        throw std::runtime_error("write_tensor_bytes requires non-null tensor");
    }
    const std::size_t expected = ggml_nbytes(tensor.tensor);
    if (bytes.size() != expected) {
        throw std::runtime_error("write_tensor_bytes byte count does not match tensor '" + tensor_name(tensor) +
                                 "': expected " + std::to_string(expected) + ", got " + std::to_string(bytes.size()));
    }
    set_bytes(tensor, bytes.data(), 0, bytes.size(), "write_tensor_bytes");
}

// Each value makes a round trip through BF16 and back to float, so the values end up as a BF16
// tensor would hold them; an empty range returns at once.
void round_to_bf16_in_place(float* values, std::size_t count) {
    if (count == 0) {
        return;
    }
    std::vector<ggml_bf16_t> rounded(count);
    ggml_fp32_to_bf16_row(values, rounded.data(), static_cast<std::int64_t>(count));
    ggml_bf16_to_fp32_row(rounded.data(), values, static_cast<std::int64_t>(count));
}

void round_to_bf16_in_place(std::vector<float>& values) { round_to_bf16_in_place(values.data(), values.size()); }

}  // namespace engine::core
