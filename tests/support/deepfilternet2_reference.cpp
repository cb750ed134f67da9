/*
 * Computes DeepFilterNet2 outputs and input features with direct double-precision loops.
 * Activations pass between convolution blocks as Map and through grouped linears, GRUs and heads
 * as Seq, with flatten and a manual reshape converting between the two. reference_forward runs the
 * encoder, then the ERB decoder, then the DF decoder, reading tensors by the names make_weights
 * produces. reference_features needs no weights.
 */
#include "support/deepfilternet2_reference.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

namespace korvel_test::dfn2 {
namespace {

// [C][T][F]
struct Map {
    std::int64_t C = 0, T = 0, F = 0;
    std::vector<double> v;
    // Storage is one zero-filled row-major vector; entry (c, t, f) sits at (c * T + t) * F + f.
    Map(std::int64_t c, std::int64_t t, std::int64_t f) : C(c), T(t), F(f), v(static_cast<size_t>(c * t * f), 0.0) {}
    double& at(std::int64_t c, std::int64_t t, std::int64_t f) { return v[static_cast<size_t>((c * T + t) * F + f)]; }
    double get(std::int64_t c, std::int64_t t, std::int64_t f) const {
        return v[static_cast<size_t>((c * T + t) * F + f)];
    }
};

// [T][D]
struct Seq {
    std::int64_t T = 0, D = 0;
    std::vector<double> v;
    // Entry (t, d) sits at t * D + d in one zero-filled vector.
    Seq(std::int64_t t, std::int64_t d) : T(t), D(d), v(static_cast<size_t>(t * d), 0.0) {}
    double& at(std::int64_t t, std::int64_t d) { return v[static_cast<size_t>(t * D + d)]; }
    double get(std::int64_t t, std::int64_t d) const { return v[static_cast<size_t>(t * D + d)]; }
};

// std::map::at throws std::out_of_range for an absent name, so a naming mismatch with make_weights
// fails loudly instead of reading garbage.
const NamedWeight& W(const WeightValues& w, const std::string& name) { return w.at(name); }

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Folds inference-mode batch norm into scale = gamma / sqrt(var + 1e-5) and shift = beta - mean *
// scale. It then applies sigmoid when sig is set and ReLU otherwise, overwriting the by-value copy
// of x.
Map batch_norm(const WeightValues& w, const std::string& prefix, Map x, bool sig) {
    const auto& g = W(w, prefix + ".weight").values;
    const auto& b = W(w, prefix + ".bias").values;
    const auto& m = W(w, prefix + ".running_mean").values;
    const auto& var = W(w, prefix + ".running_var").values;
    for (std::int64_t c = 0; c < x.C; ++c) {
        const double scale = g[c] / std::sqrt(double(var[c]) + 1e-5);
        for (std::int64_t t = 0; t < x.T; ++t)
            for (std::int64_t f = 0; f < x.F; ++f) {
                const double y = x.get(c, t, f) * scale + (b[c] - m[c] * scale);
                x.at(c, t, f) = sig ? sigmoid(y) : std::max(y, 0.0);
            }
    }
    return x;
}

// Grouped convolution with causal time padding kt - 1 and frequency padding kf / 2.
Map conv(const WeightValues& w, const std::string& name, const Map& x, std::int64_t groups, std::int64_t stride) {
    const NamedWeight& k = W(w, name);
    const std::int64_t out = k.shape[0], gin = k.shape[1], kt = k.shape[2], kf = k.shape[3];
    // Output width with symmetric padding kf / 2: for F = 32, kf = 3 and stride 2 it is (32 + 2 -
    // 3) / 2 + 1 = 16, and with stride 1 it stays 32.
    const std::int64_t fout = (x.F + 2 * (kf / 2) - kf) / stride + 1;
    Map y(out, x.T, fout);
    const std::int64_t gout = out / groups;
    for (std::int64_t o = 0; o < out; ++o) {
        // Output channel o belongs to group o / gout and reads only that group's gin input
        // channels, starting at g * gin.
        const std::int64_t g = o / gout;
        for (std::int64_t t = 0; t < x.T; ++t)
            for (std::int64_t j = 0; j < fout; ++j) {
                double acc = 0.0;
                for (std::int64_t ci = 0; ci < gin; ++ci)
                    for (std::int64_t dt = 0; dt < kt; ++dt)
                        for (std::int64_t df = 0; df < kf; ++df) {
                            // ts runs from t - (kt - 1) to t, so no output frame sees later
                            // frames. Positions before the first frame or outside the frequency
                            // range count as zero.
                            const std::int64_t ts = t - (kt - 1) + dt, fs = j * stride - kf / 2 + df;
                            if (ts < 0 || fs < 0 || fs >= x.F) continue;
                            acc += double(k.values[((o * gin + ci) * kt + dt) * kf + df]) * x.get(g * gin + ci, ts, fs);
                        }
                y.at(o, t, j) = acc;
            }
    }
    return y;
}

Map conv_block(const WeightValues& w, const std::string& block, const Map& x, std::int64_t out, std::int64_t kt,
               std::int64_t kf, std::int64_t stride, bool sig = false) {
    // The group count is the gcd of input and output channels. It is 1 for the single-channel ERB
    // input, 2 for the two-channel complex input, 64 for 64-to-64 blocks and 2 for the 64-to-10
    // df_convp.
    const std::int64_t groups = std::gcd(x.C, out);
    // A 1x1 conv follows the grouped conv only when both are present. The 1x1 depthwise convNp
    // blocks have max(kt, kf) = 1 and so get none.
    const bool pointwise = groups >= 2 && std::max(kt, kf) >= 2;
    // Indices follow the weight names. A block with kt > 1 starts at index 1 (enc.erb_conv0.1),
    // others at 0, and the pointwise conv and batch norm take the next indices; df_conv0, for
    // example, uses .1, .2 and .3.
    int layer = kt > 1 ? 1 : 0;
    Map y = conv(w, block + "." + std::to_string(layer) + ".weight", x, groups, stride);
    ++layer;
    if (pointwise) {
        y = conv(w, block + "." + std::to_string(layer) + ".weight", y, 1, 1);
        ++layer;
    }
    return batch_norm(w, block + "." + std::to_string(layer), y, sig);
}

Map conv_transpose_block(const WeightValues& w, const std::string& block, const Map& x) {
    const NamedWeight& k = W(w, block + ".0.weight");
    // Stride 2, padding 1 and output padding 1 are fixed, so fout = 2 (F - 1) + K - 1. With K = 3
    // the width doubles: 8 becomes 16 and 16 becomes 32.
    const std::int64_t K = k.shape[3], s = 2, p = 1, q = 1;
    const std::int64_t fout = s * (x.F - 1) + K - 2 * p + q;
    Map y(x.C, x.T, fout);
    for (std::int64_t c = 0; c < x.C; ++c)
        for (std::int64_t t = 0; t < x.T; ++t)
            for (std::int64_t j = 0; j < fout; ++j) {
                double acc = 0.0;
                // Input column i lands on output columns 2i - 1 + l. The kernel is per channel
                // (index c * K + l), so channels do not mix until the 1x1 conv that follows.
                for (std::int64_t i = 0; i < x.F; ++i)
                    for (std::int64_t l = 0; l < K; ++l)
                        if (i * s - p + l == j) acc += x.get(c, t, i) * k.values[c * K + l];
                y.at(c, t, j) = acc;
            }
    // The upsampling is followed by the block's 1x1 conv (.1) and its ReLU batch norm (.2).
    return batch_norm(w, block + ".2", conv(w, block + ".1.weight", y, 1, 1), false);
}

// Sums over a's values. Every caller passes maps of equal shape: a skip projection and the decoder
// path at the same width.
Map add(Map a, const Map& b) {
    for (size_t i = 0; i < a.v.size(); ++i) a.v[i] += b.v[i];
    return a;
}

// [C][T][F] -> [T][F * C], feature f C + c.
Seq flatten(const Map& x) {
    Seq y(x.T, x.F * x.C);
    for (std::int64_t c = 0; c < x.C; ++c)
        for (std::int64_t t = 0; t < x.T; ++t)
            for (std::int64_t f = 0; f < x.F; ++f) y.at(t, f * x.C + c) = x.get(c, t, f);
    return y;
}

Seq grouped_linear(const WeightValues& w, const std::string& name, const Seq& x, bool relu) {
    const NamedWeight& k = W(w, name);
    const std::int64_t G = k.shape[0], I = k.shape[1], O = k.shape[2];
    Seq y(x.T, G * O);
    for (std::int64_t t = 0; t < x.T; ++t)
        for (std::int64_t g = 0; g < G; ++g)
            for (std::int64_t o = 0; o < O; ++o) {
                double acc = 0.0;
                for (std::int64_t i = 0; i < I; ++i) acc += x.get(t, g * I + i) * k.values[(g * I + i) * O + o];
                y.at(t, g * O + o) = relu ? std::max(acc, 0.0) : acc;
            }
    return y;
}

// Gate rows are ordered reset, update, candidate, in blocks of 256. The candidate applies r to the
// whole recurrent term including its bias, and h = (1 - z) n + z h. The hidden size is fixed at
// 256, and each layer starts from zero state.
Seq gru(const WeightValues& w, const std::string& name, const Seq& input, int layers, bool skip) {
    Seq x = input;
    for (int l = 0; l < layers; ++l) {
        const std::string s = "_l" + std::to_string(l);
        const auto& wih = W(w, name + ".weight_ih" + s).values;
        const auto& whh = W(w, name + ".weight_hh" + s).values;
        const auto& bih = W(w, name + ".bias_ih" + s).values;
        const auto& bhh = W(w, name + ".bias_hh" + s).values;
        Seq y(x.T, 256);
        std::vector<double> h(256, 0.0), gi(768), gh(768);
        for (std::int64_t t = 0; t < x.T; ++t) {
            for (int r = 0; r < 768; ++r) {
                double a = bih[r], b = bhh[r];
                for (std::int64_t i = 0; i < x.D; ++i) a += wih[r * x.D + i] * x.get(t, i);
                for (int i = 0; i < 256; ++i) b += whh[r * 256 + i] * h[i];
                gi[r] = a;
                gh[r] = b;
            }
            for (int i = 0; i < 256; ++i) {
                const double r = sigmoid(gi[i] + gh[i]), z = sigmoid(gi[256 + i] + gh[256 + i]);
                const double n = std::tanh(gi[512 + i] + r * gh[512 + i]);
                h[i] = (1.0 - z) * n + z * h[i];
                y.at(t, i) = h[i];
            }
        }
        x = y;
    }
    // The skip adds the original input, so that input must be 256 wide; each caller feeds an 8 x
    // 32 grouped-linear output.
    if (skip)
        for (size_t i = 0; i < x.v.size(); ++i) x.v[i] += input.v[i];
    return x;
}

// A one-output linear with bias, then sigmoid mapped to (offset, offset + scale): lsnr lands in
// (-15, 35) and alpha in (0, 1).
std::vector<float> head(const WeightValues& w, const std::string& block, const Seq& x, double scale, double offset) {
    const auto& k = W(w, block + ".0.weight").values;
    const double b = W(w, block + ".0.bias").values[0];
    std::vector<float> out;
    for (std::int64_t t = 0; t < x.T; ++t) {
        double acc = b;
        for (std::int64_t i = 0; i < x.D; ++i) acc += k[i] * x.get(t, i);
        out.push_back(static_cast<float>(sigmoid(acc) * scale + offset));
    }
    return out;
}

}  // namespace

// erb is read as [1][T][32] and complex as [2][T][96], so they must hold at least T x 32 and 2 x T
// x 96 values.
ReferenceOutputs reference_forward(const WeightValues& w, const std::vector<float>& erb,
                                   const std::vector<float>& complex, std::int64_t T) {
    Map erb_in(1, T, 32), cplx_in(2, T, 96);
    for (size_t i = 0; i < erb_in.v.size(); ++i) erb_in.v[i] = erb[i];
    for (size_t i = 0; i < cplx_in.v.size(); ++i) cplx_in.v[i] = complex[i];
    // Encoder.
    const Map e0 = conv_block(w, "enc.erb_conv0", erb_in, 64, 3, 3, 1);
    const Map e1 = conv_block(w, "enc.erb_conv1", e0, 64, 1, 3, 2);
    const Map e2 = conv_block(w, "enc.erb_conv2", e1, 64, 1, 3, 2);
    const Map e3 = conv_block(w, "enc.erb_conv3", e2, 64, 1, 3, 1);
    const Map c0 = conv_block(w, "enc.df_conv0", cplx_in, 64, 3, 3, 1);
    const Map c1 = conv_block(w, "enc.df_conv1", c0, 64, 1, 3, 2);
    // Flattened c1 has 48 x 64 = 3072 features, embedded to 512 to match the 8 x 64 = 512 of
    // flattened e3.
    const Seq cemb = grouped_linear(w, "enc.df_fc_emb.0.weight", flatten(c1), true);
    const Seq fe3 = flatten(e3);
    // Per frame, the ERB features come first and the complex embedding second, 1024 in all,
    // reduced to 256 before the GRU.
    Seq emb_in(T, fe3.D + cemb.D);
    for (std::int64_t t = 0; t < T; ++t) {
        for (std::int64_t i = 0; i < fe3.D; ++i) emb_in.at(t, i) = fe3.get(t, i);
        for (std::int64_t i = 0; i < cemb.D; ++i) emb_in.at(t, fe3.D + i) = cemb.get(t, i);
    }
    const Seq emb =
        gru(w, "enc.emb_gru.gru", grouped_linear(w, "enc.emb_gru.linear_in.0.weight", emb_in, true), 1, false);
    ReferenceOutputs out;
    out.lsnr = head(w, "enc.lsnr_fc", emb, 50.0, -15.0);
    // ERB decoder.
    Seq d = gru(w, "erb_dec.emb_gru.gru", grouped_linear(w, "erb_dec.emb_gru.linear_in.0.weight", emb, true), 2, true);
    // 256 features become 512, reshaped below to 64 channels by 8 bins in the same f * 64 + c
    // order that flatten produces.
    d = grouped_linear(w, "erb_dec.emb_gru.linear_out.0.weight", d, true);
    Map dm(64, T, 8);
    for (std::int64_t c = 0; c < 64; ++c)
        for (std::int64_t t = 0; t < T; ++t)
            for (std::int64_t f = 0; f < 8; ++f) dm.at(c, t, f) = d.get(t, f * 64 + c);
    // Each decoder stage first adds a 1x1 per-channel projection of the matching encoder output.
    // The width then stays 8, goes from 8 to 16, then from 16 to 32.
    dm = conv_block(w, "erb_dec.convt3", add(conv_block(w, "erb_dec.conv3p", e3, 64, 1, 1, 1), dm), 64, 1, 3, 1);
    dm = conv_transpose_block(w, "erb_dec.convt2", add(conv_block(w, "erb_dec.conv2p", e2, 64, 1, 1, 1), dm));
    dm = conv_transpose_block(w, "erb_dec.convt1", add(conv_block(w, "erb_dec.conv1p", e1, 64, 1, 1, 1), dm));
    // A single-channel sigmoid batch norm gives the mask, whose [1][T][32] storage is already
    // [T][32].
    const Map mask =
        conv_block(w, "erb_dec.conv0_out", add(conv_block(w, "erb_dec.conv0p", e0, 64, 1, 1, 1), dm), 1, 1, 3, 1, true);
    out.mask.assign(mask.v.begin(), mask.v.end());
    // DF decoder.
    const Seq c =
        gru(w, "df_dec.df_gru.gru", grouped_linear(w, "df_dec.df_gru.linear_in.0.weight", emb, true), 2, true);
    out.alpha = head(w, "df_dec.df_fc_a", c, 1.0, 0.0);
    // 960 outputs per frame: 96 bins times 10 coefficients.
    const Seq o = grouped_linear(w, "df_dec.df_out.0.weight", c, false);
    // df_convp runs on c0 (64 channels, 96 bins) with a five-frame causal kernel. Flattening its
    // 10 channels gives index k * 10 + c, the same [96][10] order as o.
    const Seq p = flatten(conv_block(w, "df_dec.df_convp", c0, 10, 5, 1, 1));
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t i = 0; i < 960; ++i)
            out.coefficients.push_back(static_cast<float>(std::tanh(o.get(t, i)) + p.get(t, i)));
    return out;
}

