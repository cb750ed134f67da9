/*
 * Computes convolutions, a zero pad and one LSTM step with plain nested loops over flat row-major
 * vectors, as ground truth for module tests. Each output element is summed in double and rounded
 * to float once, at the end. The forward convolutions visit every output position and gather the
 * input taps that fall inside the input, so taps in the padding add nothing. The transposed
 * convolution works the other way: it scatters each input into a full-length buffer, then crops
 * `padding` from both ends. Shapes come only from the dimension arguments, so callers must size x,
 * w and bias to match them.
 */
#include "support/nn_reference.h"

#include <cmath>

namespace korvel_test::ref {

std::vector<float> conv1d(const std::vector<float>& x, int64_t B, int64_t IC, int64_t T, const std::vector<float>& w,
                          int64_t OC, int64_t K, const std::vector<float>* bias, int64_t stride, int64_t padding,
                          int64_t dilation) {
    // This is the usual output length, using floor division. For example, T=10, padding=1,
    // dilation=2, K=3 and stride=2 give (10+2-4-1)/2+1 = 4.
    const int64_t OL = (T + 2 * padding - dilation * (K - 1) - 1) / stride + 1;
    std::vector<float> y(B * OC * OL);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t o = 0; o < OC; ++o)
            for (int64_t t = 0; t < OL; ++t) {
                // The bias is optional: with a null pointer every sum starts at zero.
                double acc = bias ? (*bias)[o] : 0.0;
                for (int64_t i = 0; i < IC; ++i)
                    for (int64_t k = 0; k < K; ++k) {
                        // This is the input index that kernel tap k reads. A negative index, or
                        // one at T or beyond, lies in the padding. With stride 2, dilation 2 and
                        // padding 1, output t=0 reads -1, 1 and 3, so only 1 and 3 add to the sum.
                        const int64_t src = t * stride + k * dilation - padding;
                        // The weight layout is [OC, IC, K].
                        if (src >= 0 && src < T) acc += double(w[(o * IC + i) * K + k]) * x[(b * IC + i) * T + src];
                    }
                y[(b * OC + o) * OL + t] = static_cast<float>(acc);
            }
    return y;
}

std::vector<float> depthwise1d(const std::vector<float>& x, int64_t B, int64_t C, int64_t T,
                               const std::vector<float>& w, int64_t K, const std::vector<float>* bias, int64_t stride,
                               int64_t padding, int64_t dilation) {
    // Same length formula as conv1d. Each channel uses only its own filter w[c*K+k], so there is
    // no sum over channels.
    const int64_t OL = (T + 2 * padding - dilation * (K - 1) - 1) / stride + 1;
    std::vector<float> y(B * C * OL);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t c = 0; c < C; ++c)
            for (int64_t t = 0; t < OL; ++t) {
                double acc = bias ? (*bias)[c] : 0.0;
                for (int64_t k = 0; k < K; ++k) {
                    const int64_t src = t * stride + k * dilation - padding;
                    if (src >= 0 && src < T) acc += double(w[c * K + k]) * x[(b * C + c) * T + src];
                }
                y[(b * C + c) * OL + t] = static_cast<float>(acc);
            }
    return y;
}

std::vector<float> conv2d(const std::vector<float>& x, int64_t B, int64_t IC, int64_t H, int64_t W,
                          const std::vector<float>& w, int64_t OC, int64_t KH, int64_t KW,
                          const std::vector<float>* bias, int64_t sh, int64_t sw, int64_t ph, int64_t pw, int64_t dh,
                          int64_t dw, bool depthwise) {
    const int64_t OH = (H + 2 * ph - dh * (KH - 1) - 1) / sh + 1;
    const int64_t OW = (W + 2 * pw - dw * (KW - 1) - 1) / sw + 1;
    // In depthwise mode each output channel o reads only input channel o. The weight then has one
    // input slot per filter, and OC must equal IC.
    const int64_t wic = depthwise ? 1 : IC;
    std::vector<float> y(B * OC * OH * OW);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t o = 0; o < OC; ++o)
            for (int64_t oy = 0; oy < OH; ++oy)
                for (int64_t ox = 0; ox < OW; ++ox) {
                    double acc = bias ? (*bias)[o] : 0.0;
                    for (int64_t i = 0; i < wic; ++i) {
                        const int64_t ic = depthwise ? o : i;
                        for (int64_t ky = 0; ky < KH; ++ky)
                            for (int64_t kx = 0; kx < KW; ++kx) {
                                const int64_t sy = oy * sh + ky * dh - ph, sx = ox * sw + kx * dw - pw;
                                // Skipping taps outside the image gives the same result as zero
                                // padding.
                                if (sy < 0 || sy >= H || sx < 0 || sx >= W) continue;
                                acc += double(w[((o * wic + i) * KH + ky) * KW + kx]) *
                                       x[((b * IC + ic) * H + sy) * W + sx];
                            }
                    }
                    y[((b * OC + o) * OH + oy) * OW + ox] = static_cast<float>(acc);
                }
    return y;
}

