// The recurrence of one RNNoise GRU layer over a run of frames as one CPU
// operator: each step's hidden product, gates and new state in a single pass,
// instead of a dozen graph nodes per frame.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>

#include "enhance/rnnoise/rnnoise_weights.h"
#include "runtime/cpu_isa.h"

namespace engine::enhance {

// Largest hidden size the operator takes (its per-step scratch lives on the stack).
inline constexpr std::int64_t kRnnoiseMaxGruHidden = 1024;

struct RnnoiseGruRun {
    const float* input_projection = nullptr;  // steps rows of 3H: W_ih x + b_ih per frame
    std::size_t input_stride = 0;             // floats between consecutive rows
    const float* hidden_weight = nullptr;     // [3H, H], row-major
    const float* hidden_bias = nullptr;       // [3H]
    const float* initial_state = nullptr;     // [H]
    const float* ones = nullptr;              // [H] of 1.0
    float* states = nullptr;                  // steps rows of H: the state after each step
    std::int64_t steps = 0;
    std::int64_t hidden = 0;
    // A copy of hidden_weight with the same values in the kernels' layout, or
    // null (the vector kernels then gather from hidden_weight: slow).
    const RnnoiseGruPack* pack = nullptr;
};

// Per step, with gh = W_hh h + b_hh and gi the step's input projection (both
// in the block order reset, update, candidate): r = sigmoid(gi_r + gh_r),
// z = sigmoid(gi_z + gh_z), n = tanh(gi_n + r * gh_n) (as 2 sigmoid(2x) - 1),
// h' = (1 - z) * n + z * h. With the kernel of `isa` when the processor runs
// it, else with plain loops.
void rnnoise_gru_run(const RnnoiseGruRun& run, runtime::CpuIsa isa = runtime::best_cpu_isa());
// The same with plain loops, on any processor.
void rnnoise_gru_run_generic(const RnnoiseGruRun& run);

// Graph node for the recurrence: input_projection [T, 3H] (ggml [3H, T]),
// initial state and ones [H]; the layer's compact hidden weights when it
// has them. The result is [T, H] (ggml [H, T]), row t the
// state after step t. Shapes are checked here, before ggml sees them.
ggml_tensor* rnnoise_gru_recurrence(ggml_context* ctx, ggml_tensor* input_projection, ggml_tensor* initial_state,
                                    ggml_tensor* ones, const RnnoiseGruLayer& layer);

}  // namespace engine::enhance
