/*
 * Keeps the per-layer key and value tensors of a decode cache on the backend, plus two host
 * counters: current_end_ counts logical positions consumed and valid_steps_ counts rows holding
 * data. The graph writes rows through cache_view, direct_append records them, and
 * truncate_to_prefix and clear roll the counters back. In ring mode slot_for_position keeps the
 * first ring_pinned_steps positions in their own slots and wraps later ones over the rest.
 * export_state reads tensors back as f32 in logical row order; import_state maps rows back to
 * slots through the host staging vectors and uploads each tensor whole.
 */
#include "nn/transformer_kv_cache.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/backend_tensor_io.h"
#include "ggml-backend.h"
#include "runtime/logging.h"

namespace engine::nn {

namespace {

// Clamps the stored counts so a negative argument cannot become a huge size_t staging size before
// the constructor's checks throw.
int64_t non_negative(int64_t value) { return value < 0 ? 0 : value; }

}  // namespace

int32_t check_cache_tensor_type(const LogicalTensor& tensor, const TransformerKVCacheOptions& options) {
    // A null tensor yields -1, which matches no type and so throws.
    const int32_t type = tensor.tensor != nullptr ? static_cast<int32_t>(tensor.tensor->type) : -1;
    if (type == GGML_TYPE_F32 || (type == GGML_TYPE_F16 && options.enable_f16) ||
        (type == GGML_TYPE_BF16 && options.enable_bf16)) {
        return type;
    }
    if (!options.enable_f16 && !options.enable_bf16) {
        throw std::runtime_error("TransformerKVCache requires f32 cache tensors");
    }
    throw std::runtime_error("TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled");
}

void check_cache_tensor_storage(const LogicalTensor& tensor, const TransformerKVCacheOptions& options, int64_t elements,
                                const char* owner) {
    // The type check comes first, so tensor.tensor is known to be non-null when it is read below.
    check_cache_tensor_type(tensor, options);
    if (!core::has_backend_data(tensor.tensor)) {
        throw std::runtime_error(std::string(owner) + " cache tensors are not allocated on a backend buffer");
    }
    // The type recorded in the LogicalTensor must equal the ggml tensor's own, and the element
    // count must be exact, not merely large enough.
    if (tensor.type != static_cast<int32_t>(tensor.tensor->type) || ggml_nelements(tensor.tensor) != elements) {
        throw std::runtime_error(std::string(owner) + " cache tensor size or type does not match the cache");
    }
}

std::vector<float> read_cache_tensor(const LogicalTensor& tensor, const TransformerKVCacheOptions& options) {
    // Every branch returns f32 values; the default can only be f32, since other types have already
    // thrown.
    switch (check_cache_tensor_type(tensor, options)) {
        case GGML_TYPE_F16:
            return core::read_tensor_f16_as_f32(tensor.tensor);
        case GGML_TYPE_BF16:
            return core::read_tensor_bf16_as_f32(tensor.tensor);
        default:
            return core::read_tensor_f32(tensor.tensor);
    }
}

void write_cache_tensor(const LogicalTensor& tensor, const std::vector<float>& values,
                        const TransformerKVCacheOptions& options) {
    switch (check_cache_tensor_type(tensor, options)) {
        case GGML_TYPE_F16:
            core::write_tensor_f16_vector(tensor, values);
            break;
        case GGML_TYPE_BF16:
            core::write_tensor_bf16_vector(tensor, values);
            break;
        default:
            core::write_tensor_f32_vector(tensor, values);
            break;
    }
}

LogicalTensor cache_view(const ModuleBuildContext& ctx, const LogicalTensor& cache, int64_t start, int64_t count,
                         int64_t heads, int64_t head_dim, const char* name, int32_t type) {
    require_ggml(ctx);
    check_tensor_rank(cache, 2, 4, "cache");
    // Checked against logical dim 1, the step axis of [1, S, heads, head_dim]: with S = 16, start
    // 14 allows count 2 but not 3.
    if (start < 0 || count <= 0 || start + count > cache.shape.dims[1]) {
        throw std::runtime_error(tensor_display_name(name) + " cache view range is invalid");
    }
    const ggml_tensor* c = cache.tensor;
    // ggml sizes run innermost first, so head_dim, heads, count, 1 is logical [1, count, heads,
    // head_dim]; the cache's strides are kept and the offset start * nb[2] skips whole steps, ggml
    // axis 2 being the step axis.
    ggml_tensor* view = ggml_view_4d(ctx.ggml, cache.tensor, head_dim, heads, count, 1, c->nb[1], c->nb[2], c->nb[3],
                                     static_cast<size_t>(start) * c->nb[2]);
    return wrap_ggml_tensor(view, TensorShape{1, count, heads, head_dim}, type);
}

TransformerKVCache::TransformerKVCache(int64_t cache_steps, int64_t step_elems, const std::vector<LogicalTensor>& keys,
                                       const std::vector<LogicalTensor>& values,
                                       const TransformerKVCacheOptions& options)
    : cache_steps_(non_negative(cache_steps)), step_elems_(non_negative(step_elems)), options_(options) {
    if (step_elems <= 0) {
        throw std::runtime_error("TransformerKVCache requires positive step_elems");
    }
    if (options.ring_mode) {
        if (cache_steps <= 0) {
            throw std::runtime_error("TransformerKVCache ring_mode requires positive cache_steps");
        }
        // pinned < cache_steps keeps the wrap modulus cache_steps - pinned in slot_for_position at
        // least 1.
        if (options.ring_pinned_steps < 0 || options.ring_pinned_steps >= cache_steps) {
            throw std::runtime_error("TransformerKVCache ring_pinned_steps must satisfy 0 <= pinned < cache_steps");
        }
    }
    if (keys.size() != values.size()) {
        throw std::runtime_error("TransformerKVCache key/value layer counts must match");
    }
    layers_.reserve(keys.size());
    const size_t host_size = static_cast<size_t>(cache_steps_) * static_cast<size_t>(step_elems_);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Only the type is checked here; allocation and exact size are checked by clear and
        // import_state before they touch the tensors.
        check_cache_tensor_type(keys[i], options_);
        check_cache_tensor_type(values[i], options_);
        layers_.push_back(
            {keys[i], values[i], std::vector<float>(host_size, 0.0f), std::vector<float>(host_size, 0.0f)});
    }
}

