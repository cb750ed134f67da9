// GTCRN graph blocks, lowered to few ggml operators: convolutions along
// frequency become one patch copy (im2col) and one matrix product with the
// batch-norm scale folded into the weight; the GRUs of a group run as one
// recurrence on block-diagonal weights. Per-channel vectors are expanded to
// full maps once (ggml's broadcast of a one-column operand goes element by
// element).
#include "enhance/gtcrn/gtcrn_blocks.h"

#include "enhance/gtcrn/gtcrn_conv_ops.h"
#include "enhance/gtcrn/gtcrn_gru_op.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace engine::enhance {
namespace {

constexpr std::size_t kFloat = sizeof(float);
constexpr float kLayerNormEpsilon = 1e-8f;
constexpr std::int64_t kProductBlock = 16;
constexpr std::int64_t kProductRows = 4;

ggml_tensor* dense(ggml_context* ctx, ggml_tensor* x) { return ggml_is_contiguous(x) ? x : ggml_cont(ctx, x); }

// Rows [first, first + count) of the innermost axis of a tensor of up to three axes.
ggml_tensor* rows_view(ggml_context* ctx, ggml_tensor* x, std::int64_t first, std::int64_t count) {
    return ggml_view_3d(ctx, x, count, x->ne[1], x->ne[2], x->nb[1], x->nb[2],
                        static_cast<std::size_t>(first) * x->nb[0]);
}

// Channels [first, first + count) of a feature map [F, C].
ggml_tensor* channels_view(ggml_context* ctx, ggml_tensor* x, std::int64_t first, std::int64_t count) {
    return ggml_view_2d(ctx, x, x->ne[0], count, x->nb[1], static_cast<std::size_t>(first) * x->nb[1]);
}

// The gate arithmetic of GRU steps from the input and hidden projections
// gi, gh [3H, G, N] (biases included) and the state h [H, G, N]; gates
// reset, update, new.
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

// Balanced concatenation of equal-shaped pieces along `dim`.
ggml_tensor* concat_all(ggml_context* ctx, const std::vector<ggml_tensor*>& parts, std::size_t first, std::size_t count,
                        int dim) {
    if (count == 1) return parts[first];
    const std::size_t half = count / 2;
    return ggml_concat(ctx, concat_all(ctx, parts, first, half, dim),
                       concat_all(ctx, parts, first + half, count - half, dim), dim);
}

// Weights [in_g, rows_g] of GRU groups as one matrix [inputs, sum rows_g]
// (zeros off the blocks); group g reads inputs [offsets[g], offsets[g] + in_g).
ggml_tensor* block_matrix(ggml_context* ctx, const std::vector<ggml_tensor*>& weights,
                          const std::vector<std::int64_t>& offsets, std::int64_t inputs) {
    std::vector<ggml_tensor*> padded;
    for (std::size_t g = 0; g < weights.size(); ++g) {
        const auto before = static_cast<int>(offsets[g]);
        const auto after = static_cast<int>(inputs - offsets[g] - weights[g]->ne[0]);
        padded.push_back(ggml_pad_ext(ctx, weights[g], before, after, 0, 0, 0, 0, 0, 0));
    }
    return concat_all(ctx, padded, 0, padded.size(), 1);
}

// One projection (input or hidden) of GRU groups as one product:
// block-diagonal weight [sum in_g, G x 3H] and stacked bias [G x 3H].
struct StackedProjection {
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;
    std::int64_t hidden = 0;
};

// Groups read consecutive input slices unless `offsets` gives each group's first input.
StackedProjection stack_projection(GTCRNConstants& consts, const std::vector<const GTCRNGRU*>& grus, bool input,
                                   std::vector<std::int64_t> offsets = {}) {
    ggml_context* ctx = consts.context();
    StackedProjection s;
    s.hidden = grus.front()->hidden_size;
    std::vector<ggml_tensor*> weights, biases;
    for (const GTCRNGRU* g : grus) {
        const nn::WeightAndBias& p = input ? g->ih : g->hh;
        if (g->hidden_size != s.hidden || !p.bias) throw std::runtime_error("GTCRN grouped RNN shape mismatch");
        weights.push_back(p.weight.tensor);
        biases.push_back(p.bias->tensor);
    }
    std::int64_t inputs = 0;
    if (offsets.empty()) {
        for (ggml_tensor* w : weights) {
            offsets.push_back(inputs);
            inputs += w->ne[0];
        }
    } else {
        for (std::size_t g = 0; g < weights.size(); ++g) inputs = std::max(inputs, offsets[g] + weights[g]->ne[0]);
    }
    s.weight = consts.constant(block_matrix(ctx, weights, offsets, inputs));
    s.bias = consts.constant(concat_all(ctx, biases, 0, biases.size(), 0));
    return s;
}

// The projection of rows x [in, N] through stacked weights, as [3H, G, N].
ggml_tensor* stacked_projection(ggml_context* ctx, const StackedProjection& p, ggml_tensor* x) {
    ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, p.weight, x), p.bias);
    return ggml_reshape_3d(ctx, y, 3 * p.hidden, y->ne[0] / (3 * p.hidden), y->ne[1]);
}

