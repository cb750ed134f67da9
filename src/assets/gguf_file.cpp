/*
 * Validates a GGUF image in memory before ggml's own reader sees it, then wraps that reader.
 * check_gguf_header walks the header with a bounds-checked Cursor. It first checks metadata pairs
 * for unique, NUL-free keys and sized values, then makes a second pass over the same pairs to find
 * the alignment, then checks tensor infos for names, dimensions, types and contiguous aligned
 * offsets. Problems found during the walk are thrown as Failure and returned as the reason.
 * GgufMetadata maps the file, runs this check, lets ggml parse metadata only, and forwards key
 * lookups to ggml's accessors.
 */
#include "assets/gguf_file.h"

#include <ggml.h>
#include <gguf.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "assets/tensor_name.h"

namespace engine::assets {
namespace {

// Limits of ggml's GGUF reader, mirrored so that the check refuses what ggml
// would refuse and nothing more.
constexpr std::uint64_t kMaxStringLength = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMaxArrayElements = 1024ull * 1024 * 1024;
// Together with the lower bound of 2 in check_gguf_header, only versions 2 and 3 are accepted.
constexpr std::uint32_t kMaxVersion = 3;

// Carries a reason out of the nested checks. It is caught only in check_gguf_header, so it never
// reaches that function's callers.
struct Failure {
    std::string reason;
};

// A read position over a byte range. Every read first checks the remaining bytes and throws a
// Failure naming what was truncated. Copies are independent cursors, which find_alignment relies
// on to rescan the keys.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

    std::uint64_t position() const { return pos_; }
    std::uint64_t remaining() const { return size_ - pos_; }

    // Comparing against the remaining byte count, instead of adding to the position, keeps a huge
    // length taken from the file from overflowing.
    void need(std::uint64_t bytes, const char* what) const {
        if (bytes > remaining()) {
            throw Failure{std::string("truncated ") + what};
        }
    }
    void skip(std::uint64_t bytes, const char* what) {
        need(bytes, what);
        pos_ += bytes;
    }
    template <typename T>
    T read(const char* what) {
        need(sizeof(T), what);
        T value{};
        std::memcpy(&value, data_ + pos_, sizeof(T));  // the format is little-endian, as is every supported host
        pos_ += sizeof(T);
        return value;
    }
    std::string read_string(const char* what) {
        // The length cap is tested before need, so an oversized length is reported as too long
        // rather than as truncated.
        const auto length = read<std::uint64_t>(what);
        if (length > kMaxStringLength) {
            throw Failure{std::string(what) + " is too long"};
        }
        need(length, what);
        std::string out(reinterpret_cast<const char*>(data_ + pos_), static_cast<std::size_t>(length));
        pos_ += length;
        return out;
    }
    void skip_string(const char* what) {
        const auto length = read<std::uint64_t>(what);
        if (length > kMaxStringLength) {
            throw Failure{std::string(what) + " is too long"};
        }
        skip(length, what);
    }

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

// Gives the byte size of a fixed-size value type. It returns 0 for string, array and unknown type
// numbers, which callers treat as not scalar.
std::uint64_t scalar_size(std::int32_t type) {
    switch (static_cast<GgufValueType>(type)) {
        case GgufValueType::uint8:
        case GgufValueType::int8:
        case GgufValueType::boolean:
            return 1;
        case GgufValueType::uint16:
        case GgufValueType::int16:
            return 2;
        case GgufValueType::uint32:
        case GgufValueType::int32:
        case GgufValueType::float32:
            return 4;
        case GgufValueType::uint64:
        case GgufValueType::int64:
        case GgufValueType::float64:
            return 8;
        default:
            return 0;
    }
}

// Advances the cursor past one value and checks that it fits. The array cap keeps count * 8 and
// count * size far below 64-bit overflow.
void check_value(Cursor& cursor, const std::string& key) {
    const auto type = cursor.read<std::int32_t>("metadata value type");
    const bool is_array = type == static_cast<std::int32_t>(GgufValueType::array);
    std::int32_t element = type;
    std::uint64_t count = 1;
    if (is_array) {
        element = cursor.read<std::int32_t>("metadata array type");
        count = cursor.read<std::uint64_t>("metadata array size");
        if (count > kMaxArrayElements) {
            throw Failure{"metadata array '" + key + "' has too many elements"};
        }
    }
    if (element == static_cast<std::int32_t>(GgufValueType::string)) {
        // Each string needs at least its 8-byte length, so a string array needs count * 8 bytes;
        // absurd counts fail here before the loop.
        cursor.need(count * 8, "metadata string array");
        // The system's own list of tensor names is read as C strings.
        const bool tensor_names = key == gguf_keys::kTensorNames;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!tensor_names) {
                cursor.skip_string("metadata string");
                continue;
            }
            const std::string name = cursor.read_string("metadata string");
            if (name.find('\0') != std::string::npos) {
                throw Failure{std::string(gguf_keys::kTensorNames) +
                              " holds a name with a NUL byte: " + printable_tensor_name(name)};
            }
        }
    } else if (const std::uint64_t size = scalar_size(element); size != 0) {
        cursor.skip(count * size, "metadata value");
    } else {
        throw Failure{"metadata key '" + key + "' has an invalid value type"};
    }
    // The value has already been skipped. This check only insists that the alignment is a single
    // uint32, which find_alignment then reads directly.
    if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
        if (is_array || element != static_cast<std::int32_t>(GgufValueType::uint32)) {
            throw Failure{"general.alignment is not a UINT32 value"};
        }
    }
}

