#include "assets/tensor_codec.h"

#include <ggml-cpu.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/parallel_for.h"

namespace engine::assets {
namespace {

std::runtime_error named_error(const char* message, std::string_view name) {
    return std::runtime_error(std::string(message) + std::string(name));
}

// Byte size of `rows` rows of `row_length` elements, or false when the row
// length is not a whole number of blocks or the size overflows.
bool packed_size(ggml_type type, std::int64_t rows, std::int64_t row_length, std::uint64_t& out) {
    const std::int64_t block = ggml_blck_size(type);
    if (block <= 0 || row_length % block != 0 || rows < 0 || row_length < 0) {
        return false;
    }
    const auto row_bytes = static_cast<std::uint64_t>(row_length / block) * ggml_type_size(type);
    return !__builtin_mul_overflow(row_bytes, static_cast<std::uint64_t>(rows), &out);
}

bool valid_type(std::int32_t type) { return type >= 0 && type < GGML_TYPE_COUNT; }

// The quantised types ggml_quantize_chunk handles; ggml aborts on any other.
bool chunk_quantizable(ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q1_0:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_MXFP4:
        case GGML_TYPE_NVFP4:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_TQ1_0:
        case GGML_TYPE_TQ2_0:
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ3_XXS:
        case GGML_TYPE_IQ3_S:
        case GGML_TYPE_IQ2_S:
        case GGML_TYPE_IQ1_S:
        case GGML_TYPE_IQ1_M:
        case GGML_TYPE_IQ4_NL:
        case GGML_TYPE_IQ4_XS:
            return true;
        default:
            return false;
    }
}

// Magnitudes below this are quantised as zero. ggml's quantisers divide by a
// block's (or sub-block's) scale or value range; for values this small that
// divisor can be subnormal or zero and the quotient overflows, which leaves
// the codes undefined. Weights this small carry nothing a block format could
// keep: a block holding only such values is stored as zero.
constexpr float kTinyWeight = 1e-20f;

// The values as the quantiser should see them, and the largest magnitude
// among them.
struct QuantizerInput {
    const float* values;
    float peak;
};

// Non-finite values refused, tiny magnitudes flushed to zero (a copy only
// when one needs flushing). The scan works on the values' bits (magnitude
// bits compare as the magnitudes do), so that it vectorises.
QuantizerInput quantizer_input(std::string_view name, const float* values, std::size_t count,
                               std::vector<float>& flushed) {
    std::uint32_t tiny_bits;
    std::memcpy(&tiny_bits, &kTinyWeight, sizeof(tiny_bits));
    std::uint32_t peak_bits = 0;
    bool tiny = false;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, values + i, sizeof(bits));
        bits &= 0x7FFFFFFFu;
        peak_bits = std::max(peak_bits, bits);
        tiny |= bits - 1u < tiny_bits - 1u;  // nonzero and below kTinyWeight
    }
    if (peak_bits >= 0x7F800000u) {
        throw named_error("tensor holds a value that is not finite: ", name);
    }
    float peak;
    std::memcpy(&peak, &peak_bits, sizeof(peak));
    if (!tiny) return {values, peak};
    flushed.assign(values, values + count);
    for (float& v : flushed) {
        if (std::fabs(v) < kTinyWeight) v = 0.0f;
    }
    return {flushed.data(), peak};
}

// Up to this magnitude every quantised type keeps its scales finite and a
// block's largest value nonzero (the smallest scale range among them, the
// FP8 block scale of NVFP4, reaches 448 * 6), so an encoding of such values
// needs no decoding to be checked.
constexpr float kQuantizedCheckAbove = 1024.0f;

