// The GRU recurrences of GTCRN as one CPU operator each: every step of every
// group in one node instead of a dozen tiny ones per step.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace engine::enhance {

// Largest hidden size the operator takes.
inline constexpr std::int64_t kGTCRNMaxGRUHidden = 64;

// G independent GRUs of hidden size H, each over N rows and S positions,
// gates reset, update, new; h' = n + z (h - n).
//   gi      [3H, G, N, S]  input projections, input biases included
//   weight  [G H, G 3H]    hidden weights: group g reads the diagonal block
//                          (inputs [gH, gH + H), outputs [g 3H, g 3H + 3H))
//   bias    [G 3H]         hidden biases
//   h0      [H, G, N]      start states
// Result [H, G, N, S]: the state after each position, in position order.
// With `odd_groups_reversed` the groups 1, 3, ... run from position S - 1
// down to 0. CPU backend only. Throws "GTCRN grouped RNN shape mismatch" for
// operands of other shapes or types.
ggml_tensor* gtcrn_gru_recurrence(ggml_context* ctx, ggml_tensor* gi, ggml_tensor* weight, ggml_tensor* bias,
                                  ggml_tensor* h0, bool odd_groups_reversed);

}  // namespace engine::enhance
