/*
 * Computes ZipEnhancer's forward pass with plain nested loops read straight from the named weight
 * map, for the tests. forward runs dense_encoder, then ts_conformer's four encoder blocks, then
 * the phase and mask decoders on the same encoded map. Sequences ([S, B, C]) and feature maps ([C,
 * H, W]) are converted back and forth with to_seq and to_map whenever a block runs along frequency
 * or along time. Every weight lookup goes through get, which throws on a missing name, and sums
 * accumulate in double before being stored as float.
 */
#include "support/zipenhancer_reference.h"

#include "support/nn_reference.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvel_test::zipenhancer::ref {
namespace {

// Throws std::runtime_error naming the tensor when the map lacks it, so a misnamed weight fails at
// once instead of being read as an empty vector.
const NamedWeight& get(const WeightValues& w, const std::string& name) {
    const auto found = w.find(name);
    if (found == w.end()) throw std::runtime_error("reference is missing " + name);
    return found->second;
}

// log(1 + e^x). Above 30, log1p(exp(x)) differs from x by less than 1e-13, so x is returned as is
// and exp never sees a large input.
double softplus(double x) { return x > 30.0 ? x : std::log1p(std::exp(x)); }

// Blends o toward y per channel as o + (y - o) * s[c], where c is i % C because C is the innermost
// dimension. Scale 0 keeps o and 1 takes y; e.g. o = 2, y = 4, s = 0.25 gives 2.5. The scale
// tensor needs at least C entries.
Seq bypass(const WeightValues& w, const Seq& o, const Seq& y, const std::string& scale) {
    const std::vector<float>& s = get(w, scale).values;
    Seq out(o.S, o.B, o.C);
    for (std::size_t i = 0; i < out.v.size(); ++i) {
        out.v[i] = o.v[i] + (y.v[i] - o.v[i]) * s[i % static_cast<std::size_t>(o.C)];
    }
    return out;
}

// Elementwise sum with no shape check; b must hold at least as many values as a.
Seq add(const Seq& a, const Seq& b) {
    Seq out = a;
    for (std::size_t i = 0; i < out.v.size(); ++i) out.v[i] += b.v[i];
    return out;
}

// Attention weights of the four heads, [h][b][i][j].
std::vector<std::vector<double>> attention_weights(const WeightValues& w, const Seq& x, const std::string& n) {
    // in_proj gives 112 columns per position: 0-47 are queries (12 per head), 48-95 are keys, and
    // 96-111 are positional queries (4 per head).
    const Seq p = linear(w, x, n + ".self_attn_weights.in_proj");
    const std::vector<float>& pos = get(w, n + ".self_attn_weights.linear_pos.weight").values;
    const std::int64_t S = x.S, B = x.B;
    // table has 2S - 1 rows of 24 values, one row per relative offset j - i from -(S-1) to S-1.
    const std::vector<double> table = rel_pos_table(S);
    std::vector<std::vector<double>> heads(4, std::vector<double>(static_cast<std::size_t>(B * S * S)));
    for (std::int64_t h = 0; h < 4; ++h) {
        // R[d][offset + S - 1]
        std::vector<double> r(static_cast<std::size_t>(4 * (2 * S - 1)));
        // Projects each offset's 24-value encoding through this head's four rows of linear_pos
        // (rows 4h to 4h+3), giving a 4 by (2S - 1) table.
        for (std::int64_t d = 0; d < 4; ++d) {
            for (std::int64_t o = 0; o < 2 * S - 1; ++o) {
                double sum = 0.0;
                for (int k = 0; k < 24; ++k) {
                    sum += table[static_cast<std::size_t>(o * 24 + k)] *
                           pos[static_cast<std::size_t>((4 * h + d) * 24 + k)];
                }
                r[static_cast<std::size_t>(d * (2 * S - 1) + o)] = sum;
            }
        }
        for (std::int64_t b = 0; b < B; ++b) {
            for (std::int64_t i = 0; i < S; ++i) {
                std::vector<double> logits(static_cast<std::size_t>(S));
                // top tracks the largest logit so that exp(l - top) never exceeds 1; the weights
                // for each i then sum to 1 over j.
                double top = -1e300;
                for (std::int64_t j = 0; j < S; ++j) {
                    // The logit is the query-key dot product plus the positional query dotted with
                    // r at column (j - i) + S - 1; e.g. S = 3, i = 2, j = 0 reads column 0.
                    double l = 0.0;
                    for (int c = 0; c < 12; ++c) l += double(p.at(i, b, 12 * h + c)) * p.at(j, b, 48 + 12 * h + c);
                    for (int d = 0; d < 4; ++d) {
                        l += double(p.at(i, b, 96 + 4 * h + d)) *
                             r[static_cast<std::size_t>(d * (2 * S - 1) + (j - i) + S - 1)];
                    }
                    logits[static_cast<std::size_t>(j)] = l;
                    top = std::max(top, l);
                }
                double sum = 0.0;
                // Each logit is replaced in place by its exponential while sum accumulates them.
                for (double& l : logits) sum += (l = std::exp(l - top));
                for (std::int64_t j = 0; j < S; ++j) {
                    heads[static_cast<std::size_t>(h)][static_cast<std::size_t>((b * S + i) * S + j)] =
                        logits[static_cast<std::size_t>(j)] / sum;
                }
            }
        }
    }
    return heads;
}

// sum_j A[b][i][j] v[j, b, first + c] for c < count.
Seq attend(const std::vector<double>& a, const Seq& v, std::int64_t first, std::int64_t count) {
    // a is one head's [B][S][S] weights, flattened. Output channel c reads v's channel first + c,
    // so a head can work on a slice of a wider v.
    Seq out(v.S, v.B, count);
    for (std::int64_t b = 0; b < v.B; ++b) {
        for (std::int64_t i = 0; i < v.S; ++i) {
            for (std::int64_t c = 0; c < count; ++c) {
                double sum = 0.0;
                for (std::int64_t j = 0; j < v.S; ++j) {
                    sum += a[static_cast<std::size_t>((b * v.S + i) * v.S + j)] * v.at(j, b, first + c);
                }
                out.at(i, b, c) = static_cast<float>(sum);
            }
        }
    }
    return out;
}

// in_proj gives 144 channels in three blocks of 48. The tanh of block 0 gates block 1 to form the
// values, these are mixed with head 0's weights, and block 2 multiplies the result before
// out_proj.
Seq nonlin_attention(const WeightValues& w, const Seq& x, const std::vector<double>& a, const std::string& n) {
    const Seq z = linear(w, x, n + ".nonlin_attention.in_proj");
    Seq v(x.S, x.B, 48);
    for (std::int64_t s = 0; s < x.S; ++s)
        for (std::int64_t b = 0; b < x.B; ++b)
            for (int c = 0; c < 48; ++c) v.at(s, b, c) = z.at(s, b, 48 + c) * std::tanh(z.at(s, b, c));
    Seq o = attend(a, v, 0, 48);
    for (std::int64_t s = 0; s < x.S; ++s)
        for (std::int64_t b = 0; b < x.B; ++b)
            for (int c = 0; c < 48; ++c) o.at(s, b, c) *= z.at(s, b, 96 + c);
    return linear(w, o, n + ".nonlin_attention.out_proj");
}

// in_proj gives 32 channels, 8 per head. Head h attends over channels 8h to 8h+7 with its own
// weights, and the four outputs are written back side by side before out_proj.
Seq self_attention(const WeightValues& w, const Seq& x, const std::vector<std::vector<double>>& a,
                   const std::string& prefix) {
    const Seq v = linear(w, x, prefix + ".in_proj");
    Seq o(x.S, x.B, 32);
    for (int h = 0; h < 4; ++h) {
        const Seq head = attend(a[static_cast<std::size_t>(h)], v, 8 * h, 8);
        for (std::int64_t s = 0; s < x.S; ++s)
            for (std::int64_t b = 0; b < x.B; ++b)
                for (int c = 0; c < 8; ++c) o.at(s, b, 8 * h + c) = head.at(s, b, c);
    }
    return linear(w, o, prefix + ".out_proj");
}

Seq conv_module(const WeightValues& w, const Seq& x, const std::string& prefix) {
    const Seq g = linear(w, x, prefix + ".in_proj");
    // The first 64 in_proj channels are gated by the sigmoid of the last 64, as g / (1 + e^-gate).
    Seq u(x.S, x.B, 64);
    for (std::int64_t s = 0; s < x.S; ++s)
        for (std::int64_t b = 0; b < x.B; ++b)
            for (int c = 0; c < 64; ++c) u.at(s, b, c) = g.at(s, b, c) / (1.0f + std::exp(-g.at(s, b, 64 + c)));
    const std::vector<float>& k = get(w, prefix + ".depthwise_conv.weight").values;
    const std::vector<float>& kb = get(w, prefix + ".depthwise_conv.bias").values;
    Seq y(x.S, x.B, 64);
    for (std::int64_t s = 0; s < x.S; ++s)
        for (std::int64_t b = 0; b < x.B; ++b)
            for (int c = 0; c < 64; ++c) {
                double sum = kb[static_cast<std::size_t>(c)];
                // Taps t = 0 to 14 read positions s - 7 to s + 7. Sources outside the sequence are
                // skipped, which acts as zero padding; e.g. at s = 0 only t >= 7 contribute.
                for (int t = 0; t < 15; ++t) {
                    const std::int64_t src = s + t - 7;
                    if (src >= 0 && src < x.S) sum += double(k[static_cast<std::size_t>(c * 15 + t)]) * u.at(src, b, c);
                }
                y.at(s, b, c) = swoosh_r(static_cast<float>(sum));
            }
    return linear(w, y, prefix + ".out_proj");
}

// in_proj, then swoosh_l in place, then out_proj. The hidden width comes from the in_proj weight
// shape (192, 256 or 320 in make_weights).
Seq feed_forward(const WeightValues& w, const Seq& x, const std::string& prefix) {
    Seq h = linear(w, x, prefix + ".in_proj");
    for (float& v : h.v) v = swoosh_l(v);
    return linear(w, h, prefix + ".out_proj");
}

// [1, 64, T, F] as a sequence along frequency (S = F) or time (S = T).
Seq to_seq(const Map& m, bool along_time) {
    // A Map's H is time and its W is frequency. Along time, S = T and B = F, so each frequency bin
    // is its own sequence; otherwise S = F and B = T. Channels stay innermost.
    Seq s(along_time ? m.H : m.W, along_time ? m.W : m.H, m.C);
    for (std::int64_t c = 0; c < m.C; ++c)
        for (std::int64_t t = 0; t < m.H; ++t)
            for (std::int64_t f = 0; f < m.W; ++f) {
                if (along_time)
                    s.at(t, f, c) = m.at(c, t, f);
                else
                    s.at(f, t, c) = m.at(c, t, f);
            }
    return s;
}

// Inverse of to_seq for the same flag. The flag must match the one used to build s, or time and
// frequency swap.
Map to_map(const Seq& s, bool along_time) {
    Map m(s.C, along_time ? s.S : s.B, along_time ? s.B : s.S);
    for (std::int64_t c = 0; c < m.C; ++c)
        for (std::int64_t t = 0; t < m.H; ++t)
            for (std::int64_t f = 0; f < m.W; ++f) m.at(c, t, f) = along_time ? s.at(t, f, c) : s.at(f, t, c);
    return m;
}

// Exchanges the S and B axes, so a sequence along time becomes one along frequency without going
// through a Map.
Seq swap_sb(const Seq& x) {
    Seq out(x.B, x.S, x.C);
    for (std::int64_t s = 0; s < x.S; ++s)
        for (std::int64_t b = 0; b < x.B; ++b)
            for (std::int64_t c = 0; c < x.C; ++c) out.at(b, s, c) = x.at(s, b, c);
    return out;
}

// Runs one zipformer layer across frequency (each time frame a sequence), then one across time
// (each bin a sequence). Each is blended with its own input by its own bypass scale, and the
// to_map/to_seq round trip between them re-lays the data.
Map tf_block(const WeightValues& w, const Map& x, const std::string& p) {
    Seq u = to_seq(x, false);
    u = bypass(w, u, zipformer_layer(w, u, p + ".f_layers.0"), p + ".bypass_layers.0.bypass_scale");
    Seq v = to_seq(to_map(u, false), true);
    v = bypass(w, v, zipformer_layer(w, v, p + ".t_layers.0"), p + ".bypass_layers.1.bypass_scale");
    return to_map(v, true);
}

// Shrinks time and then frequency with downsample (two-entry biases give factor 2) and runs
// tf_block at the reduced size. Each step is then repeated twice to restore the original H and W;
// e.g. T = 5 shrinks to 3 and comes back as steps 0, 0, 1, 1, 2.
Map downsampled_tf_block(const WeightValues& w, const Map& x, const std::string& p) {
    const Seq u = to_seq(x, true);  // [T, F, 64]
    const Seq dt = downsample(u, get(w, p + ".downsample_t.bias").values);
    const Seq df = downsample(swap_sb(dt), get(w, p + ".downsample_f.bias").values);  // [F', T', 64]
    const Map e = tf_block(w, to_map(df, false), p + ".encoder");
    const Seq upf = upsample(to_seq(e, false), 2, x.W);  // [F, T', 64]
    const Seq up = upsample(swap_sb(upf), 2, x.H);       // [T, F, 64]
    // The bypass mixes the full-size input sequence u with the upsampled one, so the output keeps
    // the input's shape.
    return to_map(bypass(w, u, up, p + ".out_combiner.bypass_scale"), true);
}

// Direct convolution (stride 1 in time), accumulated per output plane in double.
Map conv2d(const WeightValues& w, const Map& x, const std::string& name, int ph, int pw, int sw, int dh) {
    const NamedWeight& k = get(w, name + ".weight");
    const std::vector<float>& b = get(w, name + ".bias").values;
    const std::int64_t oc = k.shape[0], ic = k.shape[1], kh = k.shape[2], kw = k.shape[3];
    // Height uses padding ph on both sides, dilation dh and stride 1, so oh = H + 2ph - dh(kh -
    // 1). Width uses stride sw and no dilation, so ow = (W + 2pw - kw) / sw + 1; e.g. W = 201, pw
    // = 1, kw = 3, sw = 2 gives 101.
    const std::int64_t oh = x.H + 2 * ph - dh * (kh - 1);
    const std::int64_t ow = (x.W + 2 * pw - kw) / sw + 1;
    Map out(oc, oh, ow);
    std::vector<double> acc(static_cast<std::size_t>(oh * ow));
    for (std::int64_t o = 0; o < oc; ++o) {
        // acc starts at the bias and sums over input channels and kernel taps. Rows and columns
        // that land in the padding are skipped, which acts as zeros.
        std::fill(acc.begin(), acc.end(), double(b[static_cast<std::size_t>(o)]));
        for (std::int64_t i = 0; i < ic; ++i) {
            const float* plane = x.v.data() + i * x.H * x.W;
            for (std::int64_t r = 0; r < kh; ++r) {
                for (std::int64_t c = 0; c < kw; ++c) {
                    const double wt = k.values[static_cast<std::size_t>(((o * ic + i) * kh + r) * kw + c)];
                    for (std::int64_t y = 0; y < oh; ++y) {
                        const std::int64_t sy = y - ph + r * dh;
                        if (sy < 0 || sy >= x.H) continue;
                        const float* row = plane + sy * x.W;
                        double* dst = acc.data() + y * ow;
                        for (std::int64_t xo = 0; xo < ow; ++xo) {
                            const std::int64_t sx = xo * sw - pw + c;
                            if (sx >= 0 && sx < x.W) dst[xo] += wt * row[sx];
                        }
                    }
                }
            }
        }
        for (std::int64_t j = 0; j < oh * ow; ++j)
            out.v[static_cast<std::size_t>(o * oh * ow + j)] = static_cast<float>(acc[static_cast<std::size_t>(j)]);
    }
    return out;
}

// Four stages with dilation 1, 2, 4, 8. Each pads its input by d rows in time and one column on
// each side in frequency, so the 2x3 kernel with dilation d keeps H and W: H + d - d(2 - 1) = H.
// Each stage output is placed in front of all earlier features, so stage i sees 64(i + 1)
// channels. Only the last stage's 64 channels are returned.
Map dense_block(const WeightValues& w, const Map& x, const std::string& prefix) {
    Map skip = x, y;
    for (int i = 0; i < 4; ++i) {
        const int d = 1 << i;
        const std::string q = prefix + ".dense_block." + std::to_string(i);
        Map padded(skip.C, skip.H + d, skip.W + 2);
        padded.v = korvel_test::ref::pad2d(skip.v, skip.C, skip.H, skip.W, 1, 1, d, 0);
        y = instance_norm_prelu(w, conv2d(w, padded, q + ".1", 0, 0, 1, d), q + ".2", q + ".3");
        Map joined(y.C + skip.C, y.H, y.W);
        std::copy(y.v.begin(), y.v.end(), joined.v.begin());
        std::copy(skip.v.begin(), skip.v.end(), joined.v.begin() + static_cast<std::ptrdiff_t>(y.v.size()));
        skip = std::move(joined);
    }
    return y;
}

// Interleaves channel pairs into width: channels 2c and 2c+1 become columns 2x and 2x+1 of channel
// c. For example, 128 channels of width 101 become 64 channels of width 202.
Map subpixel(const Map& y) {
    Map out(y.C / 2, y.H, 2 * y.W);
    for (std::int64_t c = 0; c < out.C; ++c)
        for (std::int64_t h = 0; h < y.H; ++h)
            for (std::int64_t x = 0; x < y.W; ++x)
                for (int r = 0; r < 2; ++r) out.at(c, h, 2 * x + r) = y.at(2 * c + r, h, x);
    return out;
}

// A dense block, then a 1x3 convolution padded by one column to 128 channels, then subpixel to 64
// channels at double width, then instance norm and PReLU.
Map decoder_stem(const WeightValues& w, const Map& features, const std::string& prefix, const std::string& conv,
                 const std::string& norm, const std::string& prelu) {
    const Map x = dense_block(w, features, prefix + ".dense_block");
    return instance_norm_prelu(w, subpixel(conv2d(w, x, conv, 0, 1, 1, 1)), norm, prelu);
}

}  // namespace

