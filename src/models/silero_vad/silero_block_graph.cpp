#include "models/silero_vad/silero_block_graph.h"

#include <stdexcept>
#include <string>

#include "nn/conv_modules.h"

namespace engine::models::silero_vad {
namespace {

constexpr std::int64_t kWindowInput = kSileroWindowSamples + kSileroContextSamples;  // 576
constexpr std::int64_t kBins = 129;
constexpr std::int64_t kHidden = kSileroHiddenSize;
// Nodes of one recurrent step (with the views it reads and writes) and of the
// batched front end and decoder.
constexpr std::size_t kNodesPerWindow = 32;
constexpr std::size_t kFixedNodes = 256;

constexpr std::int64_t kFrame = 256;           // STFT frame
constexpr std::int64_t kHop = 128;             // STFT hop
constexpr std::int64_t kFrames = 4;            // frames per window
constexpr std::int64_t kStftRows = 2 * kBins;  // 258 filters
constexpr std::int64_t kPaddedStftRows = 260;  // a multiple of 4
constexpr std::int64_t kPaddedBins = 144;      // 3 x 144 columns: a multiple of 16

// The block's convolutions are matrix products over channels-last columns:
// the column of an output frame is the input frames under the kernel, one
// after the other, so the kernels are laid out [out][tap][in]. Frames before
// and after a window are zeros, so a kernel tap that only ever meets padding
// is dropped: the third convolution (two input frames, stride 2) keeps taps 1
// and 2, the fourth (one input frame) only its middle tap.
struct BlockWeights {
    ggml_tensor* stft = nullptr;     // [260][256], rows 258 and 259 zero
    ggml_tensor* conv1 = nullptr;    // [128][3][144], inputs 129..143 zero
    ggml_tensor* conv2 = nullptr;    // [64][3][128]
    ggml_tensor* conv3 = nullptr;    // [64][2][64]
    ggml_tensor* conv4 = nullptr;    // [128][64]
    ggml_tensor* decoder = nullptr;  // [1][128]
};

// The convolution kernels as the per-chunk graph computes them (BF16 as F16,
// quantised kernels as F32).
ggml_tensor* conv_weight(ggml_context* g, const nn::LogicalTensor& weight) {
    const nn::ModuleBuildContext ctx{g, "silero_vad", 0};
    return nn::prepare_conv_weight(ctx, weight, "Conv1dModule").tensor;
}

// `t` followed by `extra` zero entries along `dim`.
ggml_tensor* zero_extend(ggml_context* g, ggml_tensor* t, int dim, std::int64_t extra) {
    std::int64_t ne[4] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
    ne[dim] = extra;
    ggml_tensor* zeros = ggml_new_tensor(g, t->type, ggml_n_dims(t), ne);
    return ggml_concat(g, t, zeros, dim);
}

// Kernel [out][in][k] (ggml [k][in][out]) as [out][tap][in] rows, taps
// [first, first + taps).
ggml_tensor* tap_major(ggml_context* g, ggml_tensor* kernel, std::int64_t first, std::int64_t taps) {
    ggml_tensor* permuted = ggml_cont(g, ggml_permute(g, kernel, 1, 0, 2, 3));  // [out][k][in]
    if (first == 0 && taps == kernel->ne[0]) return permuted;
    return ggml_cont(g, ggml_view_3d(g, permuted, permuted->ne[0], taps, permuted->ne[2], permuted->nb[1],
                                     permuted->nb[2], first * permuted->nb[1]));
}

// A plain tensor holding the value of `t` once the preparation graph has run,
// so that the block graph reads it instead of recomputing it.
ggml_tensor* keep(ggml_context* g, ggml_cgraph* graph, ggml_tensor* t) {
    if (t->op == GGML_OP_NONE) return t;
    ggml_tensor* kept = ggml_new_tensor(g, t->type, ggml_n_dims(t), t->ne);
    ggml_build_forward_expand(graph, ggml_cpy(g, t, kept));
    return kept;
}

// Builds, allocates (zeroed) and computes once the prepared weights.
BlockWeights prepare_block_weights(SileroBlockGraph& block, const SileroBackendWeights& w, ggml_backend_t backend) {
    constexpr std::size_t kTensors = 96;
    ggml_init_params params{kTensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(kTensors, false), nullptr,
                            true};
    block.weight_context = ggml_init(params);
    if (block.weight_context == nullptr) throw std::runtime_error("Failed to initialize Silero VAD ggml context");
    ggml_context* g = block.weight_context;
    ggml_cgraph* graph = ggml_new_graph_custom(g, kTensors, false);
    BlockWeights out;
    ggml_tensor* stft = conv_weight(g, w.stft_conv_weight);
    out.stft = zero_extend(g, ggml_reshape_2d(g, stft, kFrame, kStftRows), 1, kPaddedStftRows - kStftRows);
    ggml_tensor* conv1 = zero_extend(g, tap_major(g, conv_weight(g, w.conv1_weight), 0, 3), 0, kPaddedBins - kBins);
    out.conv1 = ggml_reshape_2d(g, conv1, 3 * kPaddedBins, conv1->ne[2]);
    ggml_tensor* conv2 = tap_major(g, conv_weight(g, w.conv2_weight), 0, 3);
    out.conv2 = ggml_reshape_2d(g, conv2, conv2->ne[0] * 3, conv2->ne[2]);
    ggml_tensor* conv3 = tap_major(g, conv_weight(g, w.conv3_weight), 1, 2);
    out.conv3 = ggml_reshape_2d(g, conv3, conv3->ne[0] * 2, conv3->ne[2]);
    ggml_tensor* conv4 = tap_major(g, conv_weight(g, w.conv4_weight), 1, 1);
    out.conv4 = ggml_reshape_2d(g, conv4, conv4->ne[0], conv4->ne[2]);
    out.decoder = ggml_reshape_2d(g, conv_weight(g, w.final_conv_weight), kHidden, 1);
    for (ggml_tensor** t : {&out.stft, &out.conv1, &out.conv2, &out.conv3, &out.conv4, &out.decoder}) {
        *t = keep(g, graph, *t);
    }
    block.weight_buffer = ggml_backend_alloc_ctx_tensors(g, backend);
    if (block.weight_buffer == nullptr) throw std::runtime_error("Failed to allocate Silero VAD backend tensors");
    ggml_backend_buffer_clear(block.weight_buffer, 0);
    const ggml_status status = ggml_backend_graph_compute(backend, graph);
    if (status != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("Silero VAD graph computation failed: ") + ggml_status_to_string(status));
    }
    return out;
}

// Copies `src` into `dst` (a view of a column tensor) as a node of `graph`.
void copy_into(ggml_context* g, ggml_cgraph* graph, ggml_tensor* src, ggml_tensor* dst) {
    ggml_build_forward_expand(graph, ggml_cpy(g, src, dst));
}

// The window's `count` frames of `channels` values from frame `first` of x
// (channels last, `frames` per window).
ggml_tensor* frames_of(ggml_context* g, ggml_tensor* x, std::int64_t windows, std::int64_t channels,
                       std::int64_t frames, std::int64_t first, std::int64_t count) {
    const std::size_t row = static_cast<std::size_t>(channels) * sizeof(float);
    return ggml_view_3d(g, x, channels, count, windows, row, row * frames, row * first);
}

// tanh(x) = 2 sigmoid(2x) - 1: the tensor library's sigmoid is several times
// cheaper than its tanh, which dominated the recurrent step.
ggml_tensor* tanh_of(ggml_context* g, ggml_tensor* x) {
    return ggml_scale_bias_inplace(g, ggml_sigmoid_inplace(g, ggml_scale(g, x, 2.0f)), 2.0f, -1.0f);
}

ggml_tensor* bias_relu(ggml_context* g, ggml_tensor* y, ggml_tensor* bias) {
    return ggml_relu_inplace(g, ggml_add_inplace(g, y, bias));
}

}  // namespace

