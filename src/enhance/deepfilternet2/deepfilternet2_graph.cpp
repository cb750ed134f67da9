/*
 * Builds the whole DeepFilterNet2 network as one ggml graph for a fixed frame count and runs it on
 * a backend. The encoder convolves the ERB and complex features and fuses both into a GRU
 * embedding with an lsnr head. The ERB decoder turns that embedding back into a band mask through
 * convolution blocks with additive skips from encoder stages e3 down to e0. The deep-filter
 * decoder derives coefficients and a per-frame blend weight from the embedding and from c0. The
 * constructor builds, checks, counts, allocates and plans once; compute can then be called
 * repeatedly, each time uploading the two inputs, running the graph and copying the four outputs
 * to host vectors.
 */
#include "enhance/deepfilternet2/deepfilternet2_graph.h"

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "enhance/deepfilternet2/deepfilternet2_blocks.h"
#include "enhance/deepfilternet2/deepfilternet2_spectral.h"
#include "nn/activation_modules.h"

namespace engine::enhance {
namespace {

using nn::LogicalTensor;
using nn::TensorShape;

constexpr char kGraphLabel[] = "deepfilternet2.forward";
constexpr std::int64_t kCoefficientValues = 10;  // five complex taps
// Every frame adds at least this many nodes (five unrolled GRU layers of
// more than ten operators each). A frame count whose lower bound already
// exceeds the node capacity is refused before anything is built, which also
// keeps the tensors of an accepted graph well inside the metadata context.
constexpr std::int64_t kMinNodesPerFrame = 50;

using ConvConfig = DeepFilterNet2ConvBlockConfig;

// A graph output that owns its memory (not a view into another result).
LogicalTensor as_output(ggml_context* g, const LogicalTensor& tensor) {
    // A view gets a contiguous copy so the output has its own buffer; ggml_set_output keeps the
    // graph allocator from reusing that buffer for later intermediates before it is read back.
    ggml_tensor* out = tensor.tensor->view_src != nullptr ? ggml_cont(g, tensor.tensor) : tensor.tensor;
    ggml_set_output(out);
    return nn::wrap_ggml_tensor(out, tensor.shape, GGML_TYPE_F32);
}

struct GraphCounts {
    std::size_t nodes = 0;
    std::size_t leafs = 0;
};

// The nodes and leafs a graph expanded from `outputs` holds, counted the way
// the tensor library counts them, without touching a graph.
GraphCounts count_graph(const std::vector<ggml_tensor*>& outputs) {
    GraphCounts counts;
    // A depth-first walk with a seen set, so a tensor reached by several paths is counted once,
    // and null source slots are skipped.
    std::unordered_set<const ggml_tensor*> seen;
    std::vector<const ggml_tensor*> pending(outputs.begin(), outputs.end());
    while (!pending.empty()) {
        const ggml_tensor* tensor = pending.back();
        pending.pop_back();
        if (tensor == nullptr || !seen.insert(tensor).second) continue;
        for (const ggml_tensor* source : tensor->src) pending.push_back(source);
        // Tensors without an operator that are not parameters count as leafs; every other tensor
        // counts as a node.
        if (tensor->op == GGML_OP_NONE && (tensor->flags & GGML_TENSOR_FLAG_PARAM) == 0) {
            ++counts.leafs;
        } else {
            ++counts.nodes;
        }
    }
    return counts;
}

std::string frames_text(std::int64_t frames) { return std::to_string(frames) + " frames"; }

}  // namespace

DeepFilterNet2EncoderOutputs deepfilternet2_build_encoder(const nn::ModuleBuildContext& ctx,
                                                          const DeepFilterNet2WeightMap& weights,
                                                          const LogicalTensor& erb, const LogicalTensor& complex) {
    DeepFilterNet2EncoderOutputs out;
    out.e0 = deepfilternet2_conv_block(ctx, weights, erb, "enc.erb_conv0", ConvConfig{64, 3, 3, 1});
    out.e1 = deepfilternet2_conv_block(ctx, weights, out.e0, "enc.erb_conv1", ConvConfig{64, 1, 3, 2});
    out.e2 = deepfilternet2_conv_block(ctx, weights, out.e1, "enc.erb_conv2", ConvConfig{64, 1, 3, 2});
    out.e3 = deepfilternet2_conv_block(ctx, weights, out.e2, "enc.erb_conv3", ConvConfig{64, 1, 3, 1});
    out.c0 = deepfilternet2_conv_block(ctx, weights, complex, "enc.df_conv0", ConvConfig{64, 3, 3, 1});
    // c1 only feeds the embedding, while c0 and e0 to e3 are kept in the outputs for the decoders.
    const LogicalTensor c1 = deepfilternet2_conv_block(ctx, weights, out.c0, "enc.df_conv1", ConvConfig{64, 1, 3, 2});
    const LogicalTensor cemb = deepfilternet2_grouped_linear(ctx, weights, deepfilternet2_flatten_channels(ctx, c1),
                                                             "enc.df_fc_emb.0.weight", true);
    // The flattened e3 map and the complex-branch embedding are joined along the last axis to form
    // the GRU input.
    const LogicalTensor emb_in = deepfilternet2_concat_last(ctx, deepfilternet2_flatten_channels(ctx, out.e3), cemb);
    out.emb = deepfilternet2_squeezed_gru(ctx, weights, emb_in, "enc.emb_gru", 1, true, false, "");
    out.lsnr = deepfilternet2_linear_head(ctx, weights, out.emb, "enc.lsnr_fc", 50.0f, -15.0f);
    return out;
}

LogicalTensor deepfilternet2_build_erb_decoder(const nn::ModuleBuildContext& ctx,
                                               const DeepFilterNet2WeightMap& weights,
                                               const DeepFilterNet2EncoderOutputs& encoder) {
    const ConvConfig pointwise{64, 1, 1, 1};
    LogicalTensor d = deepfilternet2_squeezed_gru(ctx, weights, encoder.emb, "erb_dec.emb_gru", 2, true, true,
                                                  "erb_dec.emb_gru.linear_out.0.weight");
    // The decoder embedding becomes a map whose last dim matches e3's, so it can be added to the
    // projected e3.
    d = deepfilternet2_embedding_to_map(ctx, d, encoder.e3.shape.dims[3]);
    // The lambda reads d when it is called, so each skip adds a pointwise-projected encoder stage
    // to the output of the decoder stage just built; the calls must run in this order, starting
    // from e3.
    auto skip = [&](const LogicalTensor& encoded, const char* block) {
        return deepfilternet2_add(ctx, deepfilternet2_conv_block(ctx, weights, encoded, block, pointwise), d);
    };
    d = deepfilternet2_conv_block(ctx, weights, skip(encoder.e3, "erb_dec.conv3p"), "erb_dec.convt3",
                                  ConvConfig{64, 1, 3, 1});
    d = deepfilternet2_conv_transpose_block(ctx, weights, skip(encoder.e2, "erb_dec.conv2p"), "erb_dec.convt2", 2);
    d = deepfilternet2_conv_transpose_block(ctx, weights, skip(encoder.e1, "erb_dec.conv1p"), "erb_dec.convt1", 2);
    // The last skip uses e0; the constructor requires the result to have shape [1, 1, T, ERB
    // bands].
    return deepfilternet2_conv_block(ctx, weights, skip(encoder.e0, "erb_dec.conv0p"), "erb_dec.conv0_out",
                                     ConvConfig{1, 1, 3, 1, true, true});
}

DeepFilterNet2DfDecoderOutputs deepfilternet2_build_df_decoder(const nn::ModuleBuildContext& ctx,
                                                               const DeepFilterNet2WeightMap& weights,
                                                               const DeepFilterNet2EncoderOutputs& encoder) {
    DeepFilterNet2DfDecoderOutputs out;
    const LogicalTensor c = deepfilternet2_squeezed_gru(ctx, weights, encoder.emb, "df_dec.df_gru", 2, true, true, "");
    out.alpha = deepfilternet2_linear_head(ctx, weights, c, "df_dec.df_fc_a", 1.0f, 0.0f);
    const LogicalTensor o =
        nn::TanhModule::build(ctx, deepfilternet2_grouped_linear(ctx, weights, c, "df_dec.df_out.0.weight", false));
    // The coefficients add two paths: tanh of a grouped linear over the GRU output, and a
    // convolution of the first complex stage c0, flattened over its channels to match.
    const LogicalTensor p =
        deepfilternet2_conv_block(ctx, weights, encoder.c0, "df_dec.df_convp", ConvConfig{kCoefficientValues, 5, 1, 1});
    out.coefficients = deepfilternet2_add(ctx, o, deepfilternet2_flatten_channels(ctx, p));
    return out;
}

void deepfilternet2_check_weight_types(const DeepFilterNet2WeightMap& weights) {
    for (const auto& [name, weight] : weights) {
        // A null tensor fails here as well, and the message names the weight.
        if (weight.tensor.tensor == nullptr || weight.tensor.tensor->type != GGML_TYPE_F32) {
            throw std::runtime_error("DeepFilterNet2 named runtime supports only F32 weights: " + name);
        }
    }
}

DeepFilterNet2OutputTensor deepfilternet2_read_output(const ggml_tensor* tensor, const TensorShape& shape) {
    DeepFilterNet2OutputTensor out;
    // dims keeps only the first rank entries. Exactly element_count floats are copied, which
    // relies on the outputs coming through as_output as contiguous F32 tensors.
    out.dims.assign(shape.dims.begin(), shape.dims.begin() + static_cast<std::ptrdiff_t>(shape.rank));
    out.values.resize(static_cast<std::size_t>(shape.element_count()));
    ggml_backend_tensor_get(tensor, out.values.data(), 0, out.values.size() * sizeof(float));
    return out;
}

DeepFilterNet2ForwardGraph::DeepFilterNet2ForwardGraph(const DeepFilterNet2WeightMap& weights, ggml_backend_t backend,
                                                       std::int32_t backend_kind, std::int64_t frames)
    : backend_(backend), frames_(frames) {
    if (backend == nullptr) throw std::runtime_error("DeepFilterNet2 forward graph requires a backend");
    // The bound is 65536 / 50 = 1310 frames; 1311 or more, or fewer than one, is refused before
    // any context exists.
    if (frames < 1 || frames > static_cast<std::int64_t>(kDeepFilterNet2GraphNodes) / kMinNodesPerFrame) {
        throw std::runtime_error("DeepFilterNet2 forward graph cannot hold " + frames_text(frames) +
                                 " within its node capacity");
    }
    deepfilternet2_check_weight_types(weights);
    // no_alloc is true, so the context holds only tensor metadata; the data lives in buffers that
    // the graph allocator assigns later.
    const ggml_init_params params{kDeepFilterNet2GraphContextBytes, nullptr, true};
    context_ = ggml_init(params);
    if (context_ == nullptr) throw std::runtime_error("failed to initialize DeepFilterNet2 forward graph context");
    // A throwing constructor never runs the destructor, so this handler frees whatever was created
    // and rethrows.
    try {
        const nn::ModuleBuildContext ctx{context_, kGraphLabel, backend_kind};
        erb_input_ = nn::new_graph_tensor(ctx, GGML_TYPE_F32, TensorShape{1, 1, frames, kDeepFilterNet2ErbBands});
        complex_input_ = nn::new_graph_tensor(ctx, GGML_TYPE_F32, TensorShape{1, 2, frames, kDeepFilterNet2DfBins});
        // Marked as graph inputs so the allocator keeps them apart from intermediates; compute
        // fills them before each run.
        ggml_set_input(erb_input_.tensor);
        ggml_set_input(complex_input_.tensor);
        const DeepFilterNet2EncoderOutputs encoder =
            deepfilternet2_build_encoder(ctx, weights, erb_input_, complex_input_);
        const LogicalTensor mask = deepfilternet2_build_erb_decoder(ctx, weights, encoder);
        const DeepFilterNet2DfDecoderOutputs df = deepfilternet2_build_df_decoder(ctx, weights, encoder);
        // Materialized and reshaped to [1, T, DF bins, 10], so the host reads ten consecutive
        // floats per bin per frame, which is the layout the deep filter indexes.
        const LogicalTensor coefficients =
            nn::reshape_tensor(ctx, nn::materialize_tensor(ctx, df.coefficients),
                               TensorShape{1, frames, kDeepFilterNet2DfBins, kCoefficientValues});
        mask_ = as_output(context_, mask);
        coefficients_ = as_output(context_, coefficients);
        lsnr_ = as_output(context_, encoder.lsnr);
        alpha_ = as_output(context_, df.alpha);
        // Everything downstream indexes the outputs by these shapes.
        const std::pair<const LogicalTensor*, TensorShape> expected[] = {
            {&mask_, TensorShape{1, 1, frames, kDeepFilterNet2ErbBands}},
            {&coefficients_, TensorShape{1, frames, kDeepFilterNet2DfBins, kCoefficientValues}},
            {&lsnr_, TensorShape{1, frames, 1}},
            {&alpha_, TensorShape{1, frames, 1}},
        };
        for (const auto& [tensor, shape] : expected) {
            if (tensor->shape != shape) {
                throw std::runtime_error("DeepFilterNet2 forward graph output shape mismatch: " +
                                         nn::format_tensor_shape(tensor->shape));
            }
        }
        // compute reads each output by these copies of the shapes.
        mask_shape_ = mask_.shape;
        coefficients_shape_ = coefficients_.shape;
        lsnr_shape_ = lsnr_.shape;
        alpha_shape_ = alpha_.shape;

        const std::vector<ggml_tensor*> outputs{mask_.tensor, coefficients_.tensor, lsnr_.tensor, alpha_.tensor};
        // Counted before a graph exists, so an oversized frame count fails here with its node
        // count rather than during graph expansion.
        const GraphCounts counts = count_graph(outputs);
        if (counts.nodes > kDeepFilterNet2GraphNodes || counts.leafs > kDeepFilterNet2GraphNodes) {
            throw std::runtime_error("DeepFilterNet2 forward graph for " + frames_text(frames) + " needs " +
                                     std::to_string(counts.nodes) + " nodes, more than its capacity of " +
                                     std::to_string(kDeepFilterNet2GraphNodes));
        }
        // The capacity equals the bound just checked; false means no gradient storage.
        graph_ = ggml_new_graph_custom(context_, kDeepFilterNet2GraphNodes, false);
        for (ggml_tensor* output : outputs) ggml_build_forward_expand(graph_, output);

        // reserve sizes the backend buffer for this graph and alloc_graph places every tensor in
        // it; both must succeed before any input can be set.
        allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        if (allocator_ == nullptr || !ggml_gallocr_reserve(allocator_, graph_) ||
            !ggml_gallocr_alloc_graph(allocator_, graph_)) {
            throw std::runtime_error("failed to allocate DeepFilterNet2 forward graph");
        }
        core::rebuild_cpu_graph_plan(backend, graph_, plan_);
    } catch (...) {
        plan_.reset();
        if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
        ggml_free(context_);
        throw;
    }
}

// Releases the plan, then the allocator's buffers, then the context, in reverse order of creation.
DeepFilterNet2ForwardGraph::~DeepFilterNet2ForwardGraph() {
    plan_.reset();
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
    if (context_ != nullptr) ggml_free(context_);
}

std::int32_t DeepFilterNet2ForwardGraph::node_count() const { return ggml_graph_n_nodes(graph_); }

DeepFilterNet2ForwardOutputs DeepFilterNet2ForwardGraph::compute(const DeepFilterNet2HostTensor& erb,
                                                                 const DeepFilterNet2HostTensor& complex) {
    // Inputs must hold exactly the element count of the shapes fixed at construction: a batch of
    // one with this graph's frame count.
    if (erb.values.size() != static_cast<std::size_t>(erb_input_.shape.element_count()) ||
        complex.values.size() != static_cast<std::size_t>(complex_input_.shape.element_count())) {
        throw std::runtime_error("DeepFilterNet2 feature input shape mismatch");
    }
    ggml_backend_tensor_set(erb_input_.tensor, erb.values.data(), 0, erb.values.size() * sizeof(float));
    ggml_backend_tensor_set(complex_input_.tensor, complex.values.data(), 0, complex.values.size() * sizeof(float));
    const std::int32_t status = core::compute_graph_with_plan(backend_, graph_, plan_);
    // Waits for the backend to finish, so the outputs read below are complete.
    ggml_backend_synchronize(backend_);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("DeepFilterNet2 forward graph compute failed");
    DeepFilterNet2ForwardOutputs outputs;
    outputs.mask = deepfilternet2_read_output(mask_.tensor, mask_shape_);
    outputs.coefficients = deepfilternet2_read_output(coefficients_.tensor, coefficients_shape_);
    outputs.lsnr = deepfilternet2_read_output(lsnr_.tensor, lsnr_shape_);
    outputs.alpha = deepfilternet2_read_output(alpha_.tensor, alpha_shape_);
    return outputs;
}

}  // namespace engine::enhance
