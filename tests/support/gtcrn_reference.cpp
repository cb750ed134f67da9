/*
 * Runs one GTCRN frame with plain double loops over Map feature maps of C channels by F bins. 257
 * complex bins become magnitude, real and imaginary channels, with the upper 192 bins compressed
 * to 64 bands. These pass through two strided convolutions, three GT blocks, two DPGRNN blocks and
 * three decoder GT blocks, then two upsampling blocks, with encoder outputs added on the way back.
 * The resulting two-channel mask is expanded to 257 bins and multiplied into the frame. All
 * temporal state lives in the caller's history, which each call reads and overwrites, so frames
 * must come in order.
 */
#include "support/gtcrn_reference.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace engine::test {
namespace {

// Feature map: C rows of F values.
struct Map {
    // v holds C * F values row by row; at(c, f) does no bounds check.
    int C = 0, F = 0;
    std::vector<double> v;
    Map(int c, int f) : C(c), F(f), v(static_cast<std::size_t>(c) * f, 0.0) {}
    double& at(int c, int f) { return v[static_cast<std::size_t>(c) * F + f]; }
    double at(int c, int f) const { return v[static_cast<std::size_t>(c) * F + f]; }
};

// Keeps a reference to the weights, which must outlive it, and looks each tensor up by name on
// every layer call.
class Reference {
public:
    explicit Reference(const GTCRNTestWeights& w) : w_(w) {}

    const std::vector<float>& t(const std::string& name) const {
        auto it = w_.find(name);
        // A missing tensor name throws instead of reading an empty vector.
        if (it == w_.end()) throw std::runtime_error("reference weight missing: " + name);
        return it->second.values;
    }

    static double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

    // Convolution along frequency (kernel height 1) with groups, stride and zero padding.
    Map conv(const Map& x, const std::string& weight, const std::string& bias, int out, int groups, int kw, int stride,
             int pad) const {
        const auto& W = t(weight);
        const auto& B = t(bias);
        // Output o reads input block o / go; weights are laid out [out][in / groups][kw].
        const int gi = x.C / groups, go = out / groups;
        // Example: 129 bins with kw 5, stride 2 and pad 2 give (129 + 4 - 5) / 2 + 1 = 65 bins,
        // and 65 bins give 33.
        const int fo = (x.F + 2 * pad - kw) / stride + 1;
        Map y(out, fo);
        for (int o = 0; o < out; ++o) {
            const int g = o / go;
            for (int f = 0; f < fo; ++f) {
                double s = B[o];
                for (int i = 0; i < gi; ++i)
                    for (int k = 0; k < kw; ++k) {
                        const int src = f * stride + k - pad;
                        // Taps falling in the zero padding are skipped, contributing nothing.
                        if (src < 0 || src >= x.F) continue;
                        s += W[(static_cast<std::size_t>(o) * gi + i) * kw + k] * x.at(g * gi + i, src);
                    }
                y.at(o, f) = s;
            }
        }
        return y;
    }

    void bn(Map& x, const std::string& prefix) const {
        // Folded batch norm: one scale and one bias per channel.
        const auto& s = t(prefix + ".__bn_scale");
        const auto& b = t(prefix + ".__bn_bias");
        for (int c = 0; c < x.C; ++c)
            for (int f = 0; f < x.F; ++f) x.at(c, f) = x.at(c, f) * s[c] + b[c];
    }

    void prelu(Map& x, const std::string& name) const {
        // One slope shared by every channel and bin.
        const double a = t(name)[0];
        for (double& v : x.v) v = v > 0 ? v : a * v;
    }

    // Each channel becomes three: the bin below, the bin itself and the bin above, with zero past
    // either edge, so 3 channels become 9.
    static Map sfe(const Map& x) {
        Map y(3 * x.C, x.F);
        for (int c = 0; c < x.C; ++c)
            for (int f = 0; f < x.F; ++f) {
                y.at(3 * c, f) = f > 0 ? x.at(c, f - 1) : 0.0;
                y.at(3 * c + 1, f) = x.at(c, f);
                y.at(3 * c + 2, f) = f + 1 < x.F ? x.at(c, f + 1) : 0.0;
            }
        return y;
    }

