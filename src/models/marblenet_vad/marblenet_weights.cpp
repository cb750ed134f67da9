#include "models/marblenet_vad/marblenet_weights.h"

#include <stdexcept>

#include "runtime/weak_object_cache.h"
#include "spec/asset_registry.h"

namespace engine::models::marblenet_vad {
namespace {

std::string block_base(std::size_t block, const char* part, std::int64_t index) {
    return "encoder.encoder." + std::to_string(block) + "." + part + "." + std::to_string(index);
}

std::int64_t same_padding(const MarbleNetJasperBlockConfig& c) { return (c.kernel - 1) * c.dilation / 2; }

MarbleNetConvWeights describe_weight(const assets::TensorInfo& info, const std::string& base, bool use_bias,
                                     assets::TensorSource& source) {
    MarbleNetConvWeights conv;
    conv.weight_name = base + ".weight";
    conv.weight_shape = info.shape;
    conv.out_channels = info.shape[0];
    conv.use_bias = use_bias;
    if (use_bias) {
        source.info(base + ".bias");  // must exist; its shape is checked at upload
        conv.bias_name = base + ".bias";
    }
    return conv;
}

}  // namespace

MarbleNetConvWeights read_marblenet_conv(assets::TensorSource& source, const std::string& base, std::int64_t stride,
                                         std::int64_t dilation, std::int64_t padding, std::int64_t groups,
                                         bool use_bias) {
    const assets::TensorInfo info = source.info(base + ".weight");
    if (info.shape.size() != 3) throw std::runtime_error("conv weight must be 3D at " + base);
    MarbleNetConvWeights conv = describe_weight(info, base, use_bias, source);
    std::int64_t in_channels = 0;
    if (__builtin_mul_overflow(groups, info.shape[1], &in_channels)) {
        throw std::runtime_error("conv weight channel count is out of range at " + base);
    }
    conv.in_channels = in_channels;
    conv.kernel_size = info.shape[2];
    conv.stride = stride;
    conv.dilation = dilation;
    conv.padding = padding;
    conv.groups = groups;
    return conv;
}

MarbleNetConvWeights read_marblenet_linear(assets::TensorSource& source, const std::string& base, bool use_bias) {
    const assets::TensorInfo info = source.info(base + ".weight");
    if (info.shape.size() != 2) throw std::runtime_error("linear weight must be 2D at " + base);
    MarbleNetConvWeights linear = describe_weight(info, base, use_bias, source);
    linear.in_channels = info.shape[1];
    linear.kernel_size = 1;
    return linear;
}

MarbleNetBatchNormWeights read_marblenet_batch_norm(assets::TensorSource& source, const std::string& base) {
    const assets::TensorInfo info = source.info(base + ".weight");
    if (info.shape.size() != 1) throw std::runtime_error("batch norm weight must be 1D at " + base);
    MarbleNetBatchNormWeights bn;
    bn.channels = info.shape[0];
    const std::vector<std::int64_t> shape{bn.channels};
    bn.weight = source.read_f32(base + ".weight", shape);
    bn.bias = source.read_f32(base + ".bias", shape);
    bn.running_mean = source.read_f32(base + ".running_mean", shape);
    bn.running_var = source.read_f32(base + ".running_var", shape);
    return bn;
}

MarbleNetWeights read_marblenet_weights(const std::filesystem::path& weights_path) {
    const MarbleNetPackageFiles files = resolve_marblenet_package_files(weights_path);
    spec::AssetRegistry assets(files.root);
    assets.add_file("weights", files.weights);

    MarbleNetWeights out;
    out.source = assets.tensor_source("weights");
    assets::TensorSource& source = *out.source;
    out.config = parse_marblenet_config(spec::read_json_file(files.config));
    const MarbleNetConfig& config = out.config;
    out.window = source.read_f32("preprocessor.featurizer.window", std::vector<std::int64_t>{config.win_length});
    out.filterbank = source.read_f32("preprocessor.featurizer.fb",
                                     std::vector<std::int64_t>{1, config.n_mels, config.n_fft / 2 + 1});

    out.blocks.resize(config.jasper.size());
    std::int64_t in = config.n_mels;
    for (std::size_t j = 0; j < config.jasper.size(); ++j) {
        const MarbleNetJasperBlockConfig& c = config.jasper[j];
        MarbleNetBlockWeights& block = out.blocks[j];
        block.separable = c.separable;
        if (c.separable) {
            block.separable_repeats.reserve(static_cast<std::size_t>(c.repeat));
            for (std::int64_t m = 0; m < c.repeat; ++m) {
                MarbleNetSeparableWeights repeat;
                repeat.depthwise = read_marblenet_conv(source, block_base(j, "mconv", 5 * m) + ".conv", c.stride,
                                                       c.dilation, same_padding(c), in, false);
                repeat.pointwise =
                    read_marblenet_conv(source, block_base(j, "mconv", 5 * m + 1) + ".conv", 1, 1, 0, 1, false);
                repeat.batch_norm = read_marblenet_batch_norm(source, block_base(j, "mconv", 5 * m + 2));
                block.separable_repeats.push_back(std::move(repeat));
                in = c.filters;
            }
        } else {
            block.repeats.reserve(static_cast<std::size_t>(c.repeat));
            for (std::int64_t m = 0; m < c.repeat; ++m) {
                MarbleNetConvBnWeights repeat;
                repeat.conv = read_marblenet_conv(source, block_base(j, "mconv", 3 * m) + ".conv", c.stride, c.dilation,
                                                  same_padding(c), 1, false);
                repeat.batch_norm = read_marblenet_batch_norm(source, block_base(j, "mconv", 3 * m + 1));
                block.repeats.push_back(std::move(repeat));
            }
        }
        block.has_residual = c.residual;
        if (c.residual) {
            const std::string base = "encoder.encoder." + std::to_string(j) + ".res.0";
            block.residual.conv = read_marblenet_conv(source, base + ".0.conv", 1, 1, 0, 1, false);
            block.residual.batch_norm = read_marblenet_batch_norm(source, base + ".1");
        }
        in = c.filters;
    }
    out.decoder = read_marblenet_linear(source, "decoder.layer0", true);
    return out;
}

std::shared_ptr<const MarbleNetWeights> load_marblenet_weights(const std::filesystem::path& weights_path) {
    static runtime::WeakObjectCache<MarbleNetWeights> cache;
    return cache.get_or_make(runtime::file_cache_key(weights_path),
                             [&] { return read_marblenet_weights(weights_path); });
}

}  // namespace engine::models::marblenet_vad
