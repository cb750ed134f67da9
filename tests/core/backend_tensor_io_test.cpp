/*
 * Exercises the typed tensor readers and writers and the graph compute helpers on a real CPU
 * backend. GraphFixture creates the backend and a context built with no_alloc set, so tensors made
 * through input() have no memory until allocate() builds the graph and places it with a gallocr on
 * the backend's default buffer type. Writes and reads must therefore come after allocate(). The
 * writers are expected to check type, element count, bounds against the ggml tensor, null input
 * and backend allocation, each with its own message.
 */
#include "core/backend_tensor_io.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <memory>

#include "core/backend_selection.h"
#include "core/graph_compute.h"
#include "support/error_text.h"

namespace engine::core {
namespace {

using engine::test::error_of;

// A CPU backend, a context of graph tensors and an allocator for them.
class GraphFixture : public ::testing::Test {
protected:
    // The third field of the init params is no_alloc, so tensor data exists only once the graph
    // allocator has placed it.
    void SetUp() override {
        backend_ = create_backend({BackendKind::Cpu, 0, 2});
        set_cpu_backend_threads(backend_, 2);
        ggml_init_params params{256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(params);
        build_ = {ctx_, "test", 0};
    }
    // The plan is reset first because it was made for backend_; the allocator and context go
    // before the backend they were used with.
    void TearDown() override {
        plan_.reset();
        if (allocr_) ggml_gallocr_free(allocr_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }

    // The tensor is named and flagged as a graph input so its contents are written from the host
    // before compute.
    nn::LogicalTensor input(ggml_type type, std::initializer_list<std::int64_t> dims, const char* name) {
        nn::LogicalTensor t = nn::new_graph_tensor(build_, type, nn::TensorShape(dims));
        ggml_set_name(t.tensor, name);
        ggml_set_input(t.tensor);
        return t;
    }
    // Throws instead of returning a graph whose tensors lack memory.
    ggml_cgraph* allocate(ggml_tensor* output) {
        ggml_set_output(output);
        ggml_cgraph* graph = ggml_new_graph(ctx_);
        ggml_build_forward_expand(graph, output);
        allocr_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        if (!ggml_gallocr_alloc_graph(allocr_, graph)) throw std::runtime_error("allocation failed");
        return graph;
    }

    ggml_backend_t backend_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_gallocr_t allocr_ = nullptr;
    nn::ModuleBuildContext build_{};
    GraphPlanHandle plan_;
};

TEST_F(GraphFixture, ComputesThroughPlanAndReadsTransposedView) {
    nn::LogicalTensor a = input(GGML_TYPE_F32, {2, 3}, "a");
    nn::LogicalTensor b = input(GGML_TYPE_F16, {2, 3}, "b");
    ggml_set_output(b.tensor);  // keep its memory from being reused
    // c = a + b, then a transposed (non-contiguous) view of it.
    ggml_tensor* sum = ggml_add(ctx_, a.tensor, ggml_cast(ctx_, b.tensor, GGML_TYPE_F32));
    // Marked as output so the scale that follows cannot reuse its memory before it is read back.
    ggml_set_output(sum);
    // The graph is built from the scale of sum, so this view is never reached and gets no memory
    // from the allocator.
    ggml_tensor* transposed = ggml_transpose(ctx_, sum);
    ggml_cgraph* graph = allocate(ggml_scale(ctx_, sum, 2.0f));
    ggml_set_name(sum, "sum");

    const std::vector<float> av = {1, 2, 3, 4, 5, 6};
    const std::vector<float> bv = {0.5f, 0.25f, -1, 8, 0, 2};
    write_tensor_f32_vector(a, av);
    // b is F16, and every value in bv is exact in F16, so the readers below return bv unchanged.
    write_tensor_float_vector(b, bv);

    ASSERT_TRUE(rebuild_cpu_graph_plan(backend_, graph, plan_));
    EXPECT_EQ(compute_graph_with_plan(backend_, graph, plan_), GGML_STATUS_SUCCESS);

    std::vector<float> expected(6);
    // Element by element, for example 1 + 0.5 = 1.5 and 6 + 2 = 8.
    for (int i = 0; i < 6; ++i) expected[i] = av[i] + bv[i];
    EXPECT_EQ(read_tensor_f32(sum), expected);
    // The view [3, 2] reads in its own logical order: element (j, i) = sum(i, j).
    std::vector<float> expected_t;
    // With sum as 2 rows of 3, the view's element (j=1, i=0) is expected[1] = 2 + 0.25 = 2.25.
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 2; ++i) expected_t.push_back(expected[i * 3 + j]);
    // Points the view at sum's storage by hand, since the allocator never placed it.
    transposed->data = sum->data;
    transposed->buffer = sum->buffer;
    EXPECT_EQ(read_tensor_f32(transposed), expected_t);
    EXPECT_EQ(read_tensor_float(b.tensor), bv);
    EXPECT_EQ(read_tensor_f16_as_f32(b.tensor), bv);
    // The F32 reader refuses an F16 tensor instead of converting it.
    EXPECT_EQ(error_of([&] { read_tensor_f32(b.tensor); }), "read_tensor_typed type mismatch");
    // Six F32 values at 4 bytes each.
    EXPECT_EQ(read_tensor_bytes(a.tensor).size(), 24u);

    // Direct compute without a plan gives the same result.
    plan_.reset();
    EXPECT_TRUE(plan_.empty());
    // Index 5 becomes 100, so sum[5] = 100 + bv[5] = 100 + 2 = 102 on the plan-less path.
    write_tensor_f32_slice(a, 5, std::vector<float>{100}.data(), 1);
    EXPECT_EQ(compute_graph_with_plan(backend_, graph, plan_), GGML_STATUS_SUCCESS);
    EXPECT_EQ(read_tensor_f32(sum)[5], 102.0f);

    // A null graph or a null backend returns GGML_STATUS_FAILED rather than throwing.
    EXPECT_EQ(compute_backend_graph(backend_, nullptr, nullptr), GGML_STATUS_FAILED);
    EXPECT_EQ(compute_backend_graph(nullptr, graph, nullptr), GGML_STATUS_FAILED);
    ggml_backend_graph_plan_t raw_plan = create_cpu_graph_plan(backend_, graph);
    ASSERT_NE(raw_plan, nullptr);
    EXPECT_EQ(compute_backend_graph(backend_, nullptr, raw_plan), GGML_STATUS_FAILED);
    // free_graph_plan takes the plan by reference and leaves it null, as the next check expects.
    free_graph_plan(backend_, raw_plan);
    EXPECT_EQ(raw_plan, nullptr);
    EXPECT_EQ(create_cpu_graph_plan(nullptr, graph), nullptr);

    // add, cast and scale are all supported on the CPU backend, so no error is raised.
    EXPECT_NO_THROW(check_backend_graph_support(backend_, graph, "test"));
    EXPECT_EQ(error_of([&] { check_backend_graph_support(nullptr, graph, "x"); }),
              "Cannot validate backend graph support for null backend or graph");
}

// Builds one graph that reads every input, so the allocator gives each of them memory.
TEST_F(GraphFixture, WritesCheckTypeCountAndCapacity) {
    nn::LogicalTensor f32 = input(GGML_TYPE_F32, {2, 3}, "f32");
    nn::LogicalTensor f16 = input(GGML_TYPE_F16, {4}, "f16");
    nn::LogicalTensor bf16 = input(GGML_TYPE_BF16, {2}, "bf16");
    nn::LogicalTensor ids = input(GGML_TYPE_I32, {3}, "ids");
    nn::LogicalTensor q = input(GGML_TYPE_Q8_0, {2, 32}, "q");
    ggml_tensor* all =
        ggml_add(ctx_, ggml_sum(ctx_, f32.tensor), ggml_sum(ctx_, ggml_cast(ctx_, f16.tensor, GGML_TYPE_F32)));
    all = ggml_add(ctx_, all, ggml_sum(ctx_, ggml_cast(ctx_, bf16.tensor, GGML_TYPE_F32)));
    all = ggml_add(ctx_, all, ggml_sum(ctx_, ggml_get_rows(ctx_, q.tensor, ids.tensor)));
    allocate(all);

    const std::vector<float> six(6, 1.0f);
    // An F16 tensor recorded as F16 refuses the F32 writer even when sizes would fit.
    EXPECT_EQ(error_of([&] { write_tensor_f32(f16, six.data(), 2); }),
              "write_tensor_f32 requires GGML_TYPE_F32 tensor");
    // Count is checked against the 2 x 3 = 6 elements of the shape.
    EXPECT_EQ(error_of([&] { write_tensor_f32(f32, six.data(), 5); }),
              "write_tensor_f32 value count does not match tensor shape for tensor 'f32': expected 6, got 5");
    EXPECT_EQ(error_of([&] { write_tensor_f16(f16, six.data(), 6); }),
              "write_tensor_f16 value count does not match tensor shape for tensor 'f16': expected 4, got 6");
    EXPECT_EQ(error_of([&] { write_tensor_bf16(f32, six.data(), 6); }),
              "write_tensor_bf16 requires GGML_TYPE_BF16 tensor");
    EXPECT_EQ(error_of([&] { write_tensor_float(ids, six.data(), 3); }),
              "write_tensor_float supports only f32/f16/bf16 tensors");
    EXPECT_EQ(error_of([&] { write_tensor_i32(ids, std::vector<std::int32_t>{1}.data(), 1); }),
              "write_tensor_i32 value count does not match tensor shape");
    EXPECT_EQ(error_of([&] { write_tensor_i32(f32, nullptr, 6); }), "write_tensor_i32 requires GGML_TYPE_I32 tensor");
    // With no tensor the shape still counts one element, so count 2 fails the count check first,
    // and only count 1 reaches the null check.
    EXPECT_EQ(error_of([&] { write_tensor_f32(nn::LogicalTensor{}, six.data(), 2); }),
              "write_tensor_f32 value count does not match tensor shape for tensor '<null>': expected 1, got 2");
    EXPECT_EQ(error_of([&] { write_tensor_f32(nn::LogicalTensor{}, six.data(), 1); }),
              "write_tensor_f32 requires non-null tensor");

    // Slices: an empty slice at the end is fine, one more element is not.
    EXPECT_NO_THROW(write_tensor_f32_slice(f32, 6, six.data(), 0));
    EXPECT_EQ(error_of([&] { write_tensor_f32_slice(f32, 6, six.data(), 1); }),
              "write_tensor_f32_slice range exceeds tensor shape");
    EXPECT_EQ(error_of([&] { write_tensor_f32_slice(f16, 0, six.data(), 1); }),
              "write_tensor_f32_slice requires GGML_TYPE_F32 tensor");

    // A logical shape larger than the ggml tensor cannot write past its end.
    nn::LogicalTensor lying = f32;
    // The logical shape claims 12 elements while the ggml tensor holds 6, so only the check
    // against the backend tensor's size stops the write.
    lying.shape = nn::TensorShape{4, 3};
    const std::vector<float> twelve(12, 1.0f);
    EXPECT_EQ(error_of([&] { write_tensor_f32_vector(lying, twelve); }),
              "write_tensor_f32 write exceeds backend tensor 'f32'");

    // Raw bytes compare with ggml_nbytes: the packed size for a quantised tensor.
    EXPECT_EQ(error_of([&] { write_tensor_bytes(q, std::vector<std::uint8_t>(2 * 32 * 4)); }),
              "write_tensor_bytes byte count does not match tensor 'q': expected 68, got 256");
    // Q8_0 packs each 32 values into 34 bytes, so 2 rows of 32 take 2 x 34 = 68 bytes, against 2 x
    // 32 x 4 = 256 for F32.
    EXPECT_NO_THROW(write_tensor_bytes(q, std::vector<std::uint8_t>(68, 0)));
    EXPECT_EQ(error_of([&] { write_tensor_bytes(nn::LogicalTensor{}, {}); }),
              "write_tensor_bytes requires non-null tensor");

    // 1 + 1/256 is halfway between 1 and the next bfloat 1 + 1/128, and the tie rounds to the even
    // 1.0; -3 is exact.
    write_tensor_bf16_vector(bf16, {1.0f + 1.0f / 256, -3.0f});
    EXPECT_EQ(read_tensor_bf16_as_f32(bf16.tensor), (std::vector<float>{1.0f, -3.0f}));
    EXPECT_EQ(read_tensor_float(bf16.tensor), (std::vector<float>{1.0f, -3.0f}));
    write_tensor_i32_vector(ids, {1, 0, 1});
    EXPECT_EQ(read_tensor_i32(ids.tensor), (std::vector<std::int32_t>{1, 0, 1}));
    EXPECT_EQ(error_of([&] { read_tensor_float(ids.tensor); }), "read_tensor_float supports only f32/f16/bf16 tensors");
    EXPECT_EQ(error_of([&] { read_tensor_bytes(nullptr); }), "read_tensor_bytes requires non-null tensor");

    // A tensor that was never allocated is an error, not an abort.
    ggml_tensor* loose = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 2);
    EXPECT_EQ(error_of([&] { read_tensor_f32(loose); }),
              "read_tensor_typed requires a tensor allocated on a backend buffer");
    // Wrapping the unallocated tensor reaches the allocation check on the write path too.
    EXPECT_EQ(error_of([&] { write_tensor_f32(nn::wrap_ggml_tensor(loose, {2}, GGML_TYPE_F32), six.data(), 2); }),
              "write_tensor_f32 requires a tensor allocated on a backend buffer");
}

// 1 + 3/256 lies halfway between 1 + 2/256 and 1 + 4/256, and the tie rounds to the even 1 +
// 4/256; 0.1 has no exact bfloat, so only nearness within 1e-3 is checked; an empty vector passes
// without error.
TEST(BackendTensorIo, RoundsToBfloat) {
    std::vector<float> values = {1.0f + 1.0f / 256, 1.0f + 3.0f / 256, 0.1f};
    round_to_bf16_in_place(values);
    EXPECT_EQ(values[0], 1.0f);
    EXPECT_EQ(values[1], 1.0f + 4.0f / 256);
    EXPECT_NEAR(values[2], 0.1f, 1e-3f);
    std::vector<float> empty;
    round_to_bf16_in_place(empty);
}

}  // namespace
}  // namespace engine::core
