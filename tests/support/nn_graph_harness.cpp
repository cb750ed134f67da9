/*
 * Wraps a no_alloc ggml context and a CPU backend for building and running module graphs in tests.
 * input() and input_i32() create graph tensors through engine::nn and keep their encoded bytes
 * pending. run() expands the graph to the outputs, records the ops, allocates the context's
 * tensors on first use, uploads every pending input, computes, and gathers each output into a
 * dense float vector through its strides. Inputs and builder tensors must exist before the first
 * allocation. random_values and round_trip give matching reference data.
 */
#include "support/nn_graph_harness.h"

#include <cstring>
#include <stdexcept>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace korvel_test {

using engine::nn::LogicalTensor;
using engine::nn::TensorShape;

namespace {

// F32 is copied raw. Other types are encoded row by row with ggml_quantize_chunk, where a row is
// the innermost dimension, giving row_size × rows bytes; values.size() should be a multiple of
// row_length.
std::vector<uint8_t> encode(const std::vector<float>& values, ggml_type type, int64_t row_length) {
    if (type == GGML_TYPE_F32) {
        std::vector<uint8_t> bytes(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return bytes;
    }
    const int64_t rows = static_cast<int64_t>(values.size()) / row_length;
    std::vector<uint8_t> bytes(ggml_row_size(type, row_length) * rows);
    ggml_quantize_chunk(type, values.data(), bytes.data(), 0, rows, row_length, nullptr);
    return bytes;
}

}  // namespace

NnGraphHarness::NnGraphHarness(int32_t backend_label) {
    ggml_init_params params{};
    // Sized for metadata of up to 65536 tensors and one graph only; no_alloc leaves the data to
    // the backend buffer.
    params.mem_size = ggml_tensor_overhead() * 65536 + ggml_graph_overhead_custom(65536, false);
    params.no_alloc = true;
    ggml_ = ggml_init(params);
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, 2);
    ctx_.ggml = ggml_;
    ctx_.name = "test";
    // The label only goes into the build context; the backend is always the CPU.
    ctx_.backend = backend_label;
}

NnGraphHarness::~NnGraphHarness() {
    if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
    if (backend_ != nullptr) ggml_backend_free(backend_);
    if (ggml_ != nullptr) ggml_free(ggml_);
}

LogicalTensor NnGraphHarness::input(const TensorShape& shape, const std::vector<float>& values, ggml_type type) {
    if (static_cast<int64_t>(values.size()) != shape.element_count()) {
        throw std::runtime_error("harness: value count does not match shape");
    }
    LogicalTensor t = engine::nn::new_graph_tensor(ctx_, type, shape);
    // The innermost dimension is the row length for block-quantised types.
    inputs_.push_back({t.tensor, encode(values, type, shape.last_dim())});
    return t;
}

LogicalTensor NnGraphHarness::input_i32(const TensorShape& shape, const std::vector<int32_t>& values) {
    if (static_cast<int64_t>(values.size()) != shape.element_count()) {
        throw std::runtime_error("harness: value count does not match shape");
    }
    LogicalTensor t = engine::nn::new_graph_tensor(ctx_, GGML_TYPE_I32, shape);
    std::vector<uint8_t> bytes(values.size() * sizeof(int32_t));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    inputs_.push_back({t.tensor, std::move(bytes)});
    return t;
}

ggml_cgraph* NnGraphHarness::graph() {
    if (graph_ == nullptr) {
        // Capacity of 32768 nodes, without gradients.
        graph_ = ggml_new_graph_custom(ggml_, 65536 / 2, false);
    }
    return graph_;
}

void NnGraphHarness::allocate() {
    if (buffer_ == nullptr) {
        // Allocates every tensor in the context at once. Later calls do nothing, so tensors
        // created afterwards get no memory.
        buffer_ = ggml_backend_alloc_ctx_tensors(ggml_, backend_);
        if (buffer_ == nullptr) throw std::runtime_error("harness: allocation failed");
    }
}

