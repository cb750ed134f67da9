// Plain-loop reference implementations of convolutions and recurrent cells
// for the module-library tests. Tensors are row-major in logical order.
#pragma once

#include <cstdint>
#include <vector>

namespace korvel_test::ref {

// x [B, IC, T], w [OC, IC, K] -> [B, OC, OL].
std::vector<float> conv1d(const std::vector<float>& x, int64_t B, int64_t IC, int64_t T, const std::vector<float>& w,
                          int64_t OC, int64_t K, const std::vector<float>* bias, int64_t stride, int64_t padding,
                          int64_t dilation);
// x [B, C, T], w [C, K]: one filter per channel -> [B, C, OL].
std::vector<float> depthwise1d(const std::vector<float>& x, int64_t B, int64_t C, int64_t T,
                               const std::vector<float>& w, int64_t K, const std::vector<float>* bias, int64_t stride,
                               int64_t padding, int64_t dilation);
// x [B, IC, H, W], w [OC, IC, KH, KW] -> [B, OC, OH, OW]; groups == IC == OC gives a depthwise convolution
// with w [C, 1, KH, KW].
std::vector<float> conv2d(const std::vector<float>& x, int64_t B, int64_t IC, int64_t H, int64_t W,
                          const std::vector<float>& w, int64_t OC, int64_t KH, int64_t KW,
                          const std::vector<float>* bias, int64_t sh, int64_t sw, int64_t ph, int64_t pw, int64_t dh,
                          int64_t dw, bool depthwise = false);
// x [B, IC, T], w [IC, OC, K] -> [B, OC, (T - 1) s + d (K - 1) - 2 p + 1].
std::vector<float> conv_transpose1d(const std::vector<float>& x, int64_t B, int64_t IC, int64_t T,
                                    const std::vector<float>& w, int64_t OC, int64_t K, const std::vector<float>* bias,
                                    int64_t stride, int64_t padding, int64_t dilation);
// Zero padding of the last two axes of [N, H, W] planes.
std::vector<float> pad2d(const std::vector<float>& x, int64_t planes, int64_t H, int64_t W, int64_t left, int64_t right,
                         int64_t top, int64_t bottom);

struct LstmWeights {
    std::vector<float> w_ih, w_hh, b_ih, b_hh;  // [4H, I], [4H, H], [4H], [4H]; gates i, f, g, o
};
// One step over `rows` rows; h and c are updated in place.
void lstm_step(const std::vector<float>& x, int64_t rows, int64_t I, int64_t H, const LstmWeights& w,
               std::vector<float>& h, std::vector<float>& c);

}  // namespace korvel_test::ref
