/*
 * Provides fixture paths under the source tree, the speech/pause samples read once and cached, a
 * one-thread CPU backend, and ReferenceSilero, a loop-based Silero VAD forward pass.
 * ReferenceSilero reads every tensor at construction. Each step then runs an STFT convolution,
 * takes magnitudes, applies four ReLU convolutions, one LSTM cell and a sigmoid output, carrying
 * the LSTM state and the last 64 samples between calls. reset zeros that state.
 */
#include "support/silero_test_data.h"

#include "audio/wav_reader.h"

#include <ggml-cpu.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace engine::models::silero_vad::testing {
namespace {

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// out[o][t] = b[o] + sum_c sum_k w[o][c][k] * in[c][t * stride + k - pad]
std::vector<float> conv(const std::vector<float>& in, int channels, int frames, const std::vector<float>& w,
                        const std::vector<float>* b, int out_channels, int kernel, int stride, int pad,
                        int& out_frames) {
    // For example, 640 input frames with kernel 256, stride 128 and no padding give (640 - 256) /
    // 128 + 1 = 4 frames.
    out_frames = (frames + 2 * pad - kernel) / stride + 1;
    std::vector<float> out(static_cast<std::size_t>(out_channels * out_frames));
    for (int o = 0; o < out_channels; ++o) {
        for (int t = 0; t < out_frames; ++t) {
            double acc = b ? (*b)[o] : 0.0;
            for (int c = 0; c < channels; ++c) {
                for (int k = 0; k < kernel; ++k) {
                    const int at = t * stride + k - pad;
                    // Taps that fall into the padding count as zero.
                    if (at < 0 || at >= frames) continue;
                    acc += static_cast<double>(w[(o * channels + c) * kernel + k]) * in[c * frames + at];
                }
            }
            out[o * out_frames + t] = static_cast<float>(acc);
        }
    }
    return out;
}

void relu(std::vector<float>& v) {
    for (float& x : v) x = x > 0.0f ? x : 0.0f;
}

}  // namespace

std::filesystem::path silero_model_dir() { return std::filesystem::path(KORVEL_SOURCE_DIR) / "models" / "silero_vad"; }
std::filesystem::path silero_model_file() { return silero_model_dir() / "silero_vad_16k.safetensors"; }
std::filesystem::path speech_pause_wav() {
    return std::filesystem::path(KORVEL_SOURCE_DIR) / "tests" / "data" / "speech_pause_16k.wav";
}

const std::vector<float>& speech_pause_samples() {
    // The WAV is read on the first call and the same vector is returned afterwards.
    static const std::vector<float> samples = audio::read_wav_file(speech_pause_wav()).samples;
    return samples;
}

CpuBackend::CpuBackend() {
    handle = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(handle, 1);
}
CpuBackend::~CpuBackend() { ggml_backend_free(handle); }

ReferenceSilero::ReferenceSilero(assets::TensorSource& s)
    : stft_(s.read_f32("stft_conv.weight")),
      w1_(s.read_f32("conv1.weight")),
      b1_(s.read_f32("conv1.bias")),
      w2_(s.read_f32("conv2.weight")),
      b2_(s.read_f32("conv2.bias")),
      w3_(s.read_f32("conv3.weight")),
      b3_(s.read_f32("conv3.bias")),
      w4_(s.read_f32("conv4.weight")),
      b4_(s.read_f32("conv4.bias")),
      wih_(s.read_f32("lstm_cell.weight_ih")),
      whh_(s.read_f32("lstm_cell.weight_hh")),
      bih_(s.read_f32("lstm_cell.bias_ih")),
      bhh_(s.read_f32("lstm_cell.bias_hh")),
      wf_(s.read_f32("final_conv.weight")),
      bf_(s.read_f32("final_conv.bias")) {
    // Starts from zero state, so the first step sees silent context.
    reset();
}

void ReferenceSilero::reset() {
    hidden_.assign(128, 0.0f);
    cell_.assign(128, 0.0f);
    context_.assign(64, 0.0f);
}

float ReferenceSilero::step(const float* chunk) {
    // 64 samples of context, the chunk, then 64 samples reflected at the right edge.
    std::vector<float> x(640);
    std::copy(context_.begin(), context_.end(), x.begin());
    std::copy(chunk, chunk + 512, x.begin() + 64);
    // Reflects without repeating the edge sample: x[576] = x[574] up to x[639] = x[511].
    for (int k = 1; k <= 64; ++k) x[575 + k] = x[575 - k];

    int frames = 0;
    // The 258 output channels hold 129 real rows followed by 129 imaginary rows, four frames each,
    // read below as spectrum[f * 4 + t] and spectrum[(129 + f) * 4 + t].
    const std::vector<float> spectrum = conv(x, 1, 640, stft_, nullptr, 258, 256, 128, 0, frames);
    std::vector<float> magnitude(129 * 4);
    for (int f = 0; f < 129; ++f) {
        for (int t = 0; t < 4; ++t) {
            const double re = spectrum[f * 4 + t], im = spectrum[(129 + f) * 4 + t];
            magnitude[f * 4 + t] = static_cast<float>(std::sqrt(re * re + im * im));
        }
    }
    int t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    std::vector<float> c1 = conv(magnitude, 129, 4, w1_, &b1_, 128, 3, 1, 1, t1);
    relu(c1);
    // Frame counts run 4, 4, 2, 1, 1, because conv2 and conv3 use stride 2 with padding 1.
    std::vector<float> c2 = conv(c1, 128, t1, w2_, &b2_, 64, 3, 2, 1, t2);
    relu(c2);
    std::vector<float> c3 = conv(c2, 64, t2, w3_, &b3_, 64, 3, 2, 1, t3);
    relu(c3);
    std::vector<float> c4 = conv(c3, 64, t3, w4_, &b4_, 128, 3, 1, 1, t4);
    relu(c4);

    // Gate rows are stacked input, forget, candidate, output, 128 each, matching the indexing
    // below.
    std::vector<double> gates(512);
    for (int r = 0; r < 512; ++r) {
        double acc = static_cast<double>(bih_[r]) + bhh_[r];
        // Since t4 is 1, c4[c * t4] is channel c of the single remaining frame.
        for (int c = 0; c < 128; ++c) acc += static_cast<double>(wih_[r * 128 + c]) * c4[c * t4];
        for (int c = 0; c < 128; ++c) acc += static_cast<double>(whh_[r * 128 + c]) * hidden_[c];
        gates[r] = acc;
    }
    double logit = bf_[0];
    for (int j = 0; j < 128; ++j) {
        const float input = sigmoid(static_cast<float>(gates[j]));
        const float forget = sigmoid(static_cast<float>(gates[128 + j]));
        const float candidate = std::tanh(static_cast<float>(gates[256 + j]));
        const float output = sigmoid(static_cast<float>(gates[384 + j]));
        cell_[j] = forget * cell_[j] + input * candidate;
        hidden_[j] = output * std::tanh(cell_[j]);
        // The output projection sees the hidden state through a ReLU, while hidden_ keeps the
        // unclipped value for the next step.
        logit += static_cast<double>(wf_[j]) * (hidden_[j] > 0.0f ? hidden_[j] : 0.0f);
    }
    // The chunk's last 64 samples become the next step's left context, so consecutive calls should
    // receive consecutive chunks.
    std::copy(chunk + 448, chunk + 512, context_.begin());
    return sigmoid(static_cast<float>(logit));
}

}  // namespace engine::models::silero_vad::testing
