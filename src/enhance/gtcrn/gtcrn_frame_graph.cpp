// Building and running the GTCRN frame graph.
#include "enhance/gtcrn/gtcrn_frame_graph.h"

#include <ggml-alloc.h>
#include <ggml-cpu.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "enhance/gtcrn/gtcrn_blocks.h"

namespace engine::enhance {
namespace {

// 33 is the frequency width after the two encoder conv blocks, and 16 is their channel count.
// These fix the shapes of every history tensor below.
constexpr std::int64_t kBands = 33;
constexpr std::int64_t kChannels = 16;

// A one-row view that shares x's data; no copy is made.
ggml_tensor* row(ggml_context* ctx, ggml_tensor* x, std::int64_t index) {
    return ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<std::size_t>(index) * x->nb[1]);
}

// The size check keeps ggml_backend_tensor_set from reading past the end of the vector. The
// tensor's name goes into the error message to identify which history entry is wrong.
void write_input(ggml_tensor* tensor, const std::vector<float>& values) {
    if (values.size() != static_cast<std::size_t>(ggml_nelements(tensor))) {
        throw std::runtime_error("GTCRN history size mismatch for " + std::string(ggml_get_name(tensor)));
    }
    ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

// Resizes the vector first, so each history vector takes its size from the graph's output tensor.
void read_output(const ggml_tensor* tensor, std::vector<float>& values) {
    values.resize(static_cast<std::size_t>(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, values.data(), 0, ggml_nbytes(tensor));
}

}  // namespace

// Builds the whole graph as metadata, allocates every tensor in one backend buffer, then fills the
// constant inputs, runs the weight setup graph once and creates the reusable plan. The buffer must
// exist before any tensor_set or setup compute can run.
GTCRNFrameGraph::GTCRNFrameGraph(const GTCRNModelState& model) : model_(model) {
    // The fields are size, buffer and no_alloc. Setting no_alloc to true means the context holds
    // tensor metadata only, and buffer_ holds the data.
    ggml_init_params params{kGTCRNGraphContextBytes, nullptr, true};
    context_ = ggml_init(params);
    if (context_ == nullptr) throw std::runtime_error("failed to create GTCRN frame graph context");
    // On any failure, release frees whatever was already created before the exception propagates,
    // since no destructor runs for a failed constructor.
    try {
        ggml_context* ctx = context_;
        GTCRNConstants consts(ctx, ggml_backend_is_cpu(model.backend));
        auto input = [&](ggml_tensor* t, const std::string& name) {
            ggml_set_name(t, name.c_str());
            ggml_set_input(t);
            return t;
        };
        // Holds an interleaved (re, im) pair per bin, along ne0.
        input_ = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, kGTCRNBins), "gtcrn.frame.input");
        zeros_ = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4), "gtcrn.frame.intra_start");
        reverse_index_ = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kBands), "gtcrn.frame.reverse_index");
        // Slots 0-2 serve the encoder GT blocks and slots 3-5 serve the decoder ones; each has its
        // own cache length.
        for (std::size_t slot = 0; slot < kGTCRNConvCacheSlots; ++slot) {
            const std::int64_t frames = gtcrn_cache_slot_frames(static_cast<std::int64_t>(slot));
            conv_cache_in_[slot] = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kBands, frames, kChannels),
                                         "gtcrn.frame.conv_cache." + std::to_string(slot));
            tra_state_in_[slot] = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kChannels, 1),
                                        "gtcrn.frame.tra_state." + std::to_string(slot));
        }
        for (std::size_t i = 0; i < kGTCRNInterStates; ++i) {
            inter_state_in_[i] = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kChannels, kBands),
                                       "gtcrn.frame.inter_state." + std::to_string(i));
        }

        // Features: magnitude, real and imaginary part of every bin, [257, 3].
        ggml_tensor* spectrum = gtcrn_transposed(consts, input_);  // [257, 2]: re row, im row
        // re and im are views of the transposed spectrum, reused later by the mask.
        ggml_tensor* re = row(ctx, spectrum, 0);
        ggml_tensor* im = row(ctx, spectrum, 1);
        ggml_tensor* power = ggml_add(ctx, ggml_sqr(ctx, re), ggml_sqr(ctx, im));
        // The 1e-12 added to the power makes a silent bin's magnitude 1e-6 instead of sqrt(0).
        ggml_tensor* magnitude = ggml_sqrt(ctx, ggml_scale_bias(ctx, power, 1.0f, 1e-12f));
        // Concatenating along dim 1 puts the magnitude row above the re and im rows.
        ggml_tensor* feat = ggml_concat(ctx, magnitude, spectrum, 1);
        feat = gtcrn_sfe(consts, gtcrn_erb_compress(ctx, feat, model.erb_fc));  // [129, 9]

        // Encoder.
        ggml_tensor* e0 = gtcrn_conv_block(consts, feat, model.en_conv_blocks[0]);  // [65, 16]
        ggml_tensor* e1 = gtcrn_conv_block(consts, e0, model.en_conv_blocks[1]);    // [33, 16]
        // Decoder stage i adds skips[4 - i], so the GT outputs are consumed in reverse order, and
        // e1 and e0 are added before the last two conv blocks.
        ggml_tensor* skips[5] = {e0, e1, nullptr, nullptr, nullptr};
        ggml_tensor* x = e1;
        // Each GT block's cache and state outputs become the next frame's history for the same
        // slot.
        for (std::size_t i = 0; i < 3; ++i) {
            GTCRNGTConvOutputs o =
                gtcrn_gt_conv_block(consts, x, conv_cache_in_[i], tra_state_in_[i], model.en_gt_blocks[i]);
            conv_cache_out_[i] = o.cache;
            tra_state_out_[i] = o.tra_state;
            skips[i + 2] = x = o.output;
        }

        // Two dual-path grouped RNNs.
        const GTCRNDPGRNN* dpgrnns[2] = {&model.dpgrnn1, &model.dpgrnn2};
        for (std::size_t i = 0; i < kGTCRNInterStates; ++i) {
            GTCRNDPGRNNOutputs o = gtcrn_dpgrnn(consts, x, inter_state_in_[i], zeros_, reverse_index_, *dpgrnns[i]);
            inter_state_out_[i] = o.inter_state;
            x = o.output;
        }

        // Decoder, each stage fed the encoder output of its mirrored depth.
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t slot = i + 3;
            GTCRNGTConvOutputs o = gtcrn_gt_conv_block(consts, ggml_add(ctx, x, skips[4 - i]), conv_cache_in_[slot],
                                                       tra_state_in_[slot], model.de_gt_blocks[i]);
            conv_cache_out_[slot] = o.cache;
            tra_state_out_[slot] = o.tra_state;
            x = o.output;
        }
        x = gtcrn_stream_conv_block(consts, ggml_add(ctx, x, e1), model.de_conv_blocks[0]);  // [65, 16]
        x = gtcrn_stream_conv_block(consts, ggml_add(ctx, x, e0), model.de_conv_blocks[1]);  // [129, 2]

        // Complex mask on the input spectrum.
        ggml_tensor* mask = gtcrn_erb_expand(ctx, x, model.ierb_fc);  // [257, 2]
        ggml_tensor* mr = row(ctx, mask, 0);
        ggml_tensor* mi = row(ctx, mask, 1);
        // Complex product (mr + i mi)(re + i im) = (mr re - mi im) + i (mi re + mr im).
        ggml_tensor* out_re = ggml_sub(ctx, ggml_mul(ctx, mr, re), ggml_mul(ctx, mi, im));
        ggml_tensor* out_im = ggml_add(ctx, ggml_mul(ctx, mi, re), ggml_mul(ctx, mr, im));
        // Reshaping each half to [1, 257] and concatenating along dim 0 interleaves re and im per
        // bin, the same layout as the input.
        output_ = ggml_concat(ctx, ggml_reshape_2d(ctx, out_re, 1, kGTCRNBins),
                              ggml_reshape_2d(ctx, out_im, 1, kGTCRNBins), 0);  // [2, 257]
        ggml_set_name(output_, "gtcrn.frame.output");
        ggml_set_output(output_);

        // The node capacity is fixed, and false builds no gradient storage.
        graph_ = ggml_new_graph_custom(ctx, kGTCRNGraphNodes, false);
        // Each history output is expanded as its own root, so it is computed even where output_
        // does not depend on it.
        ggml_build_forward_expand(graph_, output_);
        for (ggml_tensor* t : conv_cache_out_) ggml_build_forward_expand(graph_, t);
        for (ggml_tensor* t : tra_state_out_) ggml_build_forward_expand(graph_, t);
        for (ggml_tensor* t : inter_state_out_) ggml_build_forward_expand(graph_, t);

        // Allocation comes after graph building so that every tensor created above, including
        // those from consts, gets backend memory.
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx, model.backend);
        if (buffer_ == nullptr) throw std::runtime_error("failed to allocate GTCRN frame graph tensors");
        // Zero padding is read from scratch maps that only their copied columns overwrite.
        ggml_backend_buffer_clear(buffer_, 0);

        // 16 floats fill zeros_, which is [4, 4].
        const std::vector<float> zeros(16, 0.0f);
        ggml_backend_tensor_set(zeros_, zeros.data(), 0, ggml_nbytes(zeros_));
        // Index i holds 32 - i, so entry 0 is 32 and entry 32 is 0.
        std::vector<std::int32_t> reverse(static_cast<std::size_t>(kBands));
        for (std::int64_t i = 0; i < kBands; ++i)
            reverse[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(kBands - 1 - i);
        ggml_backend_tensor_set(reverse_index_, reverse.data(), 0, ggml_nbytes(reverse_index_));

        // The weights in their applied form, computed once.
        ggml_cgraph* setup = consts.setup_graph(kGTCRNSetupNodes);
        if (core::compute_backend_graph(model.backend, setup, nullptr) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("GTCRN frame GGML graph compute failed");
        }
        // The setup results must be complete before any frame graph reads them.
        ggml_backend_synchronize(model.backend);

        // The plan is made once for the finished graph and reused by every run.
        plan_ = core::GraphPlanHandle(core::create_cpu_graph_plan(model.backend, graph_), model.backend);
    } catch (...) {
        release();
        throw;
    }
}

