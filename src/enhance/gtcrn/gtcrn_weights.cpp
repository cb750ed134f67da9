// Declaring the GTCRN weights: names, expected shapes and fixed layer settings.
#include "enhance/gtcrn/gtcrn_weights.h"

#include <string>
#include <vector>

namespace engine::enhance {
namespace {

// Binds one weight store to one source. Each helper sets a layer's fixed settings and then
// declares its tensors under a name prefix with the shapes those settings imply.
class WeightDeclarer {
public:
    WeightDeclarer(core::BackendWeightStore& store, assets::TensorSource& source) : store_(store), source_(source) {}

    // Every weight is declared as f32 under its source name with the expected dims; the values
    // arrive at upload.
    nn::LogicalTensor tensor(const std::string& name, const std::vector<std::int64_t>& dims) {
        return store_.create_source_weight_f32(&source_, name, dims);
    }

    // Encoder convolutions read ".weight", the decoder's the stride-1 ".__stream_weight".
    void conv(GTCRNConvLayer& layer, const std::string& prefix, bool transposed) {
        // The second dimension is the input channels per group. For en_convs.1 (16 in, 16 out,
        // groups 2, kernel 1 × 5) the weight is [16, 8, 1, 5].
        const std::vector<std::int64_t> dims{layer.out_channels, layer.in_channels / layer.groups, layer.kernel_h,
                                             layer.kernel_w};
        // The flag changes only the name read. The declared layout stays [out, in / groups, kh,
        // kw].
        layer.weights.weight = tensor(prefix + (transposed ? ".__stream_weight" : ".weight"), dims);
        layer.weights.bias = tensor(prefix + ".bias", {layer.out_channels});
    }

    void batch_norm(GTCRNBatchNorm& bn, const std::string& prefix, std::int64_t channels) {
        bn.channels = channels;
        bn.scale = tensor(prefix + ".__bn_scale", {channels});
        bn.bias = tensor(prefix + ".__bn_bias", {channels});
    }

    void prelu(GTCRNPReLU& act, const std::string& prefix) {
        const std::string name = prefix + ".weight";
        // The slope is both declared as a tensor and read now as a float, because the graph's
        // leaky-ReLU needs it as a number when the graph is built. The read happens while the
        // source is still open, before the loader releases it.
        act.slope = tensor(name, {1});
        act.value = source_.read_f32(name, std::vector<std::int64_t>{1}).at(0);
    }

    void linear(nn::WeightAndBias& layer, const std::string& prefix, std::int64_t out, std::int64_t in, bool bias) {
        layer.weight = tensor(prefix + ".weight", {out, in});
        // erb_fc and ierb_fc pass false, so their bias stays unset.
        if (bias) layer.bias = tensor(prefix + ".bias", {out});
    }

    void gru(GTCRNGRU& g, const std::string& prefix, std::int64_t input, std::int64_t hidden) {
        g.input_size = input;
        g.hidden_size = hidden;
        // The rows stack the reset, update and new gates. For the TRA GRU (input 8, hidden 16), ih
        // is [48, 8] and hh is [48, 16].
        g.ih.weight = tensor(prefix + ".weight_ih_l0", {3 * hidden, input});
        g.ih.bias = tensor(prefix + ".bias_ih_l0", {3 * hidden});
        g.hh.weight = tensor(prefix + ".weight_hh_l0", {3 * hidden, hidden});
        g.hh.bias = tensor(prefix + ".bias_hh_l0", {3 * hidden});
    }

    void conv_block(GTCRNConvBlock& block, const std::string& prefix, std::int64_t in, std::int64_t out,
                    std::int32_t groups, bool transposed, bool is_last) {
        // Every plain block uses a 1 × 5 kernel with stride 2 and padding 2 in width. A
        // convolution with these settings maps a width of 65 to (65 + 4 − 5) / 2 + 1 = 33.
        GTCRNConvLayer& c = block.conv;
        c.in_channels = in;
        c.out_channels = out;
        c.kernel_h = 1;
        c.kernel_w = 5;
        c.stride_w = 2;
        c.padding_w = 2;
        c.groups = groups;
        block.is_last = is_last;
        conv(c, prefix + ".conv", transposed);
        batch_norm(block.bn, prefix + ".bn", out);
        // The last block has no activation, so act is left unset and is_last tells the graph to
        // skip it.
        if (!is_last) prelu(block.act, prefix + ".act");
    }