// "70000", "1e+06": the shortest text that reads back as the same float.
std::string value_text(float value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

[[noreturn]] void fail_too_large(std::string_view name, float value, ggml_type type) {
    throw std::runtime_error("tensor holds a value too large for " + std::string(ggml_type_name(type)) + " (" +
                             value_text(value) + "): " + std::string(name));
}

// Index of the value of largest magnitude among values [first, first + n):
// the one a block's scale follows.
std::int64_t largest_at(const float* values, std::int64_t first, std::int64_t n) {
    std::int64_t at = first;
    for (std::int64_t i = first + 1; i < first + n; ++i) {
        if (std::fabs(values[i]) > std::fabs(values[at])) at = i;
    }
    return at;
}

// Whether any of `count` 16-bit values has every bit of `exponent` set (an
// infinity or NaN of F16 or BF16). Eight values at a time in a vector of the
// compiler's own, so that the scan runs at the speed of the cache.
bool holds_full_exponent(const std::uint8_t* encoded, std::int64_t count, std::uint16_t exponent) {
    typedef std::uint16_t Lanes __attribute__((vector_size(16)));
    typedef std::int16_t Mask __attribute__((vector_size(16)));
    const Lanes full = {exponent, exponent, exponent, exponent, exponent, exponent, exponent, exponent};
    Mask hit = {};
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        Lanes lanes;
        std::memcpy(&lanes, encoded + 2 * i, sizeof(lanes));
        hit |= (lanes & full) == full;
    }
    bool any = false;
    for (int lane = 0; lane < 8; ++lane) any |= hit[lane] != 0;
    for (; i < count; ++i) {
        std::uint16_t bits;
        std::memcpy(&bits, encoded + 2 * i, sizeof(bits));
        any |= (bits & exponent) == exponent;
    }
    return any;
}

// Values decoded per pass when a quantised encoding is checked.
constexpr std::int64_t kCheckValues = 65536;