TransformerKVCache::TransformerKVCache(int64_t cache_steps, int64_t step_elems, const std::vector<LogicalTensor>& keys,
                                       const std::vector<LogicalTensor>& values)
    : TransformerKVCache(cache_steps, step_elems, keys, values, TransformerKVCacheOptions{}) {}

void TransformerKVCache::direct_append(int64_t n) {
    if (n <= 0) return;
    int64_t next_valid = valid_steps_ + n;
    if (options_.ring_mode) {
        // A ring never counts more than cache_steps valid rows while current_end_ still advances:
        // with cache 8, valid 7 and n = 3, valid becomes 8 and the end grows by 3.
        next_valid = std::min(next_valid, cache_steps_);
    } else if (next_valid > cache_steps_) {
        throw std::runtime_error("TransformerKVCache direct append exceeds cache capacity");
    }
    current_end_ += n;
    valid_steps_ = next_valid;
}

int64_t TransformerKVCache::slot_for_position(int64_t position) const {
    if (position < 0) {
        throw std::runtime_error("TransformerKVCache slot_for_position requires a non-negative position");
    }
    const int64_t pinned = options_.ring_pinned_steps;
    if (options_.ring_mode && position >= pinned) {
        // With cache 8 and pinned 2, positions 0 to 7 keep their slots, position 8 maps to 2 + 6 %
        // 6 = 2 and position 9 to 3. Outside ring mode the position is returned without a capacity
        // check.
        return pinned + (position - pinned) % (cache_steps_ - pinned);
    }
    return position;
}

