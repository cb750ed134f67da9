#include "assets/tensor_codec.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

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

// The values as the quantiser should see them: non-finite values refused,
// tiny magnitudes flushed to zero (a copy only when one needs flushing).
const float* quantizer_input(std::string_view name, const std::vector<float>& values, std::vector<float>& flushed) {
    bool tiny = false;
    for (const float v : values) {
        if (!std::isfinite(v)) {
            throw named_error("tensor holds a value that is not finite: ", name);
        }
        tiny |= v != 0.0f && std::fabs(v) < kTinyWeight;
    }
    if (!tiny) return values.data();
    flushed = values;
    for (float& v : flushed) {
        if (std::fabs(v) < kTinyWeight) v = 0.0f;
    }
    return flushed.data();
}

}  // namespace

std::vector<float> decode_tensor_f32(std::string_view name, const EncodedTensor& tensor) {
    const std::int64_t count = tensor.shape.element_count();
    const std::size_t byte_count = tensor.bytes.size();
    std::vector<float> values;
    switch (tensor.type) {
        case GGML_TYPE_F32:
            if (byte_count != static_cast<std::uint64_t>(count) * 4) {
                throw named_error("invalid F32 tensor byte size: ", name);
            }
            values.resize(static_cast<std::size_t>(count));
            if (count > 0) {
                std::memcpy(values.data(), tensor.bytes.data(), byte_count);
            }
            return values;
        case GGML_TYPE_F16:
            if (byte_count != static_cast<std::uint64_t>(count) * 2) {
                throw named_error("invalid F16 tensor byte size: ", name);
            }
            values.resize(static_cast<std::size_t>(count));
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(tensor.bytes.data()), values.data(), count);
            return values;
        case GGML_TYPE_BF16:
            if (byte_count != static_cast<std::uint64_t>(count) * 2) {
                throw named_error("invalid BF16 tensor byte size: ", name);
            }
            values.resize(static_cast<std::size_t>(count));
            ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(tensor.bytes.data()), values.data(), count);
            return values;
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
    const std::int64_t row_length = tensor.shape.last_dim();
    const std::int64_t rows = tensor.shape.row_count();
    std::uint64_t expected = 0;
    if (!packed_size(type, rows, row_length, expected) || expected != byte_count) {
        throw named_error("quantized tensor byte size mismatch: ", name);
    }
    values.resize(static_cast<std::size_t>(count));
    const std::size_t row_bytes = ggml_row_size(type, row_length);
    for (std::int64_t r = 0; r < rows; ++r) {
        traits->to_float(tensor.bytes.data() + r * row_bytes, values.data() + r * row_length, row_length);
    }
    return values;
}

std::vector<std::uint8_t> quantize_tensor_f32(std::string_view name, const std::vector<float>& values,
                                              const nn::TensorShape& shape, ggml_type type) {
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
    const std::int64_t row_length = shape.last_dim();
    const std::int64_t rows = shape.row_count();
    if (row_length % ggml_blck_size(type) != 0) {
        throw named_error("quantized tensor row size is not divisible by block size: ", name);
    }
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
    const float* input = quantizer_input(name, values, flushed);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    const std::size_t written = ggml_quantize_chunk(type, input, out.data(), 0, rows, row_length, nullptr);
    if (written != out.size()) {
        throw named_error("quantized tensor byte size mismatch: ", name);
    }
    return out;
}

std::vector<std::uint8_t> encode_tensor_f32(std::string_view name, const std::vector<float>& values,
                                            const nn::TensorShape& shape, ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:
            return f32_bytes(values);
        case GGML_TYPE_F16:
            return f32_to_f16_bytes(values);
        case GGML_TYPE_BF16:
            return f32_to_bf16_bytes(values);
        default:
            return quantize_tensor_f32(name, values, shape, type);
    }
}

std::vector<std::uint8_t> f32_to_f16_bytes(const std::vector<float>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(ggml_fp16_t));
    ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(out.data()),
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
