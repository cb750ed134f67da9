/*
 * Turns MarbleNet checkpoint records into backend weight tensors held in one store.
 * upload_marblenet_weights walks every block. It sends depthwise convolutions and the decoder
 * through upload_marblenet_conv, which materialises the stored tensor in the resolved storage
 * type. Every convolution followed by a batch norm goes through fold_marblenet_conv_batch_norm,
 * which reads it as floats, scales it on the host and encodes the result. Both helpers declare
 * tensors and queue their bytes; the store's upload() is called once after all of them, and the
 * source is released only after that.
 */
#include "models/marblenet_vad/marblenet_backend_weights.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "assets/tensor_codec.h"

namespace engine::models::marblenet_vad {
namespace {

constexpr std::size_t kWeightMetadataBytes = 128u * 1024u * 1024u;
// Added to each running variance before the square root, so a zero variance still gives a finite
// scale: 1 / sqrt(0.001) is about 31.6.
constexpr float kBatchNormEpsilon = 0.001f;

MarbleNetBackendConv copy_geometry(const MarbleNetConvWeights& conv) {
    MarbleNetBackendConv out;
    // Assigning through a base reference copies only the MarbleNetConvLayout part of conv; params
    // stays default until the caller fills it.
    static_cast<MarbleNetConvLayout&>(out) = conv;
    return out;
}

// [out, in / groups, kernel], the layout the graph's convolutions take.
// Loading gives every convolution groups 1 or its channel count, both
// positive; the check guards the division for records made by other means.
nn::TensorShape graph_weight_shape(const MarbleNetConvWeights& conv) {
    if (conv.groups <= 0) throw std::runtime_error("MarbleNet only supports regular or depthwise Conv1d groups");
    // For example, 64 channels with groups 64 and kernel 5 give [64, 1, 5], while groups 1 keeps
    // [out, in, 5].
    return nn::TensorShape{conv.out_channels, conv.in_channels / conv.groups, conv.kernel_size};
}

// A checkpoint tensor as floats, its stored shape checked against `expected`.
std::vector<float> read_marblenet_checked_f32(assets::TensorSource& source, const std::string& name,
                                              const std::vector<std::int64_t>& expected) {
    assets::ShapedF32Tensor tensor = source.read_shaped_f32(name);
    // Rank and every dim must match exactly, or the read throws naming the tensor.
    if (tensor.shape.rank != expected.size()) throw std::runtime_error("MarbleNet tensor rank mismatch: " + name);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (tensor.shape.dims[i] != expected[i]) throw std::runtime_error("MarbleNet tensor shape mismatch: " + name);
    }
    return std::move(tensor.values);
}

}  // namespace

ggml_type marblenet_derived_storage_type(assets::TensorStorageType weight_type, const nn::TensorShape& shape) {
    // Folded weights are computed in floats and have no stored type of their own, so native means
    // F32 for them.
    if (weight_type == assets::TensorStorageType::native) return GGML_TYPE_F32;
    return assets::tensor_storage_ggml_type(core::fit_storage_to_shape(weight_type, shape));
}

MarbleNetBackendConv upload_marblenet_conv(core::BackendWeightStore& store, assets::TensorSource& source,
                                           const MarbleNetConvWeights& conv, assets::TensorStorageType weight_type) {
    MarbleNetBackendConv out = copy_geometry(conv);
    const nn::TensorShape shape = graph_weight_shape(conv);
    // The three graph dims the stored data is materialised into.
    const std::vector<std::int64_t> target(shape.dims.begin(), shape.dims.begin() + 3);
    // The store settles the storage actually used for this tensor from the requested type, the
    // source and the shape.
    const assets::TensorStorageType storage =
        store.resolve_source_storage(source, conv.weight_name, weight_type, shape);
    // A 2-D linear weight [out, in] keeps its row-major order as [out, in, 1].
    assets::EncodedTensor data =
        assets::materialize_tensor_data(source, conv.weight_name, storage, conv.weight_shape, target);
    // The tensor's ggml type comes from the same resolved storage, so it matches the encoded bytes
    // queued next.
    out.params.weight = store.create_weight_tensor(shape, assets::tensor_storage_ggml_type(storage));
    store.queue_tensor_bytes(out.params.weight.tensor, std::move(data.bytes));
    if (conv.use_bias) {
        // The bias is always created as F32 [out_channels]; without use_bias, params.bias stays
        // default.
        out.params.bias = store.create_source_weight_f32(&source, *conv.bias_name, {conv.out_channels});
    }
    return out;
}

