/*
 * Generates a seeded random GTCRN weight set shaped for the plain reference network. It can write
 * the set as one safetensors file, as two safetensors shards with an index, or as a GGUF file. A
 * Generator draws every tensor from one mt19937 stream in call order, so the seed and the order of
 * calls in make_gtcrn_test_weights fix every value. Reordering or adding a call shifts all later
 * tensors.
 */
#include "support/gtcrn_test_weights.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "assets/gguf_writer.h"
#include "assets/safetensors_format.h"

namespace engine::test {
namespace {

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    // Uniform in [centre - spread, centre + spread].
    void add(const std::string& name, std::vector<std::int64_t> shape, float spread, float centre = 0.0f) {
        // An empty shape gives count 1; values are drawn in order from the shared stream.
        std::int64_t count = 1;
        for (std::int64_t d : shape) count *= d;
        std::uniform_real_distribution<float> dist(centre - spread, centre + spread);
        GTCRNTestTensor t;
        t.shape = std::move(shape);
        t.values.resize(static_cast<std::size_t>(count));
        for (float& v : t.values) v = dist(rng_);
        // A repeated name replaces the earlier tensor.
        weights_[name] = std::move(t);
    }

    void conv(const std::string& prefix, bool stream, std::int64_t out, std::int64_t in, std::int64_t kh,
              std::int64_t kw) {
        // Spread is 1 / sqrt(fan-in); the depthwise 3 x 3 kernel with one input channel gets 1/3.
        add(prefix + (stream ? ".__stream_weight" : ".weight"), {out, in, kh, kw},
            1.0f / std::sqrt(static_cast<float>(in * kh * kw)));
        add(prefix + ".bias", {out}, 0.1f);
    }
    void bn(const std::string& prefix, std::int64_t channels) {
        // Scales fall in [0.7, 1.3] and biases in [-0.1, 0.1].
        add(prefix + ".__bn_scale", {channels}, 0.3f, 1.0f);
        add(prefix + ".__bn_bias", {channels}, 0.1f);
    }
    // Slopes fall in [0.1, 0.4].
    void slope(const std::string& name) { add(name, {1}, 0.15f, 0.25f); }
    // Weights stack the three gates as 3 * hidden rows, the layout the reference GRU step reads.
    void gru(const std::string& prefix, std::int64_t input, std::int64_t hidden) {
        const float s = 1.0f / std::sqrt(static_cast<float>(hidden));
        add(prefix + ".weight_ih_l0", {3 * hidden, input}, s);
        add(prefix + ".bias_ih_l0", {3 * hidden}, s);
        add(prefix + ".weight_hh_l0", {3 * hidden, hidden}, s);
        add(prefix + ".bias_hh_l0", {3 * hidden}, s);
    }
    void linear(const std::string& prefix, std::int64_t out, std::int64_t in) {
        add(prefix + ".weight", {out, in}, 1.0f / std::sqrt(static_cast<float>(in)));
        add(prefix + ".bias", {out}, 0.1f);
    }
    void conv_block(const std::string& prefix, bool stream, std::int64_t in, std::int64_t out, std::int64_t groups,
                    bool last) {
        // in / groups is the per-group input count: 16 channels in 2 groups give 8.
        conv(prefix + ".conv", stream, out, in / groups, 1, 5);
        bn(prefix + ".bn", out);
        // The last block gets no slope; the reference ends it in tanh.
        if (!last) slope(prefix + ".act.weight");
    }
    void gt_block(const std::string& prefix, bool stream) {
        // 24 inputs are the 8 transformed channels tripled by the reference's sfe step.
        conv(prefix + ".point_conv1", stream, 16, 24, 1, 1);
        bn(prefix + ".point_bn1", 16);
        slope(prefix + ".point_act.weight");
        conv(prefix + ".depth_conv", stream, 16, 1, 3, 3);
        bn(prefix + ".depth_bn", 16);
        slope(prefix + ".depth_act.weight");
        conv(prefix + ".point_conv2", stream, 8, 16, 1, 1);
        bn(prefix + ".point_bn2", 8);
        gru(prefix + ".tra.att_gru", 8, 16);
        linear(prefix + ".tra.att_fc", 8, 16);
    }
    void dpgrnn(const std::string& prefix) {
        for (const char* r : {"rnn1", "rnn2", "rnn1_reverse", "rnn2_reverse"}) gru(prefix + ".intra_rnn." + r, 8, 4);
        linear(prefix + ".intra_fc", 16, 16);
        add(prefix + ".intra_ln.weight", {33, 16}, 0.2f, 1.0f);
        add(prefix + ".intra_ln.bias", {33, 16}, 0.1f);
        for (const char* r : {"rnn1", "rnn2"}) gru(prefix + ".inter_rnn." + r, 8, 8);
        linear(prefix + ".inter_fc", 16, 16);
        add(prefix + ".inter_ln.weight", {33, 16}, 0.2f, 1.0f);
        add(prefix + ".inter_ln.bias", {33, 16}, 0.1f);
    }

