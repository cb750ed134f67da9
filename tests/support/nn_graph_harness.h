// Test helper: builds a small ggml graph through the module library, computes
// it on the CPU backend and reads results back in logical order.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "ggml-backend.h"
#include "nn/logical_tensor.h"

namespace korvel_test {

class NnGraphHarness {
public:
    explicit NnGraphHarness(int32_t backend_label = 0);
    ~NnGraphHarness();
    NnGraphHarness(const NnGraphHarness&) = delete;
    NnGraphHarness& operator=(const NnGraphHarness&) = delete;

    engine::nn::ModuleBuildContext& ctx() { return ctx_; }

    // A graph kept for every later run, for builders that add nodes to a
    // graph themselves (cache row writes) and for graphs computed repeatedly;
    // run() adds its outputs to it. Without it each run builds a fresh graph.
    ggml_cgraph* graph();

    // Allocates every tensor of the context (run() does it on first use);
    // tensors created afterwards are not allocated.
    void allocate();

    // New values for an input, uploaded by the next run.
    void update(const engine::nn::LogicalTensor& input, const std::vector<float>& values);
    void update_i32(const engine::nn::LogicalTensor& input, const std::vector<int32_t>& values);

    // A leaf tensor that receives `values` (logical order) when the graph runs;
    // the values are stored in `type` (F32, F16, BF16 or a quantised type).
    engine::nn::LogicalTensor input(const engine::nn::TensorShape& shape, const std::vector<float>& values,
                                    ggml_type type = GGML_TYPE_F32);
    engine::nn::LogicalTensor input_i32(const engine::nn::TensorShape& shape, const std::vector<int32_t>& values);

    // Computes the given outputs; each is read back densely in logical order
    // (I32 results are converted to float).
    std::vector<std::vector<float>> run(const std::vector<engine::nn::LogicalTensor>& outputs);
    std::vector<float> run(const engine::nn::LogicalTensor& output) { return run(std::vector{output})[0]; }

    // The ggml operators of the graph built for the last run (for tests that
    // check which lowering was chosen).
    std::vector<ggml_op> last_ops() const { return last_ops_; }

    struct PendingInput {
        ggml_tensor* tensor;
        std::vector<uint8_t> bytes;
    };

private:
    ggml_context* ggml_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    engine::nn::ModuleBuildContext ctx_{};
    std::vector<PendingInput> inputs_;
    std::vector<ggml_op> last_ops_;
    ggml_cgraph* graph_ = nullptr;
};

// Uniform values in [lo, hi) from a fixed seed.
std::vector<float> random_values(size_t count, uint32_t seed, float lo = -1.0f, float hi = 1.0f);

// Values as they come back after storage in `type` (for references that
// must see the same rounded weights as the graph).
std::vector<float> round_trip(const std::vector<float>& values, ggml_type type, int64_t row_length);

}  // namespace korvel_test
