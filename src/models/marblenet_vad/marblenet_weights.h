// The MarbleNet checkpoint as the runtime sees it: the configuration, the open
// tensor source, the featurizer's window and mel filterbank, and for every
// Jasper block the names, shapes and geometry of its convolutions with their
// batch-norm values. Convolution weights stay in the source until a session
// uploads them. One record is shared by every model loaded from a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assets/tensor_source.h"
#include "models/marblenet_vad/marblenet_config.h"

namespace engine::models::marblenet_vad {

// One convolution's channels and frame geometry (a linear layer is a
// convolution of kernel 1). Groups: 1 regular, in_channels depthwise.
struct MarbleNetConvLayout {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    std::int64_t stride = 1;
    std::int64_t dilation = 1;
    std::int64_t padding = 0;  // zero frames on each side
    std::int64_t groups = 1;
    bool use_bias = false;
};

struct MarbleNetConvWeights : MarbleNetConvLayout {
    std::string weight_name;
    std::vector<std::int64_t> weight_shape;  // conv [out, in / groups, kernel]; linear [out, in]
    std::optional<std::string> bias_name;    // present exactly when use_bias
};

struct MarbleNetBatchNormWeights {
    std::int64_t channels = 0;
    std::vector<float> weight;
    std::vector<float> bias;
    std::vector<float> running_mean;
    std::vector<float> running_var;
};

struct MarbleNetSeparableWeights {
    MarbleNetConvWeights depthwise;
    MarbleNetConvWeights pointwise;
    MarbleNetBatchNormWeights batch_norm;
};

struct MarbleNetConvBnWeights {
    MarbleNetConvWeights conv;
    MarbleNetBatchNormWeights batch_norm;
};

struct MarbleNetBlockWeights {
    bool separable = false;
    std::vector<MarbleNetSeparableWeights> separable_repeats;
    std::vector<MarbleNetConvBnWeights> repeats;
    bool has_residual = false;
    MarbleNetConvBnWeights residual;
};

struct MarbleNetWeights {
    MarbleNetConfig config;
    std::shared_ptr<assets::TensorSource> source;
    std::vector<float> window;      // win_length values
    std::vector<float> filterbank;  // [n_mels, n_fft / 2 + 1], row-major
    std::vector<MarbleNetBlockWeights> blocks;
    MarbleNetConvWeights decoder;  // decoder.layer0, linear with bias
};

// Base names of a block's encoder tensors: module `index` of its mconv list
// ("encoder.encoder.<block>.mconv.<index>") and its residual branch
// ("encoder.encoder.<block>.res.0"). Each repeat spans a fixed number of mconv
// modules (separable: depthwise, pointwise, batch norm and two without
// tensors; regular: convolution, batch norm and one without tensors).
std::string marblenet_mconv_base(std::size_t block, std::int64_t index);
std::string marblenet_residual_base(std::size_t block);
constexpr std::int64_t marblenet_repeat_modules(bool separable) { return separable ? 5 : 3; }

MarbleNetConvWeights read_marblenet_conv(assets::TensorSource& source, const std::string& base, std::int64_t stride,
                                         std::int64_t dilation, std::int64_t padding, std::int64_t groups,
                                         bool use_bias);
MarbleNetConvWeights read_marblenet_linear(assets::TensorSource& source, const std::string& base, bool use_bias);
MarbleNetBatchNormWeights read_marblenet_batch_norm(assets::TensorSource& source, const std::string& base);

// A new record read from the package of a weights file.
MarbleNetWeights read_marblenet_weights(const std::filesystem::path& weights_path);
// The shared record of a weights file: the live one when some model still
// holds it, else a new one.
std::shared_ptr<const MarbleNetWeights> load_marblenet_weights(const std::filesystem::path& weights_path);

}  // namespace engine::models::marblenet_vad