GTCRNFrameGraph::~GTCRNFrameGraph() { release(); }

// The plan is freed before the buffer and context it refers to. Nulling every handle makes a
// second call harmless.
void GTCRNFrameGraph::release() {
    plan_.reset();
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    buffer_ = nullptr;
    if (context_ != nullptr) ggml_free(context_);
    context_ = nullptr;
    graph_ = nullptr;
}

// Counts only nodes that do work; views, reshapes, permutes and transposes only alias data.
// Returns 0 when no graph exists.
int GTCRNFrameGraph::compute_node_count() const {
    int count = 0;
    for (int i = 0; graph_ != nullptr && i < ggml_graph_n_nodes(graph_); ++i) {
        const ggml_op op = ggml_graph_node(graph_, i)->op;
        if (op != GGML_OP_NONE && op != GGML_OP_RESHAPE && op != GGML_OP_VIEW && op != GGML_OP_PERMUTE &&
            op != GGML_OP_TRANSPOSE) {
            ++count;
        }
    }
    return count;
}

// input and output are copied by the byte size of their tensors, so the caller must supply full
// frames. History sizes are checked before anything is computed.
void GTCRNFrameGraph::run(const float* input, float* output, GTCRNStreamState& history) {
    ggml_backend_tensor_set(input_, input, 0, ggml_nbytes(input_));
    for (std::size_t slot = 0; slot < kGTCRNConvCacheSlots; ++slot) {
        write_input(conv_cache_in_[slot], history.conv_caches[slot]);
        write_input(tra_state_in_[slot], history.tra_states[slot]);
    }
    for (std::size_t i = 0; i < kGTCRNInterStates; ++i) write_input(inter_state_in_[i], history.inter_states[i]);

    const std::int32_t status = core::compute_backend_graph(model_.backend, graph_, plan_.plan);
    // Synchronizing before reading the status or any result ensures the backend has finished.
    ggml_backend_synchronize(model_.backend);
    // Throwing here comes before any read_output, so the caller's history keeps the values it went
    // in with.
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("GTCRN frame GGML graph compute failed");

    ggml_backend_tensor_get(output_, output, 0, ggml_nbytes(output_));
    // The advanced history replaces the old one; the next run feeds it back in.
    for (std::size_t slot = 0; slot < kGTCRNConvCacheSlots; ++slot) {
        read_output(conv_cache_out_[slot], history.conv_caches[slot]);
        read_output(tra_state_out_[slot], history.tra_states[slot]);
    }
    for (std::size_t i = 0; i < kGTCRNInterStates; ++i) read_output(inter_state_out_[i], history.inter_states[i]);
}

std::unique_ptr<GTCRNFrameGraph> build_gtcrn_frame_graph(const GTCRNModelState& model) {
    return std::make_unique<GTCRNFrameGraph>(model);
}

}  // namespace engine::enhance