SileroBlockGraph::~SileroBlockGraph() {
    if (allocator != nullptr) ggml_gallocr_free(allocator);
    if (graph_context != nullptr) ggml_free(graph_context);
    if (io_buffer != nullptr) ggml_backend_buffer_free(io_buffer);
    if (io_context != nullptr) ggml_free(io_context);
    if (weight_buffer != nullptr) ggml_backend_buffer_free(weight_buffer);
    if (weight_context != nullptr) ggml_free(weight_context);
}

std::unique_ptr<SileroBlockGraph> build_silero_block_graph(const SileroBackendWeights& w, ggml_backend_t backend,
                                                           std::int64_t windows) {
    if (windows < 1) throw std::runtime_error("Silero VAD chunk graph requires a positive batch size");
    auto block = std::make_unique<SileroBlockGraph>();
    block->windows = windows;
    const std::int64_t n = windows;
    const BlockWeights pw = prepare_block_weights(*block, w, backend);

    ggml_init_params io_params{16 * ggml_tensor_overhead(), nullptr, true};
    block->io_context = ggml_init(io_params);
    if (block->io_context == nullptr) throw std::runtime_error("Failed to initialize Silero VAD ggml context");
    ggml_context* io = block->io_context;
    block->input = ggml_new_tensor_2d(io, GGML_TYPE_F32, kWindowInput, n);
    block->hidden_in = ggml_new_tensor_2d(io, GGML_TYPE_F32, kHidden, 1);
    block->cell_in = ggml_new_tensor_2d(io, GGML_TYPE_F32, kHidden, 1);
    block->hidden_all = ggml_new_tensor_2d(io, GGML_TYPE_F32, kHidden, n);
    block->cell_all = ggml_new_tensor_2d(io, GGML_TYPE_F32, kHidden, n);
    // Matrix-product columns, filled by copies; the entries no copy writes
    // (padding frames and channels) stay zero.
    ggml_tensor* stft_columns = ggml_new_tensor_3d(io, GGML_TYPE_F32, kFrame, kFrames, n);
    ggml_tensor* conv1_columns = ggml_new_tensor_3d(io, GGML_TYPE_F32, 3 * kPaddedBins, kFrames, n);
    ggml_tensor* conv2_columns = ggml_new_tensor_3d(io, GGML_TYPE_F32, 3 * kHidden, 2, n);
    block->io_buffer = ggml_backend_alloc_ctx_tensors(io, backend);
    if (block->io_buffer == nullptr) throw std::runtime_error("Failed to allocate Silero VAD backend tensors");
    ggml_backend_buffer_clear(block->io_buffer, 0);

    const std::size_t nodes = kFixedNodes + kNodesPerWindow * static_cast<std::size_t>(n);
    ggml_init_params graph_params{ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr,
                                  true};
    block->graph_context = ggml_init(graph_params);
    if (block->graph_context == nullptr) throw std::runtime_error("Failed to initialize Silero VAD ggml context");
    ggml_context* g = block->graph_context;
    block->graph = ggml_new_graph_custom(g, nodes, false);
    ggml_cgraph* gf = block->graph;

    // Front end, all windows at once. STFT: right reflection, four frames of
    // 256 samples 128 apart (two halves of 128 copied side by side), one
    // matrix product with the filters.
    ggml_tensor* padded = ggml_pad_reflect_1d(g, block->input, 0, 64);  // [n][640]
    for (std::int64_t half = 0; half < 2; ++half) {
        copy_into(g, gf, frames_of(g, padded, n, kHop, 5, half, kFrames),
                  ggml_view_3d(g, stft_columns, kHop, kFrames, n, stft_columns->nb[1], stft_columns->nb[2],
                               half * kHop * sizeof(float)));
    }
    ggml_tensor* spectrum = ggml_mul_mat(g, pw.stft, stft_columns);  // [n][4][260]
    const std::size_t bin_bytes = kBins * sizeof(float);
    ggml_tensor* re = ggml_view_3d(g, spectrum, kBins, kFrames, n, spectrum->nb[1], spectrum->nb[2], 0);
    ggml_tensor* im = ggml_view_3d(g, spectrum, kBins, kFrames, n, spectrum->nb[1], spectrum->nb[2], bin_bytes);
    ggml_tensor* magnitude =
        ggml_sqrt_inplace(g, ggml_add_inplace(g, ggml_mul(g, re, re), ggml_mul(g, im, im)));  // [n][4][129]

    // Convolution 1 (kernel 3, stride 1, padding 1): tap k of output frame t
    // reads frame t + k - 1.
    const std::size_t tap_bytes = kPaddedBins * sizeof(float);
    for (std::int64_t k = 0; k < 3; ++k) {
        const std::int64_t first_out = k == 0 ? 1 : 0;
        const std::int64_t count = k == 1 ? kFrames : kFrames - 1;
        copy_into(g, gf, frames_of(g, magnitude, n, kBins, kFrames, first_out + k - 1, count),
                  ggml_view_3d(g, conv1_columns, kBins, count, n, conv1_columns->nb[1], conv1_columns->nb[2],
                               first_out * conv1_columns->nb[1] + k * tap_bytes));
    }
    ggml_tensor* conv1 = bias_relu(g, ggml_mul_mat(g, pw.conv1, conv1_columns), w.conv1_bias.tensor);  // [n][4][128]

    // Convolution 2 (stride 2): output 0 reads [zeros, frame 0, frame 1],
    // output 1 reads frames 1 to 3.
    const std::size_t frame_bytes = kHidden * sizeof(float);
    copy_into(g, gf, ggml_view_2d(g, conv1, 2 * kHidden, n, conv1->nb[2], 0),
              ggml_view_2d(g, conv2_columns, 2 * kHidden, n, conv2_columns->nb[2], frame_bytes));
    copy_into(g, gf, ggml_view_2d(g, conv1, 3 * kHidden, n, conv1->nb[2], frame_bytes),
              ggml_view_2d(g, conv2_columns, 3 * kHidden, n, conv2_columns->nb[2], conv2_columns->nb[1]));
    ggml_tensor* conv2 = bias_relu(g, ggml_mul_mat(g, pw.conv2, conv2_columns), w.conv2_bias.tensor);  // [n][2][64]

    // Convolutions 3 and 4 see their window's frames side by side.
    ggml_tensor* conv3 = bias_relu(g, ggml_mul_mat(g, pw.conv3, ggml_reshape_2d(g, conv2, conv2->ne[0] * 2, n)),
                                   w.conv3_bias.tensor);                                         // [n][64]
    ggml_tensor* encoded = bias_relu(g, ggml_mul_mat(g, pw.conv4, conv3), w.conv4_bias.tensor);  // [n][128]

    // LSTM input projection of every window, with both gate biases.
    ggml_tensor* projected = ggml_add_inplace(
        g, ggml_add_inplace(g, ggml_mul_mat(g, w.lstm_weight_ih.tensor, encoded), w.lstm_bias_ih.tensor),
        w.lstm_bias_hh.tensor);  // [n][512]

    // The recurrence, one window after the other; each step's state is kept
    // in hidden_all / cell_all.
    const std::size_t gate_bytes = kHidden * sizeof(float);
    ggml_tensor* hidden = block->hidden_in;
    ggml_tensor* cell = block->cell_in;
    for (std::int64_t t = 0; t < n; ++t) {
        ggml_tensor* gates =
            ggml_add_inplace(g, ggml_mul_mat(g, w.lstm_weight_hh.tensor, hidden),
                             ggml_view_2d(g, projected, 4 * kHidden, 1, projected->nb[1], t * projected->nb[1]));
        ggml_tensor* sig = ggml_sigmoid(g, gates);
        ggml_tensor* input_gate = ggml_view_2d(g, sig, kHidden, 1, sig->nb[1], 0);
        ggml_tensor* forget_gate = ggml_view_2d(g, sig, kHidden, 1, sig->nb[1], gate_bytes);
        ggml_tensor* output_gate = ggml_view_2d(g, sig, kHidden, 1, sig->nb[1], 3 * gate_bytes);
        ggml_tensor* candidate = tanh_of(g, ggml_view_2d(g, gates, kHidden, 1, gates->nb[1], 2 * gate_bytes));
        ggml_tensor* new_cell =
            ggml_add_inplace(g, ggml_mul(g, forget_gate, cell), ggml_mul_inplace(g, candidate, input_gate));
        ggml_tensor* new_hidden = ggml_mul_inplace(g, tanh_of(g, new_cell), output_gate);
        cell =
            ggml_cpy(g, new_cell,
                     ggml_view_2d(g, block->cell_all, kHidden, 1, block->cell_all->nb[1], t * block->cell_all->nb[1]));
        hidden = ggml_cpy(
            g, new_hidden,
            ggml_view_2d(g, block->hidden_all, kHidden, 1, block->hidden_all->nb[1], t * block->hidden_all->nb[1]));
        ggml_build_forward_expand(gf, cell);
        ggml_build_forward_expand(gf, hidden);
    }

    // Decoder over every window's hidden state (read after the last step,
    // which the node order guarantees).
    ggml_tensor* decoded = ggml_relu(g, block->hidden_all);
    ggml_tensor* logit = ggml_add_inplace(g, ggml_mul_mat(g, pw.decoder, decoded), w.final_conv_bias.tensor);
    block->probability = ggml_sigmoid_inplace(g, logit);  // [n][1]
    ggml_set_output(block->probability);
    ggml_build_forward_expand(gf, block->probability);

    block->allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (block->allocator == nullptr || !ggml_gallocr_alloc_graph(block->allocator, gf)) {
        throw std::runtime_error("Failed to allocate Silero VAD backend tensors");
    }
    return block;
}

}  // namespace engine::models::silero_vad
