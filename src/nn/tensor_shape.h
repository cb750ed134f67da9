// Logical tensor shapes: dimensions listed outermost first. ggml lists them
// innermost first, so logical axis a of a rank-r tensor is ggml axis r - 1 - a.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace engine::nn {

struct TensorShape {
    std::array<int64_t, 4> dims{1, 1, 1, 1};
    uint64_t rank = 0;

    TensorShape() = default;
    TensorShape(std::initializer_list<int64_t> list);
    explicit TensorShape(const std::vector<int64_t>& list);

    // Throws unless 1 <= rank <= 4 and every used dimension is at least 1.
    void validate() const;
    int64_t dim(size_t index) const;
    int64_t last_dim() const;
    int64_t element_count() const;
    int64_t row_count() const;
    TensorShape with_last_dim(int64_t value) const;
    std::array<int64_t, 4> to_ggml_ne() const;

    bool operator==(const TensorShape& other) const;
    bool operator!=(const TensorShape& other) const { return !(*this == other); }
};

// ggml axis of a logical axis; throws "Logical axis out of range".
int logical_to_ggml_axis(uint64_t rank, int axis);

// "[d0, d1, ...]" of the used dimensions.
std::string format_tensor_shape(const TensorShape& shape);

}  // namespace engine::nn
