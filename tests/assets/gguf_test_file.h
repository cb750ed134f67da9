// Writers of small GGUF files for tests: a builder over ggml's GGUF writer for
// well-formed files (with or without the system's metadata), and a raw byte
// builder for malformed ones.
#pragma once

#include <ggml.h>
#include <gguf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::assets::testing {

// Owns a ggml context that holds each tensor's data and a gguf context that records tensors and
// key/value pairs, and frees both on destruction. Copying is deleted so that two objects never
// free the same contexts. The tensor data stays in `ctx_` until `write` is called, so the builder
// must live until the file is written.
class GgufBuilder {
public:
    GgufBuilder() {
        // A 16 MiB arena with no_alloc false, so every tensor's bytes are allocated inside the
        // context. All tensors of one file, plus ggml's overhead for each, must fit in this arena.
        ggml_init_params params{16 * 1024 * 1024, nullptr, false};
        ctx_ = ggml_init(params);
        gguf_ = gguf_init_empty();
    }
    ~GgufBuilder() {
        gguf_free(gguf_);
        ggml_free(ctx_);
    }
    GgufBuilder(const GgufBuilder&) = delete;
    GgufBuilder& operator=(const GgufBuilder&) = delete;

    // A tensor under its GGUF name with ggml dimensions `ne` (innermost first)
    // and the given bytes, which must fill it exactly.
    GgufBuilder& tensor(const std::string& gguf_name, ggml_type type, std::vector<std::int64_t> ne,
                        const std::vector<std::uint8_t>& bytes) {
        // `ne` goes to ggml unchanged, innermost dimension first. For example, `{2}` with type F32
        // needs exactly 8 bytes.
        ggml_tensor* t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
        // The size is checked before the copy, so a byte vector of the wrong length never
        // under-fills the tensor or reads past the vector's end.
        if (ggml_nbytes(t) != bytes.size()) throw std::runtime_error("test tensor size mismatch");
        std::memcpy(t->data, bytes.data(), bytes.size());
        // The name is set before the tensor is added, so that gguf records this name for it.
        ggml_set_name(t, gguf_name.c_str());
        gguf_add_tensor(gguf_, t);
        return *this;
    }
    GgufBuilder& f32(const std::string& gguf_name, std::vector<std::int64_t> ne, const std::vector<float>& values) {
        // Four bytes per float. If the count does not match `ne`, `tensor` rejects it with its
        // size check.
        std::vector<std::uint8_t> bytes(values.size() * 4);
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return tensor(gguf_name, GGML_TYPE_F32, std::move(ne), bytes);
    }

    GgufBuilder& str(const char* key, const std::string& value) {
        gguf_set_val_str(gguf_, key, value.c_str());
        return *this;
    }
    GgufBuilder& u32(const char* key, std::uint32_t value) {
        gguf_set_val_u32(gguf_, key, value);
        return *this;
    }
    GgufBuilder& u8(const char* key, std::uint8_t value) {
        gguf_set_val_u8(gguf_, key, value);
        return *this;
    }
    GgufBuilder& strings(const char* key, const std::vector<std::string>& values) {
        // The pointers borrow from `values` and are used only during the call below.
        std::vector<const char*> pointers;
        for (const std::string& v : values) pointers.push_back(v.c_str());
        gguf_set_arr_str(gguf_, key, pointers.data(), pointers.size());
        return *this;
    }
    template <typename T>
    GgufBuilder& array(const char* key, gguf_type type, const std::vector<T>& values) {
        // The raw element bytes are passed through, so the size of `T` must match `type`. The
        // `i32s`, `i64s` and `u64s` helpers below pair each type with its matching tag.
        gguf_set_arr_data(gguf_, key, type, values.data(), values.size());
        return *this;
    }
    GgufBuilder& i32s(const char* key, const std::vector<std::int32_t>& v) { return array(key, GGUF_TYPE_INT32, v); }
    GgufBuilder& i64s(const char* key, const std::vector<std::int64_t>& v) { return array(key, GGUF_TYPE_INT64, v); }
    GgufBuilder& u64s(const char* key, const std::vector<std::uint64_t>& v) { return array(key, GGUF_TYPE_UINT64, v); }
    GgufBuilder& bytes(const char* key, const std::string& data) {
        // Stored as a UINT8 array with one element per byte. For example, "abc" gives 3 elements.
        gguf_set_arr_data(gguf_, key, GGUF_TYPE_UINT8, data.data(), data.size());
        return *this;
    }

