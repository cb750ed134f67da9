/*
 * Indexes the tensors of one GGUF file by logical name and serves their bytes from a file mapping.
 * The constructor reads the tensor infos once through GgufMetadata. It takes logical names and
 * exact shapes from the optional metadata arrays, or falls back to ggml's own names and
 * dimensions, and keeps the opened file. Every data access goes through tensor_bytes under
 * file_mutex_, which reopens the file after release and bounds-checks the range. read_raw,
 * visit_raw and upload then pass the bytes they used to release_range.
 */
#include "assets/gguf_source.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "assets/gguf_file.h"
#include "assets/tensor_codec.h"

namespace engine::assets {
namespace {

std::runtime_error error(const std::string& message) { return std::runtime_error(message); }

// Exact logical shapes recorded by the writer, consumed tensor by tensor.
struct ExactShapes {
    // ranks holds one entry per tensor, and dims holds all their dimensions back to back; cursor
    // is where the next tensor's dimensions start. With ranks [2, 0, 1] and dims [3, 4, 5] the
    // shapes are [3, 4], [] and [5], and cursor ends at 3.
    const std::int32_t* ranks = nullptr;
    const std::int64_t* dims = nullptr;
    std::size_t dim_count = 0;
    std::size_t cursor = 0;
};

// Whether the dimensions are non-negative and multiply to `elements` (an empty
// list counts one element), without overflowing.
bool shape_matches_elements(const std::vector<std::int64_t>& shape, std::int64_t elements) {
    // Testing count > elements / d keeps count * d from overflowing. For [3, 4] and 12 elements: 1
    // <= 4 gives 3, then 3 <= 3 gives 12, which matches.
    std::int64_t count = 1;
    for (const std::int64_t d : shape) {
        if (d < 0) return false;
        if (d == 0) {
            count = 0;
        } else if (count > elements / d) {
            return false;
        } else {
            count *= d;
        }
    }
    return count == elements;
}

}  // namespace

GgufTensorSource::GgufTensorSource(const std::filesystem::path& path) : path_(std::filesystem::weakly_canonical(path)) {
    GgufMetadata meta(path_, "failed to read GGUF tensor source: ");
    gguf_context* gguf = meta.gguf();
    data_offset_ = gguf_get_data_offset(gguf);
    const std::int64_t n = gguf_get_n_tensors(gguf);

    // Logical names are optional, but when present they must be a string array with exactly one
    // entry per tensor.
    const std::int64_t names_key = meta.find(gguf_keys::kTensorNames);
    if (names_key >= 0 && (!meta.is_array_of(names_key, GgufValueType::string) ||
                           meta.array_size(names_key) != static_cast<std::size_t>(n))) {
        throw error("GGUF korvel.tensor_names metadata is invalid");
    }
    const std::int64_t ranks_key = meta.find(gguf_keys::kTensorRanks);
    const std::int64_t shapes_key = meta.find(gguf_keys::kTensorShapes);
    std::optional<ExactShapes> exact;
    // Ranks and shapes come as a pair. The file is rejected if one is present without the other,
    // if ranks has the wrong type or count, or if shapes is not int64.
    if (ranks_key >= 0 || shapes_key >= 0) {
        if (ranks_key < 0 || shapes_key < 0 || !meta.is_array_of(ranks_key, GgufValueType::int32) ||
            meta.array_size(ranks_key) != static_cast<std::size_t>(n) ||
            !meta.is_array_of(shapes_key, GgufValueType::int64)) {
            throw error("GGUF korvel exact tensor shape metadata is invalid");
        }
        exact =
            ExactShapes{static_cast<const std::int32_t*>(meta.array_data(ranks_key)),
                        static_cast<const std::int64_t*>(meta.array_data(shapes_key)), meta.array_size(shapes_key), 0};
    }

    entries_.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        GgufTensorEntry entry;
        entry.gguf_name = gguf_get_tensor_name(gguf, i);
        entry.name = names_key >= 0 ? meta.array_string(names_key, static_cast<std::size_t>(i)) : entry.gguf_name;
        const ggml_type type = gguf_get_tensor_type(gguf, i);
        const char* type_name = ggml_type_name(type);
        if (type_name == nullptr || *type_name == '\0') {
            throw error("GGUF tensor has an unknown ggml type");
        }
        entry.type = type;
        entry.dtype = ascii_lower(type_name);
        entry.offset = gguf_get_tensor_offset(gguf, i);
        entry.size = gguf_get_tensor_size(gguf, i);
        const ggml_tensor* described = ggml_get_tensor(meta.tensors(), entry.gguf_name.c_str());
        if (described == nullptr) {
            throw error("GGUF tensor metadata is missing: " + entry.gguf_name);
        }
        if (exact) {
            const std::int32_t rank = exact->ranks[i];
            // The bound is checked before the copy, so a rank that would read past the end of dims
            // is refused rather than overrunning the array.
            if (rank < 0 || rank > 4 || exact->cursor + static_cast<std::size_t>(rank) > exact->dim_count) {
                throw error("GGUF contains invalid exact tensor dimensions");
            }
            entry.shape.assign(exact->dims + exact->cursor, exact->dims + exact->cursor + rank);
            exact->cursor += static_cast<std::size_t>(rank);
            // The recorded shape must describe the stored tensor, or every later
            // size computation would be made against the wrong element count.
            if (!shape_matches_elements(entry.shape, ggml_nelements(described))) {
                throw error("GGUF contains invalid exact tensor dimensions");
            }
        } else {
            // Without exact shapes, ggml's ne (innermost first) is reversed to outermost first.
            // ggml_n_dims drops trailing size-1 dimensions, so a logical [1, 5] comes back as [5]
            // and a scalar as [1].
            const int k = ggml_n_dims(described);
            for (int d = k - 1; d >= 0; --d) entry.shape.push_back(described->ne[d]);
        }
        // The index entry is inserted before push_back, so entries_.size() is the new entry's
        // position. A logical name seen twice rejects the file.
        if (!index_.emplace(entry.name, entries_.size()).second) {
            throw error("GGUF contains duplicate logical tensor name: " + entry.name);
        }
        entries_.push_back(std::move(entry));
    }
    // Every recorded dimension must be consumed: with ranks [2] and dims [3, 4, 5], the leftover 5
    // is refused.
    if (exact && exact->cursor != exact->dim_count) {
        throw error("GGUF exact tensor shape metadata has trailing dimensions");
    }
    file_ = meta.take_file();
}

