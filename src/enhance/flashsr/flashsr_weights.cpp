/*
 * Loads FlashSR's tensors from a tensor source into one backend weight store and returns them with
 * the backend they live on. Convolution weights are registered by name and expected shape, while
 * the per-channel snake vectors and the lowpass taps are read on the host, with their shapes
 * checked first, and then added as host weights. The 12 stored taps become two dense [32, 32, 12]
 * diagonal kernels, one for downsampling and one for upsampling. The store is uploaded once, after
 * every weight has been registered, and on destruction it is released before the backend it was
 * created on.
 */
#include "enhance/flashsr/flashsr_weights.h"

#include <stdexcept>
#include <utility>

#include "core/backend_selection.h"

namespace engine::enhance {
namespace {

// The stored shape is checked before the values are read, so a file's
// dimensions never size a read or an allocation.
std::vector<float> read_filter_taps(assets::TensorSource& source) {
    const std::vector<std::int64_t> expected{1, 1, kFlashSrFilterTaps};
    const std::vector<std::int64_t> dims = source.info("activation_filter").shape;
    if (dims != expected) {
        throw std::runtime_error("FlashSR lowpass filter shape mismatch: " + format_tensor_shape(dims));
    }
    // The returned size is checked again, so an element count that disagrees with the shape is
    // rejected as well.
    std::vector<float> taps = source.read_f32("activation_filter", expected);
    if (taps.size() != static_cast<std::size_t>(kFlashSrFilterTaps)) {
        throw std::runtime_error("FlashSR lowpass filter shape mismatch");
    }
    return taps;
}

}  // namespace

FlashSrWeights::~FlashSrWeights() {
    // The store was created on this backend, so it must be released before the backend is freed.
    store.reset();
    if (backend != nullptr) ggml_backend_free(backend);
}

std::string format_tensor_shape(const std::vector<std::int64_t>& dims) {
    // For example, {1, 32, 1} gives "[1,32,1]", and no dimensions give "[]".
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i > 0) text += ",";
        text += std::to_string(dims[i]);
    }
    return text + "]";
}

std::vector<float> read_flashsr_channel_vector(assets::TensorSource& source, const std::string& name) {
    const std::vector<std::int64_t> expected{1, kFlashSrChannels, 1};
    const std::vector<std::int64_t> dims = source.info(name).shape;
    // Both failures report the stored shape, whether the dimensions were wrong or the read
    // returned the wrong count.
    const auto mismatch = [&] {
        return std::runtime_error("FlashSR tensor shape mismatch for " + name + ": " + format_tensor_shape(dims));
    };
    if (dims != expected) throw mismatch();
    std::vector<float> values = source.read_f32(name, expected);
    if (values.size() != static_cast<std::size_t>(kFlashSrChannels)) throw mismatch();
    return values;
}

std::vector<float> make_flashsr_filter_weight(const std::vector<float>& taps, bool upsample) {
    if (taps.size() != static_cast<std::size_t>(kFlashSrFilterTaps)) {
        throw std::runtime_error("FlashSR lowpass filter shape mismatch");
    }
    constexpr std::int64_t C = kFlashSrChannels, K = kFlashSrFilterTaps;
    std::vector<float> weight(static_cast<std::size_t>(C * C * K), 0.0f);
    for (std::int64_t c = 0; c < C; ++c) {
        for (std::int64_t k = 0; k < K; ++k) {
            // Only the diagonal of [out][in][tap] is set, so each channel is filtered by itself
            // alone: c = 1, k = 0 lands at (32 + 1) * 12 = 396. For upsampling, tap k takes twice
            // tap 11 - k, so k = 0 holds 2 * taps[11].
            weight[static_cast<std::size_t>((c * C + c) * K + k)] =
                upsample ? 2.0f * taps[static_cast<std::size_t>(K - 1 - k)] : taps[static_cast<std::size_t>(k)];
        }
    }
    return weight;
}