    // The system's tensor metadata: logical names, ranks and shapes.
    GgufBuilder& logical(const std::vector<std::string>& names, const std::vector<std::vector<std::int64_t>>& shapes) {
        // Shapes are flattened into one rank per tensor plus all dimensions joined end to end. For
        // example, shapes {{2,3},{4}} give ranks {2,1} and dims {2,3,4}. Names pair with shapes by
        // position, and no check is made that the two counts match.
        std::vector<std::int32_t> ranks;
        std::vector<std::int64_t> dims;
        for (const auto& shape : shapes) {
            ranks.push_back(static_cast<std::int32_t>(shape.size()));
            dims.insert(dims.end(), shape.begin(), shape.end());
        }
        return strings("korvel.tensor_names", names)
            .i32s("korvel.tensor_ranks", ranks)
            .i64s("korvel.tensor_shapes", dims);
    }

    // Side files in the binary form, in order.
    GgufBuilder& side_files(const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<std::string> names;
        // The offsets start at 0 and gain one entry per file: the running end of the joined data.
        // Files of 2 and 3 bytes give offsets {0,2,5}, so n files always give n+1 offsets.
        std::vector<std::uint64_t> offsets{0};
        std::string data;
        for (const auto& [name, contents] : files) {
            names.push_back(name);
            data += contents;
            offsets.push_back(data.size());
        }
        return strings("korvel.embedded_files.names", names)
            .u64s("korvel.embedded_files.offsets", offsets)
            .bytes("korvel.embedded_files.data", data);
    }

    void write(const std::filesystem::path& path) const {
        // The last argument is false, so the tensor data is written along with the metadata. A
        // failed write throws and names the path.
        if (!gguf_write_to_file(gguf_, path.string().c_str(), false)) {
            throw std::runtime_error("test could not write " + path.string());
        }
    }

private:
    // Raw owning pointers, freed in reverse order of creation by the destructor.
    ggml_context* ctx_ = nullptr;
    gguf_context* gguf_ = nullptr;
};

// Little-endian pieces of a hand-made GGUF image.
struct RawGguf {
    // Bytes are appended only in call order, and nothing checks the result, so tests can build
    // headers, counts and offsets that contradict each other.
    std::string bytes;

    template <typename T>
    RawGguf& put(T value) {
        // Appends the value's in-memory bytes, so the image is little-endian only when the host
        // is.
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
        return *this;
    }
    RawGguf& text(const std::string& s) {
        // A GGUF string: a 64-bit length followed by the bytes, with no terminator.
        put<std::uint64_t>(s.size());
        bytes += s;
        return *this;
    }
    RawGguf& header(std::uint32_t version, std::int64_t n_tensors, std::int64_t n_kv) {
        // The magic "GGUF", then a 32-bit version, then the tensor count and the key/value count
        // as 64-bit integers.
        bytes += "GGUF";
        return put(version).put(n_tensors).put(n_kv);
    }
    RawGguf& kv_u32(const std::string& key, std::uint32_t value) {
        // Key string, then the value type as a 32-bit tag, then the value itself.
        return text(key).put<std::int32_t>(GGUF_TYPE_UINT32).put(value);
    }
    RawGguf& kv_str(const std::string& key, const std::string& value) {
        return text(key).put<std::int32_t>(GGUF_TYPE_STRING).text(value);
    }
    RawGguf& info(const std::string& name, std::vector<std::int64_t> ne, std::int32_t type, std::uint64_t offset) {
        // Tensor info: name, 32-bit rank, each dimension as a 64-bit integer, 32-bit type, and
        // 64-bit offset into the data section.
        text(name).put<std::uint32_t>(static_cast<std::uint32_t>(ne.size()));
        for (std::int64_t d : ne) put(d);
        return put(type).put(offset);
    }
    RawGguf& pad(std::size_t alignment = 32) {
        while (bytes.size() % alignment != 0) bytes += '\0';
        return *this;
    }
    RawGguf& data(std::size_t count) {
        // Tensor payload filled with `count` bytes of 0x01. Only its length matters.
        bytes.append(count, '\x01');
        return *this;
    }
};

inline std::vector<std::uint8_t> f32_bytes_of(const std::vector<float>& values) {
    // The same float-to-byte copy that `GgufBuilder::f32` makes, for tests that call `tensor`
    // directly.
    std::vector<std::uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

}  // namespace engine::assets::testing
