// GTCRN graph blocks, lowered to few ggml operators: convolutions along
// frequency become one patch copy and one (batched) matrix product, the four
// intra GRUs of a DPGRNN run as one stacked recurrence.
#include "enhance/gtcrn/gtcrn_blocks.h"

#include <stdexcept>
#include <vector>

namespace engine::enhance {
namespace {

constexpr std::size_t kFloat = sizeof(float);
constexpr float kLayerNormEpsilon = 1e-8f;

ggml_tensor* dense(ggml_context* ctx, ggml_tensor* x) { return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x); }

// Rows [first, first + count) of the innermost axis of a 2-D tensor.
ggml_tensor* rows_view(ggml_context* ctx, ggml_tensor* x, std::int64_t first, std::int64_t count) {
    return ggml_view_2d(ctx, x, count, x->ne[1], x->nb[1], static_cast<std::size_t>(first) * x->nb[0]);
}

// Channels [first, first + count) of a feature map [F, C].
ggml_tensor* channels_view(ggml_context* ctx, ggml_tensor* x, std::int64_t first, std::int64_t count) {
    return ggml_view_2d(ctx, x, x->ne[0], count, x->nb[1], static_cast<std::size_t>(first) * x->nb[1]);
}

// Per-channel vector [C] viewed [1, C] so that it broadcasts over frequency.
ggml_tensor* per_channel(ggml_context* ctx, const nn::LogicalTensor& v) {
    return ggml_reshape_2d(ctx, v.tensor, 1, ggml_nelements(v.tensor));
}

// The gate arithmetic of a GRU step from the input and hidden projections
// gi, gh [3H, N] (biases included); gates reset, update, new.
ggml_tensor* gru_update(ggml_context* ctx, ggml_tensor* gi, ggml_tensor* gh, ggml_tensor* h, std::int64_t hidden) {
    ggml_tensor* rz =
        ggml_sigmoid(ctx, ggml_add(ctx, rows_view(ctx, gi, 0, 2 * hidden), rows_view(ctx, gh, 0, 2 * hidden)));
    ggml_tensor* r = rows_view(ctx, rz, 0, hidden);
    ggml_tensor* z = rows_view(ctx, rz, hidden, hidden);
    ggml_tensor* n = ggml_tanh(ctx, ggml_add(ctx, rows_view(ctx, gi, 2 * hidden, hidden),
                                             ggml_mul(ctx, r, rows_view(ctx, gh, 2 * hidden, hidden))));
    // (1 - z) n + z h
    return ggml_add(ctx, n, ggml_mul(ctx, z, ggml_sub(ctx, h, n)));
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const nn::WeightAndBias& layer) {
    ggml_tensor* y = ggml_mul_mat(ctx, layer.weight.tensor, x);
    return layer.bias ? ggml_add(ctx, y, layer.bias->tensor) : y;
}

// Convolution along frequency of x [F, in] with kernel width `kernel`: the
// patches (one column of in x kernel values per output bin, kernel innermost,
// as the weights store them) through one matrix product per group.
ggml_tensor* conv_with_kernel(ggml_context* ctx, ggml_tensor* x, const GTCRNConvLayer& layer, std::int64_t kernel,
                              int stride, int pad_before, int pad_after) {
    const std::int64_t groups = layer.groups;
    if (groups <= 0 || layer.in_channels % groups != 0 || layer.out_channels % groups != 0) {
        throw std::runtime_error("GTCRN grouped conv shape mismatch");
    }
    const std::int64_t in_group = layer.in_channels / groups;
    const std::int64_t out_group = layer.out_channels / groups;
    if (x->ne[1] != layer.in_channels || x->ne[2] != 1 || x->ne[3] != 1 || stride <= 0 ||
        x->ne[0] + pad_before + pad_after < kernel ||
        ggml_nelements(layer.weights.weight.tensor) != layer.out_channels * in_group * kernel) {
        throw std::runtime_error("GTCRN frequency conv input shape mismatch");
    }
    int symmetric = pad_before;
    if (pad_before != pad_after) {
        x = ggml_pad_ext(ctx, dense(ctx, x), pad_before, pad_after, 0, 0, 0, 0, 0, 0);
        symmetric = 0;
    }
    // im2col reads only the shape of its kernel operand.
    ggml_tensor* kernel_shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kernel, layer.in_channels);
    ggml_tensor* columns = ggml_im2col(ctx, kernel_shape, x, stride, 0, symmetric, 0, 1, 0, false, GGML_TYPE_F32);
    const std::int64_t out_width = columns->ne[1];
    if (groups > 1) {
        columns = ggml_cont(ctx, ggml_view_3d(ctx, columns, kernel * in_group, out_width, groups, columns->nb[1],
                                              static_cast<std::size_t>(kernel * in_group) * kFloat, 0));
    } else {
        columns = ggml_reshape_3d(ctx, columns, kernel * in_group, out_width, 1);
    }
    ggml_tensor* weight = ggml_reshape_3d(ctx, layer.weights.weight.tensor, kernel * in_group, out_group, groups);
    ggml_tensor* y = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, columns, weight), out_width, layer.out_channels);
    return layer.weights.bias ? ggml_add(ctx, y, per_channel(ctx, *layer.weights.bias)) : y;
}