// Per-channel vector v [C] expanded to a constant map [F, C].
ggml_tensor* channel_map(GTCRNConstants& consts, ggml_tensor* v, std::int64_t width) {
    ggml_context* ctx = consts.context();
    const std::int64_t channels = ggml_nelements(v);
    return consts.constant(ggml_repeat_4d(ctx, ggml_reshape_2d(ctx, v, 1, channels), width, channels, 1, 1));
}

// The batch norm after a convolution with bias b: (conv + b) s + beta =
// conv_with_weight_times_s + (b s + beta).
ggml_tensor* folded_shift(GTCRNConstants& consts, const GTCRNConvLayer& layer, const GTCRNBatchNorm& bn,
                          std::int64_t width) {
    ggml_context* ctx = consts.context();
    if (!layer.weights.bias || bn.channels != layer.out_channels) {
        throw std::runtime_error("GTCRN batch norm shape mismatch");
    }
    ggml_tensor* shift = ggml_add(ctx, ggml_mul(ctx, layer.weights.bias->tensor, bn.scale.tensor), bn.bias.tensor);
    return channel_map(consts, shift, width);
}

// The same shift as one value per channel [C].
ggml_tensor* folded_shift_vector(GTCRNConstants& consts, const GTCRNConvLayer& layer, const GTCRNBatchNorm& bn) {
    ggml_context* ctx = consts.context();
    if (!layer.weights.bias || bn.channels != layer.out_channels) {
        throw std::runtime_error("GTCRN batch norm shape mismatch");
    }
    return consts.constant(ggml_add(ctx, ggml_mul(ctx, layer.weights.bias->tensor, bn.scale.tensor), bn.bias.tensor));
}

// x [n0, n1, n2] copied row by row into a scratch map [width, n1, n2] whose
// other columns stay zero (the graph's buffer is cleared once and nothing
// else writes the scratch).
ggml_tensor* zero_padded_copy(ggml_context* ctx, ggml_tensor* x, std::int64_t width) {
    ggml_tensor* scratch = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, x->ne[1], x->ne[2]);
    ggml_tensor* filled = ggml_set_inplace(ctx, scratch, x, scratch->nb[1], scratch->nb[2], scratch->nb[3], 0);
    return ggml_view_3d(ctx, filled, width, x->ne[1], x->ne[2], scratch->nb[1], scratch->nb[2], 0);
}

// Columns 0, 0, c0, 0, c1, 0, ..., c(F-1), 0 of x [F, C]: the columns written
// with stride two into a zero scratch map of 2F + 3 bins.
ggml_tensor* spread_columns(ggml_context* ctx, ggml_tensor* x) {
    const std::int64_t width = x->ne[0];
    const std::int64_t channels = x->ne[1];
    const std::int64_t spread_width = 2 * width + 3;
    ggml_tensor* scratch = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, spread_width, channels);
    ggml_tensor* spread = ggml_set_inplace(ctx, scratch, ggml_reshape_3d(ctx, dense(ctx, x), 1, width, channels),
                                           2 * kFloat, scratch->nb[1], scratch->nb[1] * channels, 2 * kFloat);
    return ggml_view_2d(ctx, spread, spread_width, channels, scratch->nb[1], 0);
}

