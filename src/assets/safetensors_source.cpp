/*
 * Serves tensors from one safetensors file: the header is parsed and validated once at
 * construction, and tensor bytes come from a BinaryFile mapping of the same path. Name lookups go
 * through find_entry and require_entry over the header's map and take no lock. Each data accessor
 * takes the recursive mutex, gets a span from tensor_bytes, then copies, visits, decodes or
 * uploads it. It then passes that byte range to release_range after its last use of the span.
 * Conversion between stored dtypes and ggml types is left to the tensor codec.
 */
#include "assets/safetensors_source.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "assets/tensor_codec.h"

namespace engine::assets {
namespace {

std::runtime_error missing_tensor(std::string_view name) {
    return std::runtime_error("missing tensor: " + std::string(name));
}

}  // namespace

SafeTensorSource::SafeTensorSource(const std::filesystem::path& path)
    : header_(read_safetensors_header(path)), file_(header_.path) {}

const std::filesystem::path& SafeTensorSource::path() const { return header_.path; }

const SafetensorsTensorEntry* SafeTensorSource::find_entry(std::string_view name) const noexcept {
    // Building the key string can throw; catching here keeps the method noexcept, and any failure
    // reads as an absent tensor.
    try {
        const auto it = header_.tensors.find(std::string(name));
        return it == header_.tensors.end() ? nullptr : &it->second;
    } catch (...) {
        return nullptr;
    }
}

const SafetensorsTensorEntry& SafeTensorSource::require_entry(std::string_view name) const {
    const SafetensorsTensorEntry* entry = find_entry(name);
    if (entry == nullptr) {
        throw missing_tensor(name);
    }
    return *entry;
}

bool SafeTensorSource::has(std::string_view name) const noexcept { return find_entry(name) != nullptr; }

TensorInfo SafeTensorSource::info(std::string_view name) const {
    const SafetensorsTensorEntry& entry = require_entry(name);
    return {entry.name, entry.dtype, entry.shape};
}

std::vector<TensorInfo> SafeTensorSource::list() const {
    std::vector<TensorInfo> out;
    out.reserve(header_.tensors.size());
    // The header's map is unordered, so the sort below gives callers the same name order on every
    // call.
    for (const auto& [name, entry] : header_.tensors) {
        out.push_back({entry.name, entry.dtype, entry.shape});
    }
    std::sort(out.begin(), out.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
    return out;
}

void SafeTensorSource::release() {
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    // Dropping the mapping is enough: tensor_bytes maps the file again on the next data access.
    file_ = BinaryFile();
}

bool SafeTensorSource::is_open() const {
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    return !file_.empty();
}

// Callers hold file_mutex_, because the mapping may be replaced here.
SafeTensorSource::ByteSpan SafeTensorSource::tensor_bytes(const SafetensorsTensorEntry& entry) {
    // A mapping whose file shrank underneath it is replaced before any byte is
    // touched, so the range check below sees the file's current size.
    if (file_.empty() || !file_.is_intact()) {
        file_ = BinaryFile(header_.path);
    }
    const std::uint64_t size = file_.size();
    const std::uint64_t start = header_.data_start;
    const std::uint64_t length = entry.end - entry.begin;
    // Written with subtractions only so that no sum can overflow. With size 1000 and start 200, a
    // length of 100 passes only when begin is at most 700, so the end stays within byte 1000.
    if (start > size || length > size - start || entry.begin > size - start - length) {
        throw std::runtime_error("tensor data range is out of bounds: " + entry.name);
    }
    return {file_.data() + start + entry.begin, length};
}

RawTensor SafeTensorSource::read_raw(std::string_view name) {
    const SafetensorsTensorEntry& entry = require_entry(name);
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const ByteSpan span = tensor_bytes(entry);
    RawTensor out{entry.name, entry.dtype, entry.shape, std::vector<std::uint8_t>(span.data, span.data + span.size)};
    // Called only after the bytes are copied into `out`, so the span is not used past this point.
    file_.release_range(header_.data_start + entry.begin, span.size);
    return out;
}

void SafeTensorSource::visit_raw(std::string_view name, const RawVisitor& use) {
    const SafetensorsTensorEntry& entry = require_entry(name);
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const ByteSpan span = tensor_bytes(entry);
    // The span is valid only while the lock is held, so the visitor must not keep the pointer. The
    // mutex is recursive, so the visitor may call back into this source on the same thread.
    use({entry.name, entry.dtype, entry.shape}, span.data, span.size);
    file_.release_range(header_.data_start + entry.begin, span.size);
}

std::vector<float> SafeTensorSource::read_f32(std::string_view name, const OptionalShape& expected_shape) {
    RawTensor raw = read_raw(name);
    check_expected_shape(name, raw.shape, expected_shape);
    const ggml_type type = ggml_type_of_dtype(raw.dtype);
    // A scalar with an empty shape is decoded as a single element.
    const nn::TensorShape shape = raw.shape.empty() ? nn::TensorShape{1} : tensor_shape_from_dims(raw.shape);
    return decode_tensor_f32(name, EncodedTensor{shape, type, std::move(raw.bytes)});
}

void SafeTensorSource::upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                              const std::vector<std::int64_t>& shape) {
    const SafetensorsTensorEntry& entry = require_entry(name);
    if (entry.shape != shape) {
        throw std::runtime_error("tensor shape mismatch for " + std::string(name));
    }
    const nn::TensorShape logical = tensor_shape_from_dims(shape);
    const ggml_type type = tensor_storage_ggml_type(resolve_storage_type(name, storage));
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const ByteSpan span = tensor_bytes(entry);
    // When the stored dtype already is the target type, the bytes are size-checked and uploaded
    // straight from the mapping. Otherwise they are copied, decoded to F32 and re-encoded as the
    // target type.
    if (dtype_matches_ggml_type(entry.dtype, type)) {
        check_tensor_byte_size(name, logical, type, span.size);
        upload_tensor_bytes(tensor, span.data, span.size, name);
    } else {
        const ggml_type stored_type = tensor_storage_ggml_type(native_tensor_storage_type(entry.dtype));
        EncodedTensor stored{logical, stored_type, std::vector<std::uint8_t>(span.data, span.data + span.size)};
        const std::vector<float> values = decode_tensor_f32(name, stored);
        upload_f32_as_type(tensor, name, values, logical, type);
    }
    file_.release_range(header_.data_start + entry.begin, span.size);
}

void SafeTensorSource::upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<std::int64_t>& shape) {
    upload(tensor, name, TensorStorageType::f32, shape);
}

std::int64_t SafeTensorSource::read_i64_scalar(std::string_view name) {
    const SafetensorsTensorEntry& entry = require_entry(name);
    // Dtype and the 8-byte range are checked from the header before the lock is taken. The stored
    // little-endian bits are then reinterpreted as a signed value.
    if (entry.dtype != "I64" || entry.end - entry.begin != 8) {
        throw std::runtime_error("tensor is not an I64 scalar: " + std::string(name));
    }
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const ByteSpan span = tensor_bytes(entry);
    return static_cast<std::int64_t>(load_u64_le(span.data));
}

std::shared_ptr<TensorSource> open_safetensors_source(const std::filesystem::path& path) {
    return std::make_shared<SafeTensorSource>(path);
}

}  // namespace engine::assets