FlashSrConv1dWeights load_flashsr_conv1d(core::BackendWeightStore& store, assets::TensorSource& source,
                                         const std::string& weight_name, const std::string& bias_name,
                                         std::int64_t out_channels, std::int64_t in_channels,
                                         std::int64_t kernel_size) {
    FlashSrConv1dWeights conv;
    conv.out_channels = out_channels;
    conv.in_channels = in_channels;
    conv.kernel_size = kernel_size;
    // The expected shape is given here; the values are read from the source by the store.
    conv.weight = store.add_source_weight_f32(&source, weight_name, {out_channels, in_channels, kernel_size});
    // An empty bias name leaves the bias unset, as for conv_post below.
    if (!bias_name.empty()) conv.bias = store.add_source_weight_f32(&source, bias_name, {out_channels});
    return conv;
}

FlashSrSnakeWeights load_flashsr_snake(core::BackendWeightStore& store, assets::TensorSource& source,
                                       const std::string& prefix) {
    FlashSrSnakeWeights snake;
    snake.alpha = store.add_host_weight_f32(nn::TensorShape{kFlashSrChannels},
                                            read_flashsr_channel_vector(source, prefix + ".alpha"));
    snake.inv_beta = store.add_host_weight_f32(nn::TensorShape{kFlashSrChannels},
                                               read_flashsr_channel_vector(source, prefix + ".inv_beta"));
    return snake;
}

FlashSrResblockWeights load_flashsr_resblock(core::BackendWeightStore& store, assets::TensorSource& source,
                                             const std::string& block_index, std::int64_t kernel_size) {
    const std::string prefix = "resblocks." + block_index;
    FlashSrResblockWeights block;
    for (int j = 0; j < 3; ++j) {
        const std::string index = std::to_string(j);
        for (int which = 1; which <= 2; ++which) {
            // Builds names such as "resblocks.2.convs1.0", giving three convs1 and three convs2
            // convolutions, all 32-to-32 with the block's kernel size.
            const std::string name = prefix + ".convs" + std::to_string(which) + "." + index;
            FlashSrConv1dWeights conv = load_flashsr_conv1d(store, source, name + ".weight", name + ".bias",
                                                            kFlashSrChannels, kFlashSrChannels, kernel_size);
            (which == 1 ? block.convs1 : block.convs2)[j] = std::move(conv);
        }
    }
    for (int n = 0; n < 6; ++n) {
        // Six snake activations per block, indexed 0 to 5 under ".activations.".
        block.activations[n] = load_flashsr_snake(store, source, prefix + ".activations." + std::to_string(n));
    }
    return block;
}

std::shared_ptr<FlashSrWeights> load_flashsr_weights(const std::shared_ptr<assets::TensorSource>& source,
                                                     const runtime::BackendOptions& options) {
    if (source == nullptr) throw std::runtime_error("FlashSR tensor source is missing");
    auto weights = std::make_shared<FlashSrWeights>();
    weights->backend = core::create_backend(options);
    weights->backend_kind = static_cast<std::int32_t>(core::backend_kind_of(weights->backend));
    // Any thread count below 2, including 0 or a negative one, becomes 1.
    weights->threads = options.threads >= 2 ? options.threads : 1;
    weights->store = std::make_shared<core::BackendWeightStore>(weights->backend, weights->backend_kind, "FlashSR",
                                                                kFlashSrWeightContextBytes);
    core::BackendWeightStore& store = *weights->store;
    assets::TensorSource& src = *source;
    // conv_pre maps 1 channel to 32 with kernel 7 and a bias; conv_post maps 32 back to 1 with no
    // bias.
    weights->conv_pre = load_flashsr_conv1d(store, src, "conv_pre.weight", "conv_pre.bias", kFlashSrChannels, 1, 7);
    weights->conv_post = load_flashsr_conv1d(store, src, "conv_post.weight", "", 1, kFlashSrChannels, 7);
    weights->resblock_a = load_flashsr_resblock(store, src, "2", 11);
    weights->resblock_b = load_flashsr_resblock(store, src, "0", 3);
    weights->activation_post = load_flashsr_snake(store, src, "activation_post");
    // The taps are read only once and feed both filters.
    const std::vector<float> taps = read_filter_taps(src);
    const nn::TensorShape filter_shape{kFlashSrChannels, kFlashSrChannels, kFlashSrFilterTaps};
    weights->downsample_filter = store.add_host_weight_f32(filter_shape, make_flashsr_filter_weight(taps, false));
    weights->upsample_filter = store.add_host_weight_f32(filter_shape, make_flashsr_filter_weight(taps, true));
    // Runs after the last weight is added.
    store.upload();
    return weights;
}

}  // namespace engine::enhance