// Building the lookup string can throw on allocation; in this noexcept function, any such failure
// reports the tensor as absent.
const GgufTensorEntry* GgufTensorSource::find_entry(std::string_view name) const noexcept {
    try {
        const auto it = index_.find(std::string(name));
        return it == index_.end() ? nullptr : &entries_[it->second];
    } catch (...) {
        return nullptr;
    }
}

const GgufTensorEntry& GgufTensorSource::require_entry(std::string_view name) const {
    const GgufTensorEntry* entry = find_entry(name);
    if (entry == nullptr) {
        throw error("missing tensor: " + std::string(name));
    }
    return *entry;
}

bool GgufTensorSource::has(std::string_view name) const noexcept { return find_entry(name) != nullptr; }

TensorInfo GgufTensorSource::info(std::string_view name) const {
    const GgufTensorEntry& entry = require_entry(name);
    return {entry.name, entry.dtype, entry.shape};
}

std::vector<TensorInfo> GgufTensorSource::list() const {
    std::vector<TensorInfo> out;
    out.reserve(entries_.size());
    for (const GgufTensorEntry& entry : entries_) out.push_back({entry.name, entry.dtype, entry.shape});
    std::sort(out.begin(), out.end(), [](const TensorInfo& a, const TensorInfo& b) { return a.name < b.name; });
    return out;
}

void GgufTensorSource::release() {
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    file_ = BinaryFile();
}

