// Pitch analysis of the RNNoise front end: whitening decimation, a coarse
// search at a quarter of the rate, a fine one at half the rate, and the
// sub-multiple refinement. Periods are in samples at 48 kHz unless halved.
#pragma once

#include <array>

namespace engine::enhance {

inline constexpr int kRnnoisePitchMinPeriod = 60;
inline constexpr int kRnnoisePitchMaxPeriod = 768;
inline constexpr int kRnnoisePitchFrame = 960;
inline constexpr int kRnnoisePitchSearchRange = kRnnoisePitchMaxPeriod - 3 * kRnnoisePitchMinPeriod;  // 588

float rnnoise_dot(const float* x, const float* y, int n);
void rnnoise_cross_correlation(const float* x, const float* y, float* out, int len, int count);
float rnnoise_pitch_gain(float xy, float xx, float yy);
void rnnoise_autocorrelation(const float* x, float* ac, int lag, int n);
// Coefficients come out scaled by one eighth.
void rnnoise_lpc(float* lpc, const float* ac, int order);
void rnnoise_fir5(const float* x, const float* num, float* y, int n, float* memory);
void rnnoise_decimate_for_pitch(const float* const* channels, float* out, int len, int channel_count);
std::array<int, 2> rnnoise_best_two_lags(const float* xcorr, const float* y, int len, int max_pitch);
int rnnoise_search_pitch(const float* x_lp, const float* y, int len, int max_pitch);
// Refines `period` (in/out) over the decimated history; returns the pitch gain.
float rnnoise_refine_period(const float* x, int max_period, int min_period, int n, int& period, int prev_period,
                            float prev_gain);

}  // namespace engine::enhance