// Balanced concatenation of equal-shaped pieces along `dim`.
ggml_tensor* concat_all(ggml_context* ctx, const std::vector<ggml_tensor*>& parts, std::size_t first, std::size_t count,
                        int dim) {
    if (count == 1) return parts[first];
    const std::size_t half = count / 2;
    return ggml_concat(ctx, concat_all(ctx, parts, first, half, dim),
                       concat_all(ctx, parts, first + half, count - half, dim), dim);
}

}  // namespace

std::int64_t gtcrn_cache_slot_frames(std::int64_t slot) {
    static constexpr std::int64_t kFrames[6] = {2, 4, 10, 10, 4, 2};
    if (slot < 0 || slot >= 6) throw std::runtime_error("GTCRN cache slot out of range");
    return kFrames[slot];
}

ggml_tensor* gtcrn_frequency_conv(ggml_context* ctx, ggml_tensor* x, const GTCRNConvLayer& layer, int stride,
                                  int pad_before, int pad_after) {
    if (layer.kernel_h != 1) throw std::runtime_error("GTCRN frequency conv input shape mismatch");
    return conv_with_kernel(ctx, x, layer, layer.kernel_w, stride, pad_before, pad_after);
}

ggml_tensor* gtcrn_batch_norm(ggml_context* ctx, ggml_tensor* x, const GTCRNBatchNorm& bn) {
    return ggml_add(ctx, ggml_mul(ctx, x, per_channel(ctx, bn.scale)), per_channel(ctx, bn.bias));
}

ggml_tensor* gtcrn_prelu(ggml_context* ctx, ggml_tensor* x, const GTCRNPReLU& act) {
    return ggml_leaky_relu(ctx, x, act.value, false);
}

ggml_tensor* gtcrn_conv_block(ggml_context* ctx, ggml_tensor* x, const GTCRNConvBlock& block) {
    const GTCRNConvLayer& c = block.conv;
    ggml_tensor* y =
        gtcrn_batch_norm(ctx, gtcrn_frequency_conv(ctx, x, c, c.stride_w, c.padding_w, c.padding_w), block.bn);
    return block.is_last ? ggml_tanh(ctx, y) : gtcrn_prelu(ctx, y, block.act);
}

ggml_tensor* gtcrn_stream_transposed_conv(ggml_context* ctx, ggml_tensor* x, const GTCRNConvLayer& layer) {
    const std::int64_t width = x->ne[0];
    const std::int64_t channels = x->ne[1];
    // c0, 0, c1, 0, ..., c(F-1), 0
    ggml_tensor* spread = ggml_pad(ctx, ggml_reshape_3d(ctx, dense(ctx, x), 1, width, channels), 1, 0, 0, 0);
    spread = ggml_reshape_2d(ctx, spread, 2 * width, channels);
    return gtcrn_frequency_conv(ctx, spread, layer, 1, 2, 1);
}

