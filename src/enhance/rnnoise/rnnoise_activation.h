// Element-wise tanh and sigmoid of the RNNoise CPU kernels: the tensor
// library's own tanh calls the C library per element, which shows in the
// offline runs. tanh is computed as 2 sigmoid(2x) - 1, like the recurrent
// candidate.
#pragma once

#include <cstddef>

namespace engine::enhance {

// out[i] = tanh(in[i]) for n values (in and out may be the same).
void rnnoise_tanh_values(const float* in, float* out, std::size_t n);
// out[i] = 1 / (1 + exp(-in[i])) for n values (in and out may be the same).
void rnnoise_sigmoid_values(const float* in, float* out, std::size_t n);

// The plain forms the vector ones fall back to, for one value.
float rnnoise_sigmoid(float x);
float rnnoise_tanh(float x);

}  // namespace engine::enhance