// The patch matrix [rows, F_out, groups] of x [F, C] for `layout` (its
// spread is 1, or 2 with padding 2 before and 1 after): one CPU operator, or
// ggml's padding, im2col and row copies on other backends.
ggml_tensor* patch_columns(GTCRNConstants& consts, ggml_tensor* x, const GTCRNPatchLayout& layout) {
    ggml_context* ctx = consts.context();
    if (consts.cpu_operators()) return gtcrn_frequency_patches(ctx, x, layout);
    std::int64_t pad_before = layout.pad_before;
    std::int64_t pad_after = layout.pad_after;
    if (layout.spread == 2) {
        x = spread_columns(ctx, x);
        pad_before -= 2;
        pad_after -= 1;
    }
    int symmetric = static_cast<int>(pad_before);
    if (pad_before != pad_after) {
        x = ggml_pad_ext(ctx, dense(ctx, x), static_cast<int>(pad_before), static_cast<int>(pad_after), 0, 0, 0, 0, 0,
                         0);
        symmetric = 0;
    }
    // im2col reads only the shape of its kernel operand.
    ggml_tensor* kernel_shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, layout.kernel, x->ne[1]);
    ggml_tensor* columns =
        ggml_im2col(ctx, kernel_shape, x, static_cast<int>(layout.stride), 0, symmetric, 0, 1, 0, false, GGML_TYPE_F32);
    const std::int64_t out_width = columns->ne[1];
    const std::int64_t rows = layout.kernel * (x->ne[1] / layout.groups);
    columns = ggml_view_3d(ctx, columns, rows, out_width, layout.groups, columns->nb[1],
                           static_cast<std::size_t>(rows) * kFloat, 0);
    if (layout.rows > rows) return zero_padded_copy(ctx, columns, layout.rows);
    return layout.groups > 1 ? ggml_cont(ctx, columns) : columns;
}

// Convolution along frequency with kernel width `kernel`, then the batch norm:
// the patches (one column of in x kernel values per output bin, kernel
// innermost, as the weights store them) through one matrix product per group.
ggml_tensor* conv_with_kernel(GTCRNConstants& consts, ggml_tensor* x, const GTCRNConvLayer& layer,
                              const GTCRNBatchNorm& bn, std::int64_t kernel, int stride, int pad_before, int pad_after,
                              int spread = 1) {
    ggml_context* ctx = consts.context();
    const std::int64_t groups = layer.groups;
    if (groups <= 0 || layer.in_channels % groups != 0 || layer.out_channels % groups != 0) {
        throw std::runtime_error("GTCRN grouped conv shape mismatch");
    }
    const std::int64_t in_group = layer.in_channels / groups;
    const std::int64_t out_group = layer.out_channels / groups;
    if (x->ne[1] != layer.in_channels || x->ne[2] != 1 || x->ne[3] != 1 || stride <= 0 ||
        x->ne[0] * spread + pad_before + pad_after < kernel ||
        ggml_nelements(layer.weights.weight.tensor) != layer.out_channels * in_group * kernel) {
        throw std::runtime_error("GTCRN frequency conv input shape mismatch");
    }
    // Patch rows padded with zeros to a multiple of the CPU's matrix-product
    // block (a product over rows of any other length runs one dot per output
    // element).
    const std::int64_t rows = kernel * in_group;
    const auto padding = static_cast<int>((kProductBlock - rows % kProductBlock) % kProductBlock);
    GTCRNPatchLayout layout{kernel, stride, pad_before, pad_after, groups, rows + padding, spread};
    const std::int64_t out_width = gtcrn_patch_width(x->ne[0], layout);
    if (consts.cpu_operators()) {
        // Patch columns rounded up to the product's block so the patches can
        // be the left operand: the result is [F_out, out] without a transpose.
        layout.columns = (out_width + kProductBlock - 1) / kProductBlock * kProductBlock;
    }
    ggml_tensor* columns = patch_columns(consts, x, layout);

    ggml_tensor* weight = ggml_reshape_3d(ctx, layer.weights.weight.tensor, rows, out_group, groups);
    weight = ggml_mul(ctx, weight, ggml_reshape_3d(ctx, bn.scale.tensor, 1, out_group, groups));
    if (padding > 0) weight = ggml_pad(ctx, weight, padding, 0, 0, 0);
    weight = consts.constant(weight);
    ggml_tensor* y = nullptr;
    if (consts.cpu_operators()) {
        y = ggml_mul_mat(ctx, columns, weight);  // [columns, out / groups, groups]
        y = ggml_view_2d(ctx, y, out_width, layer.out_channels, y->nb[1], 0);
    } else if (out_group % kProductRows == 0) {
        // The blocked product wants the left operand's rows in multiples of
        // four: the weight's, then the result [out, F_out] turned to [F_out, out].
        y = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, weight, columns), 1, 0, 2, 3));
        y = ggml_reshape_2d(ctx, y, out_width, layer.out_channels);
    } else {
        y = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, columns, weight), out_width, layer.out_channels);
    }
    return ggml_add(ctx, y, folded_shift(consts, layer, bn, out_width));
}

