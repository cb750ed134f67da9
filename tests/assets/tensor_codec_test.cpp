#include "assets/tensor_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "assets/assets_test_util.h"

namespace engine::assets {
namespace {

using testing::error_of;

std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

std::uint16_t half_bits_of(const std::vector<std::uint8_t>& bytes, std::size_t i) {
    std::uint16_t h;
    std::memcpy(&h, bytes.data() + 2 * i, 2);
    return h;
}

// Plain-loop reference of the 8-bit block format: per block of 32 values a
// half-precision scale amax / 127 followed by 32 rounded signed bytes.
float half_to_float(std::uint16_t h) {
    const int sign = h >> 15, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    float v =
        exp == 0 ? std::ldexp(static_cast<float>(mant), -24) : std::ldexp(static_cast<float>(mant | 0x400), exp - 25);
    return sign ? -v : v;
}

TEST(TensorCodec, HalfAndBfloatConversions) {
    const std::vector<float> values = {1.0f, -2.0f, 0.5f, 65504.0f, 0.0f};
    const auto f16 = f32_to_f16_bytes(values);
    ASSERT_EQ(f16.size(), 10u);
    const std::uint16_t expected_f16[] = {0x3C00, 0xC000, 0x3800, 0x7BFF, 0x0000};
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(half_bits_of(f16, i), expected_f16[i]);

    // Ties round to even: 1 + 2^-8 sits halfway between two bfloat16 values.
    float tie_down, tie_up;
    const std::uint32_t bits_down = 0x3F808000, bits_up = 0x3F818000;
    std::memcpy(&tie_down, &bits_down, 4);
    std::memcpy(&tie_up, &bits_up, 4);
    const auto bf16 = f32_to_bf16_bytes({tie_down, tie_up, -1.0f});
    EXPECT_EQ(half_bits_of(bf16, 0), 0x3F80);
    EXPECT_EQ(half_bits_of(bf16, 1), 0x3F82);
    EXPECT_EQ(half_bits_of(bf16, 2), 0xBF80);

    const nn::TensorShape shape{5};
    EXPECT_EQ(decode_tensor_f32("h", {shape, GGML_TYPE_F16, f16}), values);
    EXPECT_EQ(decode_tensor_f32("f", {shape, GGML_TYPE_F32, f32_bytes(values)}), values);
    EXPECT_EQ(decode_tensor_f32("b", {nn::TensorShape{3}, GGML_TYPE_BF16, bf16}),
              (std::vector<float>{1.0f, 1.0f + 1.0f / 64, -1.0f}));
}

TEST(TensorCodec, Q8_0MatchesPlainLoopReference) {
    const nn::TensorShape shape{3, 64};
    const std::vector<float> values = random_values(3 * 64, 7);
    const auto bytes = quantize_tensor_f32("w", values, shape, GGML_TYPE_Q8_0);
    ASSERT_EQ(bytes.size(), 3u * 2 * 34);

    std::vector<float> reference_decoded;
    for (std::size_t block = 0; block < values.size() / 32; ++block) {
        float amax = 0.0f;
        for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(values[block * 32 + i]));
        const float d = amax / 127.0f;
        const std::uint8_t* stored = bytes.data() + block * 34;
        std::uint16_t scale_bits;
        std::memcpy(&scale_bits, stored, 2);
        const float scale = half_to_float(scale_bits);
        EXPECT_NEAR(scale, d, d * 1e-3f);
        for (int i = 0; i < 32; ++i) {
            const int q = static_cast<int>(std::lround(values[block * 32 + i] / d));
            EXPECT_EQ(static_cast<std::int8_t>(stored[2 + i]), q) << block << ":" << i;
            reference_decoded.push_back(static_cast<float>(q) * scale);
        }
    }
    EXPECT_EQ(decode_tensor_f32("w", {shape, GGML_TYPE_Q8_0, bytes}), reference_decoded);
}

TEST(TensorCodec, KQuantsRoundTripApproximately) {
    const nn::TensorShape shape{16, 256};
    const std::vector<float> values = random_values(16 * 256, 11);
    const auto bytes = quantize_tensor_f32("w", values, shape, GGML_TYPE_Q4_K);
    EXPECT_EQ(bytes.size(), 16u * 144);
    const auto decoded = decode_tensor_f32("w", {shape, GGML_TYPE_Q4_K, bytes});
    double err = 0, norm = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        err += (decoded[i] - values[i]) * (decoded[i] - values[i]);
        norm += values[i] * values[i];
    }
    EXPECT_LT(std::sqrt(err / norm), 0.15);
    EXPECT_EQ(encode_tensor_f32("w", values, shape, GGML_TYPE_Q4_K), bytes);
}

