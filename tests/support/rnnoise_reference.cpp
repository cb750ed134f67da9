/*
 * Runs one RNNoise frame through plain double-precision loops over the weight map: two causal tanh
 * convolutions, three stacked GRUs, then sigmoid gain and voice-activity heads. reference_step
 * reads the two-frame histories kept in ReferenceState, shifts them and updates the three GRU
 * hidden vectors in place. Frames must therefore be fed in order, starting from a freshly
 * constructed state.
 */
#include "support/rnnoise_reference.h"

#include <cmath>

namespace korvel_test::rnnoise {
namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

const std::vector<float>& values(const WeightValues& w, const std::string& name) { return w.at(name).values; }

// Causal convolution over the frames [oldest, older, current] with the stored
// [out][in][kernel] weight.
std::vector<float> conv(const WeightValues& w, const std::string& name, const std::vector<std::vector<float>>& taps,
                        std::size_t out, std::size_t in) {
    const std::vector<float>& weight = values(w, name + ".weight");
    const std::vector<float>& bias = values(w, name + ".bias");
    std::vector<float> y(out);
    for (std::size_t o = 0; o < out; ++o) {
        double sum = bias[o];
        for (std::size_t i = 0; i < in; ++i) {
            // Kernel index k picks taps[k], so k = 2 weights the current frame; for example o = 1,
            // i = 2 reads weight indices (1 * in + 2) * 3 + 0..2.
            for (std::size_t k = 0; k < 3; ++k) sum += double(weight[(o * in + i) * 3 + k]) * taps[k][i];
        }
        y[o] = static_cast<float>(std::tanh(sum));
    }
    return y;
}

std::vector<double> affine(const std::vector<float>& weight, const std::vector<float>& bias,
                           const std::vector<float>& x) {
    // The output count comes from the bias length and the row stride from x.size(), so weight must
    // hold rows * x.size() values, row-major.
    const std::size_t rows = bias.size();
    std::vector<double> y(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        double sum = bias[r];
        for (std::size_t c = 0; c < x.size(); ++c) sum += double(weight[r * x.size() + c]) * x[c];
        y[r] = sum;
    }
    return y;
}

void gru(const WeightValues& w, const std::string& name, const std::vector<float>& x, std::vector<float>& h) {
    const std::size_t hidden = h.size();
    // The 3 * hidden gate rows are stacked reset, update, new, as indexed below; the new gate
    // applies r only to the hidden-side product, and z weights the old state against the
    // candidate.
    const std::vector<double> gi = affine(values(w, name + ".weight_ih_l0"), values(w, name + ".bias_ih_l0"), x);
    const std::vector<double> gh = affine(values(w, name + ".weight_hh_l0"), values(w, name + ".bias_hh_l0"), h);
    for (std::size_t j = 0; j < hidden; ++j) {
        const double r = sigmoid(gi[j] + gh[j]);
        const double z = sigmoid(gi[hidden + j] + gh[hidden + j]);
        const double n = std::tanh(gi[2 * hidden + j] + r * gh[2 * hidden + j]);
        h[j] = static_cast<float>((1.0 - z) * n + z * h[j]);
    }
}

}  // namespace

ReferenceState::ReferenceState()
    : features(2, std::vector<float>(65)), conv1(2, std::vector<float>(128)), h1(384), h2(384), h3(384) {}

ReferenceOutput reference_step(const WeightValues& weights, ReferenceState& state, const std::vector<float>& features) {
    const std::vector<float> c1 = conv(weights, "conv1", {state.features[0], state.features[1], features}, 128, 65);
    const std::vector<float> c2 = conv(weights, "conv2", {state.conv1[0], state.conv1[1], c1}, 384, 128);
    // The histories shift only after both convolutions have read the old frames; with a fresh
    // state the first frame sees two zero frames.
    state.features = {state.features[1], features};
    state.conv1 = {state.conv1[1], c1};
    gru(weights, "gru1", c2, state.h1);
    gru(weights, "gru2", state.h1, state.h2);
    gru(weights, "gru3", state.h2, state.h3);
    std::vector<float> cat = c2;
    // Both heads read the 384 conv2 outputs followed by the three 384-wide hidden states, 1536
    // values in all.
    for (const std::vector<float>* h : {&state.h1, &state.h2, &state.h3}) cat.insert(cat.end(), h->begin(), h->end());
    ReferenceOutput out;
    for (double g : affine(values(weights, "dense_out.weight"), values(weights, "dense_out.bias"), cat)) {
        out.gains.push_back(static_cast<float>(sigmoid(g)));
    }
    out.vad = static_cast<float>(
        sigmoid(affine(values(weights, "vad_dense.weight"), values(weights, "vad_dense.bias"), cat)[0]));
    return out;
}

}  // namespace korvel_test::rnnoise