    // The block's channel path is 24 → 16 (1 × 1), a 16-group 3 × 3 depthwise convolution, then 16
    // → 8 (1 × 1). The depthwise weight is therefore [16, 1, 3, 3].
    void gt_block(GTCRNGTConvBlock& block, const std::string& prefix, std::int64_t dilation, bool transposed) {
        block.dilation = dilation;
        GTCRNConvLayer& p1 = block.point_conv1;
        p1.in_channels = 24;
        p1.out_channels = 16;
        GTCRNConvLayer& p2 = block.point_conv2;
        p2.in_channels = 16;
        p2.out_channels = 8;
        GTCRNConvLayer& d = block.depth_conv;
        d.in_channels = 16;
        d.out_channels = 16;
        d.kernel_h = 3;
        d.kernel_w = 3;
        // Padding applies only in width. In height the kernel is unpadded and dilated by
        // `dilation`.
        d.padding_w = 1;
        d.dilation_h = static_cast<std::int32_t>(dilation);
        d.groups = 16;

        conv(p1, prefix + ".point_conv1", transposed);
        conv(p2, prefix + ".point_conv2", transposed);
        batch_norm(block.point_bn1, prefix + ".point_bn1", 16);
        prelu(block.point_act, prefix + ".point_act");
        conv(d, prefix + ".depth_conv", transposed);
        batch_norm(block.depth_bn, prefix + ".depth_bn", 16);
        prelu(block.depth_act, prefix + ".depth_act");
        batch_norm(block.point_bn2, prefix + ".point_bn2", 8);
        // The TRA GRU reads the 8 output channels with hidden size 16, and att_fc maps those 16
        // back to 8.
        gru(block.tra.att_gru, prefix + ".tra.att_gru", 8, 16);
        linear(block.tra.att_fc, prefix + ".tra.att_fc", 8, 16, true);
    }

    // The four intra GRUs with hidden size 4 together give 16 features, matching intra_fc's 16
    // inputs; the two inter GRUs with hidden size 8 also give 16. The [33, 16] layer-norm weights
    // hold one value per frequency position and feature.
    void dpgrnn(GTCRNDPGRNN& block, const std::string& prefix) {
        const std::string intra = prefix + ".intra_rnn.";
        gru(block.intra_rnn.forward.rnn1, intra + "rnn1", 8, 4);
        gru(block.intra_rnn.forward.rnn2, intra + "rnn2", 8, 4);
        gru(block.intra_rnn.reverse.rnn1, intra + "rnn1_reverse", 8, 4);
        gru(block.intra_rnn.reverse.rnn2, intra + "rnn2_reverse", 8, 4);
        linear(block.intra_fc, prefix + ".intra_fc", 16, 16, true);
        block.intra_ln.weight = tensor(prefix + ".intra_ln.weight", {33, 16});
        block.intra_ln.bias = tensor(prefix + ".intra_ln.bias", {33, 16});
        gru(block.inter_rnn.rnn1, prefix + ".inter_rnn.rnn1", 8, 8);
        gru(block.inter_rnn.rnn2, prefix + ".inter_rnn.rnn2", 8, 8);
        linear(block.inter_fc, prefix + ".inter_fc", 16, 16, true);
        block.inter_ln.weight = tensor(prefix + ".inter_ln.weight", {33, 16});
        block.inter_ln.bias = tensor(prefix + ".inter_ln.bias", {33, 16});
    }

private:
    core::BackendWeightStore& store_;
    assets::TensorSource& source_;
};

}  // namespace

// The weight store holds buffers on this backend, so it is dropped before the backend is freed.
GTCRNModelState::~GTCRNModelState() {
    weights.reset();
    if (backend != nullptr) ggml_backend_free(backend);
}

// Prefix indices follow the source's numbering: en_convs.0–1 are plain blocks and .2–.4 are GT
// blocks, while de_convs.0–2 are GT blocks and .3–.4 are plain blocks.
void declare_gtcrn_weights(GTCRNModelState& state, assets::TensorSource& source) {
    WeightDeclarer d(*state.weights, source);
    d.linear(state.erb_fc, "erb.erb_fc", 64, 192, false);
    d.linear(state.ierb_fc, "erb.ierb_fc", 192, 64, false);
    // The first block takes 9 input channels, giving a weight of [16, 9, 1, 5].
    d.conv_block(state.en_conv_blocks[0], "encoder.en_convs.0", 9, 16, 1, false, false);
    d.conv_block(state.en_conv_blocks[1], "encoder.en_convs.1", 16, 16, 2, false, false);
    const std::int64_t encoder_dilations[3] = {1, 2, 5};
    for (std::size_t i = 0; i < 3; ++i) {
        d.gt_block(state.en_gt_blocks[i], "encoder.en_convs." + std::to_string(i + 2), encoder_dilations[i], false);
    }
    d.dpgrnn(state.dpgrnn1, "dpgrnn1");
    d.dpgrnn(state.dpgrnn2, "dpgrnn2");
    // The decoder uses the encoder's dilations in reverse order.
    const std::int64_t decoder_dilations[3] = {5, 2, 1};
    for (std::size_t i = 0; i < 3; ++i) {
        d.gt_block(state.de_gt_blocks[i], "decoder.de_convs." + std::to_string(i), decoder_dilations[i], true);
    }
    d.conv_block(state.de_conv_blocks[0], "decoder.de_convs.3", 16, 16, 2, true, false);
    // The final block maps 16 channels to 2 and has no activation.
    d.conv_block(state.de_conv_blocks[1], "decoder.de_convs.4", 16, 2, 1, true, true);
}

}  // namespace engine::enhance
