// Writing new key/value rows into a cache tensor inside the graph with
// ggml_set_rows. The cache is a dense [batch, slots, heads, head_dim] tensor
// whose flattened row b * slots + s holds the heads * head_dim values of
// sequence b at slot s.
#pragma once

#include <cstdint>

#include "nn/logical_tensor.h"

namespace engine::nn {

class FastKVSetRowsModule {
public:
    explicit FastKVSetRowsModule(int32_t accept_half_cache_ = 0) : accept_half_cache(accept_half_cache_) {}

    // cache [B, S, H, D]; row [B, 1, H, D] F32; row_index [1] (B = 1: the slot)
    // or [B] (flat row numbers b * S + slot), I32 or I64. The write node is
    // added to `graph`, so the write happens whenever the graph runs; the
    // returned tensor is the cache after the write.
    LogicalTensor build(const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& cache,
                        const LogicalTensor& row, const LogicalTensor& row_index) const;
    // cache [1, S, H, D]; rows [1, n, H, D] F32; indices [n], one slot per row.
    LogicalTensor build_block(const ModuleBuildContext& ctx, ggml_cgraph* graph, const LogicalTensor& cache,
                              const LogicalTensor& rows, const LogicalTensor& indices) const;

    // 1: the cache may be F32, F16 or BF16; otherwise it must be F32.
    int32_t accept_half_cache = 0;
};

}  // namespace engine::nn
