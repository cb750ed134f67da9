/*
 * Computes the audio encoder output with plain loops, so it can serve as an independent check on
 * the graph implementation. encoder() cuts the mel features into chunks of 2·n_window frames and
 * passes each chunk through three convolutions with GELU. It then flattens the result
 * channel-major, projects it to the token width, adds positions and appends the chunk's kept
 * tokens to one packed buffer. Every transformer layer then works on that buffer, followed by
 * ln_post and the two projector linears. All weights arrive only through the TensorReader callback
 * under the tower, proj1 and proj2 name prefixes. The helpers accumulate in double on row-major
 * buffers and store the results as float.
 */
#pragma once
// Plain-loop references of the Qwen3 ASR audio encoder, written from the
// model's description and independent of the graph code: 100-frame chunks,
// three 3×3 stride-2 convolutions with exact GELU, channel-major tokens with
// sinusoid positions restarting in every chunk, the padded tokens of a short
// last chunk dropped, pre-norm layers attending only inside fixed windows of
// tokens, the final norm and the two-layer projector.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/nn_reference.h"

namespace engine::models::qwen3_asr::testref {

// mels is the feature row count, hidden the convolution channel count, width the token width, ffn
// the feed-forward width, and output the projector's output width. A chunk is 2·n_window frames
// (100 by default), and the attention window is n_window_infer / chunk times the largest per-chunk
// token count.
struct EncoderShape {
    std::int64_t mels = 0, hidden = 0, width = 0, heads = 0, ffn = 0, output = 0, layers = 0;
    std::int64_t n_window = 50, n_window_infer = 100;
};

// Reads a tensor's values by name (rounded as stored).
using TensorReader = std::function<std::vector<float>(const std::string&)>;

// This is the exact erf form of GELU, not the tanh approximation.
inline double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// y[r, o] = sum_i x[r, i] w[o, i] + b[o].
inline std::vector<float> linear(const std::vector<float>& x, std::int64_t rows, std::int64_t in,
                                 const std::vector<float>& w, std::int64_t out, const std::vector<float>* b) {
    // x is rows×in and w is out×in, both row-major. b may be null for no bias. Each sum runs in
    // double before being rounded to float.
    std::vector<float> y(static_cast<std::size_t>(rows * out));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t o = 0; o < out; ++o) {
            double acc = b != nullptr ? (*b)[static_cast<std::size_t>(o)] : 0.0;
            for (std::int64_t i = 0; i < in; ++i)
                acc += double(x[static_cast<std::size_t>(r * in + i)]) * w[static_cast<std::size_t>(o * in + i)];
            y[static_cast<std::size_t>(r * out + o)] = static_cast<float>(acc);
        }
    }
    return y;
}

inline void layer_norm(std::vector<float>& x, std::int64_t rows, std::int64_t width, const std::vector<float>& g,
                       const std::vector<float>& b) {
    // Normalizes each row in place with the population variance (dividing by width) and epsilon
    // 1e-5, then applies gain g and bias b.
    for (std::int64_t r = 0; r < rows; ++r) {
        float* row = x.data() + r * width;
        double mean = 0.0, var = 0.0;
        for (std::int64_t i = 0; i < width; ++i) mean += row[i];
        mean /= double(width);
        for (std::int64_t i = 0; i < width; ++i) var += (row[i] - mean) * (row[i] - mean);
        var /= double(width);
        const double inv = 1.0 / std::sqrt(var + 1e-5);
        for (std::int64_t i = 0; i < width; ++i)
            row[i] = static_cast<float>((row[i] - mean) * inv * g[static_cast<std::size_t>(i)] +
                                        b[static_cast<std::size_t>(i)]);
    }
}

inline void apply_gelu(std::vector<float>& x) {
    for (float& v : x) v = static_cast<float>(gelu(v));
}

// Three stride-2 halvings of a 100-frame chunk give 13 tokens (100→50→25→13), and a shorter
// remainder r gives ceil(r/8). For example, 250 frames give 2·13 + (50+7)/8 = 33 tokens.
inline std::int64_t token_count(std::int64_t frames) { return 13 * (frames / 100) + (frames % 100 + 7) / 8; }

