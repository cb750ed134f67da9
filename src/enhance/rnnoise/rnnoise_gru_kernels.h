// The vector kernels of the GRU recurrence, one per instruction set, each
// called only when the processor runs it. Every one sums a row of the hidden
// product as one fused multiply-add chain from the bias through the columns
// in order, whatever the weights' form (the row-major tensor or either copy),
// so all forms and all instruction sets give the same sums bit for bit.
#pragma once

#include "enhance/rnnoise/rnnoise_gru.h"

namespace engine::enhance {

void rnnoise_gru_steps_avx2(const RnnoiseGruRun& run);
void rnnoise_gru_steps_avx512(const RnnoiseGruRun& run);

}  // namespace engine::enhance