// The bidirectional grouped RNN as one recurrence operator: the four GRUs
// stacked rnn1 forward, rnn1 backward, rnn2 forward, rnn2 backward (the
// output order), the backward ones run from the last position down.
ggml_tensor* fused_bi_grouped_rnn(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* zeros,
                                  const GTCRNBiGroupedRNN& rnn) {
    ggml_context* ctx = consts.context();
    const std::vector<const GTCRNGRU*> grus = {&rnn.forward.rnn1, &rnn.reverse.rnn1, &rnn.forward.rnn2,
                                               &rnn.reverse.rnn2};
    const std::int64_t first = rnn.forward.rnn1.input_size;
    const StackedProjection ih = stack_projection(consts, grus, true, {0, 0, first, first});
    const StackedProjection hh = stack_projection(consts, grus, false);
    const std::int64_t hidden = hh.hidden;
    const std::int64_t steps = x->ne[1];
    if (ih.hidden != hidden || x->ne[0] != ih.weight->ne[0] || rnn.reverse.rnn1.input_size != first ||
        zeros->ne[0] != hidden || zeros->ne[1] != 4) {
        throw std::runtime_error("GTCRN intra RNN shape mismatch");
    }
    ggml_tensor* gi = stacked_projection(ctx, ih, dense(ctx, x));  // [3H, 4, S]
    gi = ggml_reshape_4d(ctx, gi, 3 * hidden, 4, 1, steps);
    ggml_tensor* states =
        gtcrn_gru_recurrence(ctx, gi, hh.weight, hh.bias, ggml_reshape_3d(ctx, zeros, hidden, 4, 1), true);
    return ggml_reshape_2d(ctx, states, 4 * hidden, steps);
}

ggml_tensor* activation(ggml_context* ctx, ggml_tensor* y, const GTCRNConvBlock& block) {
    return block.is_last ? ggml_tanh(ctx, y) : gtcrn_prelu(ctx, y, block.act);
}

}  // namespace

ggml_tensor* GTCRNConstants::constant(ggml_tensor* expression) {
    ggml_tensor* value = ggml_new_tensor(ctx_, GGML_TYPE_F32, ggml_n_dims(expression), expression->ne);
    fills_.push_back(ggml_cpy(ctx_, expression, value));
    return value;
}

ggml_cgraph* GTCRNConstants::setup_graph(std::size_t nodes) const {
    ggml_cgraph* graph = ggml_new_graph_custom(ctx_, nodes, false);
    for (ggml_tensor* fill : fills_) ggml_build_forward_expand(graph, fill);
    return graph;
}

