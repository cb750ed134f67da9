/*
 * Computes the pitch features of a frame. The signal is halved in rate and whitened by a small
 * adaptive filter, then a period is found by a coarse-to-fine correlation search, then refined by
 * testing sub-multiples of it against the previous frame's period and gain. Every dot product and
 * cross-correlation goes through one lag routine, which takes an AVX2 path when the processor has
 * it and a generic loop otherwise, with the same summation order on both. Scratch arrays live on
 * the stack, sized by the frame constants, and requests beyond them throw.
 */
#include "enhance/rnnoise/rnnoise_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "enhance/rnnoise/rnnoise_simd.h"

namespace engine::enhance {
namespace {

// Scratch sizes of the searches: frame analysis searches 960 samples over a
// range of 588 with periods up to 768; larger requests are refused.
constexpr int kMaxSearchLength = kRnnoisePitchFrame;
constexpr int kMaxSearchRange = kRnnoisePitchSearchRange;
constexpr int kMaxHalfPeriod = kRnnoisePitchMaxPeriod / 2;

// Numerator of the sub-multiple tried for each divisor k (entry 2 unused).
constexpr int kSubMultiple[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

// Returns the side on which the peak b is more likely to lie, from its neighbours. With a = 0.2, b
// = 1 and c = 0.9, c - a = 0.7 exceeds 0.7 * 0.8 = 0.56, so the result is 1; a flat or symmetric
// triple gives 0.
int parabolic_offset(float a, float b, float c) {
    if ((c - a) > 0.7f * (b - a)) return 1;
    if ((a - c) > 0.7f * (b - c)) return -1;
    return 0;
}

// Each dot product keeps four double sums, sum k over the terms i = k mod 4
// (the tail joins sum 0), added as (s0 + s1) + (s2 + s3). A float product is
// exact in double, so a fused multiply-add gives the same sums.
float combine(const double* sum) { return static_cast<float>((sum[0] + sum[1]) + (sum[2] + sum[3])); }

// Reference path: each lag's terms go to sum i mod 4 in index order, and the leftover terms go to
// sum 0, which is the order the AVX2 body reproduces lane by lane.
void dot_lags_generic(const float* x, const float* y, float* out, int len, int count) {
    for (int lag = 0; lag < count; ++lag) {
        const float* yl = y + lag;
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        int i = 0;
        for (; i + 4 <= len; i += 4) {
            for (int k = 0; k < 4; ++k) sum[k] += static_cast<double>(x[i + k]) * static_cast<double>(yl[i + k]);
        }
        for (; i < len; ++i) sum[0] += static_cast<double>(x[i]) * static_cast<double>(yl[i]);
        out[lag] = combine(sum);
    }
}

#ifdef KORVEL_RNNOISE_SIMD

// Four consecutive values from i on, as doubles.
struct FloatValues {
    const float* p;
    // Loads four floats unaligned and widens them, so lane k of the vector at i holds term i + k,
    // matching sum k of the generic path.
    KORVEL_AVX2 __m256d at(int i) const { return _mm256_cvtps_pd(_mm_loadu_ps(p + i)); }
};
struct DoubleValues {
    const double* p;
    KORVEL_AVX2 __m256d at(int i) const { return _mm256_loadu_pd(p + i); }
};

// out[lag] = dot(x, y + lag) for `count` lags, four lags at a time so that
// their sums do not wait on each other.
template <typename X, typename Y>
KORVEL_AVX2 void dot_lags_body(X xv, Y yv, const float* x, const float* y, float* out, int len, int count) {
    const int body = len - len % 4;
    int lag = 0;
    for (; lag + 4 <= count; lag += 4) {
        // Four lags share each load of x, and each lag has its own vector of four partial sums.
        __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int i = 0; i < body; i += 4) {
            const __m256d xi = xv.at(i);
            for (int l = 0; l < 4; ++l) acc[l] = _mm256_fmadd_pd(xi, yv.at(lag + l + i), acc[l]);
        }
        for (int l = 0; l < 4; ++l) {
            alignas(32) double sum[4];
            _mm256_store_pd(sum, acc[l]);
            // The tail is added after the vector sums are stored, to sum 0 in order, just as the
            // generic loop does.
            for (int i = body; i < len; ++i) {
                sum[0] += static_cast<double>(x[i]) * static_cast<double>(y[lag + l + i]);
            }
            out[lag + l] = combine(sum);
        }
    }
    // Lags left over when count is not a multiple of four, one at a time.
    for (; lag < count; ++lag) {
        __m256d acc = _mm256_setzero_pd();
        for (int i = 0; i < body; i += 4) acc = _mm256_fmadd_pd(xv.at(i), yv.at(lag + i), acc);
        alignas(32) double sum[4];
        _mm256_store_pd(sum, acc);
        for (int i = body; i < len; ++i) sum[0] += static_cast<double>(x[i]) * static_cast<double>(y[lag + i]);
        out[lag] = combine(sum);
    }
}

// Many lags over short signals (the coarse search): both converted to
// double once instead of once per lag.
constexpr int kConvertedValues = 1024;

KORVEL_AVX2 void dot_lags_avx2(const float* x, const float* y, float* out, int len, int count) {
    const int body = len - len % 4;
    // The y buffer needs body + count - 1 converted values, which is the farthest lane read, so
    // body + count <= 1024 keeps it in range. Fewer than eight lags do not repay the conversion.
    if (count >= 8 && body + count <= kConvertedValues) {
        alignas(32) double xd[kConvertedValues];
        alignas(32) double yd[kConvertedValues];
        for (int i = 0; i < body; ++i) xd[i] = x[i];
        for (int i = 0; i < body + count - 1; ++i) yd[i] = y[i];
        dot_lags_body(DoubleValues{xd}, DoubleValues{yd}, x, y, out, len, count);
        return;
    }
    dot_lags_body(FloatValues{x}, FloatValues{y}, x, y, out, len, count);
}

#endif

void dot_lags(const float* x, const float* y, float* out, int len, int count) {
#ifdef KORVEL_RNNOISE_SIMD
    if (runtime::cpu_isa_supported(runtime::CpuIsa::Avx2)) {
        dot_lags_avx2(x, y, out, len, count);
        return;
    }
#endif
    dot_lags_generic(x, y, out, len, count);
}

}  // namespace

// A single lag of the same routine, so a plain dot product sums in the same order as a
// correlation.
float rnnoise_dot(const float* x, const float* y, int n) {
    float out = 0.0f;
    dot_lags(x, y, &out, n, 1);
    return out;
}

void rnnoise_cross_correlation(const float* x, const float* y, float* out, int len, int count) {
    dot_lags(x, y, out, len, count);
}

// Normalized correlation; the 1 under the root keeps a silent signal from dividing by zero, so
// zero energy gives gain 0.
float rnnoise_pitch_gain(float xy, float xx, float yy) { return xy / std::sqrt(1.0f + xx * yy); }

// Lag k sums x[i] * x[i - k] for i = k ... n - 1. With n = 8 and lag = 4, head is 4, so lag 1
// takes i = 1 ... 4 in the first sum and i = 5 ... 7 in the rest; lag 4 has no rest. The first sum
// and the rest are rounded to float separately before they are added.
void rnnoise_autocorrelation(const float* x, float* ac, int lag, int n) {
    // Terms i = k ... n - 1 of lag k, in two sums: the first n - lag terms,
    // then the others. Up to five lags run side by side (each sum still adds
    // its terms in order), which hides the latency of the additions.
    const int head = n - lag;
    constexpr int kLanes = 5;
    for (int k0 = 0; k0 <= lag; k0 += kLanes) {
        const int lanes = std::min(kLanes, lag + 1 - k0);
        double first[kLanes] = {};
        for (int j = 0; j < head; ++j) {
            for (int l = 0; l < lanes; ++l) {
                first[l] += static_cast<double>(x[k0 + l + j]) * static_cast<double>(x[j]);
            }
        }
        for (int l = 0; l < lanes; ++l) {
            const int k = k0 + l;
            double rest = 0.0;
            for (int i = k + head; i < n; ++i) rest += static_cast<double>(x[i]) * static_cast<double>(x[i - k]);
            ac[k] = static_cast<float>(first[l]) + static_cast<float>(rest);
        }
    }
}

// Levinson-Durbin recursion: each order gives a reflection coefficient r from the running
// prediction error, and the error shrinks by a factor of 1 - r². A zero ac[0] returns all zeros,
// and the loop stops early once the error falls below a thousandth of ac[0], leaving the higher
// coefficients at zero.
void rnnoise_lpc(float* lpc, const float* ac, int order) {
    std::fill(lpc, lpc + order, 0.0f);
    float error = ac[0];
    if (ac[0] == 0.0f) return;
    for (int i = 0; i < order; ++i) {
        double sum = 0.0;
        for (int j = 0; j < i; ++j) sum += static_cast<double>(lpc[j]) * static_cast<double>(ac[i - j]);
        const double rr = sum + 0.125 * static_cast<double>(ac[i + 1]);
        const float r = static_cast<float>((-8.0 * rr) / static_cast<double>(error));
        lpc[i] = 0.125f * r;
        // Updates pairs (j, i - 1 - j) from their old values together; for odd i the middle
        // element pairs with itself and both writes give the same value.
        for (int j = 0; j < (i + 1) / 2; ++j) {
            const float t1 = lpc[j];
            const float t2 = lpc[i - 1 - j];
            lpc[j] = t1 + r * t2;
            lpc[i - 1 - j] = t2 + r * t1;
        }
        error = error - r * r * error;
        if (error < 0.001f * ac[0]) break;
    }
}

// Each y[i] is x[i] plus the taps times the five previous inputs, memory[0] being the newest. x[i]
// is read before y[i] is written, which is what lets the caller below pass the same buffer for
// both; the memory is left holding the last five inputs.
void rnnoise_fir5(const float* x, const float* num, float* y, int n, float* memory) {
    float m0 = memory[0], m1 = memory[1], m2 = memory[2], m3 = memory[3], m4 = memory[4];
    for (int i = 0; i < n; ++i) {
        const float xi = x[i];
        y[i] = xi + num[0] * m0 + num[1] * m1 + num[2] * m2 + num[3] * m3 + num[4] * m4;
        m4 = m3;
        m3 = m2;
        m2 = m1;
        m1 = m0;
        m0 = xi;
    }
    memory[0] = m0;
    memory[1] = m1;
    memory[2] = m2;
    memory[3] = m3;
    memory[4] = m4;
}

// Halves the rate with 0.25, 0.5, 0.25 smoothing around each even sample, adding the second
// channel when there is one; out[0] has no left neighbour. The result is then whitened in place by
// a fourth-order predictor. out needs len / 2 samples.
void rnnoise_decimate_for_pitch(const float* const* channels, float* out, int len, int channel_count) {
    const int half = len / 2;
    if (half < 2 || channel_count < 1 || channel_count > 2) {
        throw std::invalid_argument("RNNoise pitch decimation needs one or two channels of at least four samples");
    }
    for (int c = 0; c < channel_count; ++c) {
        const float* x = channels[c];
        for (int i = 1; i < half; ++i) {
            const float v = 0.25f * x[2 * i - 1] + 0.5f * x[2 * i] + 0.25f * x[2 * i + 1];
            out[i] = c == 0 ? v : out[i] + v;
        }
        const float v0 = 0.25f * x[1] + 0.5f * x[0];
        out[0] = c == 0 ? v0 : out[0] + v0;
    }
    float ac[5];
    rnnoise_autocorrelation(out, ac, 4, half);
    // ac[0] is raised by one ten-thousandth and lag k is tapered by 1 - (0.008 k)², so lag 4 loses
    // about 0.1 percent, which keeps the recursion away from a singular matrix.
    ac[0] *= 1.0001f;
    for (int k = 1; k <= 4; ++k) {
        const float f = 0.008f * static_cast<float>(k);
        ac[k] -= ac[k] * f * f;
    }
    float lpc[4];
    rnnoise_lpc(lpc, ac, 4);
    float factor = 1.0f;
    // Shrinks coefficient k by 0.9^(k + 1), moving the predictor's poles toward the origin.
    for (int k = 0; k < 4; ++k) {
        factor *= 0.9f;
        lpc[k] *= factor;
    }
    const float c1 = 0.8f;
    // Coefficients of the predictor polynomial 1 + lpc[0] z^-1 + ... + lpc[3] z^-4 times 1 + 0.8
    // z^-1, without the leading 1, which fir5 adds itself.
    const float taps[5] = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2], c1 * lpc[3]};
    float memory[5] = {};
    rnnoise_fir5(out, taps, out, half, memory);
}