int64_t TransformerKVCache::row_position(int64_t row, int64_t valid, int64_t end) const {
    // Valid rows run oldest first: pinned rows hold positions 0 to pinned - 1 and the rest are the
    // latest positions ending at end - 1. With end 10, valid 8 and pinned 2, row 2 is position 4
    // and row 7 is position 9.
    if (!options_.ring_mode || row < options_.ring_pinned_steps) return row;
    return row + end - valid;
}

void TransformerKVCache::truncate_to_prefix(int64_t length) {
    if (length < 0 || length > valid_steps_) {
        throw std::runtime_error("TransformerKVCache prefix length exceeds current state");
    }
    // Only the counters move; rows past the length stay in the tensors but count as invalid, and
    // current_end_ restarts right after the prefix.
    valid_steps_ = length;
    current_end_ = length;
}

void TransformerKVCache::clear() {
    // Every layer is checked before any tensor is zeroed, so a missing allocation leaves all
    // tensors and counters as they were; the host staging vectors are not cleared.
    for (const auto& layer : layers_) {
        if (!core::has_backend_data(layer.key.tensor) || !core::has_backend_data(layer.value.tensor)) {
            throw std::runtime_error("TransformerKVCache cache tensors are not allocated on a backend buffer");
        }
    }
    for (auto& layer : layers_) {
        ggml_backend_tensor_memset(layer.key.tensor, 0, 0, ggml_nbytes(layer.key.tensor));
        ggml_backend_tensor_memset(layer.value.tensor, 0, 0, ggml_nbytes(layer.value.tensor));
    }
    current_end_ = 0;
    valid_steps_ = 0;
}

namespace {

void require_full_size(const std::vector<float>& readback, int64_t cache_steps, int64_t step_elems) {
    // Larger readbacks pass; only the slot copies need cache_steps * step_elems values.
    if (static_cast<int64_t>(readback.size()) < cache_steps * step_elems) {
        throw std::runtime_error("TransformerKVCache cache tensor holds fewer than cache_steps * step_elems values");
    }
}

}  // namespace

TransformerKVCacheState TransformerKVCache::export_state() const {
    TransformerKVCacheState state;
    state.current_end = current_end_;
    const size_t row = static_cast<size_t>(step_elems_);
    for (const auto& layer : layers_) {
        TransformerKVCacheLayerState out;
        out.valid_steps = valid_steps_;
        // With no valid row nothing is read and the layer's vectors stay empty.
        if (valid_steps_ * step_elems_ != 0) {
            const auto keys = read_cache_tensor(layer.key, options_);
            const auto values = read_cache_tensor(layer.value, options_);
            require_full_size(keys, cache_steps_, step_elems_);
            require_full_size(values, cache_steps_, step_elems_);
            out.keys.resize(static_cast<size_t>(valid_steps_) * row);
            out.values.resize(out.keys.size());
            for (int64_t i = 0; i < valid_steps_; ++i) {
                // With cache 8, pinned 2, end 10 and valid 8, row 6 is position 8, read from slot
                // 2.
                const int64_t slot =
                    options_.ring_mode ? slot_for_position(row_position(i, valid_steps_, current_end_)) : i;
                std::copy_n(keys.begin() + slot * row, row, out.keys.begin() + i * row);
                std::copy_n(values.begin() + slot * row, row, out.values.begin() + i * row);
            }
        }
        state.layers.push_back(std::move(out));
    }
    return state;
}