TEST(TensorCodec, DecodeRefusals) {
    // The table holds byte counts and each tensor is made in the loop: byte
    // vectors in a constant table trip gcc 12's -Wmaybe-uninitialized in
    // release builds.
    const struct {
        nn::TensorShape shape;
        std::int32_t type;
        std::size_t bytes;
        std::string error;
    } cases[] = {
        {nn::TensorShape{2}, GGML_TYPE_F32, 7, "invalid F32 tensor byte size: t"},
        {nn::TensorShape{2}, GGML_TYPE_F16, 2, "invalid F16 tensor byte size: t"},
        {nn::TensorShape{2}, GGML_TYPE_BF16, 6, "invalid BF16 tensor byte size: t"},
        {nn::TensorShape{1}, GGML_TYPE_I64, 8, "tensor type is not readable as F32 data: t"},
        {nn::TensorShape{1}, GGML_TYPE_I32, 4, "tensor type is not readable as F32 data: t"},
        {nn::TensorShape{1}, GGML_TYPE_COUNT, 4, "tensor type is not readable as F32 data: t"},
        {nn::TensorShape{32}, GGML_TYPE_Q8_0, 34, "quantized tensor must have rank >= 2: t"},
        {nn::TensorShape{1, 32}, GGML_TYPE_Q8_0, 33, "quantized tensor byte size mismatch: t"},
        {nn::TensorShape{1, 30}, GGML_TYPE_Q8_0, 34, "quantized tensor byte size mismatch: t"},
    };
    for (const auto& c : cases) {
        const EncodedTensor tensor{c.shape, c.type, std::vector<std::uint8_t>(c.bytes)};
        EXPECT_EQ(error_of([&] { decode_tensor_f32("t", tensor); }), c.error) << c.type;
    }
}

std::vector<float> with_value(std::vector<float> values, std::size_t at, float value) {
    values[at] = value;
    return values;
}

