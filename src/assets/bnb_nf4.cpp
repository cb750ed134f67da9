/*
 * Recognises NF4 weights in a tensor source and turns them back into ordinary tensors. A weight
 * counts as NF4 when its dtype is U8 and a companion quant-state tensor exists, and
 * nf4_companion_base maps each companion name back to its weight so callers can tell the two
 * apart. dequantize_bnb_nf4 reads the packed codes and the four companions and checks every length
 * against the JSON quant state's shape and block sizes. It then rebuilds per-block scales from the
 * absmax bytes, which are themselves quantized, expands each 4-bit code through the 16-entry map,
 * and re-encodes the floats in the requested storage type.
 */
#include "assets/bnb_nf4.h"

#include <cstring>
#include <stdexcept>

#include "assets/tensor_codec.h"
#include "assets/weight_norm_source.h"
#include "spec/json_value.h"

namespace engine::assets {
namespace {

constexpr const char* kQuantStateSuffix = ".quant_state.bitsandbytes__nf4";

// Only the dtype is upper-cased before each character is compared, so `expected` must already be
// upper case: "u8" matches "U8", but an `expected` of "u8" would match nothing.
bool dtype_is(std::string_view dtype, std::string_view expected) {
    if (dtype.size() != expected.size()) return false;
    for (std::size_t i = 0; i < dtype.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(dtype[i])) != expected[i]) return false;
    }
    return true;
}

// Rounds up for positive operands: ceil_div(10, 4) is 2 + 1 = 3. Callers pass block sizes that
// parse_bnb_nf4_quant_state has already required to be positive.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

std::string nf4_quant_state_name(std::string_view name) { return std::string(name) + kQuantStateSuffix; }

bool is_bnb_nf4_weight(const TensorSource& source, const TensorInfo& info) {
    return dtype_is(info.dtype, "U8") && source.has(nf4_quant_state_name(info.name));
}

