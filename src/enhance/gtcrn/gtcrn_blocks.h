// Graph building blocks of the GTCRN frame network. Feature maps of one frame
// are ggml tensors [F, C] (frequency innermost, i.e. logical [1, C, 1, F]);
// time caches are [F, Tc, C]; recurrent rows are [features, rows].
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "enhance/gtcrn/gtcrn_weights.h"

namespace engine::enhance {

// Weights in the form the frame graph applies them (batch norms folded into
// the convolutions, GRU groups stacked into block-diagonal matrices). Each is
// a plain tensor of the graph's context, filled once by a setup graph that
// evaluates its expression, so the per-frame graph only reads it.
// With `cpu_operators` the GRU recurrences run as fused CPU operators
// (one node per recurrence) instead of ggml's element-wise operators.
class GTCRNConstants {
public:
    explicit GTCRNConstants(ggml_context* ctx, bool cpu_operators = false) : ctx_(ctx), cpu_operators_(cpu_operators) {}
    ggml_context* context() const { return ctx_; }
    bool cpu_operators() const { return cpu_operators_; }
    // A new tensor of the expression's shape, filled with its value by the setup graph.
    ggml_tensor* constant(ggml_tensor* expression);
    // The setup graph (all fills); compute it once after allocation.
    ggml_cgraph* setup_graph(std::size_t nodes) const;

private:
    ggml_context* ctx_;
    bool cpu_operators_;
    std::vector<ggml_tensor*> fills_;
};

// Past frames a GT conv block keeps (twice its dilation): slot 0 .. 5 -> 2, 4, 10, 10, 4, 2.
// Throws "GTCRN cache slot out of range" for any other slot.
std::int64_t gtcrn_cache_slot_frames(std::int64_t slot);

// Convolution along frequency (kernel height 1) of x [F, in] with `stride`
// and zero padding `pad_before` / `pad_after`, followed by the batch norm
// `bn`; groups of any count that divides both channel counts ("GTCRN grouped
// conv shape mismatch" otherwise). Each group's patches become one matrix
// product with the scale-folded weight: [F_out, out].
ggml_tensor* gtcrn_frequency_conv(GTCRNConstants& consts, ggml_tensor* x, const GTCRNConvLayer& layer,
                                  const GTCRNBatchNorm& bn, int stride, int pad_before, int pad_after);
ggml_tensor* gtcrn_prelu(ggml_context* ctx, ggml_tensor* x, const GTCRNPReLU& act);
// Encoder conv block: stride-2 convolution, batch norm, PReLU (tanh when last).
ggml_tensor* gtcrn_conv_block(GTCRNConstants& consts, ggml_tensor* x, const GTCRNConvBlock& block);
// Decoder conv block on the stride-1 streaming weight: zero insertion doubles
// the frequency axis, then a width-5 convolution gives 2F - 1 columns.
ggml_tensor* gtcrn_stream_conv_block(GTCRNConstants& consts, ggml_tensor* x, const GTCRNConvBlock& block);
// x [n0, n1] as a dense [n1, n0].
ggml_tensor* gtcrn_transposed(GTCRNConstants& consts, ggml_tensor* x);
// [F, C] -> [F, 3C]: channel 3c is the lower neighbour of channel c (0 at the
// lowest bin), 3c + 1 the bin itself, 3c + 2 the upper neighbour.
ggml_tensor* gtcrn_sfe(GTCRNConstants& consts, ggml_tensor* x);
// [257, C] -> [129, C] and back: bins 65 and up through the band matrices.
ggml_tensor* gtcrn_erb_compress(ggml_context* ctx, ggml_tensor* x, const nn::WeightAndBias& erb_fc);
ggml_tensor* gtcrn_erb_expand(ggml_context* ctx, ggml_tensor* x, const nn::WeightAndBias& ierb_fc);

// One GRU step of rows x [input, N] and h [H, N] -> h' [H, N].
ggml_tensor* gtcrn_gru_cell(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* h, const GTCRNGRU& gru);
// One step of a grouped RNN over rows x [features, N] and h [H1 + H2, N]: the
// first features and state through rnn1, the rest through rnn2.
ggml_tensor* gtcrn_grouped_rnn_step(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* h, const GTCRNGroupedRNN& rnn);
// The bidirectional grouped RNN over the S positions of x [16, S] from zero
// state `zeros` [4, 4]; `reverse_index` is I32 [S] holding S - 1 .. 0. Output
// [16, S], per position rnn1 forward, rnn1 backward, rnn2 forward, rnn2 backward.
ggml_tensor* gtcrn_bi_grouped_rnn(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* zeros,
                                  ggml_tensor* reverse_index, const GTCRNBiGroupedRNN& rnn);
// Normalises all values of x [16, 33] together, then the element-wise affine map.
ggml_tensor* gtcrn_layer_norm(ggml_context* ctx, ggml_tensor* x, const nn::NormWeights& ln);

struct GTCRNGTConvOutputs {
    ggml_tensor* output = nullptr;     // [F, 16]
    ggml_tensor* cache = nullptr;      // [F, Tc, 16]
    ggml_tensor* tra_state = nullptr;  // [16, 1]
};
// One frame of a GT conv block; `cache` [F, Tc, 16] holds the previous Tc
// frames of the first pointwise stage, `tra_state` [16, 1] the attention GRU.
GTCRNGTConvOutputs gtcrn_gt_conv_block(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* cache,
                                       ggml_tensor* tra_state, const GTCRNGTConvBlock& block);

struct GTCRNDPGRNNOutputs {
    ggml_tensor* output = nullptr;       // [33, 16]
    ggml_tensor* inter_state = nullptr;  // [16, 33]
};
// Intra path along frequency, then one inter step along time from `inter_state` [16, 33].
GTCRNDPGRNNOutputs gtcrn_dpgrnn(GTCRNConstants& consts, ggml_tensor* x, ggml_tensor* inter_state, ggml_tensor* zeros,
                                ggml_tensor* reverse_index, const GTCRNDPGRNN& block);

}  // namespace engine::enhance