TEST(TensorCodec, QuantizeRefusals) {
    const std::vector<float> v128(16 * 128, 0.5f);
    const struct {
        std::vector<float> values;
        nn::TensorShape shape;
        ggml_type type;
        std::string error;
    } cases[] = {
        {v128, {16, 128}, GGML_TYPE_Q4_K, "quantized tensor row size is not divisible by block size: t"},
        {v128, {16, 128}, GGML_TYPE_I8, "tensor quantization target is not a quantized ggml type"},
        {v128, {16, 128}, GGML_TYPE_F16, "tensor quantization target is not a quantized ggml type"},
        // Quantised, but ggml has no float quantiser for it.
        {v128, {16, 128}, GGML_TYPE_Q8_1, "tensor quantization target is not a quantized ggml type"},
        {v128, {16, 128}, GGML_TYPE_IQ2_XXS, "tensor quantization target requires an importance matrix: t"},
        {v128, {16 * 128}, GGML_TYPE_Q8_0, "quantized tensor must have rank >= 2: t"},
        {v128, {8, 128}, GGML_TYPE_Q8_0, "quantized tensor shape does not match F32 value count: t"},
        {with_value(v128, 5, std::nanf("")), {16, 128}, GGML_TYPE_Q8_0, "tensor holds a value that is not finite: t"},
        {with_value(v128, 2047, -INFINITY), {8, 256}, GGML_TYPE_Q4_K, "tensor holds a value that is not finite: t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { quantize_tensor_f32("t", c.values, c.shape, c.type); }), c.error);
    }
}

// Blocks of magnitudes so small that a quantiser's scale would be subnormal
// (or its reciprocal overflow) come back as zero in every block format; the
// rest of the row keeps its values.
TEST(TensorCodec, TinyBlocksQuantiseAsZero) {
    const nn::TensorShape shape{2, 256};
    std::vector<float> values = random_values(2 * 256, 3);
    for (std::size_t i = 0; i < 256; ++i) values[i] = (i % 2 ? -1.0f : 1.0f) * (i % 3 ? 1e-39f : 3e-30f);
    for (const ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                 GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        SCOPED_TRACE(ggml_type_name(type));
        const auto decoded = decode_tensor_f32("w", {shape, type, quantize_tensor_f32("w", values, shape, type)});
        for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(decoded[i], 0.0f) << i;
        double err = 0, norm = 0;
        for (std::size_t i = 256; i < values.size(); ++i) {
            err += (decoded[i] - values[i]) * (decoded[i] - values[i]);
            norm += values[i] * values[i];
        }
        EXPECT_LT(std::sqrt(err / norm), 0.5);
    }
}

// A tensor of several chunks of rows converted on four threads gives what
// converting it whole gives, from and to every kind of type, and a value that
// is not finite in the last chunk still fails the conversion.
TEST(TensorCodec, ConvertsInChunksOnSeveralThreads) {
    const nn::TensorShape shape{300, 512};  // 153,600 values: three chunks
    const std::vector<float> values = random_values(300 * 512, 5);
    const EncodedTensor f32{shape, GGML_TYPE_F32, f32_bytes(values)};

    EXPECT_EQ(convert_tensor("w", f32, GGML_TYPE_Q8_0, 4), quantize_tensor_f32("w", values, shape, GGML_TYPE_Q8_0));
    const auto f16 = convert_tensor("w", f32, GGML_TYPE_F16, 4);
    ASSERT_EQ(f16.size(), values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float h = half_to_float(half_bits_of(f16, i));
        ASSERT_LE(std::fabs(h - values[i]), std::fabs(values[i]) * (1.0f / 2048) + 3e-8f) << i;
    }
    // BF16 widens exactly: its bits are the top half of the float's.
    const auto bf16 = f32_to_bf16_bytes(values);
    const auto widened = convert_tensor("w", {shape, GGML_TYPE_BF16, bf16}, GGML_TYPE_F32, 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, widened.data() + 4 * i, 4);
        ASSERT_EQ(bits, std::uint32_t(half_bits_of(bf16, i)) << 16) << i;
    }
    const EncodedTensor q8{shape, GGML_TYPE_Q8_0, quantize_tensor_f32("w", values, shape, GGML_TYPE_Q8_0)};
    EXPECT_EQ(convert_tensor("w", q8, GGML_TYPE_F16, 4), f32_to_f16_bytes(decode_tensor_f32("w", q8)));
    EXPECT_EQ(convert_tensor("w", q8, GGML_TYPE_Q4_0, 3),
              quantize_tensor_f32("w", decode_tensor_f32("w", q8), shape, GGML_TYPE_Q4_0));

    // F32 bytes that are not aligned for floats (a mapped file need not be)
    // convert as aligned ones do.
    std::vector<std::uint8_t> shifted(f32.bytes.size() + 1);
    std::memcpy(shifted.data() + 1, f32.bytes.data(), f32.bytes.size());
    std::vector<std::uint8_t> from_shifted;
    convert_tensor("w", {shape, GGML_TYPE_F32, shifted.data() + 1, f32.bytes.size()}, GGML_TYPE_Q8_0, 4, from_shifted);
    EXPECT_EQ(from_shifted, convert_tensor("w", f32, GGML_TYPE_Q8_0, 1));

    const EncodedTensor bad{shape, GGML_TYPE_F32, f32_bytes(with_value(values, values.size() - 1, INFINITY))};
    EXPECT_EQ(error_of([&] { convert_tensor("w", bad, GGML_TYPE_Q8_0, 4); }),
              "tensor holds a value that is not finite: w");
    EXPECT_EQ(error_of([&] {
                  convert_tensor("w", {nn::TensorShape{4, 48}, GGML_TYPE_F32, f32_bytes(random_values(192, 1))},
                                 GGML_TYPE_Q4_K, 4);
              }),
              "quantized tensor row size is not divisible by block size: w");
}

