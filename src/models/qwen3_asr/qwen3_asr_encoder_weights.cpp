/*
 * Declares every audio-encoder weight by name and expected shape in a backend weight store,
 * generates the sinusoidal positional table on the host, then uploads the whole store at once.
 * Names start from a tower prefix chosen by flat_layout, and the projector's prefix and layer
 * names also differ between the two layouts. Each matrix's storage type is checked by
 * check_matrix_type through the declarer. The returned weights own the store through a shared
 * pointer, so the graph keeps it alive while it holds the weights.
 */
#include "models/qwen3_asr/qwen3_asr_encoder_weights.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "models/qwen3_asr/qwen3_asr_weight_declarer.h"

namespace engine::models::qwen3_asr {
namespace {

constexpr std::size_t kStoreMetadataBytes = 32u * 1024u * 1024u;

// The matrix types both the convolution and the matrix-product paths take:
// plain floats, or a quantised type ggml can expand to floats.
void check_matrix_type(const nn::LogicalTensor& tensor, const std::string& name) {
    const ggml_type type = tensor.tensor->type;
    // I32 is rejected explicitly, along with any type that cannot be converted to F32.
    if (type == GGML_TYPE_I32 || !nn::is_f32_convertible_type(type)) {
        throw std::runtime_error("Qwen3 ASR audio encoder weight " + name + " has unsupported storage type " +
                                 ggml_type_name(type));
    }
}

}  // namespace

std::int64_t qwen3_asr_conv_output_rows(std::int64_t num_mel_bins) {
    // Applies ceil(n/2) three times, matching the mel rows left after the three stride-2
    // convolutions; for example, 128 mel bins give 64, 32, then 16.
    return (((num_mel_bins + 1) / 2 + 1) / 2 + 1) / 2;
}

std::string qwen3_asr_audio_tower_prefix(bool flat_layout) {
    return flat_layout ? "model.audio_tower" : "thinker.audio_tower";
}

std::vector<float> qwen3_asr_sinusoid_table(std::int64_t length, std::int64_t channels) {
    if (channels % 2 != 0) throw std::runtime_error("Qwen3 ASR audio positional embedding requires even channel count");
    // The frequency step divides by half - 1: two channels would divide by zero.
    if (channels < 4) throw std::runtime_error("Qwen3 ASR audio positional embedding requires at least 4 channels");
    if (length < 0) throw std::runtime_error("Qwen3 ASR audio positional embedding requires a non-negative length");
    const std::int64_t half = channels / 2;
    // Inverse frequencies run geometrically from 1 at j = 0 down to 1/10000 at j = half - 1.
    const double increment = std::log(10000.0) / static_cast<double>(half - 1);
    std::vector<double> inverse(static_cast<std::size_t>(half));
    for (std::int64_t j = 0; j < half; ++j)
        inverse[static_cast<std::size_t>(j)] = std::exp(-static_cast<double>(j) * increment);
    // The table is row-major: row p holds sin(p × inverse_j) in its first half and cos in its
    // second. With 4 channels the inverses are {1, 0.0001}, so row 1 is {sin 1, sin 0.0001, cos 1,
    // cos 0.0001}. Length 0 gives an empty table.
    std::vector<float> table(static_cast<std::size_t>(length * channels));
    for (std::int64_t p = 0; p < length; ++p) {
        float* row = table.data() + p * channels;
        for (std::int64_t j = 0; j < half; ++j) {
            const double angle = static_cast<double>(p) * inverse[static_cast<std::size_t>(j)];
            row[j] = static_cast<float>(std::sin(angle));
            row[half + j] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

std::shared_ptr<Qwen3ASRAudioEncoderWeights> load_qwen3_asr_audio_encoder_weights(
    const Qwen3ASRAssets& assets, ggml_backend_t backend, std::int32_t backend_kind,
    assets::TensorStorageType weight_type) {
    const Qwen3ASRAudioConfig& audio = assets.config.audio;
    // Sizes are validated before any name or shape is derived from them.
    validate_qwen3_asr_audio_sizes(audio);
    if (!assets.weights) throw std::runtime_error("Qwen3 ASR audio encoder requires a weight source");

    auto weights = std::make_shared<Qwen3ASRAudioEncoderWeights>();
    weights->store = std::make_shared<core::BackendWeightStore>(backend, backend_kind, kQwen3ASREncoderStoreName,
                                                                kStoreMetadataBytes);
    Qwen3ASRWeightDeclarer declare(*weights->store, assets.weights.get(), weight_type, check_matrix_type);

    const std::string tower = qwen3_asr_audio_tower_prefix(assets.config.flat_layout);
    const std::int64_t hidden = audio.downsample_hidden_size;
    const std::int64_t width = audio.d_model;
    const std::int64_t ffn = audio.encoder_ffn_dim;
    // Convolution weights are {out, in, 3, 3}, the shape the graph's direct CPU convolution checks
    // again.
    weights->conv2d1_weight = declare.matrix(tower + ".conv2d1.weight", {hidden, 1, 3, 3});
    weights->conv2d1_bias = declare.vector(tower + ".conv2d1.bias", hidden);
    weights->conv2d2_weight = declare.matrix(tower + ".conv2d2.weight", {hidden, hidden, 3, 3});
    weights->conv2d2_bias = declare.vector(tower + ".conv2d2.bias", hidden);
    weights->conv2d3_weight = declare.matrix(tower + ".conv2d3.weight", {hidden, hidden, 3, 3});
    weights->conv2d3_bias = declare.vector(tower + ".conv2d3.bias", hidden);
    // The input size hidden × rows must equal the flattened per-token features the graph builds
    // after its convolutions.
    weights->conv_out_weight =
        declare.matrix(tower + ".conv_out.weight", {width, hidden * qwen3_asr_conv_output_rows(audio.num_mel_bins)});

    weights->layers.reserve(static_cast<std::size_t>(audio.encoder_layers));
    // Layers are numbered from 0, and each name is built from the tower prefix.
    for (std::int64_t i = 0; i < audio.encoder_layers; ++i) {
        const std::string l = tower + ".layers." + std::to_string(i);
        Qwen3ASRAudioEncoderLayerWeights layer;
        layer.self_attn_layer_norm_weight = declare.vector(l + ".self_attn_layer_norm.weight", width);
        layer.self_attn_layer_norm_bias = declare.vector(l + ".self_attn_layer_norm.bias", width);
        layer.q_proj_weight = declare.matrix(l + ".self_attn.q_proj.weight", {width, width});
        layer.q_proj_bias = declare.vector(l + ".self_attn.q_proj.bias", width);
        layer.k_proj_weight = declare.matrix(l + ".self_attn.k_proj.weight", {width, width});
        layer.k_proj_bias = declare.vector(l + ".self_attn.k_proj.bias", width);
        layer.v_proj_weight = declare.matrix(l + ".self_attn.v_proj.weight", {width, width});
        layer.v_proj_bias = declare.vector(l + ".self_attn.v_proj.bias", width);
        layer.out_proj_weight = declare.matrix(l + ".self_attn.out_proj.weight", {width, width});
        layer.out_proj_bias = declare.vector(l + ".self_attn.out_proj.bias", width);
        layer.final_layer_norm_weight = declare.vector(l + ".final_layer_norm.weight", width);
        layer.final_layer_norm_bias = declare.vector(l + ".final_layer_norm.bias", width);
        layer.fc1_weight = declare.matrix(l + ".fc1.weight", {ffn, width});
        layer.fc1_bias = declare.vector(l + ".fc1.bias", ffn);
        layer.fc2_weight = declare.matrix(l + ".fc2.weight", {width, ffn});
        layer.fc2_bias = declare.vector(l + ".fc2.bias", width);
        weights->layers.push_back(layer);
    }

    weights->ln_post_weight = declare.vector(tower + ".ln_post.weight", width);
    weights->ln_post_bias = declare.vector(tower + ".ln_post.bias", width);
    const bool flat = assets.config.flat_layout;
    // The flat layout keeps the projector outside the tower, under different linear names.
    const std::string projector = flat ? "model.multi_modal_projector" : tower;
    const std::string proj1 = projector + (flat ? ".linear_1" : ".proj1");
    const std::string proj2 = projector + (flat ? ".linear_2" : ".proj2");
    weights->proj1_weight = declare.matrix(proj1 + ".weight", {width, width});
    weights->proj1_bias = declare.vector(proj1 + ".bias", width);
    weights->proj2_weight = declare.matrix(proj2 + ".weight", {audio.output_dim, width});
    weights->proj2_bias = declare.vector(proj2 + ".bias", audio.output_dim);

    // The positional embedding is generated rather than read, with max_source_positions rows of
    // width d_model; the graph views the first conv_frames rows of it.
    weights->positional_embedding =
        weights->store->add_host_weight_f32(nn::TensorShape{audio.max_source_positions, width},
                                            qwen3_asr_sinusoid_table(audio.max_source_positions, width));
    // The upload comes after every declaration, so all weights reach the backend in one step
    // before the weights are returned.
    weights->store->upload();
    return weights;
}

}  // namespace engine::models::qwen3_asr