// A name only counts when removing a suffix leaves a non-empty base that exists and has its own
// quant state, so an unrelated tensor whose name ends in ".absmax" yields nothing.
std::optional<std::string> nf4_companion_base(const TensorSource& source, std::string_view name) {
    static constexpr std::string_view kSuffixes[] = {".absmax", ".nested_absmax", ".nested_quant_map", ".quant_map",
                                                     kQuantStateSuffix};
    for (const std::string_view suffix : kSuffixes) {
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
        const std::string base(name.substr(0, name.size() - suffix.size()));
        if (source.has(base) && source.has(nf4_quant_state_name(base))) return base;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> read_nf4_u8_bytes(const RawTensor& tensor) {
    if (!dtype_is(tensor.dtype, "U8")) throw std::runtime_error("BNB NF4 tensor dtype mismatch for " + tensor.name);
    return tensor.bytes;
}

std::vector<float> read_nf4_f32_values(const RawTensor& tensor) {
    if (!dtype_is(tensor.dtype, "F32")) throw std::runtime_error("BNB NF4 tensor dtype mismatch for " + tensor.name);
    if (tensor.bytes.size() % 4 != 0) {
        throw std::runtime_error("BNB NF4 F32 tensor byte size mismatch: " + tensor.name);
    }
    std::vector<float> values(tensor.bytes.size() / 4);
    // The raw bytes are reinterpreted as floats in host byte order. The copy is skipped when there
    // is nothing to copy.
    if (!values.empty()) std::memcpy(values.data(), tensor.bytes.data(), tensor.bytes.size());
    return values;
}

std::int64_t nf4_element_count(std::string_view name, const std::vector<std::int64_t>& shape) {
    return tensor_element_count(name, shape);
}

// Every field is fetched before any check, so quant_type is compared only after shape, both block
// sizes and nested_offset have been read.
BnbNf4QuantState parse_bnb_nf4_quant_state(const RawTensor& quant_state) {
    const std::vector<std::uint8_t> bytes = read_nf4_u8_bytes(quant_state);
    const spec::JsonValue json =
        spec::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::string& quant_type = json.at("quant_type").as_string();
    const std::string& dtype = json.at("dtype").as_string();
    BnbNf4QuantState state;
    state.shape = spec::json_int64_array(json.at("shape"));
    state.blocksize = json.at("blocksize").as_int64();
    state.nested_blocksize = json.at("nested_blocksize").as_int64();
    state.nested_offset = json.at("nested_offset").as_float();
    if (quant_type != "nf4") throw std::runtime_error("BNB quant_state is not NF4: " + quant_state.name);
    if (state.blocksize <= 0 || state.nested_blocksize <= 0) {
        throw std::runtime_error("BNB NF4 quant_state contains invalid block sizes: " + quant_state.name);
    }
    // The dequant dtype is only validated and is not stored. The output type comes from the
    // caller's storage argument.
    if (dtype != "bfloat16" && dtype != "float16" && dtype != "float32") {
        throw std::runtime_error("BNB NF4 quant_state contains unsupported dequant dtype: " + dtype);
    }
    return state;
}

RawTensor dequantize_bnb_nf4(TensorSource& source, std::string_view name, TensorStorageType storage) {
    const std::string w(name);
    const ggml_type type = tensor_storage_ggml_type(storage);
    const RawTensor packed = source.read_raw(w);
    const BnbNf4QuantState q = parse_bnb_nf4_quant_state(source.read_raw(nf4_quant_state_name(w)));
    const std::int64_t e = nf4_element_count(w, q.shape);
    // Two codes share a byte, so an odd count rounds up: e = 7 gives 3 + 1 = 4 bytes. The packed
    // tensor must be a single column of exactly that many bytes.
    const std::int64_t packed_count = e / 2 + (e % 2);
    if (packed.shape != std::vector<std::int64_t>{packed_count, 1}) {
        throw std::runtime_error("BNB NF4 packed tensor shape mismatch: " + w);
    }
    const std::vector<std::uint8_t> absmax = read_nf4_u8_bytes(source.read_raw(w + ".absmax"));
    const std::vector<float> nested_absmax = read_nf4_f32_values(source.read_raw(w + ".nested_absmax"));
    const std::vector<float> nested_map = read_nf4_f32_values(source.read_raw(w + ".nested_quant_map"));
    const std::vector<float> quant_map = read_nf4_f32_values(source.read_raw(w + ".quant_map"));
    // The nested map is indexed by a whole byte (256 entries) and the quant map by a 4-bit code
    // (16 entries).
    if (nested_map.size() != 256 || quant_map.size() != 16) {
        throw std::runtime_error("BNB NF4 quant maps have unexpected size: " + w);
    }
    const auto absmax_count = static_cast<std::int64_t>(absmax.size());
    // There is one nested absmax per nested block of absmax bytes: 300 absmax bytes with
    // nested_blocksize 256 need ceil_div(300, 256) = 2 entries.
    if (static_cast<std::int64_t>(nested_absmax.size()) != ceil_div(absmax_count, q.nested_blocksize)) {
        throw std::runtime_error("BNB NF4 nested absmax length mismatch: " + w);
    }
    // Every absmax byte indexes the 256-entry map, so only the lengths need checking.
    std::vector<float> scales(absmax.size());
    for (std::size_t i = 0; i < absmax.size(); ++i) {
        // A block's scale is its absmax byte looked up in the nested map, times its nested block's
        // absmax, plus the shared offset. For example, absmax index 260 with nested_blocksize 256
        // uses nested_absmax[1].
        scales[i] =
            nested_map[absmax[i]] * nested_absmax[i / static_cast<std::size_t>(q.nested_blocksize)] + q.nested_offset;
    }
    const std::vector<std::uint8_t> codes = read_nf4_u8_bytes(packed);
    if (static_cast<std::int64_t>(codes.size()) != packed_count) {
        throw std::runtime_error("BNB NF4 packed byte count mismatch: " + w);
    }
    // This runs after the scales are built but before any code is expanded, so j / blocksize in
    // the loop below always stays inside scales.
    if (absmax_count != ceil_div(e, q.blocksize)) {
        throw std::runtime_error("BNB NF4 absmax block count mismatch: " + w);
    }
    std::vector<float> values(static_cast<std::size_t>(e));
    for (std::int64_t j = 0; j < e; ++j) {
        const std::uint8_t b = codes[static_cast<std::size_t>(j / 2)];
        // The high nibble comes first: element 0 is the top 4 bits of byte 0 and element 1 its low
        // 4 bits. A code is always 0..15, so quant_map[code] stays in range.
        const int code = (j % 2 == 0) ? (b >> 4) : (b & 15);
        // Each value is its block's scale times the map entry; with blocksize 64, element 130 uses
        // scales[2].
        values[static_cast<std::size_t>(j)] = scales[static_cast<std::size_t>(j / q.blocksize)] * quant_map[code];
    }
    const nn::TensorShape logical = tensor_shape_from_dims(q.shape);
    // The dtype is the lower-cased ggml type name, and the shape is the quant state's logical
    // shape rather than the packed column's.
    RawTensor out{w, ascii_lower(ggml_type_name(type)), q.shape, {}};
    out.bytes = encode_tensor_f32(w, values, logical, type);
    return out;
}

}  // namespace engine::assets