// Checks one tensor info and advances expected_offset, the running end of the data section. Each
// tensor must start exactly where the previous one's aligned size ended, and the first starts at
// 0.
void check_tensor_info(Cursor& cursor, std::unordered_set<std::string>& names, std::uint64_t& expected_offset,
                       std::uint64_t alignment) {
    const std::string name = cursor.read_string("tensor name");
    if (name.size() >= GGML_MAX_NAME) {
        throw Failure{"tensor name is too long: " + printable_tensor_name(name)};
    }
    // As for keys: ggml would know the tensor by the name cut at the NUL.
    if (name.find('\0') != std::string::npos) {
        throw Failure{"tensor name holds a NUL byte: " + printable_tensor_name(name)};
    }
    if (!names.insert(name).second) {
        throw Failure{"duplicate tensor name: " + printable_tensor_name(name)};
    }
    const auto n_dims = cursor.read<std::uint32_t>("tensor dimensions");
    if (n_dims > GGML_MAX_DIMS) {
        throw Failure{"tensor '" + name + "' has too many dimensions"};
    }
    // Dimensions that are not listed default to 1, so the product below always covers all
    // GGML_MAX_DIMS entries.
    std::int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (std::uint32_t j = 0; j < n_dims; ++j) {
        ne[j] = cursor.read<std::int64_t>("tensor dimensions");
        // ggml divides by the outer dimensions when it checks the element count.
        if (ne[j] < 0 || (j > 0 && ne[j] == 0)) {
            throw Failure{"tensor '" + name + "' has an invalid dimension"};
        }
    }
    std::int64_t elements = ne[0];
    for (int j = 1; j < GGML_MAX_DIMS; ++j) {
        // Keeps the running product below half of the int64 maximum. A leading 0 dimension makes
        // elements 0, which skips the test.
        if (elements != 0 && ne[j] > std::numeric_limits<std::int64_t>::max() / 2 / elements) {
            throw Failure{"tensor '" + name + "' has too many elements"};
        }
        elements *= ne[j];
    }
    const auto type = cursor.read<std::int32_t>("tensor type");
    if (type < 0 || type >= GGML_TYPE_COUNT) {
        throw Failure{"tensor '" + name + "' has an unknown ggml type"};
    }
    const auto ggml = static_cast<ggml_type>(type);
    const std::int64_t block = ggml_blck_size(ggml);
    const std::size_t type_size = ggml_type_size(ggml);
    if (block <= 0 || type_size == 0) {
        throw Failure{"tensor '" + name + "' has an unknown ggml type"};
    }
    // Only the first dimension must be a whole number of blocks: with 32-element blocks, ne0 = 64
    // passes and 48 does not.
    if (ne[0] % block != 0) {
        throw Failure{"tensor '" + name + "' rows are not a whole number of blocks"};
    }
    const std::uint64_t blocks = static_cast<std::uint64_t>(elements / block);
    // Capped at half the range so that neither the byte count nor the padding below can wrap.
    if (blocks > std::numeric_limits<std::uint64_t>::max() / 2 / type_size) {
        throw Failure{"tensor '" + name + "' is too large"};
    }
    const std::uint64_t bytes = blocks * type_size;
    const auto offset = cursor.read<std::uint64_t>("tensor offset");
    if (offset != expected_offset) {
        throw Failure{"tensor '" + name + "' data is not where the data section places it"};
    }
    // Rounds up to the alignment, which find_alignment guarantees is a power of two: 100 bytes
    // with alignment 32 pad to 128.
    const std::uint64_t padded = (bytes + alignment - 1) / alignment * alignment;
    if (padded > std::numeric_limits<std::uint64_t>::max() / 2 - expected_offset) {
        throw Failure{"tensor '" + name + "' is too large"};
    }
    expected_offset += padded;
}

// Taking the cursor by value leaves the caller's position untouched. The first pass already
// validated the keys, so this pass stops at the alignment key.
std::uint64_t find_alignment(Cursor cursor, std::int64_t n_kv) {
    // A second, cheap pass: the alignment key may follow other keys.
    std::uint64_t alignment = GGUF_DEFAULT_ALIGNMENT;
    for (std::int64_t i = 0; i < n_kv; ++i) {
        const std::string key = cursor.read_string("metadata key");
        if (key == GGUF_KEY_GENERAL_ALIGNMENT) {
            cursor.read<std::int32_t>("metadata value type");
            alignment = cursor.read<std::uint32_t>("metadata value");
            // A power of two is nonzero and shares no bit with itself minus one: 32 & 31 is 0,
            // while 48 & 47 is 32.
            if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
                throw Failure{"general.alignment is not a power of two"};
            }
            return alignment;
        }
        check_value(cursor, key);
    }
    return alignment;
}

}  // namespace

