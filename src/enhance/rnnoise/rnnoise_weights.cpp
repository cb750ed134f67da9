/*
 * Loads the RNNoise layers from a tensor file onto a newly created backend and builds CPU packs
 * from them. Convolution weights are read to the host and relaid so each convolution is a plain
 * matrix. Dense and GRU projections are added to the weight store by source and tensor name, and a
 * single upload() call follows. After that upload, the GRU hidden weights and every other conv and
 * dense weight are read back from the backend and packed. RnnoiseWeights owns the backend, so its
 * destructor drops the sequence graph and the store before freeing it.
 */
#include "enhance/rnnoise/rnnoise_weights.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "assets/tensor_source_factory.h"
#include "core/backend_selection.h"
#include "enhance/rnnoise/rnnoise_graph.h"

namespace engine::enhance {
namespace {

// Byte size handed to the weight store for its context.
constexpr std::size_t kStoreContextBytes = 16777216;
// Convolution kernel length in frames; the stream session pushes its histories with the same
// value.
constexpr std::int64_t kConvKernel = 3;

}  // namespace

RnnoiseWeights::RnnoiseWeights() = default;

// The backend is owned here and freed last, after the graph and this reference to the store have
// been dropped.
RnnoiseWeights::~RnnoiseWeights() {
    // The graph's plan is freed through the backend, so it goes first.
    sequence_graph.reset();
    store.reset();
    if (backend != nullptr) ggml_backend_free(backend);
}

// The function-local static gives the null case a reference that stays valid for the rest of the
// program.
const RnnoiseConfig& rnnoise_config_of(const RnnoiseWeights* weights) {
    static const RnnoiseConfig defaults;
    return weights != nullptr ? weights->config : defaults;
}

const std::filesystem::path& rnnoise_weight_path_of(const RnnoiseWeights* weights) {
    static const std::filesystem::path empty;
    return weights != nullptr ? weights->path : empty;
}

// The file's tensors are requested with shapes [out, in, kernel] for the weight and [out] for the
// bias.
RnnoiseHostConv rnnoise_read_host_conv(assets::TensorSource& source, const std::string& name, std::int64_t out,
                                       std::int64_t in, std::int64_t kernel) {
    RnnoiseHostConv conv;
    conv.weight = source.read_f32(name + ".weight", std::vector<std::int64_t>{out, in, kernel});
    conv.bias = source.read_f32(name + ".bias", std::vector<std::int64_t>{out});
    conv.out_channels = out;
    conv.in_channels = in;
    conv.kernel_size = kernel;
    return conv;
}

// Moves each value so the inputs of one tap sit side by side. With in 2 and kernel 3, file index 3
// (input 1, tap 0) goes to index 1. A weight whose size is not out * in * kernel throws before
// anything is written.
std::vector<float> rnnoise_conv_relayout(const RnnoiseHostConv& conv) {
    const std::int64_t out = conv.out_channels;
    const std::int64_t in = conv.in_channels;
    const std::int64_t kernel = conv.kernel_size;
    if (static_cast<std::int64_t>(conv.weight.size()) != out * in * kernel) {
        throw std::runtime_error("RNNoise tensor size mismatch: conv weight");
    }
    std::vector<float> relaid(conv.weight.size());
    for (std::int64_t o = 0; o < out; ++o) {
        for (std::int64_t i = 0; i < in; ++i) {
            for (std::int64_t k = 0; k < kernel; ++k) {
                relaid[static_cast<std::size_t>((o * kernel + k) * in + i)] =
                    conv.weight[static_cast<std::size_t>((o * in + i) * kernel + k)];
            }
        }
    }
    return relaid;
}

// The convolution becomes a matrix of out_channels rows by kernel_size * in_channels columns: 128
// × 195 for conv1 with the defaults. The relaid weights and the moved bias are added to the store
// as host data.
RnnoiseConvLayer rnnoise_upload_conv(core::BackendWeightStore& store, RnnoiseHostConv&& conv) {
    RnnoiseHostConv host = std::move(conv);
    RnnoiseConvLayer layer;
    layer.rows = host.out_channels;
    layer.cols = host.kernel_size * host.in_channels;
    layer.in_channels = host.in_channels;
    layer.out_channels = host.out_channels;
    layer.kernel_size = host.kernel_size;
    layer.params.weight =
        store.add_host_weight_f32(nn::TensorShape{layer.rows, layer.cols}, rnnoise_conv_relayout(host));
    layer.params.bias = store.add_host_weight_f32(nn::TensorShape{layer.rows}, std::move(host.bias));
    return layer;
}

// Weight and bias are added to the store from the source by name, with shapes [rows, cols] and
// [rows]; rows become out_features and cols in_features.
RnnoiseDenseLayer rnnoise_load_projection(core::BackendWeightStore& store, assets::TensorSource& source,
                                          const std::string& weight_name, const std::string& bias_name,
                                          std::int64_t rows, std::int64_t cols) {
    RnnoiseDenseLayer layer;
    layer.params.weight = store.add_source_weight_f32(&source, weight_name, {rows, cols});
    layer.params.bias = store.add_source_weight_f32(&source, bias_name, {rows});
    layer.out_features = rows;
    layer.in_features = cols;
    return layer;
}

RnnoiseDenseLayer rnnoise_load_dense(core::BackendWeightStore& store, assets::TensorSource& source,
                                     const std::string& name, std::int64_t out, std::int64_t in) {
    return rnnoise_load_projection(store, source, name + ".weight", name + ".bias", out, in);
}

// Both projections have 3 * hidden_size rows, one block per gate, so gru1 with the defaults maps
// 384 inputs to 1152 rows.
RnnoiseGruLayer rnnoise_load_gru(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                                 std::int64_t input_size, std::int64_t hidden_size) {
    RnnoiseGruLayer layer;
    layer.input_projection = rnnoise_load_projection(store, source, name + ".weight_ih_l0", name + ".bias_ih_l0",
                                                     3 * hidden_size, input_size);
    layer.hidden_projection = rnnoise_load_projection(store, source, name + ".weight_hh_l0", name + ".bias_hh_l0",
                                                      3 * hidden_size, hidden_size);
    layer.input_size = input_size;
    layer.hidden_size = hidden_size;
    return layer;
}

// Both tensors must exist, be F32 and match the shape: ne[0], ggml's innermost dimension, must
// equal cols, and the element counts must be rows * cols and rows. Otherwise it throws. The values
// are copied back from the backend, so the store must already be uploaded.
RnnoiseDensePack rnnoise_pack_dense(const nn::WeightAndBias& params, std::int64_t rows, std::int64_t cols) {
    const ggml_tensor* weight = params.weight.tensor;
    const ggml_tensor* bias = params.bias.has_value() ? params.bias->tensor : nullptr;
    if (weight == nullptr || bias == nullptr || weight->type != GGML_TYPE_F32 || bias->type != GGML_TYPE_F32 ||
        !ggml_is_contiguous(weight) || weight->ne[0] != cols || ggml_nelements(weight) != rows * cols ||
        ggml_nelements(bias) != rows) {
        throw std::runtime_error("RNNoise tensor size mismatch: dense weight");
    }
    std::vector<float> w(static_cast<std::size_t>(rows * cols));
    std::vector<float> b(static_cast<std::size_t>(rows));
    ggml_backend_tensor_get(weight, w.data(), 0, w.size() * sizeof(float));
    ggml_backend_tensor_get(bias, b.data(), 0, b.size() * sizeof(float));
    return RnnoiseDensePack(w.data(), b.data(), rows, cols);
}

// Order matters: every layer is added to the store, the store uploads once, and only then are
// values read back from the backend for packing. The source is released right after the upload.
std::shared_ptr<RnnoiseWeights> rnnoise_load_weights(const std::filesystem::path& path,
                                                     const runtime::BackendOptions& options) {
    std::shared_ptr<assets::TensorSource> source = assets::open_tensor_source(path);
    auto weights = std::make_shared<RnnoiseWeights>();
    weights->path = path;
    weights->backend = core::create_backend(options);
    // The caller's thread count holds for every graph computed on this backend.
    if (options.threads > 0) core::set_cpu_backend_threads(weights->backend, options.threads);
    weights->backend_kind = core::backend_kind_of(weights->backend);
    weights->store = std::make_shared<core::BackendWeightStore>(
        weights->backend, static_cast<std::int32_t>(weights->backend_kind), "RNNoise", kStoreContextBytes);

    const RnnoiseConfig& c = weights->config;
    weights->conv1 = rnnoise_upload_conv(
        *weights->store, rnnoise_read_host_conv(*source, "conv1", c.conv1_channels, c.input_size, kConvKernel));
    weights->conv2 = rnnoise_upload_conv(
        *weights->store, rnnoise_read_host_conv(*source, "conv2", c.conv2_channels, c.conv1_channels, kConvKernel));
    weights->gru1 = rnnoise_load_gru(*weights->store, *source, "gru1", c.conv2_channels, c.gru_size);
    weights->gru2 = rnnoise_load_gru(*weights->store, *source, "gru2", c.gru_size, c.gru_size);
    weights->gru3 = rnnoise_load_gru(*weights->store, *source, "gru3", c.gru_size, c.gru_size);
    // Both heads read the conv2 output and the three GRU states together: 384 + 3 × 384 = 1536
    // columns with the defaults.
    const std::int64_t cat = c.conv2_channels + 3 * c.gru_size;
    weights->dense_out = rnnoise_load_dense(*weights->store, *source, "dense_out", c.band_count, cat);
    weights->vad_dense = rnnoise_load_dense(*weights->store, *source, "vad_dense", 1, cat);
    weights->store->upload();
    source->release();
    // Only the hidden projections get the GRU pack; the input projections are packed as dense
    // layers further down.
    for (RnnoiseGruLayer* gru : {&weights->gru1, &weights->gru2, &weights->gru3}) {
        const ggml_tensor* w = gru->hidden_projection.params.weight.tensor;
        std::vector<float> values(static_cast<std::size_t>(ggml_nelements(w)));
        ggml_backend_tensor_get(w, values.data(), 0, values.size() * sizeof(float));
        gru->hidden_pack = rnnoise_pack_gru_weights(values);
    }
    for (RnnoiseConvLayer* conv : {&weights->conv1, &weights->conv2}) {
        conv->packed = rnnoise_pack_dense(conv->params, conv->rows, conv->cols);
    }
    for (RnnoiseDenseLayer* dense : {&weights->gru1.input_projection, &weights->gru2.input_projection,
                                     &weights->gru3.input_projection, &weights->dense_out, &weights->vad_dense}) {
        dense->packed = rnnoise_pack_dense(dense->params, dense->out_features, dense->in_features);
    }
    return weights;
}

}  // namespace engine::enhance
