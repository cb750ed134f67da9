// Full-size synthetic RNNoise weights from a fixed seed: the 22 tensors of a
// weight file with their real names and shapes (convolutions as stored,
// [out, in, kernel]), scaled by fan-in. Every value is exactly representable
// in F16, so F32 and F16 files of the same weights hold the same numbers.
// Header-only so that the benchmarks can use it too.
#pragma once

#include <ggml.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/safetensors_format.h"
#include "support/deepfilternet2_test_weights.h"

namespace korvel_test::rnnoise {

using korvel_test::dfn2::NamedWeight;
using korvel_test::dfn2::WeightValues;

inline WeightValues make_weights(std::uint32_t seed = 4242) {
    WeightValues w;
    korvel_test::dfn2::WeightMaker m(seed);
    m.fan_in(w, "conv1.weight", {128, 65, 3}, 195);
    m.uniform(w, "conv1.bias", {128}, 0.1f);
    m.fan_in(w, "conv2.weight", {384, 128, 3}, 384);
    m.uniform(w, "conv2.bias", {384}, 0.1f);
    for (const char* gru : {"gru1", "gru2", "gru3"}) {
        const std::string p(gru);
        m.fan_in(w, p + ".weight_ih_l0", {1152, 384}, 384);
        m.fan_in(w, p + ".weight_hh_l0", {1152, 384}, 384);
        m.uniform(w, p + ".bias_ih_l0", {1152}, 0.1f);
        m.uniform(w, p + ".bias_hh_l0", {1152}, 0.1f);
    }
    m.fan_in(w, "dense_out.weight", {32, 1536}, 1536);
    m.uniform(w, "dense_out.bias", {32}, 0.1f);
    m.fan_in(w, "vad_dense.weight", {1, 1536}, 1536);
    m.uniform(w, "vad_dense.bias", {1}, 0.1f);
    for (auto& [name, weight] : w) {
        for (float& v : weight.values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    return w;
}

inline engine::assets::RawTensor raw_tensor(const std::string& name, const NamedWeight& w, const std::string& dtype) {
    if (dtype == "F32") return korvel_test::dfn2::raw_f32(name, w);
    std::vector<ggml_fp16_t> half(w.values.size());
    ggml_fp32_to_fp16_row(w.values.data(), half.data(), static_cast<std::int64_t>(half.size()));
    engine::assets::RawTensor raw{name, "F16", w.shape, std::vector<std::uint8_t>(half.size() * sizeof(ggml_fp16_t))};
    std::memcpy(raw.bytes.data(), half.data(), raw.bytes.size());
    return raw;
}

// Writes every weight in `dtype` ("F32" or "F16") except the names in `skip`.
inline void write_rnnoise_weights(const std::filesystem::path& file, const WeightValues& weights,
                                  const std::string& dtype = "F32", const std::vector<std::string>& skip = {}) {
    std::vector<engine::assets::RawTensor> tensors;
    for (const auto& [name, w] : weights) {
        bool skipped = false;
        for (const std::string& s : skip) skipped = skipped || s == name;
        if (!skipped) tensors.push_back(raw_tensor(name, w, dtype));
    }
    engine::assets::write_safetensors_file(file, tensors);
}

}  // namespace korvel_test::rnnoise