// Refuses an encoding of finite values that holds a value that is not finite:
// a value beyond the range of F16 or BF16 (after rounding), or a block whose
// half-precision scale overflowed. F16 and BF16 are checked on their bits; a
// quantised type by decoding it (`scratch` holds a pass of decoded values).
// Some quantisers meet values so large that their sums of squares overflow
// and write zeros for them instead: a block's largest value, when it is 1 or
// more in magnitude (a normal half-precision scale), decodes as zero in no
// other case, and is refused the same way.
void check_encoded_finite(std::string_view name, const float* values, std::int64_t count, const std::uint8_t* encoded,
                          ggml_type type, std::vector<float>& scratch) {
    if (type == GGML_TYPE_F32 || count <= 0) return;
    if (type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) {
        const std::uint16_t exponent = type == GGML_TYPE_F16 ? 0x7C00 : 0x7F80;
        if (!holds_full_exponent(encoded, count, exponent)) return;
        for (std::int64_t i = 0; i < count; ++i) {
            std::uint16_t bits;
            std::memcpy(&bits, encoded + 2 * i, 2);
            if ((bits & exponent) == exponent && std::isfinite(values[i])) fail_too_large(name, values[i], type);
        }
        return;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(type);
    const std::int64_t block = traits->blck_size;
    const std::int64_t pass = std::max<std::int64_t>(block, kCheckValues / block * block);
    scratch.resize(static_cast<std::size_t>(std::min(pass, count)));
    for (std::int64_t first = 0; first < count; first += pass) {
        const std::int64_t n = std::min(pass, count - first);
        traits->to_float(encoded + static_cast<std::size_t>(first / block) * traits->type_size, scratch.data(), n);
        for (std::int64_t b = 0; b < n; b += block) {
            bool finite = true;
            for (std::int64_t i = b; i < b + block; ++i) finite &= std::isfinite(scratch[static_cast<std::size_t>(i)]);
            const std::int64_t at = largest_at(values, first + b, block);
            const bool lost = scratch[static_cast<std::size_t>(at - first)] == 0.0f && std::fabs(values[at]) >= 1.0f;
            if (!finite || lost) fail_too_large(name, values[at], type);
        }
    }
}

// How a stored tensor is read: validated as decode_tensor_f32 promises.
// F32, F16 and BF16 are read as a flat run of values; a quantised type row
// by row with its dequantiser.
struct StoredLayout {
    ggml_type type = GGML_TYPE_F32;
    std::size_t value_bytes = 4;  // F32, F16, BF16
    std::int64_t row_length = 0;  // quantised types
    std::size_t row_bytes = 0;
    ggml_to_float_t to_float = nullptr;
};

StoredLayout stored_layout(std::string_view name, const EncodedTensorView& tensor) {
    StoredLayout layout;
    const std::uint64_t count = static_cast<std::uint64_t>(tensor.shape.element_count());
    const std::uint64_t byte_count = tensor.size;
    switch (tensor.type) {
        case GGML_TYPE_F32:
            if (byte_count != count * 4) throw named_error("invalid F32 tensor byte size: ", name);
            return layout;
        case GGML_TYPE_F16:
            if (byte_count != count * 2) throw named_error("invalid F16 tensor byte size: ", name);
            layout.type = GGML_TYPE_F16;
            layout.value_bytes = 2;
            return layout;
        case GGML_TYPE_BF16:
            if (byte_count != count * 2) throw named_error("invalid BF16 tensor byte size: ", name);
            layout.type = GGML_TYPE_BF16;
            layout.value_bytes = 2;
            return layout;
        default:
            break;
    }
    const auto type = static_cast<ggml_type>(tensor.type);
    const ggml_type_traits* traits = valid_type(tensor.type) ? ggml_get_type_traits(type) : nullptr;
    if (traits == nullptr || traits->to_float == nullptr || traits->blck_size <= 0) {
        throw named_error("tensor type is not readable as F32 data: ", name);
    }
    if (tensor.shape.rank < 2) {
        throw named_error("quantized tensor must have rank >= 2: ", name);
    }
    std::uint64_t expected = 0;
    if (!packed_size(type, tensor.shape.row_count(), tensor.shape.last_dim(), expected) || expected != byte_count) {
        throw named_error("quantized tensor byte size mismatch: ", name);
    }
    layout.type = type;
    layout.value_bytes = 0;
    layout.row_length = tensor.shape.last_dim();
    layout.row_bytes = ggml_row_size(type, layout.row_length);
    layout.to_float = traits->to_float;
    return layout;
}

bool is_flat(const StoredLayout& layout) { return layout.to_float == nullptr; }

// The half-precision conversions of ggml's CPU code may read tables that
// ggml_cpu_init fills.
void init_cpu_tables() {
    static const bool done = (ggml_cpu_init(), true);
    (void)done;
}

// Values [first, first + count) of the stored bytes as floats; for a
// quantised type both are whole rows.
void decode_values(const StoredLayout& layout, const std::uint8_t* bytes, std::int64_t first, std::int64_t count,
                   float* out) {
    if (count <= 0) return;
    if (!is_flat(layout)) {
        const std::int64_t first_row = first / layout.row_length;
        for (std::int64_t r = 0; r < count / layout.row_length; ++r) {
            layout.to_float(bytes + static_cast<std::size_t>(first_row + r) * layout.row_bytes,
                            out + r * layout.row_length, layout.row_length);
        }
        return;
    }
    const std::uint8_t* in = bytes + static_cast<std::size_t>(first) * layout.value_bytes;
    switch (layout.type) {
        case GGML_TYPE_F16:
            ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(in), out, count);
            return;
        case GGML_TYPE_BF16:
            ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(in), out, count);
            return;
        default:
            std::memcpy(out, in, static_cast<std::size_t>(count) * 4);
            return;
    }
}

// Checks that floats of this shape can be written as `type`: any shape for
// F32, F16 and BF16; for a quantised type the rules of quantize_tensor_f32.
void check_encodable(std::string_view name, const nn::TensorShape& shape, ggml_type type) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) return;
    if (!valid_type(type) || !ggml_is_quantized(type)) {
        throw std::runtime_error("tensor quantization target is not a quantized ggml type");
    }
    if (ggml_quantize_requires_imatrix(type)) {
        throw named_error("tensor quantization target requires an importance matrix: ", name);
    }
    if (!chunk_quantizable(type)) {
        throw std::runtime_error("tensor quantization target is not a quantized ggml type");
    }
    if (shape.rank < 2) {
        throw named_error("quantized tensor must have rank >= 2: ", name);
    }
    if (shape.last_dim() % ggml_blck_size(type) != 0) {
        throw named_error("quantized tensor row size is not divisible by block size: ", name);
    }
}