    // Bins below 65 copied, the rest mapped by `weight` [out, in].
    Map band_map(const Map& x, const std::string& weight, int in, int out) const {
        const auto& W = t(weight);
        // Input bins 65 to 65 + in - 1 feed the mix, so 65 + 192 = 257 bins become 129, and the
        // inverse maps 129 back to 257.
        Map y(x.C, 65 + out);
        for (int c = 0; c < x.C; ++c) {
            for (int f = 0; f < 65; ++f) y.at(c, f) = x.at(c, f);
            for (int j = 0; j < out; ++j) {
                double s = 0;
                for (int i = 0; i < in; ++i) s += W[static_cast<std::size_t>(j) * in + i] * x.at(c, 65 + i);
                y.at(c, 65 + j) = s;
            }
        }
        return y;
    }

    // One GRU step over stacked weights. Rows 0 to H-1 are the reset gate, H to 2H-1 the update
    // gate and 2H to 3H-1 the candidate. The reset gate scales only the hidden-side candidate
    // term, and the update gate blends the candidate with the old state.
    std::vector<double> gru(const std::string& p, const std::vector<double>& x, const std::vector<double>& h) const {
        const int H = static_cast<int>(h.size()), I = static_cast<int>(x.size());
        const auto& wi = t(p + ".weight_ih_l0");
        const auto& bi = t(p + ".bias_ih_l0");
        const auto& wh = t(p + ".weight_hh_l0");
        const auto& bh = t(p + ".bias_hh_l0");
        std::vector<double> gi(3 * H), gh(3 * H);
        for (int r = 0; r < 3 * H; ++r) {
            double a = bi[r], b = bh[r];
            for (int i = 0; i < I; ++i) a += wi[static_cast<std::size_t>(r) * I + i] * x[i];
            for (int i = 0; i < H; ++i) b += wh[static_cast<std::size_t>(r) * H + i] * h[i];
            gi[r] = a;
            gh[r] = b;
        }
        std::vector<double> out(H);
        for (int j = 0; j < H; ++j) {
            const double r = sigmoid(gi[j] + gh[j]);
            const double z = sigmoid(gi[H + j] + gh[H + j]);
            const double n = std::tanh(gi[2 * H + j] + r * gh[2 * H + j]);
            out[j] = (1.0 - z) * n + z * h[j];
        }
        return out;
    }

    std::vector<double> linear(const std::string& p, const std::vector<double>& x, int out) const {
        const auto& W = t(p + ".weight");
        const auto& B = t(p + ".bias");
        const int I = static_cast<int>(x.size());
        std::vector<double> y(out);
        for (int o = 0; o < out; ++o) {
            double s = B[o];
            for (int i = 0; i < I; ++i) s += W[static_cast<std::size_t>(o) * I + i] * x[i];
            y[o] = s;
        }
        return y;
    }

    // x [33][16] normalised over all values, then weight and bias [33][16].
    void layer_norm(std::vector<std::vector<double>>& x, const std::string& p) const {
        const auto& w = t(p + ".weight");
        const auto& b = t(p + ".bias");
        double mean = 0, var = 0;
        for (auto& r : x)
            for (double v : r) mean += v;
        // 528 = 33 * 16: a single mean and variance for the whole map, not one per row.
        mean /= 528.0;
        for (auto& r : x)
            for (double v : r) var += (v - mean) * (v - mean);
        var /= 528.0;
        const double sigma = std::sqrt(var + 1e-8);
        for (int f = 0; f < 33; ++f)
            for (int c = 0; c < 16; ++c) x[f][c] = (x[f][c] - mean) / sigma * w[f * 16 + c] + b[f * 16 + c];
    }

