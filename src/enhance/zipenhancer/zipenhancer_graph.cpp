/*
 * Turns the whole network into one ggml graph for a fixed frame count and runs it on a backend.
 * The constructor builds every node in a no-alloc context, gives the relative-position constants
 * their own buffer, lets a graph allocator place all other tensors, then writes the constant
 * values and prepares a compute plan. That order matters because tensor data can be written only
 * after memory is assigned. compute copies a host input in, runs the plan and copies the three
 * decoder outputs back. release frees everything and runs from the destructor and whenever
 * construction throws.
 */
#include "enhance/zipenhancer/zipenhancer_graph.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "enhance/zipenhancer/zipenhancer_dense.h"

namespace engine::enhance {
namespace {

using nn::LogicalTensor;
using nn::TensorShape;

constexpr char kGraphLabel[] = "zipenhancer.forward";

// A graph output that owns its memory (not a view into another result).
LogicalTensor as_output(ggml_context* g, const LogicalTensor& tensor) {
    // A view or strided result is copied by ggml_cont, so every output owns contiguous memory that
    // read_output can copy in one piece from offset 0.
    ggml_tensor* out = tensor.tensor->view_src != nullptr || !ggml_is_contiguous(tensor.tensor)
                           ? ggml_cont(g, tensor.tensor)
                           : tensor.tensor;
    // Marking it as output stops the graph allocator from reusing its memory for later nodes.
    ggml_set_output(out);
    return nn::wrap_ggml_tensor(out, tensor.shape, GGML_TYPE_F32);
}

// The constants get a backend buffer of their own: the graph allocator only
// places tensors without data, so it never reuses this memory.
ggml_backend_buffer_t allocate_constants(ggml_backend_t backend, const ZipEnhancerRelPosConstants& constants) {
    ggml_backend_buffer_type_t type = ggml_backend_get_default_buffer_type(backend);
    const std::size_t alignment = ggml_backend_buft_get_alignment(type);
    // One extra alignment unit leaves room for the allocator aligning its first offset to the
    // buffer base.
    std::size_t bytes = alignment;
    for (const ZipEnhancerRelPosConstant& constant : constants) {
        if (constant.tensor == nullptr)
            throw std::runtime_error("ZipEnhancer relative-position constant is incomplete");
        // Each size is rounded up to the alignment because the tensor allocator places tensors at
        // aligned offsets one after another.
        bytes += GGML_PAD(ggml_backend_buft_get_alloc_size(type, constant.tensor), alignment);
    }
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(type, bytes);
    if (buffer == nullptr) throw std::runtime_error("failed to allocate ZipEnhancer forward graph");
    ggml_tallocr allocator = ggml_tallocr_new(buffer);
    for (const ZipEnhancerRelPosConstant& constant : constants) {
        // On failure the buffer is freed here, since the caller never receives it.
        if (ggml_tallocr_alloc(&allocator, constant.tensor) != GGML_STATUS_SUCCESS) {
            ggml_backend_buffer_free(buffer);
            throw std::runtime_error("failed to allocate ZipEnhancer forward graph");
        }
    }
    return buffer;
}

ZipEnhancerHostTensor read_output(const LogicalTensor& tensor, const TensorShape& shape) {
    // The host tensor is sized from the shape, and exactly that many floats are copied, so the
    // shape must describe the whole ggml tensor.
    ZipEnhancerHostTensor out(shape.dims[0], shape.dims[1], shape.dims[2], shape.dims[3]);
    ggml_backend_tensor_get(tensor.tensor, out.values.data(), 0, out.values.size() * sizeof(float));
    return out;
}

}  // namespace

ZipEnhancerForwardGraph::ZipEnhancerForwardGraph(const ZipEnhancerWeightMap& weights, ggml_backend_t backend,
                                                 std::int32_t backend_kind, std::int64_t frames)
    : backend_(backend), frames_(frames) {
    if (backend == nullptr) throw std::runtime_error("ZipEnhancer backend is not initialized");
    if (frames < 1) throw std::runtime_error("ZipEnhancer forward graph frame count must be positive");
    // The final true is no_alloc: the context holds only tensor metadata, and backend buffers
    // supply the data later.
    context_ = ggml_init(ggml_init_params{kZipEnhancerGraphContextBytes, nullptr, true});
    if (context_ == nullptr) throw std::runtime_error("failed to initialize ZipEnhancer forward graph context");
    try {
        // Every weight is checked before any node is built, since the graph is built for F32
        // throughout.
        for (const auto& [name, weight] : weights) {
            if (weight.tensor.tensor == nullptr || weight.tensor.tensor->type != GGML_TYPE_F32) {
                throw std::runtime_error("ZipEnhancer only supports F32 tensors: " + name);
            }
        }
        const nn::ModuleBuildContext ctx{context_, kGraphLabel, backend_kind};
        input_ = nn::new_graph_tensor(ctx, GGML_TYPE_F32, TensorShape{1, 2, frames, kZipEnhancerBins});
        ggml_set_input(input_.tensor);
        const LogicalTensor features = zipenhancer_dense_encoder(ctx, weights, input_);
        // Building the conformer appends one relative-position constant per attention head to
        // constants_; these constants get memory and values only after the whole graph exists.
        const LogicalTensor encoded = zipenhancer_ts_conformer(ctx, weights, constants_, features);
        const LogicalTensor magnitude = zipenhancer_mask_decoder(ctx, weights, encoded);
        const auto [real, imag] = zipenhancer_phase_decoder(ctx, weights, encoded);
        magnitude_ = as_output(context_, magnitude);
        phase_real_ = as_output(context_, real);
        phase_imag_ = as_output(context_, imag);
        magnitude_shape_ = magnitude_.shape;
        phase_shape_ = phase_real_.shape;
        // read_output uses phase_shape_ for both phase maps, so the imaginary map must match the
        // real one.
        if (magnitude_shape_.rank != 4 || phase_shape_.rank != 4 || phase_imag_.shape != phase_shape_) {
            throw std::runtime_error("ZipEnhancer decoder output shape mismatch");
        }

        // false omits gradient bookkeeping; kZipEnhancerGraphNodes bounds how many nodes the graph
        // can hold.
        graph_ = ggml_new_graph_custom(context_, kZipEnhancerGraphNodes, false);
        ggml_build_forward_expand(graph_, magnitude_.tensor);
        ggml_build_forward_expand(graph_, phase_real_.tensor);
        ggml_build_forward_expand(graph_, phase_imag_.tensor);

        // The constants get memory before the graph allocator runs, so the allocator sees them as
        // tensors that already have data and leaves them in place.
        constant_buffer_ = allocate_constants(backend, constants_);
        allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        // reserve sizes the compute buffer for this graph, and alloc_graph then places every
        // remaining tensor inside it.
        if (allocator_ == nullptr || !ggml_gallocr_reserve(allocator_, graph_) ||
            !ggml_gallocr_alloc_graph(allocator_, graph_)) {
            throw std::runtime_error("failed to allocate ZipEnhancer forward graph");
        }
        // The values can be written only now, when every constant has backend memory.
        zipenhancer_fill_rel_pos_constants(constants_);
        core::rebuild_cpu_graph_plan(backend, graph_, plan_);
    } catch (...) {
        // A constructor that throws never reaches the destructor, so partial state is released
        // here before rethrowing.
        release();
        throw;
    }
}

ZipEnhancerForwardGraph::~ZipEnhancerForwardGraph() { release(); }

void ZipEnhancerForwardGraph::release() {
    // The plan, allocator and constant buffer are freed before the context, because the graph and
    // constants_ point at tensors owned by the context.
    plan_.reset();
    if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
    allocator_ = nullptr;
    if (constant_buffer_ != nullptr) ggml_backend_buffer_free(constant_buffer_);
    constant_buffer_ = nullptr;
    constants_.clear();
    if (context_ != nullptr) ggml_free(context_);
    context_ = nullptr;
}

std::size_t ZipEnhancerForwardGraph::compute_buffer_bytes() const {
    // Buffer 0 is the only one, since the allocator was created with a single buffer type.
    return allocator_ == nullptr ? 0 : ggml_gallocr_get_buffer_size(allocator_, 0);
}

std::size_t ZipEnhancerForwardGraph::constant_buffer_bytes() const {
    return constant_buffer_ == nullptr ? 0 : ggml_backend_buffer_get_size(constant_buffer_);
}

ZipEnhancerForwardOutputs ZipEnhancerForwardGraph::compute(const ZipEnhancerHostTensor& input) {
    // The graph is fixed to the frame count it was built for; a different length needs a new
    // ZipEnhancerForwardGraph.
    if (input.d0 != 1 || input.d1 != 2 || input.d2 != frames_ || input.d3 != kZipEnhancerBins ||
        input.values.size() != static_cast<std::size_t>(2 * frames_ * kZipEnhancerBins)) {
        throw std::runtime_error("ZipEnhancer forward graph input shape changed without rebuild");
    }
    ggml_backend_tensor_set(input_.tensor, input.values.data(), 0, input.values.size() * sizeof(float));
    const std::int32_t status = core::compute_graph_with_plan(backend_, graph_, plan_);
    // Synchronizing before checking the status and reading outputs lets asynchronous backends
    // finish writing them.
    ggml_backend_synchronize(backend_);
    if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("ZipEnhancer forward graph compute failed");
    ZipEnhancerForwardOutputs outputs;
    outputs.magnitude = read_output(magnitude_, magnitude_shape_);
    outputs.phase_real = read_output(phase_real_, phase_shape_);
    outputs.phase_imag = read_output(phase_imag_, phase_shape_);
    return outputs;
}

}  // namespace engine::enhance
