// RNNoise signal processing around the network: the band layout and window,
// frame analysis (high-pass, spectra, band energies, pitch, the 65 features)
// and frame synthesis (gains, pitch enhancement, overlap-add).
#pragma once

#include <array>
#include <complex>
#include <cstdint>

namespace engine::enhance {

inline constexpr int kRnnoiseFrameSize = 480;
inline constexpr int kRnnoiseWindowSize = 960;
inline constexpr int kRnnoiseBins = 481;
inline constexpr int kRnnoiseBands = 32;
inline constexpr int kRnnoiseFeatures = 65;
inline constexpr int kRnnoisePitchHistory = 1728;
inline constexpr int kRnnoiseSampleRate = 48000;

using RnnoiseSpectrum = std::array<std::complex<float>, kRnnoiseBins>;
using RnnoiseBandValues = std::array<float, kRnnoiseBands>;

// The 34 bin edges; band b is a triangle centred on bin edge b + 1.
const std::array<int, kRnnoiseBands + 2>& rnnoise_band_edges();

// Analysis touches the analysis memory, pitch history, high-pass memory, the
// analysis and pitch scratch and the last pitch values; synthesis everything
// else. So a chunk may be analysed whole before it is synthesised.
struct RnnoiseDspState {
    std::array<float, kRnnoiseFrameSize> analysis_memory{};
    std::array<float, kRnnoiseFrameSize> synthesis_memory{};
    std::array<float, kRnnoisePitchHistory> pitch_history{};
    std::array<float, 2> highpass_memory{};
    RnnoiseBandValues last_gains{};
    RnnoiseSpectrum delayed_x{};
    RnnoiseSpectrum delayed_p{};
    RnnoiseBandValues delayed_ex{};
    RnnoiseBandValues delayed_ep{};
    RnnoiseBandValues delayed_exp{};
    std::array<float, kRnnoiseWindowSize> analysis_scratch{};
    std::array<float, kRnnoiseWindowSize> pitch_scratch{};
    std::array<float, kRnnoiseWindowSize> synthesis_scratch{};
    float last_pitch_gain = 0.0f;
    std::int32_t last_pitch_period = 0;

    void reset();
};

struct RnnoiseFrameFeatures {
    std::array<float, kRnnoiseFeatures> features{};
    RnnoiseBandValues ex{};   // band energies of X
    RnnoiseBandValues ep{};   // band energies of P
    RnnoiseBandValues exp{};  // normalised band correlations of X and P
    RnnoiseSpectrum x{};      // spectrum of the windowed frame
    RnnoiseSpectrum p{};      // spectrum of the windowed pitch-delayed signal
    bool silence = false;
};

// One 480-sample frame in; advances the analysis half of the state.
RnnoiseFrameFeatures rnnoise_analyze_frame(RnnoiseDspState& state, const float* input);
// The same into a record the caller keeps (every field is overwritten).
void rnnoise_analyze_frame(RnnoiseDspState& state, const float* input, RnnoiseFrameFeatures& frame);
// Applies the gains to the previous frame's spectrum and writes 480 samples;
// then keeps this frame's spectra for the next call.
void rnnoise_synthesize_frame(RnnoiseDspState& state, const RnnoiseFrameFeatures& frame, const float* gains,
                              float* output);

void rnnoise_highpass(float* output, float* memory, const float* input, const float* b, const float* a, int count);
void rnnoise_window_table(float* rising_half);
void rnnoise_apply_window(float* buffer);
void rnnoise_band_energy(float* bands, const std::complex<float>* x);
void rnnoise_band_correlation(float* bands, const std::complex<float>* x, const std::complex<float>* p);
void rnnoise_dct(float* out, const float* in);
void rnnoise_interpolate_gains(float* bins, const float* bands);
// Mixes the pitch spectrum into X by band, then restores X's band energies.
void rnnoise_pitch_enhance(std::complex<float>* x, const std::complex<float>* p, const float* ex, const float* ep,
                           const float* exp, const float* gains);

}  // namespace engine::enhance
