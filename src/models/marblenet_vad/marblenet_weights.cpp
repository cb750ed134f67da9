/*
 * Reads a MarbleNet package into a MarbleNetWeights record. The featurizer window, the filterbank
 * and every batch norm are read as floats, while each convolution and the decoder are described
 * only by tensor name, shape and geometry. read_marblenet_weights walks the configured Jasper
 * blocks in order and carries the running input channel count from one convolution to the next. It
 * checks each tensor against the configuration as soon as it is read, and calls
 * check_marblenet_left_out on the names that one more repeat, residual or block would use.
 * load_marblenet_weights shares one record per file through a function-local weak cache.
 */
#include "models/marblenet_vad/marblenet_weights.h"

#include <stdexcept>

#include "models/marblenet_vad/marblenet_checkpoint_fit.h"
#include "runtime/weak_object_cache.h"
#include "spec/asset_registry.h"

namespace engine::models::marblenet_vad {
namespace {

// Fills the fields shared by convolutions and linear layers: out_channels is the weight's first
// dimension, and callers have already checked the rank, so shape[0] exists. Input channels, kernel
// and geometry are left to the caller.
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

// Example: block 2, index 6 gives "encoder.encoder.2.mconv.6", which in a separable block is the
// pointwise conv of repeat 1 (5 × 1 + 1).
std::string marblenet_mconv_base(std::size_t block, std::int64_t index) {
    return "encoder.encoder." + std::to_string(block) + ".mconv." + std::to_string(index);
}

std::string marblenet_residual_base(std::size_t block) { return "encoder.encoder." + std::to_string(block) + ".res.0"; }

MarbleNetConvWeights read_marblenet_conv(assets::TensorSource& source, const std::string& base, std::int64_t stride,
                                         std::int64_t dilation, std::int64_t padding, std::int64_t groups,
                                         bool use_bias) {
    // Only the tensor's metadata is taken here; the weight values stay in the source.
    const assets::TensorInfo info = source.info(base + ".weight");
    if (info.shape.size() != 3) throw std::runtime_error("conv weight must be 3D at " + base);
    MarbleNetConvWeights conv = describe_weight(info, base, use_bias, source);
    std::int64_t in_channels = 0;
    // The weight's second dimension is in_channels / groups, so the full input count is groups
    // times it. For a depthwise weight [64, 1, k] with groups 64 this gives 64. The checked
    // multiply throws when the product does not fit in int64.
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

// A linear layer is kept as a kernel-1 convolution with the default stride, dilation, padding and
// groups, and its weight is [out, in].
MarbleNetConvWeights read_marblenet_linear(assets::TensorSource& source, const std::string& base, bool use_bias) {
    const assets::TensorInfo info = source.info(base + ".weight");
    if (info.shape.size() != 2) throw std::runtime_error("linear weight must be 2D at " + base);
    MarbleNetConvWeights linear = describe_weight(info, base, use_bias, source);
    linear.in_channels = info.shape[1];
    linear.kernel_size = 1;
    return linear;
}

// Unlike convolutions, batch-norm values are copied out now. The channel count comes from the 1D
// weight, and all four vectors are requested with that same one-dimensional shape.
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

// The configuration is parsed before any encoder tensor is read because every expected shape comes
// from it. The tensor source is kept in the record so that convolution weights can be uploaded by
// name later.
MarbleNetWeights read_marblenet_weights(const std::filesystem::path& weights_path) {
    const MarbleNetPackageFiles files = resolve_marblenet_package_files(weights_path);
    spec::AssetRegistry assets(files.root);
    assets.add_file("weights", files.weights);

    MarbleNetWeights out;
    out.source = assets.tensor_source("weights");
    assets::TensorSource& source = *out.source;
    out.config = parse_marblenet_config(spec::read_json_file(files.config));
    const MarbleNetConfig& config = out.config;
    // The filterbank is requested as [1, n_mels, n_fft / 2 + 1]; for example, n_fft 512 gives 257
    // frequency bins.
    out.window = source.read_f32("preprocessor.featurizer.window", std::vector<std::int64_t>{config.win_length});
    out.filterbank = source.read_f32("preprocessor.featurizer.fb",
                                     std::vector<std::int64_t>{1, config.n_mels, config.n_fft / 2 + 1});

    // Every convolution is checked against the configuration as it is read;
    // `in` is the running channel count and the key that set it.
    out.blocks.resize(config.jasper.size());
    // The first block's input is the mel features, so the running count starts at n_mels.
    MarbleNetConfigured in{"n_mels", config.n_mels};
    for (std::size_t j = 0; j < config.jasper.size(); ++j) {
        const MarbleNetJasperBlockConfig& c = config.jasper[j];
        const std::string key = "jasper[" + std::to_string(j) + "].";
        const MarbleNetConfigured filters{key + "filters", c.filters};
        const MarbleNetConfigured kernel{key + "kernel", c.kernel};
        // The residual branch takes the block's input rather than the last repeat's output, so the
        // count at block entry is saved before the repeats overwrite `in`.
        const MarbleNetConfigured block_in = in;
        MarbleNetBlockWeights& block = out.blocks[j];
        block.separable = c.separable;
        // Repeat m starts at mconv index step * m. In a separable block (step 5), repeat 1 uses
        // depthwise 5, pointwise 6 and batch norm 7.
        const std::int64_t step = marblenet_repeat_modules(c.separable);
        if (c.separable) {
            block.separable_repeats.reserve(static_cast<std::size_t>(c.repeat));
            for (std::int64_t m = 0; m < c.repeat; ++m) {
                MarbleNetSeparableWeights repeat;
                // Groups equals the incoming channel count, so each input channel gets its own
                // filter. Every repeat receives the block's stride, dilation and padding.
                repeat.depthwise = read_marblenet_conv(source, marblenet_mconv_base(j, step * m) + ".conv", c.stride,
                                                       c.dilation, marblenet_block_padding(c), in.value, false);
                check_marblenet_depthwise_fit(repeat.depthwise, in, kernel);
                // The 1×1 pointwise conv changes the count from `in` to filters; no kernel is
                // passed for checking.
                repeat.pointwise =
                    read_marblenet_conv(source, marblenet_mconv_base(j, step * m + 1) + ".conv", 1, 1, 0, 1, false);
                check_marblenet_conv_fit(repeat.pointwise, "pointwise", filters, in, nullptr);
                const std::string norm = marblenet_mconv_base(j, step * m + 2);
                check_marblenet_batch_norm_fit(source, norm, filters);
                repeat.batch_norm = read_marblenet_batch_norm(source, norm);
                block.separable_repeats.push_back(std::move(repeat));
                in = filters;
            }
        } else {
            block.repeats.reserve(static_cast<std::size_t>(c.repeat));
            for (std::int64_t m = 0; m < c.repeat; ++m) {
                MarbleNetConvBnWeights repeat;
                // A regular block uses one full convolution (groups 1) with the block geometry,
                // checked against both filters and kernel.
                repeat.conv = read_marblenet_conv(source, marblenet_mconv_base(j, step * m) + ".conv", c.stride,
                                                  c.dilation, marblenet_block_padding(c), 1, false);
                check_marblenet_conv_fit(repeat.conv, "conv", filters, in, &kernel);
                const std::string norm = marblenet_mconv_base(j, step * m + 1);
                check_marblenet_batch_norm_fit(source, norm, filters);
                repeat.batch_norm = read_marblenet_batch_norm(source, norm);
                block.repeats.push_back(std::move(repeat));
                in = filters;
            }
        }
        // Index step * repeat is where one more repeat's weight would sit, so a checkpoint holding
        // more repeats than configured is caught here.
        check_marblenet_left_out(source, marblenet_mconv_base(j, step * c.repeat) + ".conv.weight",
                                 key + "repeat is " + std::to_string(c.repeat));
        const std::string residual = marblenet_residual_base(j);
        block.has_residual = c.residual;
        if (c.residual) {
            // The residual is a 1×1 conv from the block's input count to filters at res.0.0, with
            // its batch norm at res.0.1.
            block.residual.conv = read_marblenet_conv(source, residual + ".0.conv", 1, 1, 0, 1, false);
            check_marblenet_conv_fit(block.residual.conv, "residual", filters, block_in, nullptr);
            check_marblenet_batch_norm_fit(source, residual + ".1", filters);
            block.residual.batch_norm = read_marblenet_batch_norm(source, residual + ".1");
        } else {
            check_marblenet_left_out(source, residual + ".0.conv.weight", key + "residual is false");
        }
        in = filters;
    }
    // A block index equal to jasper.size() is where an extra block would start, so checkpoints
    // with more blocks than the config lists are caught.
    check_marblenet_left_out(source, marblenet_mconv_base(config.jasper.size(), 0) + ".conv.weight",
                             "jasper lists " + std::to_string(config.jasper.size()) + " blocks");
    // The decoder is the only layer read with a bias; its input must equal the last block's
    // filters and its outputs num_classes.
    out.decoder = read_marblenet_linear(source, "decoder.layer0", true);
    check_marblenet_decoder_fit(source, out.decoder, {"num_classes", config.num_classes}, in);
    return out;
}

// The static cache is shared by every call. The factory lambda runs only when no live record
// exists for the key that file_cache_key derives from the path.
std::shared_ptr<const MarbleNetWeights> load_marblenet_weights(const std::filesystem::path& weights_path) {
    static runtime::WeakObjectCache<MarbleNetWeights> cache;
    return cache.get_or_make(runtime::file_cache_key(weights_path),
                             [&] { return read_marblenet_weights(weights_path); });
}

}  // namespace engine::models::marblenet_vad