    Map gt_block(const Map& x, const std::string& p, int dilation, bool stream, std::vector<float>& cache,
                 std::vector<float>& tra) const {
        // Streaming blocks read conv weights stored under __stream_weight, while biases, norms and
        // slopes keep the same names.
        const std::string wname = stream ? ".__stream_weight" : ".weight";
        // Tc = 2 * dilation past frames are cached, matching the three time taps at offsets 0,
        // dilation and 2 * dilation.
        const int F = x.F, Tc = 2 * dilation;
        // Only channels 0-7 are transformed; channels 8-15 pass through to the odd output
        // channels.
        Map x1(8, F), x2(8, F);
        for (int c = 0; c < 8; ++c)
            for (int f = 0; f < F; ++f) {
                x1.at(c, f) = x.at(c, f);
                x2.at(c, f) = x.at(8 + c, f);
            }
        // sfe turns 8 channels into 24 for the 24-input point convolution.
        Map h1 = conv(sfe(x1), p + ".point_conv1" + wname, p + ".point_conv1.bias", 16, 1, 1, 1, 0);
        bn(h1, p + ".point_bn1");
        prelu(h1, p + ".point_act.weight");
        // window[c][j][f]: the cached frames, then h1.
        auto window = [&](int c, int j, int f) -> double {
            if (f < 0 || f >= F) return 0.0;
            if (j < Tc) return cache[(static_cast<std::size_t>(c) * Tc + j) * F + f];
            return h1.at(c, f);
        };
        const auto& dw = t(p + ".depth_conv" + wname);
        const auto& db = t(p + ".depth_conv.bias");
        Map y(16, F);
        for (int c = 0; c < 16; ++c)
            for (int f = 0; f < F; ++f) {
                double s = db[c];
                for (int kt = 0; kt < 3; ++kt)
                    for (int kf = 0; kf < 3; ++kf) s += dw[c * 9 + kt * 3 + kf] * window(c, kt * dilation, f + kf - 1);
                y.at(c, f) = s;
            }
        // Shifts the cache one frame: the oldest is dropped and h1 becomes entry Tc - 1. The cache
        // holds h1, the depthwise input, not the normalised output.
        std::vector<float> next(cache.size());
        for (int c = 0; c < 16; ++c)
            for (int j = 0; j < Tc; ++j)
                for (int f = 0; f < F; ++f)
                    next[(static_cast<std::size_t>(c) * Tc + j) * F + f] = static_cast<float>(window(c, j + 1, f));
        cache = next;
        bn(y, p + ".depth_bn");
        prelu(y, p + ".depth_act.weight");
        Map y2 = conv(y, p + ".point_conv2" + wname, p + ".point_conv2.bias", 8, 1, 1, 1, 0);
        bn(y2, p + ".point_bn2");
        // Temporal attention: each channel's mean square over bins feeds a GRU whose 16-value
        // state is kept in tra, and a linear layer gives one sigmoid gate per channel.
        std::vector<double> energy(8), h(tra.begin(), tra.end());
        for (int c = 0; c < 8; ++c) {
            for (int f = 0; f < F; ++f) energy[c] += y2.at(c, f) * y2.at(c, f);
            energy[c] /= F;
        }
        h = gru(p + ".tra.att_gru", energy, h);
        for (int i = 0; i < 16; ++i) tra[i] = static_cast<float>(h[i]);
        std::vector<double> gate = linear(p + ".tra.att_fc", h, 8);
        Map out(16, F);
        // Interleaves channels: even outputs are the gated branch, odd outputs the untouched
        // second half of the input.
        for (int c = 0; c < 8; ++c)
            for (int f = 0; f < F; ++f) {
                out.at(2 * c, f) = y2.at(c, f) * sigmoid(gate[c]);
                out.at(2 * c + 1, f) = x2.at(c, f);
            }
        return out;
    }