// softplus is evaluated in double and only the final result is rounded to float.
float swoosh_r(float x) { return static_cast<float>(softplus(double(x) - 1.0) - 0.08 * x - 0.313261687); }
float swoosh_l(float x) { return static_cast<float>(softplus(double(x) - 4.0) - 0.08 * x - 0.035); }

// Applies a [out, in] weight and a bias to each of the S*B rows. Rows are indexed with the
// weight's in size rather than x.C, so the two must be equal.
Seq linear(const WeightValues& w, const Seq& x, const std::string& name) {
    const NamedWeight& k = get(w, name + ".weight");
    const std::vector<float>& b = get(w, name + ".bias").values;
    const std::int64_t out_features = k.shape[0], in = k.shape[1];
    Seq out(x.S, x.B, out_features);
    for (std::int64_t r = 0; r < x.S * x.B; ++r)
        for (std::int64_t o = 0; o < out_features; ++o) {
            double sum = b[static_cast<std::size_t>(o)];
            for (std::int64_t i = 0; i < in; ++i)
                sum +=
                    double(k.values[static_cast<std::size_t>(o * in + i)]) * x.v[static_cast<std::size_t>(r * in + i)];
            out.v[static_cast<std::size_t>(r * out_features + o)] = static_cast<float>(sum);
        }
    return out;
}