MarbleNetBackendConv fold_marblenet_conv_batch_norm(core::BackendWeightStore& store, assets::TensorSource& source,
                                                    const MarbleNetConvWeights& conv,
                                                    const MarbleNetBatchNormWeights& batch_norm,
                                                    assets::TensorStorageType weight_type) {
    // Loading checks each batch norm and its convolution against the same
    // filters, so this holds for every loaded record; it guards the indexing
    // below against records made by other means.
    if (batch_norm.channels != conv.out_channels) {
        throw std::runtime_error("MarbleNet batch norm channel count does not match conv output");
    }
    const nn::TensorShape shape = graph_weight_shape(conv);
    // Values come in their stored shape with output channel outermost, so each channel's weights
    // form one contiguous run.
    std::vector<float> weight = read_marblenet_checked_f32(source, conv.weight_name, conv.weight_shape);
    const auto channels = static_cast<std::size_t>(conv.out_channels);
    if (weight.size() % channels != 0) {
        throw std::runtime_error("MarbleNet conv weight size is not divisible by output channels");
    }
    // Without a stored bias the convolution's bias counts as zero, so the folded bias reduces to
    // the batch norm's own shift.
    std::vector<float> bias = conv.use_bias ? read_marblenet_checked_f32(source, *conv.bias_name, {conv.out_channels})
                                            : std::vector<float>(channels, 0.0f);
    // The weight count per output channel; for [64, 64, 1] it is 64.
    const std::size_t run = weight.size() / channels;
    for (std::size_t j = 0; j < channels; ++j) {
        // Folding uses scale = gamma / sqrt(var + eps), w' = scale * w and b' = beta - scale *
        // mean + scale * b. For example, gamma 2, var 3.999, mean 1, beta 0.5 and b 0.1 give scale
        // 1, leave the weights unchanged and give bias -0.4.
        const float scale = batch_norm.weight[j] / std::sqrt(batch_norm.running_var[j] + kBatchNormEpsilon);
        for (std::size_t i = 0; i < run; ++i) weight[j * run + i] *= scale;
        bias[j] = (batch_norm.bias[j] - scale * batch_norm.running_mean[j]) + scale * bias[j];
    }

    MarbleNetBackendConv out = copy_geometry(conv);
    // The folded layer always carries a bias, even when the convolution had none.
    out.use_bias = true;
    const ggml_type type = marblenet_derived_storage_type(weight_type, shape);
    // The stored values are encoded into the graph shape as they stand, so their count must equal
    // its element count.
    if (static_cast<std::int64_t>(weight.size()) != shape.element_count()) {
        throw std::runtime_error(store.name() + " derived tensor value count does not match shape");
    }
    out.params.weight = store.create_weight_tensor(shape, type);
    store.queue_tensor_bytes(out.params.weight.tensor,
                             assets::encode_tensor_f32(conv.weight_name, weight, shape, type));
    // The folded bias is handed to the store as an F32 host tensor of [out_channels].
    out.params.bias = store.add_host_weight_f32(nn::TensorShape{conv.out_channels}, std::move(bias));
    return out;
}

std::shared_ptr<MarbleNetBackendWeights> upload_marblenet_weights(const MarbleNetWeights& weights,
                                                                  ggml_backend_t backend, std::int32_t backend_kind,
                                                                  assets::TensorStorageType weight_type) {
    auto out = std::make_shared<MarbleNetBackendWeights>();
    out->store = std::make_shared<core::BackendWeightStore>(backend, backend_kind, "marblenet_vad.weights",
                                                            kWeightMetadataBytes);
    // The store is created before this check, but a missing source still throws before any tensor
    // is declared.
    if (!weights.source) throw std::runtime_error("MarbleNet weights require a tensor source");
    assets::TensorSource& source = *weights.source;
    core::BackendWeightStore& store = *out->store;
    out->blocks.reserve(weights.blocks.size());
    for (const MarbleNetBlockWeights& block : weights.blocks) {
        // Each block is built in place and then filled; reserving up front keeps the vector from
        // reallocating while blocks are added.
        MarbleNetBackendBlock& b = out->blocks.emplace_back();
        b.separable = block.separable;
        b.has_residual = block.has_residual;
        for (const MarbleNetSeparableWeights& repeat : block.separable_repeats) {
            MarbleNetBackendSeparable& r = b.separable_repeats.emplace_back();
            // In a separable repeat only the pointwise convolution has a batch norm, so the
            // depthwise one is uploaded unfolded.
            r.depthwise = upload_marblenet_conv(store, source, repeat.depthwise, weight_type);
            r.pointwise =
                fold_marblenet_conv_batch_norm(store, source, repeat.pointwise, repeat.batch_norm, weight_type);
        }
        // Plain repeats and the residual branch each fold their own batch norm.
        for (const MarbleNetConvBnWeights& repeat : block.repeats) {
            b.repeats.push_back(
                fold_marblenet_conv_batch_norm(store, source, repeat.conv, repeat.batch_norm, weight_type));
        }
        if (block.has_residual) {
            b.residual = fold_marblenet_conv_batch_norm(store, source, block.residual.conv, block.residual.batch_norm,
                                                        weight_type);
        }
    }
    // The decoder has no batch norm and is uploaded unfolded.
    out->decoder = upload_marblenet_conv(store, source, weights.decoder, weight_type);
    // Upload comes after every tensor has been declared and queued, and the source is released
    // only after it.
    store.upload();
    source.release();
    return out;
}

}  // namespace engine::models::marblenet_vad
