/*
 * Tests the bitsandbytes NF4 dequantiser against an in-memory tensor source. The source holds the
 * packed 4-bit weight "w" next to its companion tensors: absmax bytes, nested absmax, two lookup
 * maps and a JSON quant state stored as U8 text. Nf4Fixture builds one consistent set and computes
 * the expected values independently. The first test checks weight detection, how companion names
 * map back to "w", and the f32 and f16 outputs. The second test breaks one piece at a time and
 * expects the exact error message each inconsistency produces.
 */
#include "assets/bnb_nf4.h"

#include <gtest/gtest.h>

#include <cstring>

#include "assets/tensor_codec.h"
#include "assets_test_util.h"
#include "memory_tensor_source.h"

namespace engine::assets {
namespace {

using testing::error_of;
using testing::MemoryTensorSource;

// Copies the host float bytes as they are, so the tensor holds native-endian F32 data under a 1-D
// shape.
RawTensor f32_tensor(const std::string& name, std::vector<float> values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return {name, "F32", {static_cast<std::int64_t>(values.size())}, std::move(bytes)};
}

RawTensor u8_tensor(const std::string& name, std::vector<std::int64_t> shape, std::vector<std::uint8_t> bytes) {
    return {name, "U8", std::move(shape), std::move(bytes)};
}

// Stores text as a 1-D U8 tensor of its bytes; this is how the quant state JSON reaches the
// dequantiser.
RawTensor text_tensor(const std::string& name, const std::string& text) {
    return u8_tensor(name, {static_cast<std::int64_t>(text.size())}, {text.begin(), text.end()});
}

// Fixes the shape [3,3], the dtype and nested_offset 0.5, and varies only the quant type and block
// sizes so that cases can break them.
std::string quant_state(const std::string& type, int blocksize, int nested_blocksize) {
    return R"({"quant_type":")" + type + R"(","dtype":"bfloat16","shape":[3,3],"blocksize":)" +
           std::to_string(blocksize) + R"(,"nested_blocksize":)" + std::to_string(nested_blocksize) +
           R"(,"nested_offset":0.5})";
}

// A [3, 3] weight in blocks of 4: 3 absmax bytes, one nested block of 2 and one of 1.
struct Nf4Fixture {
    // Holds one entry for each 4-bit code (16 in all).
    std::vector<float> quant_map = std::vector<float>(16);
    // Holds one entry for each possible absmax byte (256 in all), indexed by the raw absmax value.
    std::vector<float> nested_map = std::vector<float>(256);
    std::vector<std::uint8_t> absmax = {1, 2, 255};
    std::vector<float> nested_absmax = {2.0f, 4.0f};
    // Five bytes hold ten nibbles, enough for the nine values with one nibble left over.
    std::vector<std::uint8_t> packed = {0x01, 0x23, 0x45, 0x67, 0x8f};
    std::string state = quant_state("nf4", 4, 2);
    std::vector<std::int64_t> packed_shape = {5, 1};
    std::string absmax_dtype = "U8";

    Nf4Fixture() {
        // Sets quant_map[i] = -1 + i/8, so code 0 gives -1, code 8 gives 0 and code 15 gives
        // 0.875; nested_map[i] = i/256.
        for (int i = 0; i < 16; ++i) quant_map[i] = -1.0f + i / 8.0f;
        for (int i = 0; i < 256; ++i) nested_map[i] = i / 256.0f;
    }

    std::shared_ptr<MemoryTensorSource> source() const {
        RawTensor a = u8_tensor("w.absmax", {3}, absmax);
        a.dtype = absmax_dtype;
        // w.absmax_other is a decoy whose suffix matches no companion, so nf4_companion_base must
        // reject it.
        return std::make_shared<MemoryTensorSource>(std::vector<RawTensor>{
            u8_tensor("w", packed_shape, packed), a, f32_tensor("w.nested_absmax", nested_absmax),
            f32_tensor("w.nested_quant_map", nested_map), f32_tensor("w.quant_map", quant_map),
            text_tensor("w.quant_state.bitsandbytes__nf4", state), f32_tensor("w.absmax_other", {1})});
    }