ggml_tensor* gtcrn_stream_conv_block(ggml_context* ctx, ggml_tensor* x, const GTCRNConvBlock& block) {
    ggml_tensor* y = gtcrn_batch_norm(ctx, gtcrn_stream_transposed_conv(ctx, x, block.conv), block.bn);
    return block.is_last ? ggml_tanh(ctx, y) : gtcrn_prelu(ctx, y, block.act);
}

ggml_tensor* gtcrn_sfe(ggml_context* ctx, ggml_tensor* x) {
    // Width-3 patches with one zero bin each side: [3C, F] with index 3c + k.
    ggml_tensor* kernel_shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, x->ne[1]);
    ggml_tensor* columns = ggml_im2col(ctx, kernel_shape, x, 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
    return ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, columns, columns->ne[0], columns->ne[1])));
}

ggml_tensor* gtcrn_erb_compress(ggml_context* ctx, ggml_tensor* x, const nn::WeightAndBias& erb_fc) {
    ggml_tensor* low = rows_view(ctx, x, 0, 65);
    ggml_tensor* high = linear(ctx, rows_view(ctx, x, 65, x->ne[0] - 65), erb_fc);
    return ggml_concat(ctx, low, high, 0);
}

ggml_tensor* gtcrn_erb_expand(ggml_context* ctx, ggml_tensor* x, const nn::WeightAndBias& ierb_fc) {
    ggml_tensor* low = rows_view(ctx, x, 0, 65);
    ggml_tensor* high = linear(ctx, rows_view(ctx, x, 65, x->ne[0] - 65), ierb_fc);
    return ggml_concat(ctx, low, high, 0);
}

ggml_tensor* gtcrn_gru_cell(ggml_context* ctx, ggml_tensor* x, ggml_tensor* h, const GTCRNGRU& gru) {
    return gru_update(ctx, linear(ctx, x, gru.ih), linear(ctx, h, gru.hh), h, gru.hidden_size);
}

ggml_tensor* gtcrn_grouped_rnn_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* h, const GTCRNGroupedRNN& rnn) {
    const std::int64_t in1 = rnn.rnn1.input_size, in2 = rnn.rnn2.input_size;
    const std::int64_t h1 = rnn.rnn1.hidden_size, h2 = rnn.rnn2.hidden_size;
    ggml_tensor* first = gtcrn_gru_cell(ctx, rows_view(ctx, x, 0, in1), rows_view(ctx, h, 0, h1), rnn.rnn1);
    ggml_tensor* second = gtcrn_gru_cell(ctx, rows_view(ctx, x, in1, in2), rows_view(ctx, h, h1, h2), rnn.rnn2);
    return ggml_concat(ctx, first, second, 0);
}

