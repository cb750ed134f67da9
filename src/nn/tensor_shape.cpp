/*
 * Holds logical tensor shapes of rank 1 to 4 in a fixed four-slot array, converts them to ggml's
 * reversed dimension order and formats them for messages. Both list constructors go through
 * shape_from, so a shape built from a list always passes validate. A default shape keeps rank 0
 * and all-ones dims, which dim, last_dim and with_last_dim reject and the products treat as 1.
 */
#include "nn/tensor_shape.h"

#include <stdexcept>

namespace engine::nn {

namespace {

TensorShape shape_from(const int64_t* values, size_t count) {
    // Rank is checked before copying because dims has only four slots.
    if (count < 1 || count > 4) {
        throw std::runtime_error("Tensor rank must be between 1 and 4");
    }
    TensorShape shape;
    shape.rank = count;
    for (size_t i = 0; i < count; ++i) {
        shape.dims[i] = values[i];
    }
    shape.validate();
    return shape;
}

}  // namespace

TensorShape::TensorShape(std::initializer_list<int64_t> list) : TensorShape(shape_from(list.begin(), list.size())) {}

TensorShape::TensorShape(const std::vector<int64_t>& list) : TensorShape(shape_from(list.data(), list.size())) {}

void TensorShape::validate() const {
    if (rank < 1 || rank > 4) {
        throw std::runtime_error("Tensor rank must be between 1 and 4");
    }
    for (uint64_t i = 0; i < rank; ++i) {
        // Slots past rank are not checked.
        if (dims[i] < 1) {
            throw std::runtime_error("Tensor dimensions must be positive");
        }
    }
}

int64_t TensorShape::dim(size_t index) const {
    if (index >= rank) {
        throw std::runtime_error("TensorShape index out of range");
    }
    return dims[index];
}

int64_t TensorShape::last_dim() const {
    if (rank == 0) {
        throw std::runtime_error("TensorShape index out of range");
    }
    return dims[rank - 1];
}

int64_t TensorShape::element_count() const {
    int64_t count = 1;
    for (uint64_t i = 0; i < rank && i < 4; ++i) {
        // {2, 3, 4} gives 24; a rank-0 shape gives 1.
        count *= dims[i];
    }
    return count;
}

int64_t TensorShape::row_count() const {
    int64_t count = 1;
    // All dimensions but the last: {2, 3, 4} gives 6, and a rank-1 shape gives 1, so element_count
    // is row_count times last_dim.
    for (uint64_t i = 0; i + 1 < rank && i < 4; ++i) {
        count *= dims[i];
    }
    return count;
}

TensorShape TensorShape::with_last_dim(int64_t value) const {
    if (rank == 0) {
        throw std::runtime_error("TensorShape index out of range");
    }
    TensorShape copy = *this;
    copy.dims[rank - 1] = value;
    // A value below 1 throws here and leaves this shape unchanged.
    copy.validate();
    return copy;
}

std::array<int64_t, 4> TensorShape::to_ggml_ne() const {
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    for (uint64_t i = 0; i < rank && i < 4; ++i) {
        // Reverses the used dimensions: {2, 3, 4} gives ne {4, 3, 2, 1}, with unused entries left
        // at 1.
        ne[i] = dims[rank - 1 - i];
    }
    return ne;
}

bool TensorShape::operator==(const TensorShape& other) const {
    if (rank != other.rank) {
        return false;
    }
    // Slots past rank are ignored, so shapes that differ only there compare equal.
    for (uint64_t i = 0; i < rank && i < 4; ++i) {
        if (dims[i] != other.dims[i]) {
            return false;
        }
    }
    return true;
}

int logical_to_ggml_axis(uint64_t rank, int axis) {
    if (axis < 0 || static_cast<uint64_t>(axis) >= rank) {
        throw std::runtime_error("Logical axis out of range");
    }
    // Rank 3: axis 0 gives 2, axis 2 gives 0.
    return static_cast<int>(rank) - 1 - axis;
}

std::string format_tensor_shape(const TensorShape& shape) {
    std::string text = "[";
    for (uint64_t i = 0; i < shape.rank && i < 4; ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += std::to_string(shape.dims[i]);
    }
    text += "]";
    return text;
}

}  // namespace engine::nn
