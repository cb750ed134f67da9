// Views and joins of logical tensors: reshape, transpose, slice, concat, repeat.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "nn/logical_tensor.h"

namespace engine::nn {

// Target shape passed to reshape_tensor.
struct ReshapeConfig {
    TensorShape shape;
};

// Output axis i takes input axis axes[i].
struct TransposeConfig {
    // Logical input axis for each output axis. Entries at or beyond rank are not read.
    std::array<int32_t, 4> axes{0, 1, 2, 3};
    // Must equal the input's rank, or the transpose throws.
    int64_t rank = 0;

    TransposeConfig() = default;
    // Throws on more than four axes. Axis values are checked only at build time.
    TransposeConfig(std::initializer_list<int32_t> permutation);
    // Takes the array and rank as given, with no check.
    TransposeConfig(const std::array<int32_t, 4>& permutation, int64_t permutation_rank)
        : axes(permutation), rank(permutation_rank) {}
};

// Half-open range [start, start + length) along the logical axis.
struct SliceConfig {
    int32_t axis = 0;
    int64_t start = 0;
    int64_t length = 0;
};

// Logical axis along which rhs is appended after lhs.
struct ConcatConfig {
    int32_t axis = 0;
};

// Full output shape, not per-axis repeat counts.
struct RepeatConfig {
    TensorShape shape;
};

// Each module class stores a config, and its member build forwards to the static build.
class ReshapeModule {
public:
    explicit ReshapeModule(ReshapeConfig config) : config_(config) {}
    const ReshapeConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const ReshapeConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    ReshapeConfig config_;
};

class TransposeModule {
public:
    explicit TransposeModule(TransposeConfig config) : config_(config) {}
    const TransposeConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const TransposeConfig& config, const ModuleBuildContext& ctx,
                               const LogicalTensor& input);

private:
    TransposeConfig config_;
};

class SliceModule {
public:
    explicit SliceModule(SliceConfig config) : config_(config) {}
    const SliceConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const SliceConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    SliceConfig config_;
};

class ConcatModule {
public:
    explicit ConcatModule(ConcatConfig config) : config_(config) {}
    const ConcatConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs) const {
        return build(config_, ctx, lhs, rhs);
    }
    static LogicalTensor build(const ConcatConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& lhs,
                               const LogicalTensor& rhs);

private:
    ConcatConfig config_;
};

class RepeatModule {
public:
    explicit RepeatModule(RepeatConfig config) : config_(config) {}
    const RepeatConfig& config() const { return config_; }
    LogicalTensor build(const ModuleBuildContext& ctx, const LogicalTensor& input) const {
        return build(config_, ctx, input);
    }
    static LogicalTensor build(const RepeatConfig& config, const ModuleBuildContext& ctx, const LogicalTensor& input);

private:
    RepeatConfig config_;
};

// A view of `source` with the logical `shape`, the source's byte strides and
// a byte offset.
ggml_tensor* view_tensor(const ModuleBuildContext& ctx, ggml_tensor* source, const TensorShape& shape,
                         size_t byte_offset);

// The output shape of a transposition of `input` (with the build's checks).
TensorShape transposed_shape(const TransposeConfig& config, const TensorShape& input);

// Byte offset of `start` along logical `axis` of `tensor`.
size_t slice_byte_offset(const LogicalTensor& tensor, int32_t axis, int64_t start);

// Throws unless the two shapes can be joined along `axis`.
void check_concat_shapes(const TensorShape& lhs, const TensorShape& rhs, int32_t axis);

// `check_tensor_shape` of `tensor` against `reference`'s shape.
void check_same_shape(const LogicalTensor& tensor, const LogicalTensor& reference, const char* name);

// Convenience wrappers used throughout the module library.
LogicalTensor transpose(const ModuleBuildContext& ctx, const LogicalTensor& input,
                        std::initializer_list<int32_t> permutation);
// Returns a view of length elements along axis, beginning at start.
LogicalTensor slice(const ModuleBuildContext& ctx, const LogicalTensor& input, int32_t axis, int64_t start,
                    int64_t length);
// Appends rhs after lhs along axis. Both inputs must share one element type.
LogicalTensor concat(const ModuleBuildContext& ctx, const LogicalTensor& lhs, const LogicalTensor& rhs, int32_t axis);
// Tiles the input up to shape, whose dimensions must be multiples of the input's.
LogicalTensor repeat_to(const ModuleBuildContext& ctx, const LogicalTensor& input, const TensorShape& shape);

}  // namespace engine::nn