ggml_tensor* gtcrn_bi_grouped_rnn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zeros, ggml_tensor* reverse_index,
                                  const GTCRNBiGroupedRNN& rnn) {
    const GTCRNGRU* grus[4] = {&rnn.forward.rnn1, &rnn.forward.rnn2, &rnn.reverse.rnn1, &rnn.reverse.rnn2};
    const std::int64_t input = grus[0]->input_size;
    const std::int64_t hidden = grus[0]->hidden_size;
    for (const GTCRNGRU* g : grus) {
        if (g->input_size != input || g->hidden_size != hidden)
            throw std::runtime_error("GTCRN intra RNN shape mismatch");
    }
    const std::int64_t steps = x->ne[1];
    if (x->ne[0] != 2 * input || zeros->ne[0] != hidden || zeros->ne[1] != 4 || reverse_index->ne[0] != steps) {
        throw std::runtime_error("GTCRN intra RNN shape mismatch");
    }
    // The backward GRUs read the positions last to first: step k of all four
    // GRUs is one column of gi_all [3H, 4, S].
    ggml_tensor* reversed = ggml_get_rows(ctx, dense(ctx, x), reverse_index);
    ggml_tensor* sources[4] = {x, x, reversed, reversed};
    std::vector<ggml_tensor*> projections;
    for (int g = 0; g < 4; ++g) {
        ggml_tensor* part = rows_view(ctx, sources[g], (g % 2) * input, input);
        projections.push_back(ggml_reshape_3d(ctx, linear(ctx, part, grus[g]->ih), 3 * hidden, 1, steps));
    }
    ggml_tensor* gi_all = concat_all(ctx, projections, 0, 4, 1);
    std::vector<ggml_tensor*> hh_weights, hh_biases;
    for (const GTCRNGRU* g : grus) {
        hh_weights.push_back(ggml_reshape_3d(ctx, g->hh.weight.tensor, hidden, 3 * hidden, 1));
        hh_biases.push_back(ggml_reshape_2d(ctx, g->hh.bias->tensor, 3 * hidden, 1));
    }
    ggml_tensor* hh_weight = concat_all(ctx, hh_weights, 0, 4, 2);  // [H, 3H, 4]
    ggml_tensor* hh_bias = concat_all(ctx, hh_biases, 0, 4, 1);     // [3H, 4]

    ggml_tensor* h = zeros;  // [H, 4]
    std::vector<ggml_tensor*> outputs;
    outputs.reserve(static_cast<std::size_t>(steps));
    for (std::int64_t k = 0; k < steps; ++k) {
        ggml_tensor* gi =
            ggml_view_2d(ctx, gi_all, 3 * hidden, 4, gi_all->nb[1], static_cast<std::size_t>(k) * gi_all->nb[2]);
        ggml_tensor* gh = ggml_mul_mat(ctx, hh_weight, ggml_reshape_3d(ctx, h, hidden, 1, 4));
        gh = ggml_add(ctx, ggml_reshape_2d(ctx, gh, 3 * hidden, 4), hh_bias);
        h = gru_update(ctx, gi, gh, h, hidden);
        outputs.push_back(ggml_reshape_3d(ctx, h, hidden, 4, 1));
    }
    ggml_tensor* all = concat_all(ctx, outputs, 0, outputs.size(), 2);  // [H, 4, S] by step
    // Forward GRUs in position order; backward ones turned back into it.
    ggml_tensor* forward = ggml_view_4d(ctx, all, hidden, 1, 2, steps, all->nb[1], all->nb[1], all->nb[2], 0);
    ggml_tensor* backward = ggml_cont(ctx, ggml_view_2d(ctx, all, 2 * hidden, steps, all->nb[2], 2 * all->nb[1]));
    backward = ggml_reshape_4d(ctx, ggml_get_rows(ctx, backward, reverse_index), hidden, 1, 2, steps);
    return ggml_reshape_2d(ctx, ggml_concat(ctx, forward, backward, 1), 4 * hidden, steps);
}

ggml_tensor* gtcrn_layer_norm(ggml_context* ctx, ggml_tensor* x, const nn::NormWeights& ln) {
    if (!ln.weight || !ln.bias) throw std::runtime_error("GTCRN layer norm requires weight and bias");
    ggml_tensor* flat = ggml_reshape_1d(ctx, dense(ctx, x), ggml_nelements(x));
    ggml_tensor* normalised = ggml_reshape_2d(ctx, ggml_norm(ctx, flat, kLayerNormEpsilon), x->ne[0], x->ne[1]);
    return ggml_add(ctx, ggml_mul(ctx, normalised, ln.weight->tensor), ln.bias->tensor);
}