// The widths sum to 481, the bin count of a 960-point real spectrum, so the band loop in
// reference_features uses every bin exactly once.
const std::vector<std::uint64_t>& reference_band_widths() {
    static const std::vector<std::uint64_t> widths = {2, 2, 2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                                      7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    return widths;
}

ReferenceFeatures reference_features(const std::vector<float>& samples) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    ReferenceFeatures out;
    // One frame per 480 samples plus two: 4800 samples give (4800 + 960) / 480 = 12 frames.
    out.frames = (n + 960) / 480;
    const std::int64_t T = out.frames;
    std::vector<double> window(960);
    // The window is w[i] = sin(pi / 2 * sin^2(pi (i + 0.5) / 960)) over 960 points.
    for (int i = 0; i < 960; ++i) {
        const double s = std::sin(M_PI * (i + 0.5) / 960.0);
        window[i] = std::sin(M_PI / 2.0 * s * s);
    }
    auto sample = [&](std::int64_t i) { return i >= 0 && i < n ? double(samples[i]) : 0.0; };
    out.spectrum.resize(static_cast<size_t>(T * 481));
    for (std::int64_t t = 0; t < T; ++t)
        for (int k = 0; k < 481; ++k) {
            std::complex<double> acc = 0.0;
            for (int j = 0; j < 960; ++j) {
                // Frame t starts at sample 480 (t - 1). Frame 0 therefore begins half a frame
                // before the signal, and those samples, like samples past the end, read as zero.
                const double x = sample(480 * (t - 1) + j) * window[j];
                acc += x * std::polar(1.0, -2.0 * M_PI * k * j / 960.0);
            }
            // Each frame has 481 bins (0 to 480), each scaled by 1 / 960.
            out.spectrum[t * 481 + k] = acc / 960.0;
        }
    const auto& widths = reference_band_widths();
    std::vector<double> e(32), u(96);
    // Running ERB means start at -60 dB for band 0 and fall to -90 dB for band 31. Running complex
    // magnitudes start at 0.001 for bin 0 and fall to 0.0001 for bin 95.
    for (int b = 0; b < 32; ++b) e[b] = -60.0 - b * 30.0 / 31.0;
    for (int k = 0; k < 96; ++k) u[k] = 0.001 - k * 0.0009 / 95.0;
    out.complex.assign(static_cast<size_t>(2 * T * 96), 0.0f);
    for (std::int64_t t = 0; t < T; ++t) {
        std::int64_t bin = 0;
        for (int b = 0; b < 32; ++b) {
            double p = 0.0;
            for (std::uint64_t k = 0; k < widths[b]; ++k, ++bin) p += std::norm(out.spectrum[t * 481 + bin]);
            // Band power is the mean bin power in dB, floored by 1e-10 so that a silent band gives
            // -100 dB instead of minus infinity.
            const double v = 10.0 * std::log10(p / widths[b] + 1e-10);
            // The mean is updated before it is used, so the feature is (v - e) / 40 with e already
            // holding 1% of the current frame.
            e[b] = e[b] * 0.99 + v * 0.01;
            out.erb.push_back(static_cast<float>((v - e[b]) / 40.0));
        }
        // Only the first 96 bins are normalized. Each is divided by the square root of its running
        // magnitude, which is updated with this frame first.
        for (int k = 0; k < 96; ++k) {
            const std::complex<double> x = out.spectrum[t * 481 + k];
            u[k] = std::abs(x) * 0.01 + u[k] * 0.99;
            // Real parts fill the first T x 96 block and imaginary parts the second, giving
            // [2][T][96].
            out.complex[t * 96 + k] = static_cast<float>(x.real() / std::sqrt(u[k]));
            out.complex[(T + t) * 96 + k] = static_cast<float>(x.imag() / std::sqrt(u[k]));
        }
    }
    return out;
}

}  // namespace korvel_test::dfn2
