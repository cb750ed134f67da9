#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets/tensor_source.h"

namespace engine::assets {

// A 4-bit NormalFloat weight W is stored as packed codes (W, U8) with the
// companions W.absmax, W.nested_absmax, W.nested_quant_map, W.quant_map and a
// JSON quant state W.quant_state.bitsandbytes__nf4.
struct BnbNf4QuantState {
    std::vector<std::int64_t> shape;
    std::int64_t blocksize = 0;
    std::int64_t nested_blocksize = 0;
    float nested_offset = 0.0f;
};

std::string nf4_quant_state_name(std::string_view name);
bool is_bnb_nf4_weight(const TensorSource& source, const TensorInfo& info);
// The weight a companion tensor belongs to; nothing for other tensors.
std::optional<std::string> nf4_companion_base(const TensorSource& source, std::string_view name);
BnbNf4QuantState parse_bnb_nf4_quant_state(const RawTensor& quant_state);
std::vector<std::uint8_t> read_nf4_u8_bytes(const RawTensor& tensor);
std::vector<float> read_nf4_f32_values(const RawTensor& tensor);
std::int64_t nf4_element_count(std::string_view name, const std::vector<std::int64_t>& shape);
// The weight decoded and re-encoded in `storage`, with the quant state's shape.
RawTensor dequantize_bnb_nf4(TensorSource& source, std::string_view name, TensorStorageType storage);

}  // namespace engine::assets
