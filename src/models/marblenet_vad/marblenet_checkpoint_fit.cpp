/*
 * Compares the sizes stored in a MarbleNet checkpoint with those its configuration sets, throwing
 * a runtime_error prefixed "MarbleNet VAD" at the first disagreement. check_fits compares one
 * stored dim with a configured key and value. check_fixed compares it with a size the graph
 * requires. stored_size words the dim for both messages. The public checks apply these in dim
 * order to depthwise, regular, batch-norm and decoder weights, taking shapes from the weight
 * record or from the source's tensor info.
 */
#include "models/marblenet_vad/marblenet_checkpoint_fit.h"

#include <stdexcept>
#include <vector>

namespace engine::models::marblenet_vad {
namespace {

[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error("MarbleNet VAD " + what); }

// One dimension of a stored weight as the messages name it.
enum class Dim { channels, output_channels, input_channels, channels_per_group, kernel };

std::string stored_size(Dim dim, std::int64_t n) {
    const std::string count = std::to_string(n);
    switch (dim) {
        case Dim::channels:
            return count + " channels";
        case Dim::output_channels:
            return count + " output channels";
        case Dim::input_channels:
            return count + " input channels";
        case Dim::channels_per_group:
            return count + " input channels per group";
        case Dim::kernel:
            // A kernel reads "kernel 3" rather than "3 kernel", so it leaves the switch and is
            // worded after it.
            break;
    }
    return "kernel " + count;
}

void check_fits(const MarbleNetConfigured& configured, const char* kind, const std::string& name, Dim dim,
                std::int64_t stored) {
    // For example, jasper[0].kernel set to 5 against a stored 3 gives "MarbleNet VAD
    // jasper[0].kernel is 5 but the stored depthwise weight <name> has kernel 3".
    if (stored == configured.value) return;
    refuse(configured.key + " is " + std::to_string(configured.value) + " but the stored " + kind + " weight " + name +
           " has " + stored_size(dim, stored));
}

// A dimension the graph fixes whatever the configuration says.
void check_fixed(const char* kind, const std::string& name, Dim dim, std::int64_t stored, std::int64_t required) {
    if (stored == required) return;
    refuse(std::string(kind) + " weight " + name + " has " + stored_size(dim, stored) + ", not " +
           std::to_string(required));
}

}  // namespace

void check_marblenet_depthwise_fit(const MarbleNetConvWeights& conv, const MarbleNetConfigured& channels,
                                   const MarbleNetConfigured& kernel) {
    const std::vector<std::int64_t>& shape = conv.weight_shape;
    // The body indexes shape[0] to shape[2], so the record's weight shape needs at least three
    // dims.
    check_fits(channels, "depthwise", conv.weight_name, Dim::channels, shape[0]);
    // A depthwise convolution takes one input channel per group, whatever the configuration says.
    check_fixed("depthwise", conv.weight_name, Dim::channels_per_group, shape[1], 1);
    check_fits(kernel, "depthwise", conv.weight_name, Dim::kernel, shape[2]);
}

void check_marblenet_conv_fit(const MarbleNetConvWeights& conv, const char* kind, const MarbleNetConfigured& out,
                              const MarbleNetConfigured& in, const MarbleNetConfigured* kernel) {
    const std::vector<std::int64_t>& shape = conv.weight_shape;
    check_fits(out, kind, conv.weight_name, Dim::output_channels, shape[0]);
    check_fits(in, kind, conv.weight_name, Dim::input_channels, shape[1]);
    // Without a kernel key the convolution is 1x1, so the stored kernel must be 1.
    if (kernel != nullptr) {
        check_fits(*kernel, kind, conv.weight_name, Dim::kernel, shape[2]);
    } else {
        check_fixed(kind, conv.weight_name, Dim::kernel, shape[2], 1);
    }
}

void check_marblenet_batch_norm_fit(const assets::TensorSource& source, const std::string& base,
                                    const MarbleNetConfigured& filters) {
    const std::string name = base + ".weight";
    // Only the stored shape is read from the source's info, before any values.
    const std::vector<std::int64_t> shape = source.info(name).shape;
    // A weight of another rank is passed over here.
    if (shape.size() == 1) check_fits(filters, "batch norm", name, Dim::channels, shape[0]);
}

void check_marblenet_decoder_fit(const assets::TensorSource& source, const MarbleNetConvWeights& decoder,
                                 const MarbleNetConfigured& classes, const MarbleNetConfigured& in) {
    check_fits(classes, "decoder", decoder.weight_name, Dim::output_channels, decoder.weight_shape[0]);
    check_fits(in, "decoder", decoder.weight_name, Dim::input_channels, decoder.weight_shape[1]);
    // A decoder bias, when named, must be exactly [num_classes].
    if (decoder.bias_name) {
        assets::check_expected_shape(*decoder.bias_name, source.info(*decoder.bias_name).shape,
                                     std::vector<std::int64_t>{classes.value});
    }
}

void check_marblenet_left_out(const assets::TensorSource& source, const std::string& name,
                              const std::string& configured) {
    // Any tensor stored under the name is refused, whatever its shape.
    if (source.has(name)) refuse(configured + " but the checkpoint holds " + name);
}

}  // namespace engine::models::marblenet_vad