GTCRNGTConvOutputs gtcrn_gt_conv_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cache, ggml_tensor* tra_state,
                                       const GTCRNGTConvBlock& block) {
    const std::int64_t width = x->ne[0];
    const std::int64_t half = x->ne[1] / 2;
    const std::int64_t frames = cache->ne[1];
    const std::int64_t channels = block.point_conv1.out_channels;
    if (frames != 2 * block.dilation || cache->ne[0] != width || cache->ne[2] != channels) {
        throw std::runtime_error("GTCRN conv cache shape mismatch");
    }
    ggml_tensor* x1 = channels_view(ctx, x, 0, half);
    ggml_tensor* x2 =
        ggml_view_3d(ctx, x, width, 1, half, x->nb[1], x->nb[1], static_cast<std::size_t>(half) * x->nb[1]);

    // Neighbour features and the first pointwise convolution.
    // Neighbour features (3c + k) followed by a pointwise convolution are one
    // width-3 convolution of x1 whose weight is the pointwise weight [16, 8 x 3].
    GTCRNConvLayer sfe_conv = block.point_conv1;
    sfe_conv.in_channels = half;
    if (sfe_conv.in_channels * 3 != block.point_conv1.in_channels)
        throw std::runtime_error("GTCRN GT conv shape mismatch");
    ggml_tensor* h1 = conv_with_kernel(ctx, x1, sfe_conv, 3, 1, 1, 1);
    h1 = gtcrn_prelu(ctx, gtcrn_batch_norm(ctx, h1, block.point_bn1), block.point_act);

    // Dilated depthwise convolution over frames t - 2d, t - d, t.
    ggml_tensor* window = ggml_concat(ctx, cache, ggml_reshape_3d(ctx, h1, width, 1, channels), 1);
    GTCRNGTConvOutputs out;
    out.cache =
        ggml_cont(ctx, ggml_view_3d(ctx, window, width, frames, channels, window->nb[1], window->nb[2], window->nb[1]));
    const GTCRNConvLayer& depth = block.depth_conv;
    ggml_tensor* kernel = depth.weights.weight.tensor;  // [3, 3, 1, 16]
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kernel, ggml_reshape_4d(ctx, window, width, frames + 1, channels, 1),
                                            1, 1, 1, 0, 1, static_cast<int>(block.dilation));
    y = ggml_reshape_2d(ctx, y, width, channels);
    y = ggml_add(ctx, y, per_channel(ctx, *depth.weights.bias));
    y = gtcrn_prelu(ctx, gtcrn_batch_norm(ctx, y, block.depth_bn), block.depth_act);
    y = gtcrn_batch_norm(ctx, gtcrn_frequency_conv(ctx, y, block.point_conv2, 1, 0, 0), block.point_bn2);

    // Temporal attention: a GRU over the band energy of each channel.
    ggml_tensor* energy = ggml_reshape_2d(ctx, ggml_mean(ctx, ggml_sqr(ctx, y)), y->ne[1], 1);
    out.tra_state = gtcrn_gru_cell(ctx, energy, tra_state, block.tra.att_gru);
    ggml_tensor* gate = ggml_sigmoid(ctx, linear(ctx, out.tra_state, block.tra.att_fc));
    y = ggml_mul(ctx, y, ggml_reshape_2d(ctx, gate, 1, y->ne[1]));

    // Channel shuffle: y0, x2_0, y1, x2_1, ...
    ggml_tensor* shuffled = ggml_concat(ctx, ggml_reshape_3d(ctx, y, width, 1, y->ne[1]), x2, 1);
    out.output = ggml_reshape_2d(ctx, shuffled, width, 2 * y->ne[1]);
    return out;
}

GTCRNDPGRNNOutputs gtcrn_dpgrnn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* inter_state, ggml_tensor* zeros,
                                ggml_tensor* reverse_index, const GTCRNDPGRNN& block) {
    // [F, C] -> [C, F]: recurrent rows of 16 features per frequency.
    ggml_tensor* xp = ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_tensor* intra = gtcrn_bi_grouped_rnn(ctx, xp, zeros, reverse_index, block.intra_rnn);
    intra = gtcrn_layer_norm(ctx, linear(ctx, intra, block.intra_fc), block.intra_ln);
    ggml_tensor* intra_out = ggml_add(ctx, xp, intra);

    GTCRNDPGRNNOutputs out;
    out.inter_state = gtcrn_grouped_rnn_step(ctx, intra_out, inter_state, block.inter_rnn);
    ggml_tensor* inter = gtcrn_layer_norm(ctx, linear(ctx, out.inter_state, block.inter_fc), block.inter_ln);
    out.output = ggml_cont(ctx, ggml_transpose(ctx, ggml_add(ctx, intra_out, inter)));
    return out;
}

}  // namespace engine::enhance