std::int64_t gtcrn_cache_slot_frames(std::int64_t slot) {
    static constexpr std::int64_t kFrames[6] = {2, 4, 10, 10, 4, 2};
    if (slot < 0 || slot >= 6) throw std::runtime_error("GTCRN cache slot out of range");
    return kFrames[slot];
}

ggml_tensor* gtcrn_frequency_conv(GTCRNConstants& consts, ggml_tensor* x, const GTCRNConvLayer& layer,
                                  const GTCRNBatchNorm& bn, int stride, int pad_before, int pad_after) {
    if (layer.kernel_h != 1) throw std::runtime_error("GTCRN frequency conv input shape mismatch");
    return conv_with_kernel(consts, x, layer, bn, layer.kernel_w, stride, pad_before, pad_after);
}

ggml_tensor* gtcrn_prelu(ggml_context* ctx, ggml_tensor* x, const GTCRNPReLU& act) {
    return ggml_leaky_relu(ctx, x, act.value, false);
}

ggml_tensor* gtcrn_conv_block(GTCRNConstants& consts, ggml_tensor* x, const GTCRNConvBlock& block) {
    const GTCRNConvLayer& c = block.conv;
    return activation(consts.context(),
                      gtcrn_frequency_conv(consts, x, c, block.bn, c.stride_w, c.padding_w, c.padding_w), block);
}

ggml_tensor* gtcrn_stream_conv_block(GTCRNConstants& consts, ggml_tensor* x, const GTCRNConvBlock& block) {
    // Zero insertion (0, 0, c0, 0, c1, 0, ..., c(F-1), 0: 2F + 3 bins) and a
    // stride-1 convolution without further padding.
    const GTCRNConvLayer& c = block.conv;
    if (c.kernel_h != 1) throw std::runtime_error("GTCRN frequency conv input shape mismatch");
    return activation(consts.context(), conv_with_kernel(consts, x, c, block.bn, c.kernel_w, 1, 2, 1, 2), block);
}

ggml_tensor* gtcrn_transposed(GTCRNConstants& consts, ggml_tensor* x) {
    ggml_context* ctx = consts.context();
    return consts.cpu_operators() ? gtcrn_transpose(ctx, x) : ggml_cont(ctx, ggml_transpose(ctx, x));
}

ggml_tensor* gtcrn_sfe(GTCRNConstants& consts, ggml_tensor* x) {
    ggml_context* ctx = consts.context();
    // Width-3 patches with one zero bin each side: [3C, F] with index 3c + k.
    ggml_tensor* kernel_shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, x->ne[1]);
    ggml_tensor* columns = ggml_im2col(ctx, kernel_shape, x, 1, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
    return gtcrn_transposed(consts, ggml_reshape_2d(ctx, columns, columns->ne[0], columns->ne[1]));
}

ggml_tensor* gtcrn_erb_compress(ggml_context* ctx, ggml_tensor* x, const nn::WeightAndBias& erb_fc) {
    ggml_tensor* low = ggml_view_2d(ctx, x, 65, x->ne[1], x->nb[1], 0);
    // A dense copy of the upper bins lets the product run blocked.
    ggml_tensor* high =
        linear(ctx, ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0] - 65, x->ne[1], x->nb[1], 65 * kFloat)), erb_fc);
    return ggml_concat(ctx, low, high, 0);
}

ggml_tensor* gtcrn_erb_expand(ggml_context* ctx, ggml_tensor* x, const nn::WeightAndBias& ierb_fc) {
    return gtcrn_erb_compress(ctx, x, ierb_fc);
}