// Callers must hold file_mutex_. The returned span points into file_ and is valid only until file_
// is released or replaced. An empty or no longer intact file is reopened from path_.
GgufTensorSource::ByteSpan GgufTensorSource::tensor_bytes(const GgufTensorEntry& entry) {
    if (file_.empty() || !file_.is_intact()) {
        file_ = BinaryFile(path_);
    }
    const std::uint64_t size = file_.size();
    // The test uses only guarded subtractions, so it cannot wrap. With a 100-byte file, data
    // offset 32, tensor offset 60 and size 10, only 8 bytes remain, so the read is refused.
    if (data_offset_ > size || entry.offset > size - data_offset_ || size - data_offset_ - entry.offset < entry.size) {
        throw error("GGUF tensor data range is out of bounds: " + entry.name);
    }
    return {file_.data() + data_offset_ + entry.offset, entry.size};
}

RawTensor GgufTensorSource::read_raw(std::string_view name) {
    const GgufTensorEntry& entry = require_entry(name);
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const ByteSpan span = tensor_bytes(entry);
    RawTensor out{entry.name, entry.dtype, entry.shape, std::vector<std::uint8_t>(span.data, span.data + span.size)};
    // The bytes have already been copied, so the mapped range is handed to release_range before
    // returning.
    file_.release_range(data_offset_ + entry.offset, span.size);
    return out;
}

void GgufTensorSource::visit_raw(std::string_view name, const RawVisitor& use) {
    const GgufTensorEntry& entry = require_entry(name);
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const ByteSpan span = tensor_bytes(entry);
    // The visitor runs with the lock held, and its pointer is valid only during the call. Because
    // the mutex is recursive, the visitor can call back into this source on the same thread.
    use({entry.name, entry.dtype, entry.shape}, span.data, span.size);
    file_.release_range(data_offset_ + entry.offset, span.size);
}

std::vector<float> GgufTensorSource::read_f32(std::string_view name, const OptionalShape& expected_shape) {
    const GgufTensorEntry& entry = require_entry(name);
    RawTensor raw = read_raw(name);
    check_expected_shape(name, raw.shape, expected_shape);
    const nn::TensorShape shape = raw.shape.empty() ? nn::TensorShape{1} : tensor_shape_from_dims(raw.shape);
    return decode_tensor_f32(name, EncodedTensor{shape, entry.type, std::move(raw.bytes)});
}

void GgufTensorSource::upload(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                              const std::vector<std::int64_t>& shape) {
    const GgufTensorEntry& entry = require_entry(name);
    if (entry.shape != shape) {
        throw error("tensor shape mismatch for " + std::string(name));
    }
    const nn::TensorShape logical = tensor_shape_from_dims(shape);
    // native resolves to the stored type. When the resulting ggml type equals the stored one, the
    // bytes are uploaded unchanged after a size check; otherwise they are decoded to f32 and
    // re-encoded.
    if (storage == TensorStorageType::native) {
        storage = native_tensor_storage_type(entry.dtype);
    }
    const ggml_type type = tensor_storage_ggml_type(storage);
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const ByteSpan span = tensor_bytes(entry);
    if (type == entry.type) {
        check_tensor_byte_size(name, logical, type, span.size);
        upload_tensor_bytes(tensor, span.data, span.size, name);
    } else {
        EncodedTensor stored{logical, entry.type, std::vector<std::uint8_t>(span.data, span.data + span.size)};
        const std::vector<float> values = decode_tensor_f32(name, stored);
        upload_f32_as_type(tensor, name, values, logical, type);
    }
    file_.release_range(data_offset_ + entry.offset, span.size);
}

void GgufTensorSource::upload_f32(ggml_tensor* tensor, std::string_view name, const std::vector<std::int64_t>& shape) {
    upload(tensor, name, TensorStorageType::f32, shape);
}

std::int64_t GgufTensorSource::read_i64_scalar(std::string_view name) {
    const GgufTensorEntry& entry = require_entry(name);
    // Only an I64 tensor of exactly 8 bytes qualifies. Its value is read little-endian, and its
    // range is not passed to release_range.
    if (entry.type != GGML_TYPE_I64 || entry.size != 8) {
        throw error("tensor is not an I64 scalar: " + std::string(name));
    }
    std::lock_guard<std::recursive_mutex> lock(file_mutex_);
    const ByteSpan span = tensor_bytes(entry);
    return static_cast<std::int64_t>(load_u64_le(span.data));
}

}  // namespace engine::assets
