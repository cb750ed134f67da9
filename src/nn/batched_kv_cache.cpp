/*
 * Holds key and value cache tensors for each layer across a batch of sequences, together with host
 * float mirrors of the whole cache and step counters. Each sequence owns a slot of cache_steps
 * rows of row_elems values, so sequence b starts at b * cache_steps * row_elems. direct_append
 * only advances the counters. export_state reads the tensors and packs each sequence's valid rows
 * into dense blocks; import_state checks such a state, rebuilds the host mirrors and writes them
 * back to the tensors. The per-batch counter vectors may be empty, and then the shared scalar
 * counts apply to every sequence.
 */
#include "nn/batched_kv_cache.h"

#include <algorithm>
#include <stdexcept>

namespace engine::nn {

// An empty key list is allowed and gives a cache with no layers; each tensor's type is checked
// against the options before its layer is added.
TransformerBatchedKVCache::TransformerBatchedKVCache(int64_t cache_steps, int64_t batch_size, int64_t row_elems,
                                                     const std::vector<LogicalTensor>& keys,
                                                     const std::vector<LogicalTensor>& values,
                                                     const TransformerKVCacheOptions& options)
    : cache_steps_(cache_steps), batch_size_(batch_size), row_elems_(row_elems), options_(options) {
    if (cache_steps <= 0 || batch_size <= 0 || row_elems <= 0) {
        throw std::runtime_error("TransformerBatchedKVCache requires positive cache_steps, batch_size, and row_elems");
    }
    if (keys.size() != values.size()) {
        throw std::runtime_error("TransformerBatchedKVCache key/value layer counts must match");
    }
    // The mirrors hold the whole cache, e.g. 16 steps × 2 sequences × 128 values = 4096
    // zero-filled floats per tensor.
    const size_t host_size = static_cast<size_t>(cache_steps * batch_size * row_elems);
    layers_.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        check_cache_tensor_type(keys[i], options_);
        check_cache_tensor_type(values[i], options_);
        layers_.push_back(
            {keys[i], values[i], std::vector<float>(host_size, 0.0f), std::vector<float>(host_size, 0.0f)});
    }
}

TransformerBatchedKVCache::TransformerBatchedKVCache(int64_t cache_steps, int64_t batch_size, int64_t row_elems,
                                                     const std::vector<LogicalTensor>& keys,
                                                     const std::vector<LogicalTensor>& values)
    : TransformerBatchedKVCache(cache_steps, batch_size, row_elems, keys, values, TransformerKVCacheOptions{}) {}

// Records n steps written elsewhere without touching tensors or mirrors; n <= 0 changes nothing.
void TransformerBatchedKVCache::direct_append(int64_t n) {
    if (n <= 0) return;
    // Capacity is checked against the shared count only; e.g. 5 valid steps out of 8 accept n = 3
    // and reject n = 4. The per-batch counters advance only when their vectors are non-empty.
    if (valid_steps_ + n > cache_steps_) {
        throw std::runtime_error("TransformerBatchedKVCache direct append exceeds cache capacity");
    }
    current_end_ += n;
    valid_steps_ += n;
    for (auto& v : valid_steps_by_batch_) v += n;
    for (auto& e : current_end_by_batch_) e += n;
}

const LogicalTensor& TransformerBatchedKVCache::layer_key(size_t index) const {
    if (index >= layers_.size()) throw std::out_of_range("invalid vector subscript");
    return layers_[index].key;
}

const LogicalTensor& TransformerBatchedKVCache::layer_value(size_t index) const {
    if (index >= layers_.size()) throw std::out_of_range("invalid vector subscript");
    return layers_[index].value;
}

TransformerBatchedKVCacheState TransformerBatchedKVCache::export_state() const {
    TransformerBatchedKVCacheState state;
    state.batch_size = batch_size_;
    state.current_end = current_end_;
    state.current_end_by_batch = current_end_by_batch_;
    state.valid_steps_by_batch = valid_steps_by_batch_;
    const size_t row = static_cast<size_t>(row_elems_);
    // Each exported sequence gets a block of valid_steps_ rows, whatever its own count.
    const size_t block = static_cast<size_t>(valid_steps_) * row;
    for (const auto& layer : layers_) {
        TransformerKVCacheLayerState out;
        out.valid_steps = valid_steps_;
        // With no valid steps the tensors are not read, and each layer is exported with empty key
        // and value vectors.
        if (block != 0) {
            const auto keys = read_cache_tensor(layer.key, options_);
            const auto values = read_cache_tensor(layer.value, options_);
            // The tensors must hold the full batch × cache_steps × row_elems layout, since the
            // source offsets reach into every sequence slot.
            const size_t needed = static_cast<size_t>(batch_size_ * cache_steps_) * row;
            if (keys.size() < needed || values.size() < needed) {
                throw std::runtime_error(
                    "TransformerBatchedKVCache cache tensor holds fewer than batch * cache_steps * row_elems values");
            }
            out.keys.assign(static_cast<size_t>(batch_size_) * block, 0.0f);
            out.values.assign(out.keys.size(), 0.0f);
            for (int64_t b = 0; b < batch_size_; ++b) {
                // Rows past a sequence's own count pad its block with zeros.
                const int64_t count = valid_steps_by_batch_.empty() ? valid_steps_ : valid_steps_by_batch_[b];
                const size_t from = static_cast<size_t>(b * cache_steps_) * row;
                // Counts are clamped to [0, valid_steps_] so no copy overruns its block; e.g. with
                // valid_steps_ 4, row 2 and sequence 1 at count 3, 6 values are copied from offset
                // cache_steps × 2 into output offset 8, and the block's last 2 values stay zero.
                const size_t span = static_cast<size_t>(std::clamp<int64_t>(count, 0, valid_steps_)) * row;
                std::copy_n(keys.begin() + from, span, out.keys.begin() + b * block);
                std::copy_n(values.begin() + from, span, out.values.begin() + b * block);
            }
        }
        state.layers.push_back(std::move(out));
    }
    return state;
}

