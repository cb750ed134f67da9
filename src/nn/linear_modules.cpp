/*
 * Adds graph nodes for a linear projection, element-wise add and multiply, a batched matrix
 * product, mean and sum reductions, a per-channel blend and a time mask, plus the shape helpers
 * they share. Each build first checks its inputs' ranks and shapes and throws std::runtime_error
 * on a mismatch. It then brings operands to the dense F32 layout the ggml kernels read, emits ggml
 * operations into ctx.ggml and wraps the result with its logical shape. Nothing is computed here;
 * the returned LogicalTensor is a node that runs only when the graph is evaluated.
 */
#include "nn/linear_modules.h"

#include <stdexcept>
#include <string>

#include "nn/layout_modules.h"

namespace engine::nn {

namespace {

// Dense, untransposed F32 operand for the element-wise operators.
LogicalTensor dense_operand(const ModuleBuildContext& ctx, const LogicalTensor& tensor) {
    LogicalTensor t = tensor;
    // A strided, offset or transposed view is copied to a fresh contiguous tensor before the cast,
    // so the kernel sees packed rows; an already dense input gets only the cast.
    if (!is_dense_ggml_tensor(t.tensor) || ggml_is_transposed(t.tensor)) {
        t = wrap_ggml_tensor(ggml_cont(ctx.ggml, t.tensor), t.shape, t.type);
    }
    return cast_to_f32(ctx, t);
}

enum class Binary { Add, Mul };

// rhs must have exactly lhs's shape, so nothing is broadcast: adding a [3] tensor to a [2, 3]
// tensor throws at the shape check. The result is labelled F32 with lhs's shape whatever the input
// types were.
LogicalTensor build_binary(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs, Binary op,
                           const char* lhs_name, const char* rhs_name) {
    require_ggml(ctx);
    check_tensor_rank(lhs, 1, 4, lhs_name);
    check_tensor_shape(rhs, lhs.shape, rhs_name);
    const LogicalTensor a = dense_operand(ctx, lhs);
    const LogicalTensor b = dense_operand(ctx, rhs);
    ggml_tensor* result =
        op == Binary::Add ? ggml_add(ctx.ggml, a.tensor, b.tensor) : ggml_mul(ctx.ggml, a.tensor, b.tensor);
    return wrap_ggml_tensor(result, lhs.shape, GGML_TYPE_F32);
}

}  // namespace

LinearConfig::LinearConfig(int64_t in, int64_t out, bool bias, int32_t prec)
    : in_features(in), out_features(out), use_bias(bias), precision(prec) {
    validate();
}

// Public fields can be changed after construction, so build calls this again rather than relying
// on the constructor's check.
void LinearConfig::validate() const {
    if (in_features < 1 || out_features < 1) {
        throw std::runtime_error("LinearConfig features must be positive");
    }
}

// The weight must be [out_features, in_features]. When use_bias is false, a supplied bias is
// neither checked nor used by LinearModule::build.
void validate_linear_parameters(const LinearConfig& config, const WeightAndBias& weights) {
    check_tensor_shape(weights.weight, TensorShape{config.out_features, config.in_features}, "weight");
    if (config.use_bias) {
        if (!weights.bias.has_value()) {
            throw std::runtime_error("bias is required when LinearConfig.use_bias is true");
        }
        check_tensor_shape(*weights.bias, TensorShape{config.out_features}, "bias");
    }
}

// Folds all leading axes into rows, multiplies by the weight, adds the bias and restores the
// leading axes. With in 16 and out 8, input [2, 5, 16] becomes x [10, 16], then y [10, 8], then
// output [2, 5, 8]. All shape checks run before any node is created.
LogicalTensor LinearModule::build(const LinearConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                                  const WeightAndBias& weights) {
    require_ggml(ctx);
    config.validate();
    check_tensor_rank(input, 1, 4, "input");
    check_tensor_last_dim(input, config.in_features, "input");
    validate_linear_parameters(config, weights);

    const LogicalTensor x = reshape_tensor(ctx, materialize_tensor(ctx, input), rows_by_last_shape(input.shape));
    ggml_tensor* weight = weights.weight.tensor;
    if (ggml_is_transposed(weight)) {
        // The matrix product reads the weight's rows as packed.
        weight = ggml_cont(ctx.ggml, weight);
    }
    // A weight with ne [in, out] and x with ne [in, rows] give ne [out, rows], which is logical
    // [rows, out]; both operands share in_features on ggml axis 0.
    ggml_tensor* y = ggml_mul_mat(ctx.ggml, weight, x.tensor);
    // Any nonzero value is passed through as a ggml_prec without a range check.
    if (config.precision != 0) {
        ggml_mul_mat_set_prec(y, static_cast<ggml_prec>(config.precision));
    }
    if (config.use_bias) {
        // The [out_features] bias lies only on ggml axis 0, so ggml_add repeats it over every row
        // of y.
        y = ggml_add(ctx.ggml, y, cast_to_f32(ctx, *weights.bias).tensor);
    }
    const LogicalTensor rows = wrap_ggml_tensor(y, TensorShape{x.shape.dims[0], config.out_features}, GGML_TYPE_F32);
    return reshape_tensor(ctx, rows, input.shape.with_last_dim(config.out_features));
}

LogicalTensor AddModule::build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) {
    return build_binary(ctx, lhs, rhs, Binary::Add, "Add lhs", "Add rhs");
}

