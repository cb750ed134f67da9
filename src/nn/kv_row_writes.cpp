/*
 * Validates shapes and types, then emits a single ggml_set_rows node into the caller's graph.
 * build writes one row for each sequence in the batch, and build_block writes n rows into a single
 * sequence. Both paths go through emit_set_rows, which flattens the cache to [B * S, H * D]. That
 * flattening is why the cache must be dense and why row_index values are flat row numbers.
 */
#include "nn/kv_row_writes.h"

#include <stdexcept>

namespace engine::nn {

namespace {

// BF16 is accepted alongside F16 and F32.
bool is_half_or_f32(int type) { return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16; }

bool is_index_type(int type) { return type == GGML_TYPE_I32 || type == GGML_TYPE_I64; }

void require_graph(ggml_cgraph* graph) {
    if (graph == nullptr) {
        throw std::runtime_error("FastKVSetRowsModule requires a graph");
    }
}

// Emits the set-rows node over the cache flattened to [rows, H * D], adds it
// to the graph and returns the cache (after the write) in its own shape.
LogicalTensor emit_set_rows(const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& cache,
                            const LogicalTensor& rows, int64_t row_count, const LogicalTensor& indices,
                            bool accept_half_cache) {
    // Example: cache [2, 16, 8, 64] gives 32 flat rows of 512 elements, and row [2, 1, 8, 64]
    // becomes a [2, 512] source. With the slots both at 5, the indices are 5 and 16 + 5 = 21.
    const int64_t flat_rows = cache.shape.dims[0] * cache.shape.dims[1];
    const int64_t row_elems = cache.shape.dims[2] * cache.shape.dims[3];
    const LogicalTensor flat = reshape_tensor(ctx, cache, TensorShape{flat_rows, row_elems});
    const LogicalTensor dense_rows = materialize_tensor(ctx, rows);
    ggml_tensor* source = nullptr;
    // The half path takes a 2-D view over the materialized rows with an explicit stride of
    // row_elems elements. The other path reshapes instead.
    if (accept_half_cache) {
        source = ggml_view_2d(ctx.ggml, dense_rows.tensor, row_elems, row_count,
                              static_cast<size_t>(row_elems) * ggml_element_size(dense_rows.tensor), 0);
    } else {
        source = reshape_tensor(ctx, dense_rows, TensorShape{row_count, row_elems}).tensor;
    }
    ggml_tensor* node = ggml_set_rows(ctx.ggml, flat.tensor, source, indices.tensor);
    if (accept_half_cache) {
        node->src[2] = cache.tensor;
    }
    // Expanding the graph from the node makes the write run even when the caller ignores the
    // returned tensor.
    ggml_build_forward_expand(graph, node);
    const LogicalTensor written = wrap_ggml_tensor(node, flat.shape, cache.type);
    return reshape_tensor(ctx, written, cache.shape);
}

}  // namespace

LogicalTensor FastKVSetRowsModule::build(const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& cache,
                                         const LogicalTensor& row, const LogicalTensor& row_index) const {
    require_ggml(ctx);
    require_graph(graph);
    check_tensor_rank(cache, 4, 4, "cache");
    const int64_t batch = cache.shape.dims[0];
    check_tensor_shape(row, TensorShape{batch, 1, cache.shape.dims[2], cache.shape.dims[3]}, "row");
    // Rejects a missing index tensor, any rank other than 1, and any length other than 1 or batch.
    if (!row_index.is_valid() || row_index.shape.rank != 1 ||
        (row_index.shape.dims[0] != 1 && row_index.shape.dims[0] != batch)) {
        throw std::runtime_error("FastKVSetRowsModule row_index must have shape {1} or {batch}");
    }
    // Only exactly 1 enables half caches. Every other value behaves like 0.
    const bool half = accept_half_cache == 1;
    const char* type_message = half ? "FastKVSetRowsModule requires an f32/f16/bf16 cache and an f32 row tensor"
                                    : "FastKVSetRowsModule requires f32 cache and row tensors";
    const int cache_type = cache.tensor->type;
    if (half ? !is_half_or_f32(cache_type) : cache_type != GGML_TYPE_F32) {
        throw std::runtime_error(type_message);
    }
    if (row.tensor->type != GGML_TYPE_F32) {
        throw std::runtime_error(type_message);
    }
    if (!is_index_type(row_index.tensor->type)) {
        throw std::runtime_error("FastKVSetRowsModule requires i32 or i64 row_index tensor");
    }
    // Dense storage is required because the flat [rows, H * D] reshape assumes consecutive rows.
    if (!is_dense_ggml_tensor(cache.tensor)) {
        throw std::runtime_error("FastKVSetRowsModule requires a contiguous cache tensor");
    }
    // A single index addresses one flat row, so shape {1} is limited to batch 1.
    if (row_index.shape.dims[0] == 1 && batch != 1) {
        throw std::runtime_error("FastKVSetRowsModule single row_index mode requires batch size 1");
    }
    return emit_set_rows(ctx, graph, cache, row, batch, row_index, half);
}

// Example: cache [1, 128, 8, 64], rows [1, 4, 8, 64] and indices [4] write four slots. Index
// values themselves are not range-checked here.
LogicalTensor FastKVSetRowsModule::build_block(const ModuleBuildContext& ctx, ggml_cgraph* graph,
                                               const LogicalTensor& cache, const LogicalTensor& rows,
                                               const LogicalTensor& indices) const {
    require_graph(graph);
    check_tensor_rank(cache, 4, 4, "cache");
    check_tensor_rank(rows, 4, 4, "rows");
    const int64_t n = rows.shape.dims[1];
    check_tensor_shape(rows, TensorShape{1, n, cache.shape.dims[2], cache.shape.dims[3]}, "rows");
    check_tensor_shape(indices, TensorShape{n}, "indices");
    // A null ggml context, a batch other than 1, more rows than slots, non-F32 rows or non-integer
    // indices all share one error.
    if (ctx.ggml == nullptr || cache.shape.dims[0] != 1 || n > cache.shape.dims[1] ||
        rows.tensor->type != GGML_TYPE_F32 || !is_index_type(indices.tensor->type)) {
        throw std::runtime_error("FastKVSetRowsModule block requires one sequence, f32 rows and integer indices");
    }
    const bool half = accept_half_cache == 1;
    const int cache_type = cache.tensor->type;
    if ((half ? !is_half_or_f32(cache_type) : cache_type != GGML_TYPE_F32) || !is_dense_ggml_tensor(cache.tensor)) {
        throw std::runtime_error("FastKVSetRowsModule block cache type or layout is unsupported");
    }
    return emit_set_rows(ctx, graph, cache, rows, n, indices, half);
}

}  // namespace engine::nn
