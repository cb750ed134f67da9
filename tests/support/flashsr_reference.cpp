/*
 * Computes the FlashSR forward pass with plain loops over channel-major float buffers of 32
 * channels. conv_pre runs at the input rate, and its output is linearly upsampled by 3. Two
 * residual blocks run on that, and their outputs are averaged, then passed through a final
 * SnakeBeta step, conv_post and tanh. Each SnakeBeta step upsamples by 2 with a transposed
 * convolution, applies the activation and filters back down by 2, so it keeps the frame count.
 */
#include "support/flashsr_reference.h"

#include <algorithm>
#include <cmath>

#include "enhance/flashsr/flashsr_weights.h"
#include "support/nn_reference.h"

namespace korvel_test::flashsr {
namespace {

constexpr std::int64_t C = 32;

const std::vector<float>& values(const WeightValues& w, const std::string& name) { return w.at(name).values; }

// Edge padding per channel: output i copies input clamp(i - left, 0, L - 1), so L = 3, left = 1,
// right = 2 gives x0 x0 x1 x2 x2 x2.
std::vector<float> replicate(const std::vector<float>& x, std::int64_t L, std::int64_t left, std::int64_t right) {
    const std::int64_t out_len = L + left + right;
    std::vector<float> out(static_cast<std::size_t>(C * out_len));
    for (std::int64_t c = 0; c < C; ++c) {
        for (std::int64_t i = 0; i < out_len; ++i) {
            out[c * out_len + i] = x[c * L + std::clamp<std::int64_t>(i - left, 0, L - 1)];
        }
    }
    return out;
}

std::vector<float> snake(const WeightValues& w, const std::string& prefix, const std::vector<float>& x,
                         std::int64_t L) {
    const std::vector<float> taps = values(w, "activation_filter");
    const std::vector<float> up_w = engine::enhance::make_flashsr_filter_weight(taps, true);
    const std::vector<float> down_w = engine::enhance::make_flashsr_filter_weight(taps, false);
    const std::vector<float> p = replicate(x, L, 5, 5);
    // The padded L + 10 frames become up_len = 2 * (L + 9) + 12 = 2L + 30; skipping 15 at each end
    // leaves the 2L frames aligned with the input.
    const std::vector<float> up = ref::conv_transpose1d(p, 1, C, L + 10, up_w, C, 12, nullptr, 2, 0, 1);
    const std::int64_t up_len = 2 * (L + 10 - 1) + 12;
    const std::vector<float>& alpha = values(w, prefix + ".alpha");
    const std::vector<float>& inv_beta = values(w, prefix + ".inv_beta");
    std::vector<float> t(static_cast<std::size_t>(C * 2 * L));
    for (std::int64_t c = 0; c < C; ++c) {
        for (std::int64_t n = 0; n < 2 * L; ++n) {
            const double v = up[c * up_len + n + 15];
            const double s = std::sin(alpha[c] * v);
            t[c * 2 * L + n] = static_cast<float>(v + inv_beta[c] * s * s);
        }
    }
    // Padding 5 before and 6 after gives 2L + 11 frames, and the stride-2, 12-tap filter returns
    // (2L + 11 - 12) / 2 + 1 = L frames.
    const std::vector<float> q = replicate(t, 2 * L, 5, 6);
    return ref::conv1d(q, 1, C, 2 * L + 11, down_w, C, 12, nullptr, 2, 0, 1);
}

std::vector<float> conv(const WeightValues& w, const std::string& name, const std::vector<float>& x, std::int64_t L,
                        std::int64_t K, std::int64_t dilation) {
    const std::vector<float>& bias = values(w, name + ".bias");
    // Padding dilation * (K - 1) / 2 keeps length L for odd K; for K = 11 and dilation 5 it is 25
    // on each side.
    return ref::conv1d(x, 1, C, L, values(w, name + ".weight"), C, K, &bias, 1, dilation * (K - 1) / 2, dilation);
}

// x is taken by value, so the caller's buffer is unchanged; each stage adds its result into x, so
// later stages see the earlier sums.
std::vector<float> resblock(const WeightValues& w, int index, std::int64_t K, std::vector<float> x, std::int64_t L) {
    const std::string prefix = "resblocks." + std::to_string(index);
    const std::int64_t dilations[3] = {1, 3, 5};
    for (int i = 0; i < 3; ++i) {
        std::vector<float> t = snake(w, prefix + ".activations." + std::to_string(2 * i), x, L);
        t = conv(w, prefix + ".convs1." + std::to_string(i), t, L, K, dilations[i]);
        t = snake(w, prefix + ".activations." + std::to_string(2 * i + 1), t, L);
        t = conv(w, prefix + ".convs2." + std::to_string(i), t, L, K, 1);
        for (std::size_t j = 0; j < x.size(); ++j) x[j] += t[j];
    }
    return x;
}

}  // namespace

std::vector<float> reference_forward(const WeightValues& w, const std::vector<float>& input) {
    // With first 0 and count 3T, the span [lo, hi) covers the whole upsampled signal.
    return reference_forward_frames(w, input, 0, 3 * static_cast<std::int64_t>(input.size()));
}

std::vector<float> reference_forward_frames(const WeightValues& w, const std::vector<float>& input, std::int64_t first,
                                            std::int64_t count) {
    const std::int64_t T = static_cast<std::int64_t>(input.size());
    const std::vector<float>& pre_bias = values(w, "conv_pre.bias");
    const std::vector<float> h = ref::conv1d(input, 1, 1, T, values(w, "conv_pre.weight"), C, 7, &pre_bias, 1, 3, 1);
    // An output frame depends on about 110 upsampled frames either side of
    // it; the frames [lo, hi) computed here reach well past that, so the
    // ends of the span change nothing in [first, first + count), unless they
    // are the signal's own ends.
    constexpr std::int64_t kReach = 256;
    const std::int64_t lo = std::max<std::int64_t>(0, first - kReach);
    const std::int64_t hi = std::min<std::int64_t>(3 * T, first + count + kReach);
    const std::int64_t L = hi - lo;
    std::vector<float> g(static_cast<std::size_t>(C * L));
    for (std::int64_t j = lo; j < hi; ++j) {
        // Half-sample aligned interpolation. j = 5 gives s = 4/3, so i0 = 1, i1 = 2 and weight
        // 1/3. j = 0 gives s = -1/3, which clamps to h[0], and the last frames clamp to h[T - 1].
        const double s = (j + 0.5) / 3.0 - 0.5;
        const std::int64_t i0 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(s)), 0, T - 1);
        const std::int64_t i1 = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(s)) + 1, 0, T - 1);
        const double weight = std::clamp(s - static_cast<double>(i0), 0.0, 1.0);
        for (std::int64_t c = 0; c < C; ++c) {
            g[c * L + j - lo] = static_cast<float>((1.0 - weight) * h[c * T + i0] + weight * h[c * T + i1]);
        }
    }
    // Both blocks read the same g, each through its own copy.
    const std::vector<float> a = resblock(w, 2, 11, g, L);
    const std::vector<float> b = resblock(w, 0, 3, g, L);
    std::vector<float> m(a.size());
    for (std::size_t j = 0; j < m.size(); ++j) m[j] = 0.5f * (a[j] + b[j]);
    const std::vector<float> z = snake(w, "activation_post", m, L);
    std::vector<float> out = ref::conv1d(z, 1, C, L, values(w, "conv_post.weight"), 1, 7, nullptr, 1, 3, 1);
    // Removes the frames before first, so the buffer starts at first; resize then keeps count
    // frames.
    out.erase(out.begin(), out.begin() + (first - lo));
    out.resize(static_cast<std::size_t>(count));
    for (float& v : out) v = std::tanh(v);
    return out;
}

}  // namespace korvel_test::flashsr