// At each position, divides by the root mean square of (x - bias) over the channels and multiplies
// by exp(log_scale); the bias only enters the RMS. E.g. C = 2, x = (3, 4), bias 0, log_scale 0
// gives rms ≈ 3.536 and an output of about (0.849, 1.131).
Seq bias_norm(const WeightValues& w, const Seq& x, const std::string& layer) {
    const std::vector<float>& bias = get(w, layer + ".norm.bias").values;
    const double scale = std::exp(double(get(w, layer + ".norm.log_scale").values[0]));
    Seq out = x;
    for (std::int64_t r = 0; r < x.S * x.B; ++r) {
        double sum = 0.0;
        for (std::int64_t c = 0; c < x.C; ++c) {
            const double d = double(x.v[static_cast<std::size_t>(r * x.C + c)]) - bias[static_cast<std::size_t>(c)];
            sum += d * d;
        }
        const double rms = std::sqrt(sum / double(x.C));
        for (std::int64_t c = 0; c < x.C; ++c) {
            float& v = out.v[static_cast<std::size_t>(r * x.C + c)];
            v = static_cast<float>(double(v) / rms * scale);
        }
    }
    return out;
}

// Normalises each channel over its H*W plane using population variance and epsilon 1e-5. It then
// applies the per-channel weight and bias, and finally PReLU with a per-channel slope on negative
// values.
Map instance_norm_prelu(const WeightValues& w, const Map& x, const std::string& norm, const std::string& prelu) {
    const std::vector<float>& g = get(w, norm + ".weight").values;
    const std::vector<float>& b = get(w, norm + ".bias").values;
    const std::vector<float>& a = get(w, prelu + ".weight").values;
    Map out = x;
    const std::int64_t plane = x.H * x.W;
    for (std::int64_t c = 0; c < x.C; ++c) {
        double mean = 0.0, var = 0.0;
        for (std::int64_t i = 0; i < plane; ++i) mean += x.v[static_cast<std::size_t>(c * plane + i)];
        mean /= double(plane);
        for (std::int64_t i = 0; i < plane; ++i) {
            const double d = x.v[static_cast<std::size_t>(c * plane + i)] - mean;
            var += d * d;
        }
        var /= double(plane);
        for (std::int64_t i = 0; i < plane; ++i) {
            float& v = out.v[static_cast<std::size_t>(c * plane + i)];
            const double y =
                (v - mean) / std::sqrt(var + 1e-5) * g[static_cast<std::size_t>(c)] + b[static_cast<std::size_t>(c)];
            v = static_cast<float>(y > 0.0 ? y : a[static_cast<std::size_t>(c)] * y);
        }
    }
    return out;
}

