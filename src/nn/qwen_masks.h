// Host-side inputs of the Qwen decoder graphs: RoPE positions and additive
// attention masks as IEEE half-precision bit patterns (0x0000 visible,
// 0xFC00 = minus infinity hidden).
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"

namespace engine::nn {

// Throws name + " requires positive step count" when count < 1.
void require_positive_steps(int64_t count, const char* name);

// offset, offset + 1, ..., offset + count - 1.
std::vector<int32_t> qwen_position_ids(int64_t count, int64_t offset);

// batch blocks of steps x steps: row i sees columns 0 .. i.
std::vector<ggml_fp16_t> qwen_causal_prefill_mask_values(int64_t batch, int64_t steps);
// batch blocks of steps x (prefix + steps): row i sees columns 0 .. prefix + i.
std::vector<ggml_fp16_t> qwen_causal_suffix_mask_values(int64_t batch, int64_t steps, int64_t prefix);

// The writers check the tensor (F16, contiguous, allocated on a backend
// buffer, large enough) before anything is uploaded from byte 0.
void write_qwen_causal_prefill_mask(ggml_tensor* tensor, int64_t batch, int64_t steps);
// One row of `steps` values: slots 0 .. visible - 1 and `slot` visible. The
// scratch buffer is reused across calls.
void write_qwen_cached_step_mask(ggml_tensor* tensor, std::vector<ggml_fp16_t>& scratch, int64_t steps, int64_t visible,
                                 int64_t slot);
// The same row for each of `batch` sequences, in one upload.
void write_qwen_batched_cached_step_mask(ggml_tensor* tensor, std::vector<ggml_fp16_t>& scratch, int64_t batch,
                                         int64_t steps, int64_t visible, int64_t slot);

}  // namespace engine::nn
