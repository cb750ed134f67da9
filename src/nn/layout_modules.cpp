/*
 * Builds ggml views and joins for logical tensors whose axis order is the reverse of ggml's ne
 * order. Transpose translates the logical permutation into ggml_permute arguments. Slice and
 * repeat first make the innermost rows packed, then view or repeat. Concat joins along the
 * matching ggml axis. The free functions wrap each module's static build with an inline config.
 */
#include "nn/layout_modules.h"

#include <stdexcept>

namespace engine::nn {

// More than four axes throw. The rank is the list length, and unused slots keep their identity
// defaults.
TransposeConfig::TransposeConfig(std::initializer_list<int32_t> permutation) {
    if (permutation.size() > 4) {
        throw std::runtime_error("Transpose axis out of range");
    }
    size_t i = 0;
    for (int32_t axis : permutation) {
        axes[i++] = axis;
    }
    rank = static_cast<int64_t>(permutation.size());
}

LogicalTensor ReshapeModule::build(const ReshapeConfig& config, const ModuleBuildContext& ctx,
                                   const LogicalTensor& input) {
    return reshape_tensor(ctx, input, config.shape);
}

// Output axis i takes input axis axes[i]. Example: axes {0, 2, 1} on [2, 5, 8] give [2, 8, 5]. A
// repeated axis, such as {0, 0, 1}, throws as not a permutation.
TensorShape transposed_shape(const TransposeConfig& config, const TensorShape& input) {
    if (config.rank != static_cast<int64_t>(input.rank)) {
        throw std::runtime_error("Transpose config rank does not match input rank");
    }
    TensorShape out = input;
    bool used[4] = {false, false, false, false};
    for (uint64_t i = 0; i < input.rank; ++i) {
        const int32_t axis = config.axes[i];
        if (axis < 0 || static_cast<uint64_t>(axis) >= input.rank) {
            throw std::runtime_error("Transpose axis out of range");
        }
        if (used[axis]) {
            throw std::runtime_error("Transpose axes must form a permutation");
        }
        used[axis] = true;
        out.dims[i] = input.dims[axis];
    }
    return out;
}

LogicalTensor TransposeModule::build(const TransposeConfig& config, const ModuleBuildContext& ctx,
                                     const LogicalTensor& input) {
    require_ggml(ctx);
    check_tensor_rank(input, 1, 4, "input");
    const TensorShape out = transposed_shape(config, input.shape);
    const int r = static_cast<int>(input.shape.rank);
    int perm[4] = {0, 1, 2, 3};
    for (int i = 0; i < r; ++i) {
        // ggml axis k is logical axis r - 1 - k, and perm[k] is where source ggml axis k lands.
        // Example: r = 3 and axes {0, 2, 1} give perm {1, 0, 2, 3}, which swaps the two innermost
        // ggml axes.
        perm[r - 1 - config.axes[i]] = r - 1 - i;
    }
    ggml_tensor* view = ggml_permute(ctx.ggml, input.tensor, perm[0], perm[1], perm[2], perm[3]);
    return wrap_ggml_tensor(view, out, input.type);
}

// The view keeps the source's byte strides, so a slice of a larger tensor skips the unused
// elements rather than reading them as packed data.
ggml_tensor* view_tensor(const ModuleBuildContext& ctx, ggml_tensor* source, const TensorShape& shape,
                         size_t byte_offset) {
    require_ggml(ctx);
    const auto ne = shape.to_ggml_ne();
    switch (shape.rank) {
        case 1:
            return ggml_view_1d(ctx.ggml, source, ne[0], byte_offset);
        case 2:
            return ggml_view_2d(ctx.ggml, source, ne[0], ne[1], source->nb[1], byte_offset);
        case 3:
            return ggml_view_3d(ctx.ggml, source, ne[0], ne[1], ne[2], source->nb[1], source->nb[2], byte_offset);
        case 4:
            return ggml_view_4d(ctx.ggml, source, ne[0], ne[1], ne[2], ne[3], source->nb[1], source->nb[2],
                                source->nb[3], byte_offset);
        default:
            throw std::runtime_error("Unsupported view rank");
    }
}

// The offset is start times the source's byte stride on that axis. For example, start 2 with a
// 256-byte stride gives 512. start must lie inside the axis.
size_t slice_byte_offset(const LogicalTensor& tensor, int32_t axis, int64_t start) {
    const int ggml_axis = logical_to_ggml_axis(tensor.shape.rank, axis);
    if (start < 0 || start >= tensor.shape.dims[axis]) {
        throw std::runtime_error("Slice start is out of bounds");
    }
    return static_cast<size_t>(start) * tensor.tensor->nb[ggml_axis];
}

// Requires axis < rank, length >= 1 and start + length <= the axis size. Example: start 3 and
// length 2 on an axis of 5 pass, while length 3 throws.
LogicalTensor SliceModule::build(const SliceConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input) {
    require_ggml(ctx);
    check_tensor_rank(input, 1, 4, "input");
    if (config.axis < 0 || static_cast<uint64_t>(config.axis) >= input.shape.rank) {
        throw std::runtime_error("Slice axis is out of bounds");
    }
    if (config.length <= 0) {
        throw std::runtime_error("Slice length must be positive");
    }
    if (config.start < 0 || config.start + config.length > input.shape.dims[config.axis]) {
        throw std::runtime_error("Slice range is out of bounds");
    }
    TensorShape out = input.shape;
    out.dims[config.axis] = config.length;
    // A view reads its innermost axis as packed.
    const LogicalTensor source = with_packed_rows(ctx, input);
    const size_t offset = slice_byte_offset(source, config.axis, config.start);
    return wrap_ggml_tensor(view_tensor(ctx, source.tensor, out, offset), out, input.type);
}

// Every dimension except the join axis must match. The axis is checked against the lhs rank before
// the ranks are compared.
void check_concat_shapes(const TensorShape& lhs, const TensorShape& rhs, int32_t axis) {
    if (axis < 0 || static_cast<uint64_t>(axis) >= lhs.rank) {
        throw std::runtime_error("Concat axis is out of bounds");
    }
    if (lhs.rank != rhs.rank) {
        throw std::runtime_error("Concat inputs must have the same rank");
    }
    for (uint64_t i = 0; i < lhs.rank; ++i) {
        if (static_cast<int32_t>(i) != axis && lhs.dims[i] != rhs.dims[i]) {
            throw std::runtime_error("Concat non-axis dimensions must match");
        }
    }
}

LogicalTensor ConcatModule::build(const ConcatConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& lhs,
                                  const LogicalTensor& rhs) {
    require_ggml(ctx);
    if (!lhs.is_valid() || !rhs.is_valid()) {
        throw std::runtime_error("ConcatModule inputs must be valid tensors");
    }
    check_concat_shapes(lhs.shape, rhs.shape, config.axis);
    // ggml joins only tensors stored in one element type.
    if (lhs.tensor->type != rhs.tensor->type) {
        throw std::runtime_error("ConcatModule inputs must have the same element type");
    }
    TensorShape out = lhs.shape;
    // Example: joining [2, 3, 8] and [2, 5, 8] on axis 1 gives [2, 8, 8].
    out.dims[config.axis] = lhs.shape.dims[config.axis] + rhs.shape.dims[config.axis];
    const int ggml_axis = logical_to_ggml_axis(lhs.shape.rank, config.axis);
    return wrap_ggml_tensor(ggml_concat(ctx.ggml, lhs.tensor, rhs.tensor, ggml_axis), out, lhs.type);
}

// Each output dimension must be a whole multiple of the input dimension. For example, [1, 4] can
// become [3, 4] or [3, 8], but not [3, 6].
LogicalTensor RepeatModule::build(const RepeatConfig& config, const ModuleBuildContext& ctx,
                                  const LogicalTensor& input) {
    require_ggml(ctx);
    check_tensor_rank(input, 1, 4, "input");
    if (config.shape.rank != input.shape.rank) {
        throw std::runtime_error("Repeat output rank must match input rank");
    }
    config.shape.validate();
    for (uint64_t i = 0; i < input.shape.rank; ++i) {
        if (config.shape.dims[i] % input.shape.dims[i] != 0) {
            throw std::runtime_error("Repeat output dimensions must be multiples of input dimensions");
        }
    }
    const auto ne = config.shape.to_ggml_ne();
    // The repeat kernel reads packed rows.
    const LogicalTensor source = with_packed_rows(ctx, input);
    return wrap_ggml_tensor(ggml_repeat_4d(ctx.ggml, source.tensor, ne[0], ne[1], ne[2], ne[3]), config.shape,
                            input.type);
}

void check_same_shape(const LogicalTensor& tensor, const LogicalTensor& reference, const char* name) {
    check_tensor_shape(tensor, reference.shape, name);
}

// Each wrapper builds a config on the spot and calls the module's static build, with the same
// checks and throws.
LogicalTensor transpose(const ModuleBuildContext& ctx, const LogicalTensor& input,
                        std::initializer_list<int32_t> permutation) {
    return TransposeModule::build(TransposeConfig(permutation), ctx, input);
}

LogicalTensor slice(const ModuleBuildContext& ctx, const LogicalTensor& input, int32_t axis, int64_t start,
                    int64_t length) {
    return SliceModule::build(SliceConfig{axis, start, length}, ctx, input);
}

LogicalTensor concat(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs, int32_t axis) {
    return ConcatModule::build(ConcatConfig{axis}, ctx, lhs, rhs);
}

LogicalTensor repeat_to(const ModuleBuildContext& ctx, const LogicalTensor& input, const TensorShape& shape) {
    return RepeatModule::build(RepeatConfig{shape}, ctx, input);
}

}  // namespace engine::nn