// The softmax of the bias gives k weights, and output step o is the weighted sum of inputs o*k to
// o*k + k - 1, with positions past the end clamped to the last input. The output length is ceil(S
// / k); e.g. S = 5, k = 2 gives 3 steps, the last reading index 4 twice.
Seq downsample(const Seq& x, const std::vector<float>& bias) {
    const std::int64_t k = static_cast<std::int64_t>(bias.size());
    double top = *std::max_element(bias.begin(), bias.end()), sum = 0.0;
    std::vector<double> wts;
    for (float b : bias) sum += wts.emplace_back(std::exp(double(b) - top));
    for (double& v : wts) v /= sum;
    Seq out((x.S + k - 1) / k, x.B, x.C);
    for (std::int64_t o = 0; o < out.S; ++o)
        for (std::int64_t b = 0; b < x.B; ++b)
            for (std::int64_t c = 0; c < x.C; ++c) {
                double acc = 0.0;
                for (std::int64_t j = 0; j < k; ++j)
                    acc += wts[static_cast<std::size_t>(j)] * x.at(std::min(o * k + j, x.S - 1), b, c);
                out.at(o, b, c) = static_cast<float>(acc);
            }
    return out;
}

// Repeats each step factor times, truncated or extended to target. target must be at most factor *
// x.S, or the last reads run past x.
Seq upsample(const Seq& x, std::int64_t factor, std::int64_t target) {
    Seq out(target, x.B, x.C);
    for (std::int64_t s = 0; s < target; ++s)
        for (std::int64_t b = 0; b < x.B; ++b)
            for (std::int64_t c = 0; c < x.C; ++c) out.at(s, b, c) = x.at(s / factor, b, c);
    return out;
}