// `rows` rows of floats written as `type` (checked by check_encodable), and
// the result checked by check_encoded_finite.
void encode_rows(std::string_view name, const float* values, std::int64_t rows, std::int64_t row_length, ggml_type type,
                 std::uint8_t* out, std::vector<float>& scratch) {
    const std::int64_t n = rows * row_length;
    switch (type) {
        case GGML_TYPE_F32:
            if (n > 0) std::memcpy(out, values, static_cast<std::size_t>(n) * 4);
            return;
        case GGML_TYPE_F16:
            ggml_cpu_fp32_to_fp16(values, reinterpret_cast<ggml_fp16_t*>(out), n);
            break;
        case GGML_TYPE_BF16:
            ggml_fp32_to_bf16_row(values, reinterpret_cast<ggml_bf16_t*>(out), n);
            break;
        default: {
            const QuantizerInput input = quantizer_input(name, values, static_cast<std::size_t>(n), scratch);
            ggml_quantize_chunk(type, input.values, out, 0, rows, row_length, nullptr);
            if (input.peak > kQuantizedCheckAbove) check_encoded_finite(name, values, n, out, type, scratch);
            return;
        }
    }
    check_encoded_finite(name, values, n, out, type, scratch);
}

// Rows per chunk of a parallel conversion: about 64 Ki values, at least one row.
constexpr std::int64_t kChunkValues = 65536;

}  // namespace

std::vector<float> decode_tensor_f32(std::string_view name, const EncodedTensor& tensor) {
    init_cpu_tables();
    const StoredLayout layout =
        stored_layout(name, {tensor.shape, tensor.type, tensor.bytes.data(), tensor.bytes.size()});
    std::vector<float> values(static_cast<std::size_t>(tensor.shape.element_count()));
    decode_values(layout, tensor.bytes.data(), 0, tensor.shape.element_count(), values.data());
    return values;
}

std::vector<std::uint8_t> quantize_tensor_f32(std::string_view name, const std::vector<float>& values,
                                              const nn::TensorShape& shape, ggml_type type) {
    if (!valid_type(type) || !ggml_is_quantized(type)) {
        throw std::runtime_error("tensor quantization target is not a quantized ggml type");
    }
    check_encodable(name, shape, type);
    const std::int64_t row_length = shape.last_dim();
    const std::int64_t rows = shape.row_count();
    if (rows <= 0 || row_length <= 0 ||
        static_cast<std::uint64_t>(values.size()) !=
            static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(row_length)) {
        throw named_error("quantized tensor shape does not match F32 value count: ", name);
    }
    std::uint64_t size = 0;
    if (!packed_size(type, rows, row_length, size)) {
        throw named_error("quantized tensor byte size mismatch: ", name);
    }
    std::vector<float> flushed;
    const QuantizerInput input = quantizer_input(name, values.data(), values.size(), flushed);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    const std::size_t written = ggml_quantize_chunk(type, input.values, out.data(), 0, rows, row_length, nullptr);
    if (written != out.size()) {
        throw named_error("quantized tensor byte size mismatch: ", name);
    }
    if (input.peak > kQuantizedCheckAbove) {
        check_encoded_finite(name, values.data(), rows * row_length, out.data(), type, flushed);
    }
    return out;
}

