/*
 * Computes the per-frame inputs of the RNNoise network. Each 480-sample frame is high-pass
 * filtered, joined to the previous frame into a 960-sample windowed block and transformed. A pitch
 * period is searched over a sliding history, and the pitch-delayed block is transformed as well.
 * Triangular band sums of both spectra and of their correlation, passed through two DCTs, fill the
 * 65 features: the log-energy cepstrum at 0..31, the correlation DCT at 32..63 and the period at
 * 64. The state carries the filter memory, the last frame, the pitch history and the last pitch
 * between calls, so frames must come in order.
 */
#include "enhance/rnnoise/rnnoise_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/real_fft.h"
#include "enhance/rnnoise/rnnoise_pitch.h"

namespace engine::enhance {
namespace {

constexpr int kDecimated = kRnnoisePitchHistory / 2;
constexpr int kHighpassCount = kRnnoiseFrameSize;
constexpr float kHighpassB[2] = {-2.0f, 1.0f};
constexpr float kHighpassA[2] = {-1.99599f, 0.996f};
constexpr float kDctScale = 0.30151135f;  // sqrt(2 / 22)
constexpr double kPi = 3.14159265358979323846;

const std::array<float, kRnnoiseFrameSize>& window_half() {
    // Built once on first use. Only the rising half is stored, because rnnoise_apply_window
    // mirrors it for the falling half.
    static const std::array<float, kRnnoiseFrameSize> table = [] {
        std::array<float, kRnnoiseFrameSize> w{};
        rnnoise_window_table(w.data());
        return w;
    }();
    return table;
}

const std::array<float, kRnnoiseBands * kRnnoiseBands>& dct_table() {
    static const std::array<float, kRnnoiseBands* kRnnoiseBands> table = [] {
        std::array<float, kRnnoiseBands * kRnnoiseBands> c{};
        const float pi = static_cast<float>(kPi);
        for (int i = 0; i < kRnnoiseBands; ++i) {
            for (int j = 0; j < kRnnoiseBands; ++j) {
                float v = std::cos((static_cast<float>(j) + 0.5f) * static_cast<float>(i) * pi /
                                   static_cast<float>(kRnnoiseBands));
                // Row i holds cos((j + 0.5) * i * pi / 32), a DCT-II basis, and row 0 is further
                // scaled by 1/sqrt(2).
                if (i == 0) v *= 0.70710677f;
                c[static_cast<std::size_t>(i * kRnnoiseBands + j)] = v;
            }
        }
        return c;
    }();
    return table;
}

// Triangular band sums of t(bin) with the two edge halves folded in.
template <typename Term>
void band_sums(float* bands, Term term) {
    const auto& e = rnnoise_band_edges();
    // s has one slot per edge (34 in all). Slot i collects the falling part of interval i and the
    // rising part of interval i - 1. Example with edges 0 and 2: bin 0 (frac 0) adds its whole
    // term to s[0], and bin 1 (frac 0.5) adds half to s[0] and half to s[1].
    float s[kRnnoiseBands + 2] = {};
    for (int i = 0; i < kRnnoiseBands + 1; ++i) {
        const int width = e[static_cast<std::size_t>(i + 1)] - e[static_cast<std::size_t>(i)];
        for (int j = 0; j < width; ++j) {
            const float frac = static_cast<float>(j) / static_cast<float>(width);
            const float t = term(e[static_cast<std::size_t>(i)] + j);
            s[i] += (1.0f - frac) * t;
            s[i + 1] += frac * t;
        }
    }
    // The two outer half-triangles have no band of their own, so each is folded into its neighbour
    // and scaled by 2/3. Bins from the last edge upward are never summed.
    s[1] = (s[0] + s[1]) * 2.0f / 3.0f;
    s[kRnnoiseBands] = (s[kRnnoiseBands] + s[kRnnoiseBands + 1]) * 2.0f / 3.0f;
    for (int b = 0; b < kRnnoiseBands; ++b) bands[b] = s[b + 1];
}

void forward_fft(const float* in, std::complex<float>* out) {
    const auto plan = audio::make_real_fft_plan(kRnnoiseWindowSize);
    plan->forward({kRnnoiseWindowSize}, {sizeof(float)}, {sizeof(std::complex<float>)}, 0, in, out, 1.0f, 1);
}

}  // namespace

const std::array<int, kRnnoiseBands + 2>& rnnoise_band_edges() {
    static constexpr std::array<int, kRnnoiseBands + 2> edges = {
        0,  2,  4,  6,  8,  10,  12,  15,  18,  21,  24,  28,  32,  36,  41,  47,  53,
        60, 68, 77, 87, 98, 110, 124, 140, 157, 176, 198, 223, 251, 282, 317, 356, 400};
    return edges;
}

void RnnoiseDspState::reset() { *this = RnnoiseDspState{}; }

void rnnoise_highpass(float* output, float* memory, const float* input, const float* b, const float* a, int count) {
    // This is direct form II transposed with the leading coefficients of b and a both taken as
    // one. The two memory values carry across calls.
    for (int i = 0; i < count; ++i) {
        const float x = input[i];
        const float y = x + memory[0];
        memory[0] = memory[1] + (b[0] * x - a[0] * y);
        memory[1] = b[1] * x - a[1] * y;
        output[i] = y;
    }
}

void rnnoise_window_table(float* rising_half) {
    for (int i = 0; i < kRnnoiseFrameSize; ++i) {
        // With s = sin(pi (i + 0.5) / 960), the window value is sin(pi/2 * s^2). The sample 480
        // later has s^2 equal to 1 - s^2 of this one, so the squares of the two overlapping
        // windows add up to one.
        const double s = std::sin(kPi * (i + 0.5) / kRnnoiseWindowSize);
        rising_half[i] = static_cast<float>(std::sin(0.5 * kPi * s * s));
    }
}

void rnnoise_apply_window(float* buffer) {
    const auto& w = window_half();
    for (int i = 0; i < kRnnoiseFrameSize; ++i) {
        buffer[i] *= w[static_cast<std::size_t>(i)];
        buffer[kRnnoiseWindowSize - 1 - i] *= w[static_cast<std::size_t>(i)];
    }
}

void rnnoise_band_energy(float* bands, const std::complex<float>* x) {
    band_sums(bands, [x](int bin) { return x[bin].real() * x[bin].real() + x[bin].imag() * x[bin].imag(); });
}

void rnnoise_band_correlation(float* bands, const std::complex<float>* x, const std::complex<float>* p) {
    band_sums(bands, [x, p](int bin) { return x[bin].real() * p[bin].real() + x[bin].imag() * p[bin].imag(); });
}

void rnnoise_dct(float* out, const float* in) {
    // Eight outputs at a time, each summed in order from 0: the sums do not
    // wait on each other.
    const auto& c = dct_table();
    constexpr int kLanes = 8;
    static_assert(kRnnoiseBands % kLanes == 0, "whole groups of outputs");
    for (int i0 = 0; i0 < kRnnoiseBands; i0 += kLanes) {
        // Each lane accumulates in double and is rounded to float only after the final scale.
        double sum[kLanes] = {};
        for (int j = 0; j < kRnnoiseBands; ++j) {
            const auto in_j = static_cast<double>(in[j]);
            for (int l = 0; l < kLanes; ++l) {
                sum[l] += in_j * static_cast<double>(c[static_cast<std::size_t>((i0 + l) * kRnnoiseBands + j)]);
            }
        }
        for (int l = 0; l < kLanes; ++l) out[i0 + l] = static_cast<float>(sum[l] * kDctScale);
    }
}

RnnoiseFrameFeatures rnnoise_analyze_frame(RnnoiseDspState& state, const float* input) {
    RnnoiseFrameFeatures frame;
    rnnoise_analyze_frame(state, input, frame);
    return frame;
}

void rnnoise_analyze_frame(RnnoiseDspState& state, const float* input, RnnoiseFrameFeatures& frame) {
    // The spectra and band values are written whole below; the cepstrum stays zero in silence.
    frame.features.fill(0.0f);
    float x[kRnnoiseFrameSize];
    rnnoise_highpass(x, state.highpass_memory.data(), input, kHighpassB, kHighpassA, kHighpassCount);

    float* buffer = state.analysis_scratch.data();
    // buffer becomes [previous frame, this frame], 960 samples in all, and this frame then becomes
    // the memory for the next call.
    std::copy(state.analysis_memory.begin(), state.analysis_memory.end(), buffer);
    std::copy(x, x + kRnnoiseFrameSize, buffer + kRnnoiseFrameSize);
    std::copy(x, x + kRnnoiseFrameSize, state.analysis_memory.begin());
    rnnoise_apply_window(buffer);
    forward_fft(buffer, frame.x.data());
    rnnoise_band_energy(frame.ex.data(), frame.x.data());

    float* history = state.pitch_history.data();
    // The history slides left by one frame and this frame goes to its end, so it holds the newest
    // 1728 filtered samples, with zeros before the first frames.
    std::memmove(history, history + kRnnoiseFrameSize, sizeof(float) * (kRnnoisePitchHistory - kRnnoiseFrameSize));
    std::copy(x, x + kRnnoiseFrameSize, history + kRnnoisePitchHistory - kRnnoiseFrameSize);

    float decimated[kDecimated];
    const float* channels[1] = {history};
    rnnoise_decimate_for_pitch(channels, decimated, kRnnoisePitchHistory, 1);
    const int lag = rnnoise_search_pitch(decimated + kRnnoisePitchMaxPeriod / 2, decimated, kRnnoisePitchFrame,
                                         kRnnoisePitchSearchRange);
    // The search's lag is turned into a period by subtracting it from kRnnoisePitchMaxPeriod. The
    // refinement reads the previous frame's period and gain, and the clamped period and new gain
    // are stored for the next frame.
    int period = kRnnoisePitchMaxPeriod - lag;
    const float gain =
        rnnoise_refine_period(decimated, kRnnoisePitchMaxPeriod, kRnnoisePitchMinPeriod, kRnnoisePitchFrame, period,
                              state.last_pitch_period, state.last_pitch_gain);
    // The pitch window must lie inside the history.
    period = std::clamp(period, kRnnoisePitchMinPeriod, kRnnoisePitchMaxPeriod);
    state.last_pitch_period = period;
    state.last_pitch_gain = gain;

    float* pitch = state.pitch_scratch.data();
    // The 960-sample pitch block starts period samples before kRnnoisePitchMaxPeriod in the
    // history, so a longer period reaches further back.
    std::copy(history + kRnnoisePitchMaxPeriod - period, history + kRnnoisePitchMaxPeriod - period + kRnnoiseWindowSize,
              pitch);
    rnnoise_apply_window(pitch);
    forward_fft(pitch, frame.p.data());

    rnnoise_band_energy(frame.ep.data(), frame.p.data());
    rnnoise_band_correlation(frame.exp.data(), frame.x.data(), frame.p.data());
    for (int b = 0; b < kRnnoiseBands; ++b) {
        // The 0.001 keeps the division finite when either band has no energy.
        frame.exp[static_cast<std::size_t>(b)] /=
            std::sqrt(0.001f + frame.ex[static_cast<std::size_t>(b)] * frame.ep[static_cast<std::size_t>(b)]);
    }
    rnnoise_dct(frame.features.data() + kRnnoiseBands, frame.exp.data());
    // Feature 64 is the period shifted by 300 and scaled by 0.01; for example, period 400 gives
    // 1.0.
    frame.features[2 * kRnnoiseBands] = 0.01f * static_cast<float>(period - 300);

    float ly[kRnnoiseBands];
    float log_max = -2.0f;
    float follow = -2.0f;
    float energy = 0.0f;
    for (int b = 0; b < kRnnoiseBands; ++b) {
        const float ex = frame.ex[static_cast<std::size_t>(b)];
        const float v = std::log10(ex + 0.01f);
        // Each band's log energy is floored at 7 below the largest so far and at 1.5 below the
        // previous floored value. Example: logs of 3 then 0 give 3, then max(-4, 1.5, 0) = 1.5.
        ly[b] = std::max(log_max - 7.0f, std::max(follow - 1.5f, v));
        log_max = std::max(log_max, ly[b]);
        follow = std::max(follow - 1.5f, ly[b]);
        energy += ex;
    }
    // In silence, features 0..31 keep the zeros written at the start. The correlation DCT and the
    // period feature are set either way.
    frame.silence = energy < 0.04f;
    if (!frame.silence) {
        rnnoise_dct(frame.features.data(), ly);
        frame.features[0] -= 12.0f;
        frame.features[1] -= 4.0f;
    }
}

}  // namespace engine::enhance