// Row j holds offset c = j - (steps - 1), compressed logarithmically, scaled and turned into an
// angle a by atan. The row stores cos and sin of a, 2a, ..., 12a in alternating slots and a
// constant 1 in slot 23. Offset 0 gives a = 0, so its row is cosines of 1 and sines of 0.
std::vector<double> rel_pos_table(std::int64_t steps) {
    const double length = std::sqrt(24.0), pi = std::acos(-1.0);
    std::vector<double> table(static_cast<std::size_t>((2 * steps - 1) * 24));
    for (std::int64_t j = 0; j < 2 * steps - 1; ++j) {
        const double c = double(j - (steps - 1));
        const double sign = c > 0 ? 1.0 : (c < 0 ? -1.0 : 0.0);
        const double a = std::atan(sign * length * std::log((std::fabs(c) + length) / length) / (24.0 / (2.0 * pi)));
        for (int f = 0; f < 12; ++f) {
            table[static_cast<std::size_t>(j * 24 + 2 * f)] = std::cos((f + 1) * a);
            table[static_cast<std::size_t>(j * 24 + 2 * f + 1)] = std::sin((f + 1) * a);
        }
        table[static_cast<std::size_t>(j * 24 + 23)] = 1.0;
    }
    return table;
}

// The attention weights are computed once from the layer input and reused by nonlin_attention
// (head 0) and by both self_attention passes. Each sub-block adds a residual. bypass_mid pulls the
// halfway result back toward the input, and the bias_norm output is blended with the input again.
Seq zipformer_layer(const WeightValues& w, const Seq& input, const std::string& n) {
    const auto a = attention_weights(w, input, n);
    Seq x = add(input, feed_forward(w, input, n + ".feed_forward1"));
    x = add(x, nonlin_attention(w, x, a[0], n));
    x = add(x, self_attention(w, x, a, n + ".self_attn1"));
    x = add(x, conv_module(w, x, n + ".conv_module1"));
    x = add(x, feed_forward(w, x, n + ".feed_forward2"));
    x = bypass(w, input, x, n + ".bypass_mid.bypass_scale");
    x = add(x, self_attention(w, x, a, n + ".self_attn2"));
    x = add(x, conv_module(w, x, n + ".conv_module2"));
    x = add(x, feed_forward(w, x, n + ".feed_forward3"));
    return bypass(w, input, bias_norm(w, x, n), n + ".bypass.bypass_scale");
}