    // Decodes independently of the library: element j falls in block j/4, giving blocks
    // 0,0,0,0,1,1,1,1,2. Example for j=0: absmax 1 gives nested_map 1/256, times
    // nested_absmax[0]=2, plus 0.5, which is 0.5078125. The high nibble of 0x01 is 0, and
    // quant_map[0] = -1, so the result is -0.5078125.
    std::vector<float> reference() const {
        std::vector<float> out;
        for (int j = 0; j < 9; ++j) {
            const int block = j / 4;
            // The absmax of block b is scaled by the nested absmax of nested block b/2, because
            // nested blocks hold two absmax bytes.
            const float scale = nested_map[absmax[block]] * nested_absmax[block / 2] + 0.5f;
            const std::uint8_t b = packed[j / 2];
            // Even elements take the high nibble and odd elements the low nibble of byte j/2.
            out.push_back(scale * quant_map[j % 2 == 0 ? b >> 4 : b & 15]);
        }
        return out;
    }
};

TEST(BnbNf4, DequantisesToTheTargetType) {
    const Nf4Fixture f;
    auto source = f.source();
    // Only the packed weight counts as an NF4 weight; its own absmax companion does not.
    EXPECT_TRUE(is_bnb_nf4_weight(*source, source->info("w")));
    EXPECT_FALSE(is_bnb_nf4_weight(*source, source->info("w.absmax")));
    EXPECT_EQ(nf4_companion_base(*source, "w.nested_absmax"), "w");
    EXPECT_EQ(nf4_companion_base(*source, "w.quant_state.bitsandbytes__nf4"), "w");
    // Neither a name with an unknown suffix nor the base name itself resolves to a base.
    EXPECT_FALSE(nf4_companion_base(*source, "w.absmax_other"));
    EXPECT_FALSE(nf4_companion_base(*source, "w"));

    const RawTensor f32 = dequantize_bnb_nf4(*source, "w", TensorStorageType::f32);
    EXPECT_EQ(f32.dtype, "f32");
    EXPECT_EQ(f32.shape, (std::vector<std::int64_t>{3, 3}));
    // The f32 bytes are decoded back and compared for exact equality, so the dequantiser must
    // reproduce the reference arithmetic bit for bit.
    EXPECT_EQ(decode_tensor_f32("w", {nn::TensorShape{3, 3}, GGML_TYPE_F32, f32.bytes}), f.reference());
    const RawTensor f16 = dequantize_bnb_nf4(*source, "w", TensorStorageType::f16);
    EXPECT_EQ(f16.dtype, "f16");
    // The f16 output must equal the f32 reference rounded by f32_to_f16_bytes.
    EXPECT_EQ(f16.bytes, f32_to_f16_bytes(f.reference()));
}

TEST(BnbNf4, UntrustedCompanionsAreChecked) {
    struct Case {
        void (*mutate)(Nf4Fixture&);
        const char* message;
    };
    const Case cases[] = {
        {[](Nf4Fixture& f) { f.state = quant_state("fp4", 4, 2); },
         "BNB quant_state is not NF4: w.quant_state.bitsandbytes__nf4"},
        {[](Nf4Fixture& f) { f.state = quant_state("nf4", 0, 2); },
         "BNB NF4 quant_state contains invalid block sizes: w.quant_state.bitsandbytes__nf4"},
        {[](Nf4Fixture& f) { f.state = R"({"quant_type":"nf4"})"; }, "missing required json key: dtype"},
        {[](Nf4Fixture& f) {
             // Nine rows of one byte do not match the five bytes that nine 4-bit values need.
             f.packed_shape = {9, 1};
         },
         "BNB NF4 packed tensor shape mismatch: w"},
        {[](Nf4Fixture& f) { f.quant_map.pop_back(); }, "BNB NF4 quant maps have unexpected size: w"},
        {[](Nf4Fixture& f) { f.nested_absmax.push_back(1); }, "BNB NF4 nested absmax length mismatch: w"},
        {[](Nf4Fixture& f) { f.packed.pop_back(); }, "BNB NF4 packed byte count mismatch: w"},
        {[](Nf4Fixture& f) { f.absmax_dtype = "I8"; }, "BNB NF4 tensor dtype mismatch for w.absmax"},
        {[](Nf4Fixture& f) {
             // Dropping one absmax and one nested value keeps the nested count consistent (two
             // absmax need one nested value), so only the absmax count of 2 against the 3 blocks
             // of 4 that nine values need is wrong.
             f.absmax.pop_back();
             f.nested_absmax.pop_back();
         },
         "BNB NF4 absmax block count mismatch: w"},
    };
    for (const Case& c : cases) {
        // A fresh fixture for each case keeps one case's mutation from leaking into the next.
        Nf4Fixture f;
        c.mutate(f);
        auto source = f.source();
        EXPECT_EQ(error_of([&] { dequantize_bnb_nf4(*source, "w", TensorStorageType::f32); }), c.message);
    }
}

}  // namespace
}  // namespace engine::assets