namespace {

// Matches by tensor pointer; a tensor that did not come from input() or input_i32() throws.
std::vector<uint8_t>& pending_bytes(std::vector<NnGraphHarness::PendingInput>& inputs, const ggml_tensor* tensor) {
    for (auto& in : inputs) {
        if (in.tensor == tensor) return in.bytes;
    }
    throw std::runtime_error("harness: not an input of this harness");
}

}  // namespace

// The new encoding must have the same byte size as the first one. The bytes reach the tensor on
// the next run, because every run uploads all inputs.
void NnGraphHarness::update(const LogicalTensor& input, const std::vector<float>& values) {
    auto& bytes = pending_bytes(inputs_, input.tensor);
    auto encoded = encode(values, input.tensor->type, input.shape.last_dim());
    if (encoded.size() != bytes.size()) throw std::runtime_error("harness: update size mismatch");
    bytes = std::move(encoded);
}

void NnGraphHarness::update_i32(const LogicalTensor& input, const std::vector<int32_t>& values) {
    auto& bytes = pending_bytes(inputs_, input.tensor);
    if (values.size() * sizeof(int32_t) != bytes.size()) throw std::runtime_error("harness: update size mismatch");
    std::memcpy(bytes.data(), values.data(), bytes.size());
}

std::vector<std::vector<float>> NnGraphHarness::run(const std::vector<LogicalTensor>& outputs) {
    // Without graph() being called, each run builds a fresh graph containing only these outputs.
    ggml_cgraph* graph = graph_ != nullptr ? graph_ : ggml_new_graph_custom(ggml_, 65536 / 2, false);
    for (const auto& out : outputs) {
        ggml_build_forward_expand(graph, out.tensor);
    }
    last_ops_.clear();
    // Records the op of each node in graph order, for tests that check the lowering.
    for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
        last_ops_.push_back(ggml_graph_node(graph, i)->op);
    }
    allocate();
    for (const auto& in : inputs_) {
        ggml_backend_tensor_set(in.tensor, in.bytes.data(), 0, in.bytes.size());
    }
    if (ggml_backend_graph_compute(backend_, graph) != GGML_STATUS_SUCCESS) {
        throw std::runtime_error("harness: compute failed");
    }
    std::vector<std::vector<float>> results;
    for (const auto& out : outputs) {
        const ggml_tensor* t = out.tensor;
        // Read the whole underlying span, then gather in logical order.
        const size_t span = ggml_nbytes(t);
        std::vector<uint8_t> raw(span);
        ggml_backend_tensor_get(t, raw.data(), 0, span);
        std::vector<float> values;
        values.reserve(ggml_nelements(t));
        // Uses each tensor's byte strides nb, so views and permuted outputs come back in logical
        // order, with i0 varying fastest.
        for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
                        const uint8_t* p = raw.data() + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                        if (t->type == GGML_TYPE_F32) {
                            float v;
                            std::memcpy(&v, p, sizeof v);
                            values.push_back(v);
                        } else if (t->type == GGML_TYPE_I32) {
                            int32_t v;
                            std::memcpy(&v, p, sizeof v);
                            values.push_back(static_cast<float>(v));
                        } else if (t->type == GGML_TYPE_F16) {
                            ggml_fp16_t v;
                            std::memcpy(&v, p, sizeof v);
                            values.push_back(ggml_fp16_to_fp32(v));
                        } else {
                            throw std::runtime_error("harness: unsupported output type");
                        }
                    }
        results.push_back(std::move(values));
    }
    return results;
}

// The same seed and range always give the same values.
std::vector<float> random_values(size_t count, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> values(count);
    for (auto& v : values) v = dist(rng);
    return values;
}

// Encodes as input() does and decodes with ggml's to_float, so references use the same rounded or
// quantised weights as the graph.
std::vector<float> round_trip(const std::vector<float>& values, ggml_type type, int64_t row_length) {
    if (type == GGML_TYPE_F32) return values;
    const auto bytes = encode(values, type, row_length);
    std::vector<float> back(values.size());
    const auto* traits = ggml_get_type_traits(type);
    traits->to_float(bytes.data(), back.data(), static_cast<int64_t>(values.size()));
    return back;
}

}  // namespace korvel_test