void TransformerKVCache::import_state(const TransformerKVCacheState& state) {
    if (layers_.empty()) {
        // With no layers only the end is taken; valid_steps_ stays 0 whatever the state says.
        current_end_ = state.current_end;
        valid_steps_ = 0;
        return;
    }
    if (state.layers.size() != layers_.size()) {
        throw std::runtime_error("TransformerKVCache state layer count does not match cache layer count");
    }
    // The layer count check above guarantees a first layer here; the loop below requires every
    // layer to match its count.
    const int64_t n = state.layers.front().valid_steps;
    if (n > cache_steps_) {
        throw std::runtime_error("TransformerKVCache state valid_steps exceeds cache capacity");
    }
    const size_t row = static_cast<size_t>(step_elems_);
    for (const auto& layer : state.layers) {
        if (layer.valid_steps != n) {
            throw std::runtime_error("TransformerKVCache requires consistent valid_steps across all layers");
        }
        if (layer.keys.size() != layer.values.size()) {
            throw std::runtime_error("TransformerKVCache source key/value sizes must match");
        }
        // A negative n is refused here, before it sizes the slot list below.
        if (n < 0 || static_cast<int64_t>(layer.keys.size()) != n * step_elems_) {
            throw std::runtime_error("TransformerKVCache source tensors do not match valid_steps * step_elems");
        }
    }
    // Slots of the rows, and the element types and sizes of every tensor,
    // before anything is written.
    std::vector<int64_t> slots(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        // Same mapping as export_state, using the state's end, so an exported state imports back
        // into the same slots.
        slots[j] = options_.ring_mode ? slot_for_position(row_position(j, n, state.current_end)) : j;
    }
    for (const auto& layer : layers_) {
        // With cache_steps_ 0, n is 0 too and there is nothing to check or write.
        if (cache_steps_ > 0) {
            check_cache_tensor_storage(layer.key, options_, cache_steps_ * step_elems_, "TransformerKVCache");
            check_cache_tensor_storage(layer.value, options_, cache_steps_ * step_elems_, "TransformerKVCache");
        }
    }
    if (cache_steps_ > 0) {
        for (size_t l = 0; l < layers_.size(); ++l) {
            auto& layer = layers_[l];
            const auto& source = state.layers[l];
            // Zeroing first makes slots no row covers upload as zeros, since each tensor is
            // written whole from the staging vector.
            std::fill(layer.host_key.begin(), layer.host_key.end(), 0.0f);
            std::fill(layer.host_value.begin(), layer.host_value.end(), 0.0f);
            for (int64_t j = 0; j < n; ++j) {
                std::copy_n(source.keys.begin() + j * row, row, layer.host_key.begin() + slots[j] * row);
                std::copy_n(source.values.begin() + j * row, row, layer.host_value.begin() + slots[j] * row);
            }
            write_cache_tensor(layer.key, layer.host_key, options_);
            write_cache_tensor(layer.value, layer.host_value, options_);
        }
    }
    // The counters change only after every layer has been written.
    current_end_ = state.current_end;
    valid_steps_ = n;
}

void TransformerKVCache::trace_state(const std::string& prefix, int64_t heads, int64_t head_dim) const {
    if (!runtime::trace_enabled()) return;
    runtime::log_trace_i64(prefix + ".current_end", current_end_);
    // Only the first layer's keys, and the last layer's when there are more, are read; the log
    // holds the leading valid_steps * step_elems entries in slot order, capped at the readback
    // size.
    if (layers_.empty() || valid_steps_ <= 0) return;
    const auto trace_key = [&](const TransformerKVCacheLayer& layer, const char* name) {
        const auto keys = read_cache_tensor(layer.key, options_);
        const size_t count = std::min(keys.size(), static_cast<size_t>(valid_steps_ * step_elems_));
        runtime::log_trace_tensor(prefix + name, {1, valid_steps_, heads, head_dim}, keys.data(), count);
    };
    trace_key(layers_.front(), ".layer0.key");
    if (layers_.size() > 1) {
        trace_key(layers_.back(), ".layer_last.key");
    }
}

const LogicalTensor& TransformerKVCache::layer_key(size_t index) const {
    if (index >= layers_.size()) throw std::out_of_range("invalid vector subscript");
    return layers_[index].key;
}

const LogicalTensor& TransformerKVCache::layer_value(size_t index) const {
    if (index >= layers_.size()) throw std::out_of_range("invalid vector subscript");
    return layers_[index].value;
}

}  // namespace engine::nn
