// Key/value cache of several independent sequences decoded together: each
// layer's tensors are [batch, slots, heads, head_dim], the graph writes one row
// per sequence per step, and the host keeps cache-wide and per-sequence counts.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/transformer_kv_cache.h"

namespace engine::nn {

struct TransformerBatchedKVCacheLayer {
    LogicalTensor key;
    LogicalTensor value;
    std::vector<float> host_key;  // batch_size * cache_steps * row_elems
    std::vector<float> host_value;
};

// Snapshot of a batched cache. Every layer's keys (and values) hold
// batch_size blocks of valid_steps rows; block b starts at
// b * valid_steps * row_elems, and when valid_steps_by_batch is given only its
// first valid_steps_by_batch[b] rows are the sequence's (the rest pad the block).
struct TransformerBatchedKVCacheState {
    int64_t batch_size = 0;
    int64_t current_end = 0;
    std::vector<int64_t> current_end_by_batch;
    std::vector<int64_t> valid_steps_by_batch;
    std::vector<TransformerKVCacheLayerState> layers;
};

class TransformerBatchedKVCache {
public:
    TransformerBatchedKVCache(int64_t cache_steps, int64_t batch_size, int64_t row_elems,
                              const std::vector<LogicalTensor>& keys, const std::vector<LogicalTensor>& values,
                              const TransformerKVCacheOptions& options);
    TransformerBatchedKVCache(int64_t cache_steps, int64_t batch_size, int64_t row_elems,
                              const std::vector<LogicalTensor>& keys, const std::vector<LogicalTensor>& values);

    void direct_append(int64_t n);
    int64_t valid_steps() const { return valid_steps_; }
    int64_t current_end() const { return current_end_; }
    int64_t cache_steps() const { return cache_steps_; }
    int64_t batch_size() const { return batch_size_; }
    int64_t row_elems() const { return row_elems_; }
    const std::vector<int64_t>& valid_steps_by_batch() const { return valid_steps_by_batch_; }
    const std::vector<int64_t>& current_end_by_batch() const { return current_end_by_batch_; }
    size_t layer_count() const { return layers_.size(); }
    const LogicalTensor& layer_key(size_t index) const;
    const LogicalTensor& layer_value(size_t index) const;

    TransformerBatchedKVCacheState export_state() const;
    // All or nothing, in the layout export_state writes.
    void import_state(const TransformerBatchedKVCacheState& state);

private:
    int64_t cache_steps_ = 0;
    int64_t batch_size_ = 0;
    int64_t row_elems_ = 0;
    int64_t valid_steps_ = 0;
    int64_t current_end_ = 0;
    std::vector<int64_t> valid_steps_by_batch_;
    std::vector<int64_t> current_end_by_batch_;
    TransformerKVCacheOptions options_;
    std::vector<TransformerBatchedKVCacheLayer> layers_;
};

}  // namespace engine::nn
