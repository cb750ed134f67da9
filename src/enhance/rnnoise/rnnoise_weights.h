// RNNoise weights: the fixed layer sizes, the layer records the graphs read,
// and the loading steps that place all 22 tensors of a weight file into one
// F32 backend buffer.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assets/tensor_source.h"
#include "enhance/rnnoise/rnnoise_dense_pack.h"
#include "enhance/rnnoise/rnnoise_gru_pack.h"
#include "core/backend_weight_store.h"
#include "nn/logical_tensor.h"
#include "runtime/backend_options.h"

namespace engine::enhance {

class RnnoiseSequenceGraph;

struct RnnoiseConfig {
    std::int64_t input_size = 65;
    std::int64_t conv1_channels = 128;
    std::int64_t conv2_channels = 384;
    std::int64_t gru_size = 384;
    std::int64_t band_count = 32;
};

struct RnnoiseDenseLayer {
    nn::WeightAndBias params;  // weight [out, in], bias [out]
    std::int64_t out_features = 0;
    std::int64_t in_features = 0;
    // The same weight and bias laid out for the frame-batched products (made
    // after the upload).
    RnnoiseDensePack packed;
};

// A causal convolution over frames evaluated as a linear layer over the last
// kernel_size input frames, oldest first: column k * in_channels + i holds tap
// k of input channel i.
struct RnnoiseConvLayer {
    nn::WeightAndBias params;  // weight [out, kernel * in], bias [out]
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    RnnoiseDensePack packed;  // as in RnnoiseDenseLayer
};

// Rows of both projections are three blocks of hidden_size: reset, update, candidate.
struct RnnoiseGruLayer {
    RnnoiseDenseLayer input_projection;
    RnnoiseDenseLayer hidden_projection;
    std::int64_t input_size = 0;
    std::int64_t hidden_size = 0;
    // The hidden weights in a smaller exact form for the per-frame products
    // (made after the upload), or kind F32 when they have none.
    RnnoiseGruPack hidden_pack;
};

// A convolution as stored in the file, [out][in][kernel], before re-layout.
struct RnnoiseHostConv {
    std::vector<float> weight;
    std::vector<float> bias;
    std::int64_t out_channels = 0;
    std::int64_t in_channels = 0;
    std::int64_t kernel_size = 0;
};

struct RnnoiseWeights {
    RnnoiseConfig config;
    std::filesystem::path path;
    ggml_backend_t backend = nullptr;  // owned
    runtime::BackendKind backend_kind = runtime::BackendKind::Cpu;
    std::shared_ptr<core::BackendWeightStore> store;
    RnnoiseConvLayer conv1;
    RnnoiseConvLayer conv2;
    RnnoiseGruLayer gru1;
    RnnoiseGruLayer gru2;
    RnnoiseGruLayer gru3;
    RnnoiseDenseLayer dense_out;
    RnnoiseDenseLayer vad_dense;
    // Built on demand for whole-signal runs; replaced when a longer chunk is needed.
    std::unique_ptr<RnnoiseSequenceGraph> sequence_graph;

    RnnoiseWeights();
    ~RnnoiseWeights();
    RnnoiseWeights(const RnnoiseWeights&) = delete;
    RnnoiseWeights& operator=(const RnnoiseWeights&) = delete;
};

// The weights' configuration, or the fixed defaults for a null pointer.
const RnnoiseConfig& rnnoise_config_of(const RnnoiseWeights* weights);
// The weights' path, or an empty path for a null pointer.
const std::filesystem::path& rnnoise_weight_path_of(const RnnoiseWeights* weights);

RnnoiseHostConv rnnoise_read_host_conv(assets::TensorSource& source, const std::string& name, std::int64_t out,
                                       std::int64_t in, std::int64_t kernel);
// [out][in][kernel] -> [out][kernel][in].
std::vector<float> rnnoise_conv_relayout(const RnnoiseHostConv& conv);
RnnoiseConvLayer rnnoise_upload_conv(core::BackendWeightStore& store, RnnoiseHostConv&& conv);
RnnoiseDenseLayer rnnoise_load_dense(core::BackendWeightStore& store, assets::TensorSource& source,
                                     const std::string& name, std::int64_t out, std::int64_t in);
RnnoiseDenseLayer rnnoise_load_projection(core::BackendWeightStore& store, assets::TensorSource& source,
                                          const std::string& weight_name, const std::string& bias_name,
                                          std::int64_t rows, std::int64_t cols);
RnnoiseGruLayer rnnoise_load_gru(core::BackendWeightStore& store, assets::TensorSource& source, const std::string& name,
                                 std::int64_t input_size, std::int64_t hidden_size);

// The uploaded weight [rows, cols] and bias [rows] read back and packed.
RnnoiseDensePack rnnoise_pack_dense(const nn::WeightAndBias& params, std::int64_t rows, std::int64_t cols);

// Loads the weights onto a new backend; the file is not kept open.
std::shared_ptr<RnnoiseWeights> rnnoise_load_weights(const std::filesystem::path& path,
                                                     const runtime::BackendOptions& options);

}  // namespace engine::enhance