// Keeps the two lags with the largest xcorr² / syy, comparing by cross-multiplication so that
// nothing is divided. syy is one plus the energy of y[i ... i + len - 1], slid one sample per lag
// and floored at 1, so y needs len + max_pitch - 1 samples. The 1e-12 scaling keeps the square
// within float range. Non-positive correlations are skipped, and with none at all the result stays
// {0, 1}.
std::array<int, 2> rnnoise_best_two_lags(const float* xcorr, const float* y, int len, int max_pitch) {
    std::array<int, 2> best{0, 1};
    float num[2] = {-1.0f, -1.0f};
    float den[2] = {0.0f, 0.0f};
    float syy = 1.0f;
    for (int j = 0; j < len; ++j) syy += y[j] * y[j];
    for (int i = 0; i < max_pitch; ++i) {
        if (xcorr[i] > 0.0f) {
            float v = xcorr[i] * 1e-12f;
            v = v * v;
            if (v * den[1] > num[1] * syy) {
                if (v * den[0] > num[0] * syy) {
                    num[1] = num[0];
                    den[1] = den[0];
                    best[1] = best[0];
                    num[0] = v;
                    den[0] = syy;
                    best[0] = i;
                } else {
                    num[1] = v;
                    den[1] = syy;
                    best[1] = i;
                }
            }
        }
        syy += y[i + len] * y[i + len] - y[i] * y[i];
        syy = std::max(1.0f, syy);
    }
    return best;
}