// Four TF blocks. The middle two work at half the time and frequency resolution and then restore
// the size, so the output shape equals the input shape.
Map ts_conformer(const WeightValues& w, const Map& x) {
    Map y = tf_block(w, x, "TSConformer.encoders.0");
    y = downsampled_tf_block(w, y, "TSConformer.encoders.1");
    y = downsampled_tf_block(w, y, "TSConformer.encoders.2");
    return tf_block(w, y, "TSConformer.encoders.3");
}

// A 1x1 convolution lifts the 2 input channels to 64 and the dense block refines them. A 1x3
// convolution with stride 2 and one column of padding then halves the width; e.g. 201 bins become
// 101.
Map dense_encoder(const WeightValues& w, const Map& input) {
    Map x = conv2d(w, input, "dense_encoder.dense_conv_1.0", 0, 0, 1, 1);
    x = instance_norm_prelu(w, x, "dense_encoder.dense_conv_1.1", "dense_encoder.dense_conv_1.2");
    x = dense_block(w, x, "dense_encoder.dense_block");
    x = conv2d(w, x, "dense_encoder.dense_conv_2.0", 0, 1, 2, 1);
    return instance_norm_prelu(w, x, "dense_encoder.dense_conv_2.1", "dense_encoder.dense_conv_2.2");
}

