// Element-wise tanh (and sigmoid) for the RNNoise graphs, tanh as one CPU operator: the tensor
// library's own tanh calls the C library per element, which shows in the
// offline runs. Computed as 2 sigmoid(2x) - 1, like the recurrent candidate.
#pragma once

#include <ggml.h>

#include <cstddef>

namespace engine::enhance {

// out[i] = tanh(in[i]) for n values (in and out may be the same).
void rnnoise_tanh_values(const float* in, float* out, std::size_t n);
// out[i] = 1 / (1 + exp(-in[i])) for n values (in and out may be the same).
void rnnoise_sigmoid_values(const float* in, float* out, std::size_t n);

// tanh of a contiguous F32 tensor, same shape.
ggml_tensor* rnnoise_tanh(ggml_context* ctx, ggml_tensor* input);

}  // namespace engine::enhance