// The coarse pass works on every other sample of the half-rate input, a quarter of the full rate.
// The fine pass works at half rate, only within two lags of twice each coarse winner. The result
// is in full-rate samples: twice the fine lag less the parabolic offset, so a fine lag of 100 with
// offset 1 gives 199.
int rnnoise_search_pitch(const float* x_lp, const float* y, int len, int max_pitch) {
    const int len4 = len / 4;
    const int lag4 = (len + max_pitch) / 4;
    const int pitch4 = max_pitch / 4;
    const int len2 = len / 2;
    const int pitch2 = max_pitch / 2;
    if (len < 4 || len > kMaxSearchLength || max_pitch < 4 || max_pitch > kMaxSearchRange) {
        throw std::invalid_argument("RNNoise pitch search length or range out of bounds");
    }
    std::array<float, kMaxSearchLength / 4> x4;
    std::array<float, (kMaxSearchLength + kMaxSearchRange) / 4> y4;
    std::array<float, kMaxSearchRange / 2> xc;
    for (int j = 0; j < len4; ++j) x4[static_cast<std::size_t>(j)] = x_lp[2 * j];
    for (int j = 0; j < lag4; ++j) y4[static_cast<std::size_t>(j)] = y[2 * j];

    rnnoise_cross_correlation(x4.data(), y4.data(), xc.data(), len4, pitch4);
    std::array<int, 2> best = rnnoise_best_two_lags(xc.data(), y4.data(), len4, pitch4);

    for (int i = 0; i < pitch2; ++i) {
        float& value = xc[static_cast<std::size_t>(i)];
        value = 0.0f;
        // Lags away from both coarse winners stay zero; computed ones are floored at -1.
        if (std::abs(i - 2 * best[0]) > 2 && std::abs(i - 2 * best[1]) > 2) continue;
        value = std::max(-1.0f, rnnoise_dot(x_lp, y + i, len2));
    }
    best = rnnoise_best_two_lags(xc.data(), y, len2, pitch2);

    int offset = 0;
    // The parabola needs both neighbours, so a winner at either end of the range keeps offset 0.
    if (best[0] > 0 && best[0] < pitch2 - 1) {
        const auto at = [&](int i) { return xc[static_cast<std::size_t>(i)]; };
        offset = parabolic_offset(at(best[0] - 1), at(best[0]), at(best[0] + 1));
    }
    return 2 * best[0] - offset;
}