// Row p: sin(p · 10000^(-j / (half - 1))) for j < half, then the cosines.
inline std::vector<float> sinusoids(std::int64_t length, std::int64_t channels) {
    // The exponent divides by half − 1, so the last sine column reaches 10000^-1. With an odd
    // channel count, the last column stays zero.
    const std::int64_t half = channels / 2;
    std::vector<float> table(static_cast<std::size_t>(length * channels));
    for (std::int64_t p = 0; p < length; ++p) {
        for (std::int64_t j = 0; j < half; ++j) {
            const double angle = double(p) * std::pow(10000.0, -double(j) / double(half - 1));
            table[static_cast<std::size_t>(p * channels + j)] = static_cast<float>(std::sin(angle));
            table[static_cast<std::size_t>(p * channels + half + j)] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

// features: mels rows of frames values -> tokens rows of output values.
inline std::vector<float> encoder(const std::vector<float>& features, std::int64_t frames, const EncoderShape& s,
                                  const std::string& tower, const std::string& proj1, const std::string& proj2,
                                  const TensorReader& read) {
    const std::int64_t chunk = 2 * s.n_window;
    // Every chunk is zero-padded to this width, including a short last chunk; input shorter than
    // one chunk uses its own length.
    const std::int64_t widest = std::min(chunk, frames);
    // Each convolution maps a height h to ceil(h/2), so for example 128 mels become 16 rows after
    // three convolutions.
    const std::int64_t rows = (((s.mels + 1) / 2 + 1) / 2 + 1) / 2;
    const std::int64_t conv_width = s.hidden * rows;
    // Positions are indexed by a token's place inside its chunk, so a chunk's kept tokens must not
    // exceed these 64 rows.
    const std::vector<float> positions = sinusoids(64, s.width);
    const auto w1 = read(tower + ".conv2d1.weight"), b1 = read(tower + ".conv2d1.bias");
    const auto w2 = read(tower + ".conv2d2.weight"), b2 = read(tower + ".conv2d2.bias");
    const auto w3 = read(tower + ".conv2d3.weight"), b3 = read(tower + ".conv2d3.bias");
    // conv_out has no bias read, so the projection below passes nullptr.
    const auto w_out = read(tower + ".conv_out.weight");

    std::vector<float> x;  // packed tokens, width values each
    // Holds the kept token count of each chunk; its maximum sets the attention window.
    std::vector<std::int64_t> chunk_tokens;
    for (std::int64_t start = 0; start < frames; start += chunk) {
        const std::int64_t length = std::min(chunk, frames - start);
        // features is mels rows by frames columns; this copies the chunk's columns into the left
        // of a zero-filled mels×widest plane.
        std::vector<float> plane(static_cast<std::size_t>(s.mels * widest), 0.0f);
        for (std::int64_t m = 0; m < s.mels; ++m)
            for (std::int64_t t = 0; t < length; ++t)
                plane[static_cast<std::size_t>(m * widest + t)] =
                    features[static_cast<std::size_t>(m * frames + start + t)];
        std::int64_t h = s.mels, w = widest, c = 1;
        std::vector<float> y = plane;
        for (const auto* conv : {&w1, &w2, &w3}) {
            const auto* bias = conv == &w1 ? &b1 : conv == &w2 ? &b2 : &b3;
            y = korvel_test::ref::conv2d(y, 1, c, h, w, *conv, s.hidden, 3, 3, bias, 2, 2, 1, 1, 1, 1);
            apply_gelu(y);
            c = s.hidden;
            // h and w follow the ceil halving, and the flattening below relies on them to index y
            // laid out as [channel][row][column].
            h = (h + 1) / 2;
            w = (w + 1) / 2;
        }
        // Only the tokens the real frames produce are kept. For example, a 30-frame last chunk
        // padded to 100 yields 13 columns but keeps (30+7)/8 = 4.
        const std::int64_t keep = token_count(length);
        chunk_tokens.push_back(keep);
        std::vector<float> flat(static_cast<std::size_t>(keep * conv_width));
        // Token t gathers column t from every channel's feature rows, channel-major, at ch·rows +
        // f; after the loop h equals rows.
        for (std::int64_t t = 0; t < keep; ++t)
            for (std::int64_t ch = 0; ch < s.hidden; ++ch)
                for (std::int64_t f = 0; f < rows; ++f)
                    flat[static_cast<std::size_t>(t * conv_width + ch * rows + f)] =
                        y[static_cast<std::size_t>((ch * h + f) * w + t)];
        std::vector<float> tokens = linear(flat, keep, conv_width, w_out, s.width, nullptr);
        // Positions start again from row 0 in every chunk.
        for (std::int64_t t = 0; t < keep; ++t)
            for (std::int64_t i = 0; i < s.width; ++i)
                tokens[static_cast<std::size_t>(t * s.width + i)] +=
                    positions[static_cast<std::size_t>(t * s.width + i)];
        x.insert(x.end(), tokens.begin(), tokens.end());
    }
    const std::int64_t total = static_cast<std::int64_t>(x.size()) / s.width;
    // With the defaults this is (100/100)·13 = 13 tokens; with n_window_infer 400 it would be 4·13
    // = 52. The windows are fixed blocks counted from token 0 of the packed buffer.
    const std::int64_t window =
        (s.n_window_infer / chunk) * *std::max_element(chunk_tokens.begin(), chunk_tokens.end());
    const std::int64_t head_dim = s.width / s.heads;

    for (std::int64_t l = 0; l < s.layers; ++l) {
        const std::string p = tower + ".layers." + std::to_string(l);
        // This is the pre-norm arrangement: h is a normalized copy, and x keeps the residual
        // stream.
        std::vector<float> h = x;
        layer_norm(h, total, s.width, read(p + ".self_attn_layer_norm.weight"), read(p + ".self_attn_layer_norm.bias"));
        const auto qb = read(p + ".self_attn.q_proj.bias"), kb = read(p + ".self_attn.k_proj.bias"),
                   vb = read(p + ".self_attn.v_proj.bias"), ob = read(p + ".self_attn.out_proj.bias");
        const auto q = linear(h, total, s.width, read(p + ".self_attn.q_proj.weight"), s.width, &qb);
        const auto k = linear(h, total, s.width, read(p + ".self_attn.k_proj.weight"), s.width, &kb);
        const auto v = linear(h, total, s.width, read(p + ".self_attn.v_proj.weight"), s.width, &vb);
        std::vector<float> attended(x.size());
        for (std::int64_t i = 0; i < total; ++i) {
            // Token i attends only inside the block [lo, hi) that contains it; the last block may
            // be shorter.
            const std::int64_t lo = (i / window) * window, hi = std::min(lo + window, total);
            for (std::int64_t hd = 0; hd < s.heads; ++hd) {
                std::vector<double> score(static_cast<std::size_t>(hi - lo));
                // Subtracting the largest score before exponentiating keeps exp from overflowing
                // without changing the softmax.
                double peak = -1e300;
                for (std::int64_t j = lo; j < hi; ++j) {
                    double dot = 0.0;
                    for (std::int64_t e = 0; e < head_dim; ++e)
                        dot += double(q[static_cast<std::size_t>(i * s.width + hd * head_dim + e)]) *
                               k[static_cast<std::size_t>(j * s.width + hd * head_dim + e)];
                    score[static_cast<std::size_t>(j - lo)] = dot / std::sqrt(double(head_dim));
                    peak = std::max(peak, score[static_cast<std::size_t>(j - lo)]);
                }
                double sum = 0.0;
                // Exponentiates the scores in place and sums them; each output value is then
                // divided by that sum.
                for (double& e : score) sum += (e = std::exp(e - peak));
                for (std::int64_t e = 0; e < head_dim; ++e) {
                    double acc = 0.0;
                    for (std::int64_t j = lo; j < hi; ++j)
                        acc += score[static_cast<std::size_t>(j - lo)] *
                               v[static_cast<std::size_t>(j * s.width + hd * head_dim + e)];
                    attended[static_cast<std::size_t>(i * s.width + hd * head_dim + e)] = static_cast<float>(acc / sum);
                }
            }
        }
        const auto out = linear(attended, total, s.width, read(p + ".self_attn.out_proj.weight"), s.width, &ob);
        // Residual add of the attention output; the feed-forward half below repeats the pattern
        // with its own norm.
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
        h = x;
        layer_norm(h, total, s.width, read(p + ".final_layer_norm.weight"), read(p + ".final_layer_norm.bias"));
        const auto b_fc1 = read(p + ".fc1.bias"), b_fc2 = read(p + ".fc2.bias");
        auto up = linear(h, total, s.width, read(p + ".fc1.weight"), s.ffn, &b_fc1);
        apply_gelu(up);
        const auto down = linear(up, total, s.ffn, read(p + ".fc2.weight"), s.width, &b_fc2);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += down[i];
    }
    // The final norm is applied in place to the residual stream after the last layer.
    layer_norm(x, total, s.width, read(tower + ".ln_post.weight"), read(tower + ".ln_post.bias"));
    const auto pb1 = read(proj1 + ".bias"), pb2 = read(proj2 + ".bias");
    // The projector maps width to width, applies GELU, then maps to the output width.
    auto y = linear(x, total, s.width, read(proj1 + ".weight"), s.width, &pb1);
    apply_gelu(y);
    return linear(y, total, s.width, read(proj2 + ".weight"), s.output, &pb2);
}

}  // namespace engine::models::qwen3_asr::testref