ggml_tensor* gtcrn_gru_cell(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* h, const GTCRNGRU& gru) {
    ggml_context* ctx = consts.context();
    if (!consts.cpu_operators()) {
        return gru_update(ctx, linear(ctx, x, gru.ih), linear(ctx, h, gru.hh), h, gru.hidden_size);
    }
    if (!gru.hh.bias) throw std::runtime_error("GTCRN grouped RNN shape mismatch");
    const std::int64_t hidden = gru.hidden_size;
    const std::int64_t rows = h->ne[1];
    ggml_tensor* gi = ggml_reshape_4d(ctx, linear(ctx, x, gru.ih), 3 * hidden, 1, rows, 1);
    ggml_tensor* next = gtcrn_gru_recurrence(ctx, gi, gru.hh.weight.tensor, gru.hh.bias->tensor,
                                             ggml_reshape_3d(ctx, dense(ctx, h), hidden, 1, rows), false);
    return ggml_reshape_2d(ctx, next, hidden, rows);
}

ggml_tensor* gtcrn_grouped_rnn_step(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* h,
                                    const GTCRNGroupedRNN& rnn) {
    ggml_context* ctx = consts.context();
    const StackedProjection ih = stack_projection(consts, {&rnn.rnn1, &rnn.rnn2}, true);
    const StackedProjection hh = stack_projection(consts, {&rnn.rnn1, &rnn.rnn2}, false);
    const std::int64_t hidden = ih.hidden;
    if (x->ne[0] != ih.weight->ne[0] || h->ne[0] != 2 * hidden || h->ne[1] != x->ne[1]) {
        throw std::runtime_error("GTCRN grouped RNN shape mismatch");
    }
    ggml_tensor* state = ggml_reshape_3d(ctx, dense(ctx, h), hidden, 2, h->ne[1]);
    ggml_tensor* next = nullptr;
    if (consts.cpu_operators()) {
        ggml_tensor* gi = stacked_projection(ctx, ih, x);
        next = gtcrn_gru_recurrence(ctx, ggml_reshape_4d(ctx, gi, gi->ne[0], gi->ne[1], gi->ne[2], 1), hh.weight,
                                    hh.bias, state, false);
    } else {
        next = gru_update(ctx, stacked_projection(ctx, ih, x), stacked_projection(ctx, hh, h), state, hidden);
    }
    return ggml_reshape_2d(ctx, next, 2 * hidden, h->ne[1]);
}

ggml_tensor* gtcrn_bi_grouped_rnn(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* zeros,
                                  ggml_tensor* reverse_index, const GTCRNBiGroupedRNN& rnn) {
    if (consts.cpu_operators()) return fused_bi_grouped_rnn(consts, x, zeros, rnn);
    ggml_context* ctx = consts.context();
    const StackedProjection forward = stack_projection(consts, {&rnn.forward.rnn1, &rnn.forward.rnn2}, true);
    const StackedProjection backward = stack_projection(consts, {&rnn.reverse.rnn1, &rnn.reverse.rnn2}, true);
    // Step k runs the forward GRUs on position k and the backward ones on
    // position S - 1 - k: one recurrence of four GRUs on a stacked state.
    const StackedProjection hh =
        stack_projection(consts, {&rnn.forward.rnn1, &rnn.forward.rnn2, &rnn.reverse.rnn1, &rnn.reverse.rnn2}, false);
    const std::int64_t hidden = hh.hidden;
    const std::int64_t steps = x->ne[1];
    if (forward.hidden != hidden || backward.hidden != hidden || x->ne[0] != forward.weight->ne[0] ||
        x->ne[0] != backward.weight->ne[0] || zeros->ne[0] != hidden || zeros->ne[1] != 4 ||
        reverse_index->ne[0] != steps) {
        throw std::runtime_error("GTCRN intra RNN shape mismatch");
    }
    ggml_tensor* reversed = ggml_get_rows(ctx, dense(ctx, x), reverse_index);
    ggml_tensor* gi_all = ggml_concat(ctx, stacked_projection(ctx, forward, x),
                                      stacked_projection(ctx, backward, reversed), 1);  // [3H, 4, S]

    ggml_tensor* h = ggml_reshape_3d(ctx, zeros, hidden, 4, 1);
    std::vector<ggml_tensor*> outputs;
    outputs.reserve(static_cast<std::size_t>(steps));
    for (std::int64_t k = 0; k < steps; ++k) {
        ggml_tensor* gi = ggml_view_3d(ctx, gi_all, 3 * hidden, 4, 1, gi_all->nb[1], gi_all->nb[2],
                                       static_cast<std::size_t>(k) * gi_all->nb[2]);
        ggml_tensor* gh = stacked_projection(ctx, hh, ggml_reshape_2d(ctx, h, 4 * hidden, 1));
        h = gru_update(ctx, gi, gh, h, hidden);
        outputs.push_back(h);
    }
    ggml_tensor* states = concat_all(ctx, outputs, 0, outputs.size(), 2);  // [H, 4, S] by step
    // Forward GRUs in position order; backward ones turned back into it.
    ggml_tensor* fwd = ggml_view_4d(ctx, states, hidden, 1, 2, steps, states->nb[1], states->nb[1], states->nb[2], 0);
    ggml_tensor* bwd = ggml_cont(ctx, ggml_view_2d(ctx, states, 2 * hidden, steps, states->nb[2], 2 * states->nb[1]));
    bwd = ggml_reshape_4d(ctx, ggml_get_rows(ctx, bwd, reverse_index), hidden, 1, 2, steps);
    return ggml_reshape_2d(ctx, ggml_concat(ctx, fwd, bwd, 1), 4 * hidden, steps);
}

