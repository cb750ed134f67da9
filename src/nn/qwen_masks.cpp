/*
 * Builds the host-side inputs of the decoder graphs: RoPE position ids and additive F16 attention
 * masks, which are either returned as vectors or uploaded into backend tensors. The value builders
 * check their counts, fill a buffer with kHidden and then open the visible columns row by row. The
 * writers build or validate the values first, then check the destination with require_mask_tensor,
 * and upload with one ggml_backend_tensor_set from byte 0. The cached-step writers fill a scratch
 * vector the caller keeps between calls, so each decode step can reuse the same allocation.
 */
#include "nn/qwen_masks.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/backend_tensor_io.h"
#include "ggml-backend.h"

namespace engine::nn {

namespace {

constexpr ggml_fp16_t kVisible = 0x0000;
constexpr ggml_fp16_t kHidden = 0xFC00;

// Rejects zero or negative batches before they are multiplied into a buffer length or a byte
// count.
void require_positive_batch(int64_t batch, const std::string& name) {
    if (batch <= 0) {
        throw std::runtime_error(name + " requires positive batch size");
    }
}

// The checks run in a fixed order: null, then F16 and contiguous, then size, then backend
// allocation. A tensor larger than the mask passes, and only its first `values` half floats are
// overwritten.
void require_mask_tensor(const ggml_tensor* tensor, size_t values, const std::string& name) {
    if (tensor == nullptr) {
        throw std::runtime_error(name + " requires a tensor");
    }
    if (tensor->type != GGML_TYPE_F16 || !ggml_is_contiguous(tensor)) {
        throw std::runtime_error(name + " requires a contiguous GGML_TYPE_F16 tensor");
    }
    if (ggml_nbytes(tensor) < values * sizeof(ggml_fp16_t)) {
        throw std::runtime_error(name + " tensor is smaller than the mask");
    }
    if (!core::has_backend_data(tensor)) {
        throw std::runtime_error(name + " requires a tensor allocated on a backend buffer");
    }
}

// Lays out batch identical blocks, each holding `steps` rows of width prefix + steps, in row-major
// order. Row i opens columns 0 .. prefix + i. For example, batch 1, steps 2 and prefix 3 give
// width 5: row 0 opens columns 0..3 and row 1 opens columns 0..4.
std::vector<ggml_fp16_t> causal_blocks(int64_t batch, int64_t steps, int64_t prefix) {
    const int64_t width = prefix + steps;
    std::vector<ggml_fp16_t> values(static_cast<size_t>(batch * steps * width), kHidden);
    for (int64_t b = 0; b < batch; ++b)
        for (int64_t i = 0; i < steps; ++i) {
            auto row = values.begin() + (b * steps + i) * width;
            std::fill(row, row + prefix + i + 1, kVisible);
        }
    return values;
}

// visible may equal steps, which opens the whole cache. slot must name an existing column, so it
// lies in 0 .. steps - 1.
void check_step_range(int64_t steps, int64_t visible, int64_t slot, const std::string& name) {
    require_positive_steps(steps, name.c_str());
    if (visible < 0 || visible > steps) {
        throw std::runtime_error(name + " visible prefix is out of range");
    }
    if (slot < 0 || slot >= steps) {
        throw std::runtime_error(name + " current slot is out of range");
    }
}

// Every row gets the same pattern: the first `visible` columns and column `slot`. For example,
// steps 4, visible 2 and slot 3 give visible, visible, hidden, visible. If slot falls inside the
// visible prefix, the row just has `visible` open columns.
void fill_step_rows(std::vector<ggml_fp16_t>& scratch, int64_t rows, int64_t steps, int64_t visible, int64_t slot) {
    const size_t size = static_cast<size_t>(rows * steps);
    // The vector is resized only when rows * steps changes, so repeated calls with the same shape
    // keep the allocation.
    if (scratch.size() != size) scratch.resize(size);
    // The whole buffer is reset on every call because scratch still holds the previous mask.
    std::fill(scratch.begin(), scratch.end(), kHidden);
    for (int64_t r = 0; r < rows; ++r) {
        auto row = scratch.begin() + r * steps;
        std::fill(row, row + visible, kVisible);
        row[slot] = kVisible;
    }
}

}  // namespace

void require_positive_steps(int64_t count, const char* name) {
    if (count < 1) {
        throw std::runtime_error(std::string(name != nullptr ? name : "") + " requires positive step count");
    }
}

// Each id offset + i is narrowed to int32. The count must be at least 1.
std::vector<int32_t> qwen_position_ids(int64_t count, int64_t offset) {
    require_positive_steps(count, "qwen_position_ids");
    std::vector<int32_t> ids(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) ids[i] = static_cast<int32_t>(offset + i);
    return ids;
}

std::vector<ggml_fp16_t> qwen_causal_prefill_mask_values(int64_t batch, int64_t steps) {
    require_positive_batch(batch, "qwen_causal_prefill_mask_values");
    require_positive_steps(steps, "qwen_causal_prefill_mask_values");
    return causal_blocks(batch, steps, 0);
}

// A prefix of 0 gives the same values as qwen_causal_prefill_mask_values.
std::vector<ggml_fp16_t> qwen_causal_suffix_mask_values(int64_t batch, int64_t steps, int64_t prefix) {
    require_positive_batch(batch, "qwen_causal_suffix_mask_values");
    require_positive_steps(steps, "qwen_causal_suffix_mask_values");
    if (prefix < 0) {
        throw std::runtime_error("qwen_causal_suffix_mask_values requires non-negative prefix steps");
    }
    return causal_blocks(batch, steps, prefix);
}

void write_qwen_causal_prefill_mask(ggml_tensor* tensor, int64_t batch, int64_t steps) {
    const std::string name = "write_qwen_causal_prefill_mask";
    if (tensor == nullptr) {
        throw std::runtime_error(name + " requires a tensor");
    }
    // The values are built first, which checks batch and steps and fixes the element count that
    // the tensor must hold.
    const auto values = qwen_causal_prefill_mask_values(batch, steps);
    require_mask_tensor(tensor, values.size(), name);
    ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(ggml_fp16_t));
}