    Map dpgrnn(const Map& x, const std::string& p, std::vector<float>& inter_state) const {
        std::vector<std::vector<double>> xp(33, std::vector<double>(16));
        for (int f = 0; f < 33; ++f)
            for (int c = 0; c < 16; ++c) xp[f][c] = x.at(c, f);
        // Intra path: bidirectional grouped GRUs along frequency.
        std::vector<std::vector<double>> rnn(33, std::vector<double>(16));
        // rnn1 and rnn1_reverse read channels 0-7, rnn2 and rnn2_reverse channels 8-15. Forward
        // GRUs run from bin 0 upward and reverse ones from bin 32 down, and their 4-value states
        // fill columns 0-3, 8-11, 4-7 and 12-15.
        const char* names[4] = {"rnn1", "rnn2", "rnn1_reverse", "rnn2_reverse"};
        const int columns[4] = {0, 8, 4, 12};
        for (int g = 0; g < 4; ++g) {
            // Each intra GRU starts from zero every frame; only the inter path carries state
            // between frames.
            std::vector<double> h(4, 0.0);
            for (int k = 0; k < 33; ++k) {
                const int pos = g < 2 ? k : 32 - k;
                std::vector<double> in(xp[pos].begin() + (g % 2) * 8, xp[pos].begin() + (g % 2) * 8 + 8);
                h = gru(p + ".intra_rnn." + names[g], in, h);
                for (int j = 0; j < 4; ++j) rnn[pos][columns[g] + j] = h[j];
            }
        }
        std::vector<std::vector<double>> intra(33);
        for (int f = 0; f < 33; ++f) intra[f] = linear(p + ".intra_fc", rnn[f], 16);
        layer_norm(intra, p + ".intra_ln");
        for (int f = 0; f < 33; ++f)
            for (int c = 0; c < 16; ++c) intra[f][c] += xp[f][c];
        // Inter path: one step along time per frequency.
        std::vector<std::vector<double>> inter(33);
        // Each of the 33 bins has its own 16-value state, split into two 8-value GRU halves and
        // overwritten in place.
        for (int f = 0; f < 33; ++f) {
            std::vector<double> state(16);
            for (int c = 0; c < 16; ++c) state[c] = inter_state[f * 16 + c];
            std::vector<double> a = gru(p + ".inter_rnn.rnn1", {intra[f].begin(), intra[f].begin() + 8},
                                        {state.begin(), state.begin() + 8});
            std::vector<double> b =
                gru(p + ".inter_rnn.rnn2", {intra[f].begin() + 8, intra[f].end()}, {state.begin() + 8, state.end()});
            a.insert(a.end(), b.begin(), b.end());
            for (int c = 0; c < 16; ++c) inter_state[f * 16 + c] = static_cast<float>(a[c]);
            inter[f] = linear(p + ".inter_fc", a, 16);
        }
        layer_norm(inter, p + ".inter_ln");
        Map out(16, 33);
        for (int f = 0; f < 33; ++f)
            for (int c = 0; c < 16; ++c) out.at(c, f) = intra[f][c] + inter[f][c];
        return out;
    }

    // Decoder conv block: zero insertion, padding 2 before and 1 after, stride-1 convolution.
    Map stream_block(const Map& x, const std::string& p, int out, int groups, bool last) const {
        // Zero insertion puts input bin f at 2 + 2f of a 2F + 3 map. A 5-tap stride-1 conv without
        // padding returns 2F - 1 bins, so 33 becomes 65 and 65 becomes 129.
        Map spread(x.C, 2 * x.F + 3);
        for (int c = 0; c < x.C; ++c)
            for (int f = 0; f < x.F; ++f) spread.at(c, 2 + 2 * f) = x.at(c, f);
        Map y = conv(spread, p + ".conv.__stream_weight", p + ".conv.bias", out, groups, 5, 1, 0);
        bn(y, p + ".bn");
        // The last block ends in tanh, keeping each mask value in (-1, 1).
        if (last) {
            for (double& v : y.v) v = std::tanh(v);
        } else {
            prelu(y, p + ".act.weight");
        }
        return y;
    }

    // Sums element by element; b needs at least as many values as a.
    static Map add(const Map& a, const Map& b) {
        Map y = a;
        for (std::size_t i = 0; i < y.v.size(); ++i) y.v[i] += b.v[i];
        return y;
    }

private:
    const GTCRNTestWeights& w_;
};

}  // namespace