ggml_tensor* gtcrn_layer_norm(ggml_context* ctx, ggml_tensor* x, const nn::NormWeights& ln) {
    if (!ln.weight || !ln.bias) throw std::runtime_error("GTCRN layer norm requires weight and bias");
    ggml_tensor* flat = ggml_reshape_1d(ctx, dense(ctx, x), ggml_nelements(x));
    ggml_tensor* normalised = ggml_reshape_2d(ctx, ggml_norm(ctx, flat, kLayerNormEpsilon), x->ne[0], x->ne[1]);
    return ggml_add(ctx, ggml_mul(ctx, normalised, ln.weight->tensor), ln.bias->tensor);
}

GTCRNGTConvOutputs gtcrn_gt_conv_block(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* cache,
                                       ggml_tensor* tra_state, const GTCRNGTConvBlock& block) {
    ggml_context* ctx = consts.context();
    const std::int64_t width = x->ne[0];
    const std::int64_t half = x->ne[1] / 2;
    const std::int64_t frames = cache->ne[1];
    const std::int64_t channels = block.point_conv1.out_channels;
    if (frames != 2 * block.dilation || cache->ne[0] != width || cache->ne[2] != channels ||
        half * 3 != block.point_conv1.in_channels) {
        throw std::runtime_error("GTCRN conv cache shape mismatch");
    }
    ggml_tensor* x1 = channels_view(ctx, x, 0, half);
    ggml_tensor* x2 =
        ggml_view_3d(ctx, x, width, 1, half, x->nb[1], x->nb[1], static_cast<std::size_t>(half) * x->nb[1]);

    // Neighbour features (3c + k) followed by a pointwise convolution are one
    // width-3 convolution of x1 whose weight is the pointwise weight [16, 8 x 3].
    GTCRNConvLayer sfe_conv = block.point_conv1;
    sfe_conv.in_channels = half;
    ggml_tensor* h1 = conv_with_kernel(consts, x1, sfe_conv, block.point_bn1, 3, 1, 1, 1);
    h1 = gtcrn_prelu(ctx, h1, block.point_act);

    // Dilated depthwise convolution over frames t - 2d, t - d, t of the
    // cached frames followed by h1.
    const GTCRNConvLayer& depth = block.depth_conv;
    if (block.depth_bn.channels != channels) throw std::runtime_error("GTCRN batch norm shape mismatch");
    ggml_tensor* kernel = consts.constant(ggml_mul(
        ctx, depth.weights.weight.tensor, ggml_reshape_4d(ctx, block.depth_bn.scale.tensor, 1, 1, 1, channels)));
    GTCRNGTConvOutputs out;
    ggml_tensor* y = nullptr;
    if (consts.cpu_operators()) {
        // The new cache: frames 1 .. Tc - 1 of the old one, then h1.
        ggml_tensor* next = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, frames, channels);
        next = ggml_set_inplace(
            ctx, next, ggml_view_3d(ctx, cache, width, frames - 1, channels, cache->nb[1], cache->nb[2], cache->nb[1]),
            next->nb[1], next->nb[2], next->nb[3], 0);
        out.cache = ggml_set_inplace(ctx, next, ggml_reshape_3d(ctx, h1, width, 1, channels), next->nb[1], next->nb[2],
                                     next->nb[3], static_cast<std::size_t>(frames - 1) * next->nb[1]);
        y = gtcrn_depthwise_frame_conv(ctx, cache, h1, kernel, folded_shift_vector(consts, depth, block.depth_bn),
                                       block.depth_act.slope.tensor);
    } else {
        // The window assembled by row copies in a scratch map.
        ggml_tensor* window = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, frames + 1, channels);
        window = ggml_set_inplace(ctx, window, cache, window->nb[1], window->nb[2], window->nb[3], 0);
        window = ggml_set_inplace(ctx, window, ggml_reshape_3d(ctx, h1, width, 1, channels), window->nb[1],
                                  window->nb[2], window->nb[3], static_cast<std::size_t>(frames) * window->nb[1]);
        out.cache = ggml_cont(
            ctx, ggml_view_3d(ctx, window, width, frames, channels, window->nb[1], window->nb[2], window->nb[1]));
        y = ggml_conv_2d_dw_direct(ctx, kernel, ggml_reshape_4d(ctx, window, width, frames + 1, channels, 1), 1, 1, 1,
                                   0, 1, static_cast<int>(block.dilation));
        y = ggml_add(ctx, ggml_reshape_2d(ctx, y, width, channels), folded_shift(consts, depth, block.depth_bn, width));
        y = gtcrn_prelu(ctx, y, block.depth_act);
    }
    y = gtcrn_frequency_conv(consts, y, block.point_conv2, block.point_bn2, 1, 0, 0);

    // Temporal attention: a GRU over the band energy of each channel.
    ggml_tensor* energy = ggml_reshape_2d(ctx, ggml_mean(ctx, ggml_sqr(ctx, y)), y->ne[1], 1);
    out.tra_state = gtcrn_gru_cell(consts, energy, tra_state, block.tra.att_gru);
    ggml_tensor* gate = ggml_sigmoid(ctx, linear(ctx, out.tra_state, block.tra.att_fc));
    y = ggml_mul(ctx, y, ggml_reshape_2d(ctx, gate, 1, y->ne[1]));

    // Channel shuffle: y0, x2_0, y1, x2_1, ...
    ggml_tensor* shuffled = ggml_concat(ctx, ggml_reshape_3d(ctx, y, width, 1, y->ne[1]), x2, 1);
    out.output = ggml_reshape_2d(ctx, shuffled, width, 2 * y->ne[1]);
    return out;
}

GTCRNDPGRNNOutputs gtcrn_dpgrnn(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* inter_state, ggml_tensor* zeros,
                                ggml_tensor* reverse_index, const GTCRNDPGRNN& block) {
    ggml_context* ctx = consts.context();
    // [F, C] -> [C, F]: recurrent rows of 16 features per frequency.
    ggml_tensor* xp = gtcrn_transposed(consts, x);
    ggml_tensor* intra = gtcrn_bi_grouped_rnn(consts, xp, zeros, reverse_index, block.intra_rnn);
    intra = gtcrn_layer_norm(ctx, linear(ctx, intra, block.intra_fc), block.intra_ln);
    ggml_tensor* intra_out = ggml_add(ctx, xp, intra);

    GTCRNDPGRNNOutputs out;
    out.inter_state = gtcrn_grouped_rnn_step(consts, intra_out, inter_state, block.inter_rnn);
    ggml_tensor* inter = gtcrn_layer_norm(ctx, linear(ctx, out.inter_state, block.inter_fc), block.inter_ln);
    out.output = gtcrn_transposed(consts, ggml_add(ctx, intra_out, inter));
    return out;
}

}  // namespace engine::enhance