void write_qwen_cached_step_mask(ggml_tensor* tensor, std::vector<ggml_fp16_t>& scratch, int64_t steps, int64_t visible,
                                 int64_t slot) {
    const std::string name = "write_qwen_cached_step_mask";
    if (tensor == nullptr) {
        throw std::runtime_error(name + " requires a tensor");
    }
    check_step_range(steps, visible, slot, name);
    // A single sequence needs room for exactly one row of `steps` values.
    require_mask_tensor(tensor, static_cast<size_t>(steps), name);
    fill_step_rows(scratch, 1, steps, visible, slot);
    ggml_backend_tensor_set(tensor, scratch.data(), 0, scratch.size() * sizeof(ggml_fp16_t));
}

void write_qwen_batched_cached_step_mask(ggml_tensor* tensor, std::vector<ggml_fp16_t>& scratch, int64_t batch,
                                         int64_t steps, int64_t visible, int64_t slot) {
    const std::string name = "write_qwen_batched_cached_step_mask";
    if (tensor == nullptr) {
        throw std::runtime_error(name + " requires a tensor");
    }
    require_positive_batch(batch, name);
    check_step_range(steps, visible, slot, name);
    // The tensor must hold batch * steps values, one row per sequence, with every row the same.
    require_mask_tensor(tensor, static_cast<size_t>(batch * steps), name);
    fill_step_rows(scratch, batch, steps, visible, slot);
    ggml_backend_tensor_set(tensor, scratch.data(), 0, scratch.size() * sizeof(ggml_fp16_t));
}

}  // namespace engine::nn
