/*
 * Supplies the graph helpers every module builds on: it wraps ggml tensors as LogicalTensor values
 * after matching their sizes against a logical shape, creates, reshapes, densifies and casts graph
 * tensors, and checks ranks and shapes. Each helper that emits a node first confirms that the
 * context holds a ggml context. Failures throw std::runtime_error with a readable message before a
 * ggml assertion can be reached. Logical dims are stored outermost first while ggml ne lists them
 * innermost first, and wrap_ggml_tensor is where the two are compared.
 */
#include "nn/logical_tensor.h"

#include <stdexcept>

namespace engine::nn {

void require_ggml(const ModuleBuildContext& ctx) {
    if (ctx.ggml == nullptr) {
        throw std::runtime_error("ModuleBuildContext.ggml is null");
    }
}

// A view that starts partway into its parent's buffer counts as not dense, even when it is
// contiguous.
bool is_dense_ggml_tensor(const ggml_tensor* tensor) {
    return tensor != nullptr && ggml_is_contiguous(tensor) && tensor->view_offs == 0;
}

// Logical dim i is compared with ne[rank - 1 - i], so shape [2, 3, 4] needs ne[0]=4, ne[1]=3 and
// ne[2]=2. Only the first rank entries of ne are compared, and the recorded type is taken as given
// rather than read from the tensor.
LogicalTensor wrap_ggml_tensor(ggml_tensor* tensor, const TensorShape& shape, int32_t type) {
    if (tensor == nullptr) {
        throw std::runtime_error("Cannot wrap null ggml tensor");
    }
    shape.validate();
    for (uint64_t i = 0; i < shape.rank; ++i) {
        if (tensor->ne[shape.rank - 1 - i] != shape.dims[i]) {
            throw std::runtime_error("Wrapped ggml tensor shape does not match logical shape " +
                                     format_tensor_shape(shape));
        }
    }
    LogicalTensor result;
    result.tensor = tensor;
    result.shape = shape;
    result.type = type;
    return result;
}

// Ranks outside 1 to 4 throw without creating a node, and wrap_ggml_tensor then confirms that the
// ne array from to_ggml_ne matches the shape.
LogicalTensor new_graph_tensor(const ModuleBuildContext& ctx, int32_t type, const TensorShape& shape) {
    require_ggml(ctx);
    shape.validate();
    const auto ne = shape.to_ggml_ne();
    const auto ggml_type_value = static_cast<ggml_type>(type);
    ggml_tensor* tensor = nullptr;
    switch (shape.rank) {
        case 1:
            tensor = ggml_new_tensor_1d(ctx.ggml, ggml_type_value, ne[0]);
            break;
        case 2:
            tensor = ggml_new_tensor_2d(ctx.ggml, ggml_type_value, ne[0], ne[1]);
            break;
        case 3:
            tensor = ggml_new_tensor_3d(ctx.ggml, ggml_type_value, ne[0], ne[1], ne[2]);
            break;
        case 4:
            tensor = ggml_new_tensor_4d(ctx.ggml, ggml_type_value, ne[0], ne[1], ne[2], ne[3]);
            break;
        default:
            throw std::runtime_error("Unsupported tensor rank");
    }
    return wrap_ggml_tensor(tensor, shape, type);
}

// The element count is compared before any ggml call, so reshaping [2, 3] to [4] throws here; the
// recorded type carries over unchanged.
LogicalTensor reshape_tensor(const ModuleBuildContext& ctx, const LogicalTensor& tensor, const TensorShape& target) {
    if (!tensor.is_valid()) {
        throw std::runtime_error("Cannot reshape an invalid tensor");
    }
    if (tensor.shape.element_count() != target.element_count()) {
        throw std::runtime_error("Reshape element count mismatch");
    }
    require_ggml(ctx);
    const auto ne = target.to_ggml_ne();
    // ggml reshapes only contiguous data; a strided view is copied first
    // rather than left to the library's assertion.
    ggml_tensor* source = ggml_is_contiguous(tensor.tensor) ? tensor.tensor : ggml_cont(ctx.ggml, tensor.tensor);
    ggml_tensor* result = nullptr;
    switch (target.rank) {
        case 1:
            result = ggml_reshape_1d(ctx.ggml, source, ne[0]);
            break;
        case 2:
            result = ggml_reshape_2d(ctx.ggml, source, ne[0], ne[1]);
            break;
        case 3:
            result = ggml_reshape_3d(ctx.ggml, source, ne[0], ne[1], ne[2]);
            break;
        case 4:
            result = ggml_reshape_4d(ctx.ggml, source, ne[0], ne[1], ne[2], ne[3]);
            break;
        default:
            throw std::runtime_error("Unsupported reshape rank");
    }
    return wrap_ggml_tensor(result, target, tensor.type);
}

// Returns the input itself when it is dense with canonical strides, a no-copy reshape when it is
// dense but some stride is unusual, and a ggml_cont copy otherwise. Canonical means each stride
// equals the previous stride times the previous size, starting from one element.
LogicalTensor materialize_tensor(const ModuleBuildContext& ctx, const LogicalTensor& tensor) {
    if (!tensor.is_valid()) {
        throw std::runtime_error("Cannot materialize an invalid tensor");
    }
    require_ggml(ctx);
    if (is_dense_ggml_tensor(tensor.tensor)) {
        const ggml_tensor* t = tensor.tensor;
        const bool canonical = t->nb[0] == ggml_type_size(t->type) && t->nb[1] == ggml_row_size(t->type, t->ne[0]) &&
                               t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
        if (canonical) {
            return tensor;
        }
        // Contiguous data whose unit axes carry unusual strides (a permuted
        // view): a reshape gives it the ordinary strides several operators
        // assert on, without copying.
        return reshape_tensor(ctx, tensor, tensor.shape);
    }
    return wrap_ggml_tensor(ggml_cont(ctx.ggml, tensor.tensor), tensor.shape, tensor.type);
}

// Quantised types qualify only when ggml's type traits provide a to_float converter.
bool is_f32_convertible_type(ggml_type type) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || type == GGML_TYPE_I32) {
        return true;
    }
    return ggml_is_quantized(type) && ggml_get_type_traits(type)->to_float != nullptr;
}

