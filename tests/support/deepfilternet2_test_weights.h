// Full-size synthetic DeepFilterNet2 weights from a fixed seed: every tensor
// the network reads, with its real name and shape. Values are scaled by
// 1 / sqrt(fan-in) so that activations stay in range; batch-norm variances are
// positive. Header-only so that the benchmarks can use it too.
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

namespace korvel_test::dfn2 {

// Holds the shape and row-major values of one tensor. For every tensor made here, the product of
// shape equals values.size().
struct NamedWeight {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

using WeightValues = std::map<std::string, NamedWeight>;

// Every value comes from one mt19937 stream, so each tensor depends on the seed and on every draw
// made before it. Reordering or adding calls changes everything drawn afterwards.
class WeightMaker {
public:
    explicit WeightMaker(std::uint32_t seed) : rng_(seed) {}

    // Uniform in [-scale, scale).
    void uniform(WeightValues& out, const std::string& name, std::vector<std::int64_t> shape, float scale) {
        std::int64_t count = 1;
        for (std::int64_t d : shape) count *= d;
        std::uniform_real_distribution<float> dist(-scale, scale);
        NamedWeight w{std::move(shape), std::vector<float>(static_cast<std::size_t>(count))};
        for (float& v : w.values) v = dist(rng_);
        out[name] = std::move(w);
    }
    // Uniform in [-a, a) has variance a^2 / 3, so a = sqrt(3 / fan) gives variance 1 / fan; fan =
    // 256 gives a of about 0.108.
    void fan_in(WeightValues& out, const std::string& name, std::vector<std::int64_t> shape, std::int64_t fan) {
        uniform(out, name, std::move(shape), std::sqrt(3.0f / static_cast<float>(fan)));
    }
    // Draws are interleaved per channel (gamma, bias, mean, variance). Variances lie in [0.5,
    // 1.5), so sqrt(var + eps) in the reference never sees zero or a negative value.
    void batch_norm(WeightValues& out, const std::string& prefix, std::int64_t channels) {
        std::uniform_real_distribution<float> gamma(0.8f, 1.2f), shift(-0.1f, 0.1f), var(0.5f, 1.5f);
        NamedWeight w{{channels}, {}}, b{{channels}, {}}, m{{channels}, {}}, v{{channels}, {}};
        for (std::int64_t c = 0; c < channels; ++c) {
            w.values.push_back(gamma(rng_));
            b.values.push_back(shift(rng_));
            m.values.push_back(shift(rng_));
            v.values.push_back(var(rng_));
        }
        out[prefix + ".weight"] = std::move(w);
        out[prefix + ".bias"] = std::move(b);
        out[prefix + ".running_mean"] = std::move(m);
        out[prefix + ".running_var"] = std::move(v);
    }
    // Conv weight [out, in, kt, kf] with its fan-in.
    void conv(WeightValues& out, const std::string& name, std::int64_t o, std::int64_t i, std::int64_t kt,
              std::int64_t kf) {
        // The fan-in is per-group input channels times kernel area: 64 x 1 x 1 = 64 for a 1x1
        // 64-to-64 conv and 1 x 3 x 3 = 9 for erb_conv0.
        fan_in(out, name, {o, i, kt, kf}, i * kt * kf);
    }
    // Each layer has 768 = 3 x 256 rows, one block per gate. Layer 0 reads in features; later
    // layers read the previous layer's 256-wide state.
    void gru(WeightValues& out, const std::string& prefix, std::int64_t layers, std::int64_t in) {
        for (std::int64_t l = 0; l < layers; ++l) {
            const std::string s = "_l" + std::to_string(l);
            fan_in(out, prefix + ".weight_ih" + s, {768, l == 0 ? in : 256}, l == 0 ? in : 256);
            fan_in(out, prefix + ".weight_hh" + s, {768, 256}, 256);
            uniform(out, prefix + ".bias_ih" + s, {768}, 0.1f);
            uniform(out, prefix + ".bias_hh" + s, {768}, 0.1f);
        }
    }

private:
    std::mt19937 rng_;
};

// Names and index suffixes match what conv_block in the reference expects. Blocks with a time
// kernel begin at index 1, and grouped blocks carry a 1x1 conv before the batch norm. The same
// seed always reproduces the same weights.
inline WeightValues make_weights(std::uint32_t seed = 2024) {
    WeightValues w;
    WeightMaker m(seed);
    m.conv(w, "enc.erb_conv0.1.weight", 64, 1, 3, 3);
    m.batch_norm(w, "enc.erb_conv0.2", 64);
    for (const char* block : {"enc.erb_conv1", "enc.erb_conv2", "enc.erb_conv3", "enc.df_conv1", "erb_dec.convt3",
                              "erb_dec.convt2", "erb_dec.convt1"}) {
        m.conv(w, std::string(block) + ".0.weight", 64, 1, 1, 3);
        m.conv(w, std::string(block) + ".1.weight", 64, 64, 1, 1);
        m.batch_norm(w, std::string(block) + ".2", 64);
    }
    m.conv(w, "enc.df_conv0.1.weight", 64, 1, 3, 3);
    m.conv(w, "enc.df_conv0.2.weight", 64, 64, 1, 1);
    m.batch_norm(w, "enc.df_conv0.3", 64);
    m.fan_in(w, "enc.df_fc_emb.0.weight", {8, 384, 64}, 384);
    m.fan_in(w, "enc.emb_gru.linear_in.0.weight", {8, 128, 32}, 128);
    m.gru(w, "enc.emb_gru.gru", 1, 256);
    m.fan_in(w, "enc.lsnr_fc.0.weight", {1, 256}, 256);
    m.uniform(w, "enc.lsnr_fc.0.bias", {1}, 0.1f);
    m.fan_in(w, "erb_dec.emb_gru.linear_in.0.weight", {8, 32, 32}, 32);
    m.gru(w, "erb_dec.emb_gru.gru", 2, 256);
    m.fan_in(w, "erb_dec.emb_gru.linear_out.0.weight", {8, 32, 64}, 32);
    for (const char* block : {"erb_dec.conv3p", "erb_dec.conv2p", "erb_dec.conv1p", "erb_dec.conv0p"}) {
        // The 1x1 skip projections are depthwise, one input channel per output, so their fan-in is
        // 1 and the scale is 1.
        m.uniform(w, std::string(block) + ".0.weight", {64, 1, 1, 1}, 1.0f);
        m.batch_norm(w, std::string(block) + ".1", 64);
    }
    m.conv(w, "erb_dec.conv0_out.0.weight", 1, 64, 1, 3);
    m.batch_norm(w, "erb_dec.conv0_out.1", 1);
    m.fan_in(w, "df_dec.df_gru.linear_in.0.weight", {8, 32, 32}, 32);
    m.gru(w, "df_dec.df_gru.gru", 2, 256);
    m.fan_in(w, "df_dec.df_fc_a.0.weight", {1, 256}, 256);
    m.uniform(w, "df_dec.df_fc_a.0.bias", {1}, 0.1f);
    m.fan_in(w, "df_dec.df_out.0.weight", {8, 32, 120}, 32);
    // Each group has 32 input channels, because df_convp splits its 64 input channels into two
    // groups.
    m.conv(w, "df_dec.df_convp.1.weight", 10, 32, 5, 1);
    m.conv(w, "df_dec.df_convp.2.weight", 10, 10, 1, 1);
    m.batch_norm(w, "df_dec.df_convp.3", 10);
    m.uniform(w, "mask.erb_inv_fb", {32, 481}, 0.1f);
    return w;
}

// Copies the float values byte for byte into an F32 tensor of the same name and shape.
inline engine::assets::RawTensor raw_f32(const std::string& name, const NamedWeight& w) {
    engine::assets::RawTensor raw{name, "F32", w.shape, std::vector<std::uint8_t>(w.values.size() * sizeof(float))};
    // A tensor of no values (a zero dimension) has no data to copy.
    if (!raw.bytes.empty()) std::memcpy(raw.bytes.data(), w.values.data(), raw.bytes.size());
    return raw;
}

// Writes "<directory>/deepfilternet2.safetensors" with the architecture metadata.
inline void write_weights(const std::filesystem::path& directory, const WeightValues& weights,
                          const std::string& architecture = "DeepFilterNet2") {
    std::vector<engine::assets::RawTensor> tensors;
    // Tensors are written in the map's name order.
    for (const auto& [name, w] : weights) tensors.push_back(raw_f32(name, w));
    std::map<std::string, std::string> metadata;
    // An empty architecture string leaves the metadata without an architecture entry.
    if (!architecture.empty()) metadata["architecture"] = architecture;
    engine::assets::write_safetensors_file(directory / "deepfilternet2.safetensors", tensors, metadata);
}

}  // namespace korvel_test::dfn2