void TransformerBatchedKVCache::import_state(const TransformerBatchedKVCacheState& state) {
    if (state.batch_size != batch_size_) {
        throw std::runtime_error("TransformerBatchedKVCache state batch size does not match cache batch size");
    }
    const auto per_batch = static_cast<size_t>(batch_size_);
    if (!state.valid_steps_by_batch.empty() && state.valid_steps_by_batch.size() != per_batch) {
        throw std::runtime_error("TransformerBatchedKVCache valid_steps_by_batch size mismatch");
    }
    if (!state.current_end_by_batch.empty() && state.current_end_by_batch.size() != per_batch) {
        throw std::runtime_error("TransformerBatchedKVCache current_end_by_batch size mismatch");
    }
    // The restored end is the largest per-batch end, or the scalar end when no per-batch ends are
    // given.
    const int64_t end = state.current_end_by_batch.empty()
                            ? state.current_end
                            : *std::max_element(state.current_end_by_batch.begin(), state.current_end_by_batch.end());
    // A cache without layers restores only the counters and always sets valid_steps_ to 0.
    if (layers_.empty()) {
        valid_steps_by_batch_ = state.valid_steps_by_batch;
        current_end_by_batch_ = state.current_end_by_batch;
        current_end_ = end;
        valid_steps_ = 0;
        return;
    }
    if (state.layers.size() != layers_.size()) {
        throw std::runtime_error("TransformerBatchedKVCache state layer count does not match cache layer count");
    }
    // The shared count a is the largest per-sequence count, or the first layer's count when none
    // are given, and it may not exceed cache_steps_.
    const int64_t a = state.valid_steps_by_batch.empty()
                          ? state.layers.front().valid_steps
                          : *std::max_element(state.valid_steps_by_batch.begin(), state.valid_steps_by_batch.end());
    if (a > cache_steps_) {
        throw std::runtime_error("TransformerBatchedKVCache state valid_steps exceeds cache capacity");
    }
    // Without per-batch counts every sequence takes a; the next loop rejects any negative
    // per-batch count.
    std::vector<int64_t> counts(per_batch, a);
    for (size_t b = 0; b < per_batch && !state.valid_steps_by_batch.empty(); ++b) {
        counts[b] = state.valid_steps_by_batch[b];
    }
    for (const int64_t count : counts) {
        if (count < 0 || count > a) {
            throw std::runtime_error("TransformerBatchedKVCache row valid_steps is invalid");
        }
    }
    const size_t row = static_cast<size_t>(row_elems_);
    // Source layers follow export_state's layout: batch_size blocks of a rows each.
    const size_t block = static_cast<size_t>(a) * row;
    for (const auto& layer : state.layers) {
        if (layer.valid_steps != a) {
            throw std::runtime_error("TransformerBatchedKVCache requires consistent valid_steps across all layers");
        }
        if (layer.keys.size() != per_batch * block || layer.values.size() != per_batch * block) {
            throw std::runtime_error(
                "TransformerBatchedKVCache source tensors do not match batch * valid_steps * row_elems");
        }
    }
    // Each cache tensor's storage is checked against the full batch × cache_steps × row_elems
    // before anything is written.
    const int64_t elements = batch_size_ * cache_steps_ * row_elems_;
    for (const auto& layer : layers_) {
        check_cache_tensor_storage(layer.key, options_, elements, "TransformerBatchedKVCache");
        check_cache_tensor_storage(layer.value, options_, elements, "TransformerBatchedKVCache");
    }
    // All checks come before this loop, so a mismatched state throws before any host mirror
    // changes.
    for (size_t l = 0; l < layers_.size(); ++l) {
        auto& layer = layers_[l];
        const auto& source = state.layers[l];
        // The mirrors are zeroed first, so rows past a sequence's count, including stale steps,
        // are written to the tensors as zeros.
        std::fill(layer.host_key.begin(), layer.host_key.end(), 0.0f);
        std::fill(layer.host_value.begin(), layer.host_value.end(), 0.0f);
        for (size_t b = 0; b < per_batch; ++b) {
            const size_t span = static_cast<size_t>(counts[b]) * row;
            // E.g. with cache_steps 16 and row 128, sequence 1's rows go to mirror offset 2048 and
            // come from source offset 1 × a × 128.
            const size_t to = b * static_cast<size_t>(cache_steps_) * row;
            std::copy_n(source.keys.begin() + b * block, span, layer.host_key.begin() + to);
            std::copy_n(source.values.begin() + b * block, span, layer.host_value.begin() + to);
        }
        write_cache_tensor(layer.key, layer.host_key, options_);
        write_cache_tensor(layer.value, layer.host_value, options_);
    }
    // The counters are set only after every layer has been written; the per-batch vectors are
    // copied as given, possibly empty.
    valid_steps_by_batch_ = state.valid_steps_by_batch;
    current_end_by_batch_ = state.current_end_by_batch;
    current_end_ = end;
    valid_steps_ = a;
}

}  // namespace engine::nn
