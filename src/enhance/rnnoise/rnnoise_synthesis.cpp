// Frame synthesis: gains on the previous frame's spectrum, pitch
// enhancement, inverse transform and overlap-add.
#include <algorithm>
#include <cmath>

#include "audio/real_fft.h"
#include "enhance/rnnoise/rnnoise_dsp.h"

namespace engine::enhance {

// Spreads band values over bins by linear interpolation: across band j's span, from edge j to edge
// j+1, the value moves from bands[j-1] toward bands[j]. With a width of 4, bin k = 2 gets the
// average of the two. Bins 0 and 1 and the top span are overwritten afterwards; any other bin
// outside the spans keeps the zero fill.
void rnnoise_interpolate_gains(float* bins, const float* bands) {
    const auto& e = rnnoise_band_edges();
    std::fill(bins, bins + kRnnoiseBins, 0.0f);
    for (int j = 1; j < kRnnoiseBands; ++j) {
        const int start = e[static_cast<std::size_t>(j)];
        const int width = e[static_cast<std::size_t>(j + 1)] - start;
        for (int k = 0; k < width; ++k) {
            const float frac = static_cast<float>(k) / static_cast<float>(width);
            bins[start + k] = (1.0f - frac) * bands[j - 1] + frac * bands[j];
        }
    }
    bins[0] = bands[0];
    bins[1] = bands[0];
    std::fill(bins + e[kRnnoiseBands], bins + e[kRnnoiseBands + 1], bands[kRnnoiseBands - 1]);
}

// Adds the pitch spectrum p into x band by band. The strength is 1 when the pitch correlation exp
// exceeds the gain, and the clamped formula otherwise: for exp 0.5 and gain 0.8 it is sqrt(0.09 /
// 0.481) ≈ 0.43. That strength is then scaled by sqrt(ex / ep), which brings p to x's band energy.
void rnnoise_pitch_enhance(std::complex<float>* x, const std::complex<float>* p, const float* ex, const float* ep,
                           const float* exp, const float* gains) {
    float r[kRnnoiseBands];
    for (int b = 0; b < kRnnoiseBands; ++b) {
        float rb;
        if (exp[b] > gains[b]) {
            rb = 1.0f;
        } else {
            const float e2 = exp[b] * exp[b];
            const float g2 = gains[b] * gains[b];
            rb = std::sqrt(std::min(1.0f, std::max(0.0f, (1.0f - g2) * e2 / ((1.0f - e2) * g2 + 0.001f))));
        }
        r[b] = rb * std::sqrt(ex[b] / (ep[b] + 1e-8f));
    }
    float bins[kRnnoiseBins];
    rnnoise_interpolate_gains(bins, r);
    for (int i = 0; i < kRnnoiseBins; ++i) {
        x[i] = {x[i].real() + bins[i] * p[i].real(), x[i].imag() + bins[i] * p[i].imag()};
    }
    float new_e[kRnnoiseBands];
    rnnoise_band_energy(new_e, x);
    float norm[kRnnoiseBands];
    // After mixing, each band is scaled back so its energy returns to ex; the 1e-8 keeps an empty
    // band from dividing by zero.
    for (int b = 0; b < kRnnoiseBands; ++b) norm[b] = std::sqrt(ex[b] / (new_e[b] + 1e-8f));
    rnnoise_interpolate_gains(bins, norm);
    for (int i = 0; i < kRnnoiseBins; ++i) x[i] = {x[i].real() * bins[i], x[i].imag() * bins[i]};
}

void rnnoise_synthesize_frame(RnnoiseDspState& state, const RnnoiseFrameFeatures& frame, const float* gains,
                              float* output) {
    const auto plan = audio::make_real_fft_plan(kRnnoiseWindowSize);
    // Gains act on the spectrum held from the previous call, so output lags input by one frame. A
    // silent current frame leaves that held spectrum unscaled.
    if (!frame.silence) {
        float g[kRnnoiseBands];
        std::copy(gains, gains + kRnnoiseBands, g);
        rnnoise_pitch_enhance(state.delayed_x.data(), state.delayed_p.data(), state.delayed_ex.data(),
                              state.delayed_ep.data(), state.delayed_exp.data(), g);
        for (int b = 0; b < kRnnoiseBands; ++b) {
            const auto i = static_cast<std::size_t>(b);
            // A gain may fall no lower than 0.6 of the stored value, so 0.2 after a stored 1.0
            // becomes 0.6. The stored value is rescaled by the held frame's band energy over the
            // new frame's and capped at 1.
            g[b] = std::max(g[b], 0.6f * state.last_gains[i]);
            state.last_gains[i] = std::min(1.0f, g[b] * (state.delayed_ex[i] + 0.001f) / (frame.ex[i] + 0.001f));
        }
        float bins[kRnnoiseBins];
        rnnoise_interpolate_gains(bins, g);
        for (int i = 0; i < kRnnoiseBins; ++i) state.delayed_x[static_cast<std::size_t>(i)] *= bins[i];
    }
    float* scratch = state.synthesis_scratch.data();
    plan->inverse({kRnnoiseWindowSize}, {sizeof(std::complex<float>)}, {sizeof(float)}, 0, state.delayed_x.data(),
                  scratch, 1.0f / kRnnoiseWindowSize, 1);
    rnnoise_apply_window(scratch);
    // Overlap-add: the first frame of the windowed inverse is added to the tail kept from the
    // previous call, and the rest of the window becomes the new tail.
    for (int i = 0; i < kRnnoiseFrameSize; ++i) {
        output[i] = scratch[i] + state.synthesis_memory[static_cast<std::size_t>(i)];
    }
    std::copy(scratch + kRnnoiseFrameSize, scratch + kRnnoiseWindowSize, state.synthesis_memory.begin());
    // The current frame's spectrum and band data are held for the next call's synthesis.
    state.delayed_x = frame.x;
    state.delayed_p = frame.p;
    state.delayed_ex = frame.ex;
    state.delayed_ep = frame.ep;
    state.delayed_exp = frame.exp;
}

}  // namespace engine::enhance