std::optional<std::string> check_gguf_header(const std::uint8_t* data, std::uint64_t size) {
    try {
        Cursor cursor(data, size);
        cursor.need(4, "header");
        if (std::memcmp(data, "GGUF", 4) != 0) {
            return std::string("not a GGUF file");
        }
        cursor.skip(4, "header");
        const auto version = cursor.read<std::uint32_t>("header");
        if (version < 2 || version > kMaxVersion) {
            return "unsupported GGUF version " + std::to_string(version);
        }
        const auto n_tensors = cursor.read<std::int64_t>("header");
        const auto n_kv = cursor.read<std::int64_t>("header");
        // Every tensor info and key takes at least 8 bytes, so counts beyond the
        // bytes left are lies.
        if (n_tensors < 0 || n_kv < 0 || static_cast<std::uint64_t>(n_tensors) > cursor.remaining() / 8 ||
            static_cast<std::uint64_t>(n_kv) > cursor.remaining() / 8) {
            return std::string("tensor or metadata count exceeds the file");
        }
        // Saved before the key loop so that find_alignment can rescan from the first key.
        const Cursor kv_start = cursor;
        std::unordered_set<std::string> keys;
        for (std::int64_t i = 0; i < n_kv; ++i) {
            const std::string key = cursor.read_string("metadata key");
            if (key.empty()) {
                return std::string("empty metadata key");
            }
            // ggml looks keys up as C strings: one cut short by a NUL byte
            // would be taken for another key.
            if (key.find('\0') != std::string::npos) {
                return std::string("metadata key holds a NUL byte");
            }
            if (!keys.insert(key).second) {
                return "duplicate metadata key: " + key;
            }
            check_value(cursor, key);
        }
        // The alignment must be known before the tensor infos are checked, because their offsets
        // are compared against aligned sizes.
        const std::uint64_t alignment = find_alignment(kv_start, n_kv);
        std::unordered_set<std::string> names;
        std::uint64_t data_bytes = 0;
        for (std::int64_t i = 0; i < n_tensors; ++i) {
            check_tensor_info(cursor, names, data_bytes, alignment);
        }
        // The data section begins at the end of the header rounded up to the alignment, and that
        // start must lie within the file.
        if (n_tensors > 0) {
            const std::uint64_t data_offset = (cursor.position() + alignment - 1) / alignment * alignment;
            if (data_offset > size) {
                return std::string("truncated header");
            }
        }
    } catch (const Failure& failure) {
        return failure.reason;
    }
    return std::nullopt;
}

// A failure to open the file reports only the prefix and path; the underlying message is dropped.
GgufMetadata::GgufMetadata(const std::filesystem::path& path, std::string_view failure_prefix) {
    const std::string prefix = std::string(failure_prefix) + path.string();
    try {
        file_ = BinaryFile(path);
    } catch (const std::exception&) {
        throw std::runtime_error(prefix);
    }
    if (const auto problem = check_gguf_header(file_.data(), file_.size())) {
        throw std::runtime_error(prefix + " (" + *problem + ")");
    }
    // With no_alloc set, ggml builds tensor descriptions in tensors_ without loading any tensor
    // data.
    gguf_init_params params{true, &tensors_};
    gguf_ = gguf_init_from_buffer(file_.data(), static_cast<std::size_t>(file_.size()), params);
    // Either context may be set alone. Whichever exists is freed here because the destructor does
    // not run when the constructor throws.
    if (gguf_ == nullptr || tensors_ == nullptr) {
        if (gguf_ != nullptr) gguf_free(gguf_);
        if (tensors_ != nullptr) ggml_free(tensors_);
        throw std::runtime_error(prefix);
    }
}

// Both pointers are non-null in any constructed object, since the constructor throws otherwise.
GgufMetadata::~GgufMetadata() {
    gguf_free(gguf_);
    ggml_free(tensors_);
}

std::int64_t GgufMetadata::find(const char* key) const { return gguf_find_key(gguf_, key); }

GgufValueType GgufMetadata::type_of(std::int64_t key) const {
    return static_cast<GgufValueType>(gguf_get_kv_type(gguf_, key));
}

// An absent key (-1) returns false before any ggml lookup, so callers can pass find's result
// straight in.
bool GgufMetadata::is_array_of(std::int64_t key, GgufValueType element) const {
    return key >= 0 && type_of(key) == GgufValueType::array &&
           static_cast<GgufValueType>(gguf_get_arr_type(gguf_, key)) == element;
}

std::size_t GgufMetadata::array_size(std::int64_t key) const { return gguf_get_arr_n(gguf_, key); }

std::string GgufMetadata::array_string(std::int64_t key, std::size_t i) const {
    return std::string(gguf_get_arr_str(gguf_, key, i));
}

const void* GgufMetadata::array_data(std::int64_t key) const { return gguf_get_arr_data(gguf_, key); }

}  // namespace engine::assets