    // Moves the map out, leaving the generator without weights.
    GTCRNTestWeights take() { return std::move(weights_); }

private:
    std::mt19937 rng_;
    GTCRNTestWeights weights_;
};

std::vector<std::uint8_t> bytes_of(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    // The guard skips memcpy for an empty vector; the bytes are the host's float representation.
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace

GTCRNTestWeights make_gtcrn_test_weights(std::uint32_t seed) {
    Generator g(seed);
    // Band matrices: non-negative weights summing to about one per band.
    g.add("erb.erb_fc.weight", {64, 192}, 1.0f / 192.0f, 1.0f / 192.0f * 3.0f);
    g.add("erb.ierb_fc.weight", {192, 64}, 1.0f / 64.0f, 1.0f / 64.0f);
    g.conv_block("encoder.en_convs.0", false, 9, 16, 1, false);
    g.conv_block("encoder.en_convs.1", false, 16, 16, 2, false);
    for (int i = 2; i < 5; ++i) g.gt_block("encoder.en_convs." + std::to_string(i), false);
    g.dpgrnn("dpgrnn1");
    g.dpgrnn("dpgrnn2");
    for (int i = 0; i < 3; ++i) g.gt_block("decoder.de_convs." + std::to_string(i), true);
    g.conv_block("decoder.de_convs.3", true, 16, 16, 2, false);
    g.conv_block("decoder.de_convs.4", true, 16, 2, 1, true);
    return g.take();
}

std::vector<assets::RawTensor> gtcrn_raw_tensors(const GTCRNTestWeights& weights) {
    std::vector<assets::RawTensor> tensors;
    for (const auto& [name, t] : weights) tensors.push_back({name, "F32", t.shape, bytes_of(t.values)});
    return tensors;
}

std::filesystem::path write_gtcrn_safetensors(const GTCRNTestWeights& weights, const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / "gtcrn.safetensors";
    assets::write_safetensors_file(path, gtcrn_raw_tensors(weights));
    return path;
}

std::filesystem::path write_gtcrn_sharded(const GTCRNTestWeights& weights, const std::filesystem::path& dir) {
    const std::filesystem::path root = dir / "sharded";
    std::filesystem::create_directories(root);
    std::vector<assets::RawTensor> shards[2];
    std::string map;
    std::size_t i = 0;
    for (assets::RawTensor& t : gtcrn_raw_tensors(weights)) {
        // Tensors alternate between the two shards in the map's iteration order; shard 0 is
        // written as model-00001-of-00002.safetensors.
        const std::size_t shard = i++ % 2;
        const std::string file = "model-0000" + std::to_string(shard + 1) + "-of-00002.safetensors";
        map += (map.empty() ? "" : ", ") + std::string("\"") + t.name + "\": \"" + file + "\"";
        shards[shard].push_back(std::move(t));
    }
    for (std::size_t s = 0; s < 2; ++s) {
        assets::write_safetensors_file(root / ("model-0000" + std::to_string(s + 1) + "-of-00002.safetensors"),
                                       shards[s]);
    }
    const std::filesystem::path index = root / "model.safetensors.index.json";
    // The index names each tensor's shard file; total_size is written as 0.
    std::ofstream(index) << R"({"metadata": {"total_size": 0}, "weight_map": {)" << map << "}}";
    return index;
}

std::filesystem::path write_gtcrn_gguf(const GTCRNTestWeights& weights, const std::filesystem::path& dir) {
    const std::filesystem::path source = dir / "gguf_source.safetensors";
    assets::write_safetensors_file(source, gtcrn_raw_tensors(weights));
    const std::filesystem::path path = dir / "gtcrn.gguf";
    // The intermediate safetensors file exists only for the conversion and is removed after it.
    assets::convert_to_gguf(source, path, assets::TensorStorageType::native, true, false);
    std::filesystem::remove(source);
    return path;
}

}  // namespace engine::test