std::vector<float> conv_transpose1d(const std::vector<float>& x, int64_t B, int64_t IC, int64_t T,
                                    const std::vector<float>& w, int64_t OC, int64_t K, const std::vector<float>* bias,
                                    int64_t stride, int64_t padding, int64_t dilation) {
    // This is the length before cropping. Input t scatters to t*stride + k*dilation, which is at
    // most (T-1)*stride + dilation*(K-1). For T=4, stride 2, K=3 and dilation 1, full = 9, and
    // padding 1 leaves OL = 7.
    const int64_t full = (T - 1) * stride + dilation * (K - 1) + 1;
    const int64_t OL = full - 2 * padding;
    std::vector<float> y(B * OC * OL);
    for (int64_t b = 0; b < B; ++b)
        for (int64_t o = 0; o < OC; ++o) {
            // There is one double buffer per (b, o), pre-filled with the bias. Positions that no
            // input reaches keep only the bias.
            std::vector<double> acc(full, bias ? (*bias)[o] : 0.0);
            for (int64_t i = 0; i < IC; ++i)
                for (int64_t t = 0; t < T; ++t)
                    for (int64_t k = 0; k < K; ++k)
                        acc[t * stride + k * dilation] += double(x[(b * IC + i) * T + t]) * w[(i * OC + o) * K + k];
            // Reading from t + padding drops `padding` positions at the front. OL = full -
            // 2*padding drops the same number at the back.
            for (int64_t t = 0; t < OL; ++t) y[(b * OC + o) * OL + t] = static_cast<float>(acc[t + padding]);
        }
    return y;
}

std::vector<float> pad2d(const std::vector<float>& x, int64_t planes, int64_t H, int64_t W, int64_t left, int64_t right,
                         int64_t top, int64_t bottom) {
    const int64_t OH = H + top + bottom, OW = W + left + right;
    // The output starts as zeros, so only the interior needs copying.
    std::vector<float> y(planes * OH * OW, 0.0f);
    for (int64_t p = 0; p < planes; ++p)
        for (int64_t i = 0; i < H; ++i)
            for (int64_t j = 0; j < W; ++j) y[(p * OH + i + top) * OW + j + left] = x[(p * H + i) * W + j];
    return y;
}

void lstm_step(const std::vector<float>& x, int64_t rows, int64_t I, int64_t H, const LstmWeights& w,
               std::vector<float>& h, std::vector<float>& c) {
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    std::vector<float> nh(rows * H), nc(rows * H);
    for (int64_t r = 0; r < rows; ++r) {
        std::vector<double> gates(4 * H);
        // Gate rows are grouped as input, forget, candidate and output, each H wide. Both biases
        // add to every gate.
        for (int64_t g = 0; g < 4 * H; ++g) {
            double acc = double(w.b_ih[g]) + w.b_hh[g];
            for (int64_t i = 0; i < I; ++i) acc += double(w.w_ih[g * I + i]) * x[r * I + i];
            for (int64_t j = 0; j < H; ++j) acc += double(w.w_hh[g * H + j]) * h[r * H + j];
            gates[g] = acc;
        }
        for (int64_t j = 0; j < H; ++j) {
            const double ig = sig(gates[j]), fg = sig(gates[H + j]), gg = std::tanh(gates[2 * H + j]),
                         og = sig(gates[3 * H + j]);
            // The new cell is f*c + i*g, and the new hidden value is o*tanh(cell).
            const double cell = fg * c[r * H + j] + ig * gg;
            nc[r * H + j] = static_cast<float>(cell);
            nh[r * H + j] = static_cast<float>(og * std::tanh(cell));
        }
    }
    // h and c are replaced whole by the new rows*H buffers.
    h = nh;
    c = nc;
}

}  // namespace korvel_test::ref