// The final 1x2 convolution without padding takes width 202 down to 201 in one channel, and
// negative values are then clamped to zero.
Map mask_decoder(const WeightValues& w, const Map& features) {
    const Map x = decoder_stem(w, features, "mask_decoder", "mask_decoder.mask_conv.0.conv1",
                               "mask_decoder.mask_conv.1", "mask_decoder.mask_conv.2");
    Map out = conv2d(w, x, "mask_decoder.mask_conv.3", 0, 0, 1, 1);
    for (float& v : out.v) v = std::max(v, 0.0f);
    return out;
}

// Uses the same stem with its own weights, then two separate 1x2 convolutions give real and
// imaginary planes of the mask's size.
std::pair<Map, Map> phase_decoder(const WeightValues& w, const Map& features) {
    const Map x = decoder_stem(w, features, "phase_decoder", "phase_decoder.phase_conv.0.conv1",
                               "phase_decoder.phase_conv.1", "phase_decoder.phase_conv.2");
    return {conv2d(w, x, "phase_decoder.phase_conv_r", 0, 0, 1, 1),
            conv2d(w, x, "phase_decoder.phase_conv_i", 0, 0, 1, 1)};
}

// The encoded map feeds both decoders: the phase decoder runs first, and the mask decoder runs
// inside the returned initializer.
Outputs forward(const WeightValues& w, const Map& input) {
    const Map encoded = ts_conformer(w, dense_encoder(w, input));
    auto [real, imag] = phase_decoder(w, encoded);
    return Outputs{mask_decoder(w, encoded), std::move(real), std::move(imag)};
}

}  // namespace korvel_test::zipenhancer::ref