GTCRNReferenceHistory gtcrn_reference_zero_history() {
    GTCRNReferenceHistory h;
    // Cached frame counts are 2 * dilation for encoder dilations 1, 2, 5 and decoder dilations 5,
    // 2, 1; each cache is [16][frames][33].
    const int frames[6] = {2, 4, 10, 10, 4, 2};
    for (int s = 0; s < 6; ++s) {
        h.conv_caches[s].assign(static_cast<std::size_t>(16 * frames[s] * 33), 0.0f);
        h.tra_states[s].assign(16, 0.0f);
    }
    // Two DPGRNN blocks, each with 33 * 16 = 528 state values.
    for (auto& s : h.inter_states) s.assign(528, 0.0f);
    return h;
}

std::vector<float> gtcrn_reference_frame(const GTCRNTestWeights& weights, const std::vector<float>& frame,
                                         GTCRNReferenceHistory& history) {
    Reference r(weights);
    Map feat(3, 257);
    for (int k = 0; k < 257; ++k) {
        const double re = frame[2 * k], im = frame[2 * k + 1];
        // The 1e-12 keeps the magnitude at least 1e-6.
        feat.at(0, k) = std::sqrt(re * re + im * im + 1e-12);
        feat.at(1, k) = re;
        feat.at(2, k) = im;
    }
    // 3 x 257 features become 3 x 129 bands, then 9 x 129 after sfe.
    Map x = Reference::sfe(r.band_map(feat, "erb.erb_fc.weight", 192, 64));
    Map e0 = r.conv(x, "encoder.en_convs.0.conv.weight", "encoder.en_convs.0.conv.bias", 16, 1, 5, 2, 2);
    r.bn(e0, "encoder.en_convs.0.bn");
    r.prelu(e0, "encoder.en_convs.0.act.weight");
    Map e1 = r.conv(e0, "encoder.en_convs.1.conv.weight", "encoder.en_convs.1.conv.bias", 16, 2, 5, 2, 2);
    r.bn(e1, "encoder.en_convs.1.bn");
    r.prelu(e1, "encoder.en_convs.1.act.weight");
    const int enc_dil[3] = {1, 2, 5};
    // Map has no default constructor, so the array starts as copies of e1 and the loop overwrites
    // each entry.
    Map e[3] = {e1, e1, e1};
    Map y = e1;
    for (int i = 0; i < 3; ++i) {
        y = r.gt_block(y, "encoder.en_convs." + std::to_string(i + 2), enc_dil[i], false, history.conv_caches[i],
                       history.tra_states[i]);
        e[i] = y;
    }
    y = r.dpgrnn(y, "dpgrnn1", history.inter_states[0]);
    y = r.dpgrnn(y, "dpgrnn2", history.inter_states[1]);
    const int dec_dil[3] = {5, 2, 1};
    for (int i = 0; i < 3; ++i) {
        // Decoder block i first adds the encoder output of the mirrored depth, e[2 - i].
        y = r.gt_block(Reference::add(y, e[2 - i]), "decoder.de_convs." + std::to_string(i), dec_dil[i], true,
                       history.conv_caches[3 + i], history.tra_states[3 + i]);
    }
    // Skips to the two strided encoder convs: 16 x 33 plus e1 gives 16 x 65, and that plus e0
    // gives 2 x 129.
    y = r.stream_block(Reference::add(y, e1), "decoder.de_convs.3", 16, 2, false);
    y = r.stream_block(Reference::add(y, e0), "decoder.de_convs.4", 2, 1, true);
    // Bins below 65 are copied and the 64 bands expand to 192 bins, giving a 2 x 257 mask.
    Map mask = r.band_map(y, "erb.ierb_fc.weight", 64, 192);
    std::vector<float> out(514);
    for (int k = 0; k < 257; ++k) {
        const double sr = frame[2 * k], si = frame[2 * k + 1];
        const double mr = mask.at(0, k), mi = mask.at(1, k);
        // Complex product of mask and spectrum; a mask of (1, 0) returns the frame unchanged.
        out[2 * k] = static_cast<float>(mr * sr - mi * si);
        out[2 * k + 1] = static_cast<float>(mi * sr + mr * si);
    }
    return out;
}

}  // namespace engine::test