// Works at half the period: x holds max_period / 2 samples of history before n / 2 current ones,
// and xs points past the history so that negative indices reach back into it. Returns the gain and
// writes the refined full-rate period, never below min_period.
float rnnoise_refine_period(const float* x, int max_period, int min_period, int n, int& period, int prev_period,
                            float prev_gain) {
    const int big_m = max_period / 2;
    const int small_m = min_period / 2;
    const int half_n = n / 2;
    const int prev = prev_period / 2;
    // Every lag below indexes x' = x + M backwards by at most M samples.
    if (big_m < 2 || big_m > kMaxHalfPeriod || small_m < 1 || half_n < 1) {
        throw std::invalid_argument("RNNoise pitch refinement periods out of bounds");
    }
    // Clamping below big_m keeps lag t + 1 of the final parabola within the history.
    int t0 = std::clamp(period / 2, 1, big_m - 1);
    const float* xs = x + big_m;

    float xx = 0.0f;
    float xy = 0.0f;
    for (int j = 0; j < half_n; ++j) {
        xx += xs[j] * xs[j];
        xy += xs[j] * xs[j - t0];
    }
    std::array<float, kMaxHalfPeriod + 1> yy_lookup;
    yy_lookup[0] = xx;
    float yy = xx;
    // yy_lookup[i] is the energy of the window moved back i samples, slid one sample at a time, so
    // the step to i = 1 adds xs[-1]² and drops xs[half_n - 1]². Negative values, which only
    // rounding can produce, are floored to 0.
    for (int i = 1; i <= big_m; ++i) {
        yy = yy + xs[-i] * xs[-i] - xs[half_n - i] * xs[half_n - i];
        yy_lookup[static_cast<std::size_t>(i)] = std::max(0.0f, yy);
    }
    const auto yy_at = [&](int lag) { return yy_lookup[static_cast<std::size_t>(lag)]; };

    float best_xy = xy;
    float best_yy = yy_at(t0);
    int t = t0;
    const float g0 = rnnoise_pitch_gain(xy, xx, yy_at(t0));
    float g = g0;
    // The sub-multiples k = 2 ... 15 down to the first below the minimum
    // period, and both correlations of each: every sum adds its terms in
    // order, all of them side by side so that they do not wait on each other.
    constexpr int kMaxCandidates = 14;
    int lag1[kMaxCandidates];
    int lag2[kMaxCandidates];
    int candidates = 0;
    for (int k = 2; k <= 15; ++k) {
        // (2 t0 + k) / (2 k) rounds t0 / k; for t0 = 120, k = 2 gives 60 and k = 3 gives 40. The
        // lags shrink as k grows, so the first one under the minimum ends the list.
        const int t1 = (2 * t0 + k) / (2 * k);
        if (t1 < small_m) break;
        lag1[candidates] = t1;
        if (k == 2) {
            // For k = 2 the second lag is t0 + t1, 180 in the example, falling back to t0 when
            // that would reach past the history.
            lag2[candidates] = t1 + t0 > big_m ? t0 : t0 + t1;
        } else {
            lag2[candidates] = (2 * kSubMultiple[k] * t0 + k) / (2 * k);
        }
        ++candidates;
    }
    float xy1[kMaxCandidates] = {};
    float xy2[kMaxCandidates] = {};
    for (int c0 = 0; c0 < candidates; c0 += 4) {
        // Four candidates at a time in registers; missing ones repeat the last.
        const float* a[4];
        const float* b[4];
        for (int l = 0; l < 4; ++l) {
            const int c = std::min(c0 + l, candidates - 1);
            a[l] = xs - lag1[c];
            b[l] = xs - lag2[c];
        }
        float s1[4] = {};
        float s2[4] = {};
        for (int j = 0; j < half_n; ++j) {
            const float xj = xs[j];
            for (int l = 0; l < 4; ++l) {
                s1[l] += xj * a[l][j];
                s2[l] += xj * b[l][j];
            }
        }
        for (int l = 0; l < 4 && c0 + l < candidates; ++l) {
            xy1[c0 + l] = s1[l];
            xy2[c0 + l] = s2[l];
        }
    }
    for (int c = 0; c < candidates; ++c) {
        const int k = c + 2;
        const int t1 = lag1[c];
        const int t1b = lag2[c];
        const float xy_k = 0.5f * (xy1[c] + xy2[c]);
        const float yy1 = 0.5f * (yy_at(t1) + yy_at(t1b));
        const float g1 = rnnoise_pitch_gain(xy_k, xx, yy1);
        float cont;
        // A candidate near the previous frame's period gets that frame's gain as a bonus, half of
        // it when only two lags away and the period is long enough.
        if (std::abs(t1 - prev) <= 1) {
            cont = prev_gain;
        } else if (std::abs(t1 - prev) <= 2 && 5 * k * k < t0) {
            cont = 0.5f * prev_gain;
        } else {
            cont = 0.0f;
        }
        // Short lags, under three times the minimum, must beat a higher threshold. Each accepted
        // candidate replaces the one before, so the largest k that passes wins.
        const float thresh = t1 < 3 * small_m ? std::max(0.4f, 0.85f * g0 - cont) : std::max(0.3f, 0.7f * g0 - cont);
        if (g1 > thresh) {
            best_xy = xy_k;
            best_yy = yy1;
            t = t1;
            g = g1;
        }
    }
    best_xy = std::max(0.0f, best_xy);
    // Gain as the ratio of correlation to energy; 1 when the energy is no larger than the
    // correlation.
    const float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);

    float xc[3];
    for (int q = 0; q < 3; ++q) xc[q] = rnnoise_dot(xs, xs - (t + q - 1), half_n);
    const int offset = parabolic_offset(xc[0], xc[1], xc[2]);
    period = std::max(2 * t + offset, min_period);
    return std::min(pg, g);
}

}  // namespace engine::enhance