// When the ggml tensor is already F32, no node is added; a differing recorded type is only
// relabelled as F32.
LogicalTensor cast_to_f32(const ModuleBuildContext& ctx, const LogicalTensor& tensor) {
    if (!tensor.is_valid()) {
        throw std::runtime_error("Cannot cast an invalid tensor");
    }
    require_ggml(ctx);
    const ggml_type type = tensor.tensor->type;
    if (type == GGML_TYPE_F32) {
        if (tensor.type == GGML_TYPE_F32) {
            return tensor;
        }
        LogicalTensor relabelled = tensor;
        relabelled.type = GGML_TYPE_F32;
        return relabelled;
    }
    if (!is_f32_convertible_type(type)) {
        throw std::runtime_error(std::string("cast_to_f32 does not support element type ") + ggml_type_name(type));
    }
    return wrap_ggml_tensor(ggml_cast(ctx.ggml, tensor.tensor, GGML_TYPE_F32), tensor.shape, GGML_TYPE_F32);
}

// Only the innermost stride is tested, and ctx is needed just for the copy, so an already packed
// tensor is returned even when ctx.ggml is null.
LogicalTensor with_packed_rows(const ModuleBuildContext& ctx, const LogicalTensor& tensor) {
    if (tensor.tensor->nb[0] == ggml_type_size(tensor.tensor->type)) {
        return tensor;
    }
    require_ggml(ctx);
    return wrap_ggml_tensor(ggml_cont(ctx.ggml, tensor.tensor), tensor.shape, tensor.type);
}

// A null name labels errors as "tensor".
std::string tensor_display_name(const char* name) {
    return name != nullptr ? std::string(name) : std::string("tensor");
}

// Both bounds are inclusive, and an invalid tensor (null or rank 0) is reported before its rank is
// checked.
void check_tensor_rank(const LogicalTensor& tensor, uint64_t min_rank, uint64_t max_rank, const char* name) {
    const std::string label = tensor_display_name(name);
    if (!tensor.is_valid()) {
        throw std::runtime_error(label + " is invalid");
    }
    if (tensor.shape.rank < min_rank || tensor.shape.rank > max_rank) {
        throw std::runtime_error(label + " rank mismatch: expected between " + std::to_string(min_rank) + " and " +
                                 std::to_string(max_rank) + ", got " + std::to_string(tensor.shape.rank));
    }
}

// Rank is compared first so that a rank difference gets its own message; after that, every dim
// must be equal.
void check_tensor_shape(const LogicalTensor& tensor, const TensorShape& expected, const char* name) {
    const std::string label = tensor_display_name(name);
    if (!tensor.is_valid()) {
        throw std::runtime_error(label + " is invalid");
    }
    if (tensor.shape.rank != expected.rank) {
        throw std::runtime_error(label + " rank mismatch: expected " + format_tensor_shape(expected) + ", got " +
                                 format_tensor_shape(tensor.shape));
    }
    if (tensor.shape != expected) {
        throw std::runtime_error(label + " shape mismatch: expected " + format_tensor_shape(expected) + ", got " +
                                 format_tensor_shape(tensor.shape));
    }
}

// Only the last dim is compared; the leading axes are free.
void check_tensor_last_dim(const LogicalTensor& tensor, int64_t expected, const char* name) {
    const std::string label = tensor_display_name(name);
    if (!tensor.is_valid()) {
        throw std::runtime_error(label + " is invalid");
    }
    const int64_t actual = tensor.shape.last_dim();
    if (actual != expected) {
        throw std::runtime_error(label + " last dimension mismatch: expected " + std::to_string(expected) + ", got " +
                                 std::to_string(actual));
    }
}

}  // namespace engine::nn
