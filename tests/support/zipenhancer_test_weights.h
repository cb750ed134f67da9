// Full-size synthetic ZipEnhancer weights from a fixed seed: every tensor the
// network reads, with its real name and shape. Values are scaled by
// 1 / sqrt(fan-in) so activations stay in range; bypass scales lie in [0, 1].
// Header-only so that the benchmarks can use it too.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "assets/safetensors_format.h"
#include "support/deepfilternet2_test_weights.h"

namespace korvel_test::zipenhancer {

// The named-weight map and its safetensors encoding are shared with the other
// denoisers' synthetic packages.
using korvel_test::dfn2::NamedWeight;
using korvel_test::dfn2::raw_f32;
using korvel_test::dfn2::WeightValues;

// Draws every tensor from one mt19937 in call order, so the same seed and the same sequence of
// calls give identical values. Adding or reordering any call changes every tensor drawn after it.
class WeightMaker {
public:
    explicit WeightMaker(std::uint32_t seed) : rng_(seed) {}

    // Uniform in [lo, hi).
    void range(WeightValues& out, const std::string& name, std::vector<std::int64_t> shape, float lo, float hi) {
        // An empty shape gives a count of 1, which is how a scalar such as log_scale gets its
        // single value.
        std::int64_t count = 1;
        for (std::int64_t d : shape) count *= d;
        std::uniform_real_distribution<float> dist(lo, hi);
        NamedWeight w{std::move(shape), std::vector<float>(static_cast<std::size_t>(count))};
        for (float& v : w.values) v = dist(rng_);
        out[name] = std::move(w);
    }
    void fan_in(WeightValues& out, const std::string& name, std::vector<std::int64_t> shape, std::int64_t fan) {
        // A uniform value in [-a, a) has variance a^2 / 3, so a = sqrt(3 / fan) gives variance 1 /
        // fan; e.g. fan 64 gives a ≈ 0.2165.
        const float scale = std::sqrt(3.0f / static_cast<float>(fan));
        range(out, name, std::move(shape), -scale, scale);
    }
    void linear(WeightValues& out, const std::string& name, std::int64_t o, std::int64_t i) {
        // The weight is laid out as [out, in], the order linear in the reference reads it.
        fan_in(out, name + ".weight", {o, i}, i);
        range(out, name + ".bias", {o}, -0.1f, 0.1f);
    }
    void conv(WeightValues& out, const std::string& name, std::int64_t o, std::int64_t i, std::int64_t kh,
              std::int64_t kw) {
        // A convolution's fan-in counts input channels times kernel area.
        fan_in(out, name + ".weight", {o, i, kh, kw}, i * kh * kw);
        range(out, name + ".bias", {o}, -0.1f, 0.1f);
    }
    // Instance norm weight / bias and PReLU slope of one stage.
    void norm_prelu(WeightValues& out, const std::string& norm, const std::string& prelu, std::int64_t c) {
        range(out, norm + ".weight", {c}, 0.8f, 1.2f);
        range(out, norm + ".bias", {c}, -0.1f, 0.1f);
        // PReLU slopes stay in [0, 0.3), so negative values are shrunk but keep their sign.
        range(out, prelu + ".weight", {c}, 0.0f, 0.3f);
    }
    // Bypass scales have 64 entries, one per channel, as bypass in the reference indexes them by i
    // % C.
    void scale(WeightValues& out, const std::string& name) { range(out, name, {64}, 0.0f, 1.0f); }

private:
    std::mt19937 rng_;
};

inline void add_dense_block(WeightValues& w, WeightMaker& m, const std::string& prefix) {
    for (int i = 0; i < 4; ++i) {
        const std::string q = prefix + ".dense_block." + std::to_string(i);
        // Stage i sees its own input plus every earlier stage's output, hence 64(i + 1) input
        // channels, with the 2x3 kernel the reference dense block assumes.
        m.conv(w, q + ".1", 64, 64 * (i + 1), 2, 3);
        m.norm_prelu(w, q + ".2", q + ".3", 64);
    }
}

inline void add_zipformer_layer(WeightValues& w, WeightMaker& m, const std::string& n) {
    // 112 = 48 query + 48 key + 16 positional-query columns. linear_pos has 16 rows, four per
    // head, over the 24-value position encoding.
    m.linear(w, n + ".self_attn_weights.in_proj", 112, 64);
    m.range(w, n + ".self_attn_weights.linear_pos.weight", {16, 24}, -0.5f, 0.5f);
    m.linear(w, n + ".feed_forward1.in_proj", 192, 64);
    m.linear(w, n + ".feed_forward1.out_proj", 64, 192);
    m.linear(w, n + ".nonlin_attention.in_proj", 144, 64);
    m.linear(w, n + ".nonlin_attention.out_proj", 64, 48);
    for (const char* k : {".self_attn1", ".self_attn2"}) {
        m.linear(w, n + k + ".in_proj", 32, 64);
        m.linear(w, n + k + ".out_proj", 64, 32);
    }
    for (const char* k : {".conv_module1", ".conv_module2"}) {
        m.linear(w, n + k + ".in_proj", 128, 64);
        m.linear(w, n + k + ".out_proj", 64, 64);
        // Depthwise weights: one 15-tap kernel per channel, laid out as the reference reads them
        // (c * 15 + t).
        m.fan_in(w, n + k + ".depthwise_conv.weight", {64, 1, 15}, 15);
        m.range(w, n + k + ".depthwise_conv.bias", {64}, -0.1f, 0.1f);
    }
    m.linear(w, n + ".feed_forward2.in_proj", 256, 64);
    m.linear(w, n + ".feed_forward2.out_proj", 64, 256);
    m.linear(w, n + ".feed_forward3.in_proj", 320, 64);
    m.linear(w, n + ".feed_forward3.out_proj", 64, 320);
    m.scale(w, n + ".bypass_mid.bypass_scale");
    m.range(w, n + ".norm.log_scale", {}, -0.3f, 0.3f);  // stored without dims
    m.range(w, n + ".norm.bias", {64}, -0.1f, 0.1f);
    m.scale(w, n + ".bypass.bypass_scale");
}

inline void add_tf_block(WeightValues& w, WeightMaker& m, const std::string& p) {
    add_zipformer_layer(w, m, p + ".f_layers.0");
    add_zipformer_layer(w, m, p + ".t_layers.0");
    m.scale(w, p + ".bypass_layers.0.bypass_scale");
    m.scale(w, p + ".bypass_layers.1.bypass_scale");
}

// The shared fixture calls this without an argument, so it always gets this default seed.
inline WeightValues make_weights(std::uint32_t seed = 2028) {
    WeightValues w;
    WeightMaker m(seed);
    m.conv(w, "dense_encoder.dense_conv_1.0", 64, 2, 1, 1);
    m.norm_prelu(w, "dense_encoder.dense_conv_1.1", "dense_encoder.dense_conv_1.2", 64);
    add_dense_block(w, m, "dense_encoder.dense_block");
    m.conv(w, "dense_encoder.dense_conv_2.0", 64, 64, 1, 3);
    m.norm_prelu(w, "dense_encoder.dense_conv_2.1", "dense_encoder.dense_conv_2.2", 64);
    // Encoders 0 and 3 are plain TF blocks. Encoders 1 and 2 nest theirs under .encoder and add
    // two-entry downsample biases, which the reference turns into factor 2.
    for (const char* block : {"TSConformer.encoders.0", "TSConformer.encoders.3"}) add_tf_block(w, m, block);
    for (const char* block : {"TSConformer.encoders.1", "TSConformer.encoders.2"}) {
        const std::string p = block;
        add_tf_block(w, m, p + ".encoder");
        m.range(w, p + ".downsample_t.bias", {2}, -1.0f, 1.0f);
        m.range(w, p + ".downsample_f.bias", {2}, -1.0f, 1.0f);
        m.scale(w, p + ".out_combiner.bypass_scale");
    }
    add_dense_block(w, m, "mask_decoder.dense_block");
    // 128 output channels become 64 after subpixel, the width the following norm and PReLU are
    // sized for.
    m.conv(w, "mask_decoder.mask_conv.0.conv1", 128, 64, 1, 3);
    m.norm_prelu(w, "mask_decoder.mask_conv.1", "mask_decoder.mask_conv.2", 64);
    m.conv(w, "mask_decoder.mask_conv.3", 1, 64, 1, 2);
    add_dense_block(w, m, "phase_decoder.dense_block");
    m.conv(w, "phase_decoder.phase_conv.0.conv1", 128, 64, 1, 3);
    m.norm_prelu(w, "phase_decoder.phase_conv.1", "phase_decoder.phase_conv.2", 64);
    m.conv(w, "phase_decoder.phase_conv_r", 1, 64, 1, 2);
    m.conv(w, "phase_decoder.phase_conv_i", 1, 64, 1, 2);
    return w;
}

// Writes "<directory>/zipenhancer.safetensors".
inline void write_package(const std::filesystem::path& directory, const WeightValues& weights) {
    // Every tensor in the map is encoded as float32 through raw_f32 and written into the same
    // single file.
    std::vector<engine::assets::RawTensor> tensors;
    for (const auto& [name, w] : weights) tensors.push_back(raw_f32(name, w));
    engine::assets::write_safetensors_file(directory / "zipenhancer.safetensors", tensors);
}

}  // namespace korvel_test::zipenhancer
