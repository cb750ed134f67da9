/*
 * Runs a small decoder stack in double precision to give reference logits for comparison with the
 * engine. x holds one row of m.hidden values per step, and positions gives each step's rotary
 * position. Each layer first computes normed, rotated queries and keys, plus values, for every
 * step. Then each step attends causally to steps 0..t and adds the attention output and a gated
 * MLP to its residual row. A final RMS norm and the output matrix give the result, flattened as
 * [steps, outputs].
 */
#include "support/qwen_decoder_reference.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine::test {
namespace {

using Vec = std::vector<double>;

Vec rms(const double* x, std::int64_t n, const std::vector<float>& w, double eps) {
    double ss = 0;
    for (std::int64_t i = 0; i < n; ++i) ss += x[i] * x[i];
    // eps sits inside the square root: y = x / sqrt(mean(x^2) + eps) * w.
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
    Vec y(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) y[i] = x[i] * inv * w[i];
    return y;
}

Vec matvec(const std::vector<float>& w, const Vec& x, std::int64_t out) {
    Vec y(static_cast<std::size_t>(out), 0.0);
    const std::size_t in = x.size();
    for (std::int64_t o = 0; o < out; ++o)
        for (std::size_t i = 0; i < in; ++i) y[o] += static_cast<double>(w[o * in + i]) * x[i];
    return y;
}

// Norm and rotate every head of a [heads * D] row in place.
void norm_and_rotate(Vec& row, std::int64_t heads, std::int64_t d, const std::vector<float>& w, double eps,
                     double theta, std::int32_t position) {
    for (std::int64_t h = 0; h < heads; ++h) {
        double* head = row.data() + h * d;
        const Vec n = rms(head, d, w, eps);
        std::copy(n.begin(), n.end(), head);
        // Half-split rotation: element i pairs with i + d/2 at frequency theta^(-2i/d). With d=12,
        // pair 0 turns by the position itself and pair 5 by position * theta^(-10/12).
        for (std::int64_t i = 0; i < d / 2; ++i) {
            const double angle = position * std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(d));
            const double a = head[i], b = head[i + d / 2];
            head[i] = a * std::cos(angle) - b * std::sin(angle);
            head[i + d / 2] = a * std::sin(angle) + b * std::cos(angle);
        }
    }
}

}  // namespace

std::vector<float> qwen_reference_logits(const QwenReferenceDecoder& m, const std::vector<float>& x,
                                         const std::vector<std::int32_t>& positions) {
    const auto steps = static_cast<std::int64_t>(positions.size());
    // group is the number of query heads sharing one key/value head. For example, 2 heads and 1 kv
    // head give group 2, and heads must divide evenly by kv_heads.
    const std::int64_t d = m.head_dim, group = m.heads / m.kv_heads;
    std::vector<Vec> h(static_cast<std::size_t>(steps));
    for (std::int64_t t = 0; t < steps; ++t) h[t] = Vec(x.begin() + t * m.hidden, x.begin() + (t + 1) * m.hidden);
    for (const QwenReferenceLayer& L : m.layers) {
        std::vector<Vec> q(steps), k(steps), v(steps);
        for (std::int64_t t = 0; t < steps; ++t) {
            const Vec xn = rms(h[t].data(), m.hidden, L.input_norm, m.eps);
            q[t] = matvec(L.q, xn, m.heads * d);
            k[t] = matvec(L.k, xn, m.kv_heads * d);
            v[t] = matvec(L.v, xn, m.kv_heads * d);
            norm_and_rotate(q[t], m.heads, d, L.q_norm, m.eps, m.theta, positions[t]);
            norm_and_rotate(k[t], m.kv_heads, d, L.k_norm, m.eps, m.theta, positions[t]);
        }
        for (std::int64_t t = 0; t < steps; ++t) {
            Vec attention(static_cast<std::size_t>(m.heads * d), 0.0);
            for (std::int64_t head = 0; head < m.heads; ++head) {
                // Consecutive query heads map to the same key/value head: heads 0..group-1 read kv
                // head 0.
                const std::int64_t kv = head / group;
                Vec s(static_cast<std::size_t>(t + 1));
                double top = -std::numeric_limits<double>::infinity();
                for (std::int64_t j = 0; j <= t; ++j) {
                    double dot = 0;
                    for (std::int64_t c = 0; c < d; ++c) dot += q[t][head * d + c] * k[j][kv * d + c];
                    // Limiting j to t makes attention causal. Scores are scaled by 1/sqrt(d).
                    s[j] = dot / std::sqrt(static_cast<double>(d));
                    top = std::max(top, s[j]);
                }
                double sum = 0;
                // Subtracting the largest score before exp keeps the softmax from overflowing. The
                // sum then normalizes the weights.
                for (double& e : s) sum += (e = std::exp(e - top));
                for (std::int64_t j = 0; j <= t; ++j)
                    for (std::int64_t c = 0; c < d; ++c) attention[head * d + c] += s[j] / sum * v[j][kv * d + c];
            }
            const Vec o = matvec(L.o, attention, m.hidden);
            for (std::int64_t i = 0; i < m.hidden; ++i) h[t][i] += o[i];
            const Vec y = rms(h[t].data(), m.hidden, L.post_norm, m.eps);
            const Vec gate = matvec(L.gate, y, m.intermediate), up = matvec(L.up, y, m.intermediate);
            Vec a(static_cast<std::size_t>(m.intermediate));
            // This is SiLU of the gate, multiplied elementwise by the up projection.
            for (std::int64_t i = 0; i < m.intermediate; ++i) a[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
            const Vec down = matvec(L.down, a, m.hidden);
            for (std::int64_t i = 0; i < m.hidden; ++i) h[t][i] += down[i];
        }
    }
    std::vector<float> logits;
    logits.reserve(static_cast<std::size_t>(steps * m.outputs));
    for (std::int64_t t = 0; t < steps; ++t) {
        // The final RMS norm and the output matrix turn each step's residual row into one row of
        // logits.
        const Vec l = matvec(m.output, rms(h[t].data(), m.hidden, m.norm, m.eps), m.outputs);
        for (double value : l) logits.push_back(static_cast<float>(value));
    }
    return logits;
}

}  // namespace engine::test