LogicalTensor MulModule::build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) {
    return build_binary(ctx, lhs, rhs, Binary::Mul, "Mul lhs", "Mul rhs");
}

LogicalTensor ResidualAddModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                       const LogicalTensor& residual) {
    return build_binary(ctx, input, residual, Binary::Add, "input", "ResidualAdd residual");
}

// lhs [2, 3, 4] and rhs [2, 4, 5] pass the checks: rhs is swapped to [2, 5, 4] so that both
// operands carry K=4 on ggml axis 0, and the product is [2, 3, 5]. Batch axes must be equal, not
// broadcast, and the ranks must match.
LogicalTensor MatMulModule::build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) {
    require_ggml(ctx);
    check_tensor_rank(lhs, 2, 4, "lhs");
    const uint64_t r = lhs.shape.rank;
    check_tensor_rank(rhs, r, r, "rhs");
    for (uint64_t i = 0; i + 2 < r; ++i) {
        if (lhs.shape.dims[i] != rhs.shape.dims[i]) {
            throw std::runtime_error("MatMul batch dimensions must match");
        }
    }
    if (rhs.shape.dims[r - 2] != lhs.shape.dims[r - 1]) {
        throw std::runtime_error("MatMul inner dimensions must match");
    }
    const LogicalTensor rhs_t = dense_operand(ctx, swap_last_two_axes(ctx, rhs));
    ggml_tensor* a = lhs.tensor;
    // lhs keeps its element type and is copied only when it is transposed or its innermost stride
    // is not one element.
    if (ggml_is_transposed(a) || a->nb[0] != ggml_type_size(a->type)) {
        // The matrix product reads the rows of its second operand as packed.
        a = ggml_cont(ctx.ggml, a);
    }
    ggml_tensor* product = ggml_mul_mat(ctx.ggml, rhs_t.tensor, a);
    return wrap_ggml_tensor(product, lhs.shape.with_last_dim(rhs.shape.dims[r - 1]), GGML_TYPE_F32);
}

// Negative axes count from the end: with rank 3, axis -1 gives 2 and axis -3 gives 0, while 3 or
// -4 throws. The sum is done in int64_t, so adding the rank cannot overflow int32_t.
int normalize_reduce_axis(uint64_t rank, int32_t axis) {
    if (rank == 0) {
        throw std::runtime_error("Reduce input rank must be positive");
    }
    const int64_t normalized = axis < 0 ? static_cast<int64_t>(axis) + static_cast<int64_t>(rank) : axis;
    if (normalized < 0 || normalized >= static_cast<int64_t>(rank)) {
        throw std::runtime_error("Reduce axis out of range");
    }
    return static_cast<int>(normalized);
}

namespace {

enum class Reduction { Mean, Sum };

// ggml_mean and ggml_sum_rows collapse ggml axis 0, the logical last axis, to length 1, so [2, 3,
// 4] becomes [2, 3, 1] and the reduced axis is kept.
LogicalTensor reduce_last(const ModuleBuildContext& ctx, const LogicalTensor& input, Reduction kind) {
    // The reductions of the tensor library read dense F32 rows.
    const LogicalTensor x = cast_to_f32(ctx, materialize_tensor(ctx, input));
    ggml_tensor* reduced = kind == Reduction::Mean ? ggml_mean(ctx.ggml, x.tensor) : ggml_sum_rows(ctx.ggml, x.tensor);
    return wrap_ggml_tensor(reduced, input.shape.with_last_dim(1), GGML_TYPE_F32);
}

LogicalTensor build_reduce(const ReduceConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input,
                           Reduction kind) {
    require_ggml(ctx);
    check_tensor_rank(input, 1, 4, "input");
    const int axis = normalize_reduce_axis(input.shape.rank, config.axis);
    const int last = static_cast<int>(input.shape.rank) - 1;
    if (axis == last) {
        return reduce_last(ctx, input, kind);
    }
    // The permutation that exchanges the axis with the last one is its own inverse, so the same
    // config moves the length-1 axis back. Reducing [2, 3, 4] over axis 0 goes [4, 3, 2], then [4,
    // 3, 1], then [1, 3, 4].
    TransposeConfig swap;
    swap.rank = static_cast<int64_t>(input.shape.rank);
    for (int i = 0; i <= last; ++i) {
        swap.axes[i] = i;
    }
    swap.axes[axis] = last;
    swap.axes[last] = axis;
    const LogicalTensor swapped = TransposeModule::build(swap, ctx, input);
    const LogicalTensor reduced = reduce_last(ctx, swapped, kind);
    const LogicalTensor back = TransposeModule::build(swap, ctx, reduced);
    // When only unit axes moved, the view is in memory order; a reshape gives
    // it ordinary strides, which several operators require.
    return ggml_is_contiguous(back.tensor) ? reshape_tensor(ctx, back, back.shape) : back;
}

}  // namespace