void convert_tensor(std::string_view name, const EncodedTensorView& tensor, ggml_type type, std::size_t threads,
                    std::vector<std::uint8_t>& out) {
    init_cpu_tables();
    const StoredLayout layout = stored_layout(name, tensor);
    check_encodable(name, tensor.shape, type);
    const std::int64_t count = tensor.shape.element_count();
    // Work is cut into rows of the quantised side, if any; F32, F16 and BF16
    // alone are cut anywhere.
    const bool quantized_out = ggml_is_quantized(type);
    const std::int64_t row_length = !is_flat(layout) ? layout.row_length : quantized_out ? tensor.shape.last_dim() : 1;
    const std::int64_t rows = row_length > 0 ? count / row_length : 0;
    if (quantized_out && rows <= 0) throw named_error("quantized tensor shape does not match F32 value count: ", name);
    std::uint64_t size = 0;
    if (!packed_size(type, rows, row_length, size)) {
        throw named_error("quantized tensor byte size mismatch: ", name);
    }
    out.resize(static_cast<std::size_t>(size));
    if (rows == 0) return;
    const std::size_t out_row_bytes = ggml_row_size(type, row_length);
    const std::int64_t grain = std::max<std::int64_t>(1, kChunkValues / row_length);
    // F32 values are read in place (when aligned, as a mapped file may not
    // be); other stored types are decoded chunk by chunk into a buffer of the
    // participant's own.
    const bool in_place =
        layout.type == GGML_TYPE_F32 && reinterpret_cast<std::uintptr_t>(tensor.data) % alignof(float) == 0;
    const std::size_t slots = runtime::parallel_slots(rows, grain, threads);
    std::vector<std::vector<float>> decoded(slots), flushed(slots);
    runtime::parallel_for(rows, grain, threads, [&](std::size_t slot, std::int64_t first, std::int64_t last) {
        const std::int64_t values_first = first * row_length;
        const std::int64_t values_count = (last - first) * row_length;
        const float* values = nullptr;
        if (in_place) {
            values = reinterpret_cast<const float*>(tensor.data) + values_first;
        } else {
            decoded[slot].resize(static_cast<std::size_t>(values_count));
            decode_values(layout, tensor.data, values_first, values_count, decoded[slot].data());
            values = decoded[slot].data();
        }
        encode_rows(name, values, last - first, row_length, type,
                    out.data() + static_cast<std::size_t>(first) * out_row_bytes, flushed[slot]);
    });
}

std::vector<std::uint8_t> convert_tensor(std::string_view name, const EncodedTensor& tensor, ggml_type type,
                                         std::size_t threads) {
    std::vector<std::uint8_t> out;
    convert_tensor(name, {tensor.shape, tensor.type, tensor.bytes.data(), tensor.bytes.size()}, type, threads, out);
    return out;
}

std::vector<std::uint8_t> encode_tensor_f32(std::string_view name, const std::vector<float>& values,
                                            const nn::TensorShape& shape, ggml_type type) {
    std::vector<std::uint8_t> out;
    switch (type) {
        case GGML_TYPE_F32:
            return f32_bytes(values);
        case GGML_TYPE_F16:
            out = f32_to_f16_bytes(values);
            break;
        case GGML_TYPE_BF16:
            out = f32_to_bf16_bytes(values);
            break;
        default:
            return quantize_tensor_f32(name, values, shape, type);
    }
    check_encoded_values(name, values.data(), static_cast<std::int64_t>(values.size()), out.data(), type);
    return out;
}

void check_encoded_values(std::string_view name, const float* values, std::int64_t count, const std::uint8_t* encoded,
                          ggml_type type) {
    std::vector<float> scratch;
    check_encoded_finite(name, values, count, encoded, type, scratch);
}

std::vector<std::uint8_t> f32_to_f16_bytes(const std::vector<float>& values) {
    init_cpu_tables();
    std::vector<std::uint8_t> out(values.size() * sizeof(ggml_fp16_t));
    ggml_cpu_fp32_to_fp16(values.data(), reinterpret_cast<ggml_fp16_t*>(out.data()),
                          static_cast<std::int64_t>(values.size()));
    return out;
}

std::vector<std::uint8_t> f32_to_bf16_bytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(ggml_bf16_t));
    ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(out.data()),
                          static_cast<std::int64_t>(values.size()));
    return out;
}

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(float));
    if (!values.empty()) {
        std::memcpy(out.data(), values.data(), out.size());
    }
    return out;
}

}  // namespace engine::assets