float float_of_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

// One large value among ones, at the edge of what each type the converter
// writes can hold: the largest value whose encoding stays finite is kept,
// the next float up is refused before any byte is returned, naming the
// tensor, the value and the type, whole and in chunks alike. For F16 and BF16
// the edge is the rounding to infinity; for the block types it is where a
// half-precision scale overflows, or where a quantiser's sums overflow and
// it writes zeros for the value.
TEST(TensorCodec, RefusesValuesTheEncodingCannotHold) {
    const struct {
        ggml_type type;
        std::uint32_t largest_kept;  // bits of the float
        const char* refused;
    } cases[] = {
        {GGML_TYPE_F16, 0x477fefff, "65520"},      {GGML_TYPE_BF16, 0x7f7f7fff, "3.3961775e+38"},
        {GGML_TYPE_Q4_0, 0x48ffefff, "524160"},    {GGML_TYPE_Q4_1, 0x496ff10f, "982801"},
        {GGML_TYPE_Q5_0, 0x497fefff, "1048320"},   {GGML_TYPE_Q5_1, 0x49f7f087, "2031121"},
        {GGML_TYPE_Q8_0, 0x4afdf01f, "8321040"},   {GGML_TYPE_Q2_K, 0x4a33f4c0, "2948400.2"},
        {GGML_TYPE_Q3_K, 0x4afff000, "8386560.5"}, {GGML_TYPE_Q4_K, 0x4c6c14e9, "61887400"},
        {GGML_TYPE_Q5_K, 0x4cedf093, "124748960"}, {GGML_TYPE_Q6_K, 0x4d7ff000, "268369936"},
    };
    const nn::TensorShape shape{2, 256};
    for (const auto& c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        std::vector<float> values(512, 1.0f);
        values[261] = float_of_bits(c.largest_kept);  // not the first of its block
        for (const float v : decode_tensor_f32("w", {shape, c.type, encode_tensor_f32("w", values, shape, c.type)})) {
            ASSERT_TRUE(std::isfinite(v));
        }
        values[261] = float_of_bits(c.largest_kept + 1);
        const std::string refusal =
            std::string("tensor holds a value too large for ") + ggml_type_name(c.type) + " (" + c.refused + "): w";
        EXPECT_EQ(error_of([&] { encode_tensor_f32("w", values, shape, c.type); }), refusal);
        EXPECT_EQ(error_of([&] {
                      convert_tensor("w", {shape, GGML_TYPE_F32, f32_bytes(values)}, c.type, 2);
                  }),
                  refusal);
        values[261] = -std::numeric_limits<float>::max();  // beyond every type, and negative
        EXPECT_EQ(error_of([&] { encode_tensor_f32("w", values, shape, c.type); }),
                  std::string("tensor holds a value too large for ") + ggml_type_name(c.type) + " (-3.4028235e+38): w");
    }
    // F16 and BF16 are scanned several values at a time: a value they cannot
    // hold is found at every position of a short tensor, tail included.
    for (const auto& c : {cases[0], cases[1]}) {
        for (std::int64_t n = 1; n <= 9; ++n) {
            for (std::int64_t at = 0; at < n; ++at) {
                std::vector<float> values(static_cast<std::size_t>(n), float_of_bits(c.largest_kept));
                EXPECT_EQ(error_of([&] { encode_tensor_f32("w", values, {1, n}, c.type); }), "<no error>");
                values[static_cast<std::size_t>(at)] = float_of_bits(c.largest_kept + 1);
                EXPECT_NE(error_of([&] {
                              encode_tensor_f32("w", values, {1, n}, c.type);
                          }),
                          "<no error>")
                    << ggml_type_name(c.type) << " " << n << " values, at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace engine::assets