LogicalTensor ReduceMeanModule::build(const ReduceConfig& config, const ModuleBuildContext& ctx,
                                      const LogicalTensor& input) {
    return build_reduce(config, ctx, input, Reduction::Mean);
}

LogicalTensor ReduceSumModule::build(const ReduceConfig& config, const ModuleBuildContext& ctx,
                                     const LogicalTensor& input) {
    return build_reduce(config, ctx, input, Reduction::Sum);
}

// A scale of 0 returns original and a scale of 1 returns transformed. With original 2, transformed
// 6 and scale 0.25, the result is 2 + (6 − 2) × 0.25 = 3.
LogicalTensor ScaledBypassModule::build(const ModuleBuildContext& ctx, const LogicalTensor& original,
                                        const LogicalTensor& transformed, const LogicalTensor& channel_scale) {
    require_ggml(ctx);
    check_tensor_rank(original, 1, 4, "original");
    check_tensor_shape(transformed, original.shape, "ScaledBypass transformed");
    const int64_t channels = original.shape.last_dim();
    check_tensor_shape(channel_scale, TensorShape{channels}, "channel_scale");
    const LogicalTensor a = dense_operand(ctx, original);
    const LogicalTensor b = dense_operand(ctx, transformed);
    LogicalTensor scale = cast_to_f32(ctx, materialize_tensor(ctx, channel_scale));
    // The [C] scale becomes [1, ..., 1, C] and is then repeated to original's full shape, so the
    // sub, mul and add all see equal shapes.
    scale = reshape_tensor(ctx, scale, last_dim_broadcast_shape(original.shape.rank, channels));
    scale = repeat_to(ctx, scale, original.shape);
    ggml_tensor* delta = ggml_mul(ctx.ggml, ggml_sub(ctx.ggml, b.tensor, a.tensor), scale.tensor);
    return wrap_ggml_tensor(ggml_add(ctx.ggml, a.tensor, delta), original.shape, GGML_TYPE_F32);
}

// Mask [B, T] is reshaped to [B, 1, T, 1] and repeated to [B, C, T, F], so every channel and
// feature of a step is multiplied by that step's value; 0 zeroes a frame and other values scale
// it.
LogicalTensor TimeMask4dModule::build(const ModuleBuildContext& ctx, const LogicalTensor& input,
                                      const LogicalTensor& time_mask) {
    require_ggml(ctx);
    check_tensor_rank(input, 4, 4, "input");
    const int64_t batch = input.shape.dims[0];
    const int64_t time = input.shape.dims[2];
    check_tensor_shape(time_mask, TensorShape{batch, time}, "time_mask");
    LogicalTensor mask = materialize_tensor(ctx, cast_to_f32(ctx, time_mask));
    mask = reshape_tensor(ctx, mask, TensorShape{batch, 1, time, 1});
    mask = repeat_to(ctx, mask, input.shape);
    const LogicalTensor x = cast_to_f32(ctx, input);
    return wrap_ggml_tensor(ggml_mul(ctx.ggml, x.tensor, mask.tensor), input.shape, GGML_TYPE_F32);
}

// Keeps the last axis and puts row_count() before it; LinearModule::build uses this to view any
// input as a 2D matrix.
TensorShape rows_by_last_shape(const TensorShape& shape) { return TensorShape{shape.row_count(), shape.last_dim()}; }

// Rank 3 and last 8 give [1, 1, 8], which repeat_to then expands along the leading axes.
TensorShape last_dim_broadcast_shape(uint64_t rank, int64_t last) {
    std::vector<int64_t> dims(rank, 1);
    dims[rank - 1] = last;
    return TensorShape(dims);
}

// axis must already be a valid index, such as one returned by normalize_reduce_axis; it is not
// checked here.
TensorShape shape_with_axis_one(const TensorShape& shape, int axis) {
    TensorShape out = shape;
    out.dims[static_cast<size_t>(axis)] = 1;
    return out;
}

// Needs rank 2 or more: [2, 3, 4] becomes [2, 4, 3].
TensorShape shape_with_last_two_swapped(const TensorShape& shape) {
    TensorShape out = shape;
    std::swap(out.dims[shape.rank - 1], out.dims[shape.rank - 2]);
    return out;
}

// The result is a permuted view over the same data with no copy, so its strides are transposed and
// operators that need packed rows must copy it first, as MatMulModule::build does.
LogicalTensor swap_last_two_axes(const ModuleBuildContext& ctx, const LogicalTensor& tensor) {
    require_ggml(ctx);
    // Logical axes r-2 and r-1 are ggml axes 1 and 0.
    ggml_tensor* view = ggml_permute(ctx.ggml, tensor.tensor, 1, 0, 2, 3);
    return wrap_ggml_tensor(view, shape_with_last_two_swapped(tensor.shape), tensor.type);
}

}  // namespace engine::nn
