/*
 * Checks TensorShape, the logical-to-ggml axis mapping, the wrap, materialise and reshape helpers
 * for graph tensors, and the messages from the named shape checks. Logical shapes list dims
 * outermost first. Their ggml form reverses that order and pads to four entries with 1s. Invalid
 * ranks, zero dims, out-of-range indices and a null context all raise errors whose exact text is
 * checked.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "nn/logical_tensor.h"
#include "support/nn_graph_harness.h"
#include "support/error_text.h"

namespace {

using namespace engine::nn;

using engine::test::error_of;

TEST(TensorShape, RanksDimsAndGgmlOrder) {
    TensorShape one{5};
    EXPECT_EQ(one.rank, 1u);
    // ggml keeps the innermost dim first, so the logical last dim lands in ne[0] and unused slots
    // are 1.
    EXPECT_EQ(one.to_ggml_ne(), (std::array<int64_t, 4>{5, 1, 1, 1}));
    TensorShape three{2, 3, 4};
    EXPECT_EQ(three.to_ggml_ne(), (std::array<int64_t, 4>{4, 3, 2, 1}));
    // row_count multiplies every dim except the last (2 * 3), while element_count multiplies all
    // of them.
    EXPECT_EQ(three.row_count(), 6);
    EXPECT_EQ(three.element_count(), 24);
    EXPECT_EQ(three.last_dim(), 4);
    EXPECT_EQ(three.dim(1), 3);
    EXPECT_EQ(format_tensor_shape(TensorShape{1, 80, 3000}), "[1, 80, 3000]");
    EXPECT_EQ(three.with_last_dim(7), (TensorShape{2, 3, 7}));
    // A trailing 1 still makes the shapes unequal, so equality compares rank as well as dims.
    EXPECT_NE(three, (TensorShape{2, 3, 4, 1}));
    // A default shape holds no dims, so its element count is the empty product 1, yet last_dim()
    // on it throws. An explicit empty vector is rejected by the rank check.
    EXPECT_EQ(TensorShape().element_count(), 1);
}

TEST(TensorShape, Errors) {
    EXPECT_EQ(error_of([] { TensorShape s(std::vector<int64_t>{}); }), "Tensor rank must be between 1 and 4");
    EXPECT_EQ(error_of([] { TensorShape s{1, 2, 3, 4, 5}; }), "Tensor rank must be between 1 and 4");
    EXPECT_EQ(error_of([] { TensorShape s{2, 0}; }), "Tensor dimensions must be positive");
    EXPECT_EQ(error_of([] { TensorShape{2, 3}.dim(2); }), "TensorShape index out of range");
    EXPECT_EQ(error_of([] { TensorShape().last_dim(); }), "TensorShape index out of range");
    EXPECT_EQ(error_of([] { TensorShape{2, 3}.with_last_dim(0); }), "Tensor dimensions must be positive");
    // Maps axis a of a rank-r tensor to r - 1 - a; negative axes are not accepted here.
    EXPECT_EQ(logical_to_ggml_axis(3, 0), 2);
    EXPECT_EQ(logical_to_ggml_axis(3, 2), 0);
    EXPECT_EQ(error_of([] { logical_to_ggml_axis(3, 3); }), "Logical axis out of range");
    EXPECT_EQ(error_of([] { logical_to_ggml_axis(3, -1); }), "Logical axis out of range");
}

TEST(LogicalTensor, WrapReshapeMaterialize) {
    korvel_test::NnGraphHarness h;
    auto& ctx = h.ctx();
    // ne0 = 4, ne1 = 3, ne2 = 2, which is logical [2, 3, 4].
    ggml_tensor* raw = ggml_new_tensor_3d(ctx.ggml, GGML_TYPE_F32, 4, 3, 2);
    EXPECT_EQ(wrap_ggml_tensor(raw, {2, 3, 4}, GGML_TYPE_F32).shape, (TensorShape{2, 3, 4}));
    EXPECT_EQ(error_of([&] {
                  wrap_ggml_tensor(raw, {3, 2, 4}, 0);
              }),
              "Wrapped ggml tensor shape does not match logical shape [3, 2, 4]");
    EXPECT_NO_THROW(wrap_ggml_tensor(raw, {3, 4}, 0));  // only the first two ggml dims are compared
    EXPECT_EQ(error_of([] { wrap_ggml_tensor(nullptr, {1}, 0); }), "Cannot wrap null ggml tensor");

    LogicalTensor fresh = new_graph_tensor(ctx, GGML_TYPE_F32, {2, 3, 4});
    // An already-dense tensor is returned as is, without a new node.
    EXPECT_EQ(materialize_tensor(ctx, fresh).tensor, fresh.tensor);
    // Swapping ne0 and ne1 gives logical [2, 4, 3].
    LogicalTensor permuted = wrap_ggml_tensor(ggml_permute(ctx.ggml, fresh.tensor, 1, 0, 2, 3), {2, 4, 3}, 0);
    // A permuted view gets a new GGML_OP_CONT node with the same logical shape.
    LogicalTensor dense = materialize_tensor(ctx, permuted);
    EXPECT_NE(dense.tensor, permuted.tensor);
    EXPECT_EQ(dense.tensor->op, GGML_OP_CONT);
    EXPECT_EQ(dense.shape, permuted.shape);

    EXPECT_EQ(reshape_tensor(ctx, fresh, {6, 4}).shape, (TensorShape{6, 4}));
    // 5 * 5 = 25, which does not match the 24 elements.
    EXPECT_EQ(error_of([&] { reshape_tensor(ctx, fresh, {5, 5}); }), "Reshape element count mismatch");
    EXPECT_EQ(error_of([&] { reshape_tensor(ctx, LogicalTensor{}, {5, 5}); }), "Cannot reshape an invalid tensor");
    EXPECT_EQ(error_of([&] { materialize_tensor(ctx, LogicalTensor{}); }), "Cannot materialize an invalid tensor");
    ModuleBuildContext empty;
    EXPECT_EQ(error_of([&] { new_graph_tensor(empty, 0, {1}); }), "ModuleBuildContext.ggml is null");
    EXPECT_EQ(error_of([&] { reshape_tensor(empty, fresh, {24}); }), "ModuleBuildContext.ggml is null");
}

TEST(LogicalTensor, NamedChecks) {
    korvel_test::NnGraphHarness h;
    LogicalTensor rank2 = new_graph_tensor(h.ctx(), GGML_TYPE_F32, {4, 8});
    LogicalTensor rank3 = new_graph_tensor(h.ctx(), GGML_TYPE_F32, {8, 4, 1});
    // The label passed in becomes the first word of the message.
    EXPECT_EQ(error_of([&] { check_tensor_rank(rank2, 3, 3, "input"); }),
              "input rank mismatch: expected between 3 and 3, got 2");
    EXPECT_EQ(error_of([&] { check_tensor_rank(LogicalTensor{}, 3, 3, "input"); }), "input is invalid");
    EXPECT_EQ(error_of([&] {
                  check_tensor_shape(rank2, {8, 4}, "weight");
              }),
              "weight shape mismatch: expected [8, 4], got [4, 8]");
    EXPECT_EQ(error_of([&] {
                  // A rank difference is reported as a rank mismatch, with both shapes shown,
                  // before any dim comparison.
                  check_tensor_shape(rank3, {8, 4}, "weight");
              }),
              "weight rank mismatch: expected [8, 4], got [8, 4, 1]");
    EXPECT_EQ(error_of([&] { check_tensor_last_dim(rank2, 4, "input"); }),
              "input last dimension mismatch: expected 4, got 8");
    // A null label falls back to "tensor".
    EXPECT_EQ(error_of([&] { check_tensor_last_dim(rank2, 4, nullptr); }),
              "tensor last dimension mismatch: expected 4, got 8");
    EXPECT_NO_THROW(check_tensor_shape(rank2, {4, 8}, "x"));
}

}  // namespace
