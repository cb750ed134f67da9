// Key/value cache of a single-sequence transformer decoder: per layer one key
// and one value tensor on the compute backend, which the decode graph writes
// in place, plus the counters the host advances. An optional ring mode keeps a
// pinned prefix and recycles the remaining slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nn/logical_tensor.h"

namespace engine::nn {

struct TransformerKVCacheOptions {
    bool enable_f16 = false;
    bool enable_bf16 = false;
    bool ring_mode = false;
    int64_t ring_pinned_steps = 0;
};

struct TransformerKVCacheLayer {
    LogicalTensor key;
    LogicalTensor value;
    std::vector<float> host_key;  // cache_steps * step_elems, staging for uploads
    std::vector<float> host_value;
};

struct TransformerKVCacheLayerState {
    int64_t valid_steps = 0;
    std::vector<float> keys;  // valid_steps rows of step_elems, in logical order
    std::vector<float> values;
};

struct TransformerKVCacheState {
    int64_t current_end = 0;
    std::vector<TransformerKVCacheLayerState> layers;
};

class TransformerKVCache {
public:
    TransformerKVCache(int64_t cache_steps, int64_t step_elems, const std::vector<LogicalTensor>& keys,
                       const std::vector<LogicalTensor>& values, const TransformerKVCacheOptions& options);
    TransformerKVCache(int64_t cache_steps, int64_t step_elems, const std::vector<LogicalTensor>& keys,
                       const std::vector<LogicalTensor>& values);

    // Records that the graph wrote `n` new rows (n <= 0: nothing).
    void direct_append(int64_t n);
    int64_t current_end() const { return current_end_; }
    int64_t valid_steps() const { return valid_steps_; }
    int64_t cache_steps() const { return cache_steps_; }
    int64_t step_elems() const { return step_elems_; }
    const TransformerKVCacheOptions& options() const { return options_; }
    size_t layer_count() const { return layers_.size(); }

    int64_t slot_for_position(int64_t position) const;
    void truncate_to_prefix(int64_t length);
    // Zeroes every cache tensor on its backend and both counters.
    void clear();

    TransformerKVCacheState export_state() const;
    // All or nothing: every layer is checked before anything is written, and
    // a refused state leaves the cache as it was.
    void import_state(const TransformerKVCacheState& state);

    void trace_state(const std::string& prefix, int64_t heads, int64_t head_dim) const;

    const LogicalTensor& layer_key(size_t index) const;
    const LogicalTensor& layer_value(size_t index) const;

private:
    // Logical position of valid row i.
    int64_t row_position(int64_t row, int64_t valid, int64_t end) const;

    int64_t cache_steps_ = 0;
    int64_t step_elems_ = 0;
    int64_t valid_steps_ = 0;
    int64_t current_end_ = 0;
    TransformerKVCacheOptions options_;
    std::vector<TransformerKVCacheLayer> layers_;
};

// The tensor's ggml type when the options accept it, else throws.
int32_t check_cache_tensor_type(const LogicalTensor& tensor, const TransformerKVCacheOptions& options);
// Before an upload: the tensor's type is accepted, it is allocated on a
// backend buffer and holds exactly `elements` values of its recorded type.
// `owner` starts the messages.
void check_cache_tensor_storage(const LogicalTensor& tensor, const TransformerKVCacheOptions& options, int64_t elements,
                                const char* owner);
std::vector<float> read_cache_tensor(const LogicalTensor& tensor, const TransformerKVCacheOptions& options);
void write_cache_tensor(const LogicalTensor& tensor, const std::vector<float>& values,
                        const TransformerKVCacheOptions& options);
// View of steps [start, start + count) of a [1, S, heads, head_dim] cache tensor.
LogicalTensor cache_view(const ModuleBuildContext& ctx, const LogicalTensor& cache, int64_t start, int64_t count,
                         int64_t heads, int64_t head_dim, const char* name, int32_t type);

}  // namespace engine::nn
