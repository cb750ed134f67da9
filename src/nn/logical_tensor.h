// Graph-building values shared by every module: the build context, logical
// tensor handles, parameter bundles, and the checks that give every module
// the same vocabulary of shape errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ggml.h"
#include "nn/tensor_shape.h"

namespace engine::nn {

// What every module build receives. `backend` is a BackendKind value
// (0 cpu, 1 cuda, 2 hip, 3 vulkan, 4 metal); a few modules pick their
// lowering from it. `name` labels the graph and is not read by modules.
struct ModuleBuildContext {
    ggml_context* ggml = nullptr;
    const char* name = nullptr;
    int32_t backend = 0;
};

// A graph tensor with its logical shape and recorded element type. The ggml
// tensor belongs to the ggml context; this value owns nothing.
struct LogicalTensor {
    ggml_tensor* tensor = nullptr;
    TensorShape shape;
    int32_t type = 0;

    bool is_valid() const { return tensor != nullptr && shape.rank != 0; }
};

struct WeightAndBias {
    LogicalTensor weight;
    std::optional<LogicalTensor> bias;
};

struct NormWeights {
    std::optional<LogicalTensor> weight;
    std::optional<LogicalTensor> bias;
};

// Throws "ModuleBuildContext.ggml is null" when the context has no ggml context.
void require_ggml(const ModuleBuildContext& ctx);

bool is_dense_ggml_tensor(const ggml_tensor* tensor);

LogicalTensor wrap_ggml_tensor(ggml_tensor* tensor, const TensorShape& shape, int32_t type);
LogicalTensor new_graph_tensor(const ModuleBuildContext& ctx, int32_t type, const TensorShape& shape);
LogicalTensor reshape_tensor(const ModuleBuildContext& ctx, const LogicalTensor& tensor, const TensorShape& target);
LogicalTensor materialize_tensor(const ModuleBuildContext& ctx, const LogicalTensor& tensor);

// True for the element types ggml can convert to F32 (F16, BF16, I32 and the
// quantised types that have a converter).
bool is_f32_convertible_type(ggml_type type);

// The tensor itself when it is F32, else a `ggml_cast` to F32 with the same
// shape. Types ggml cannot convert to F32 are refused rather than left to abort.
LogicalTensor cast_to_f32(const ModuleBuildContext& ctx, const LogicalTensor& tensor);

// The tensor itself when its innermost axis is packed, else a dense copy
// (views over a transposed tensor cannot be sliced or tiled in place).
LogicalTensor with_packed_rows(const ModuleBuildContext& ctx, const LogicalTensor& tensor);

std::string tensor_display_name(const char* name);

void check_tensor_rank(const LogicalTensor& tensor, uint64_t min_rank, uint64_t max_rank, const char* name);
void check_tensor_shape(const LogicalTensor& tensor, const TensorShape& expected, const char* name);
void check_tensor_last_dim(const LogicalTensor& tensor, int64_t expected, const char* name);

}  // namespace engine::nn
