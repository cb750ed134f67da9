/*
 * Provides reproducible random test signals and double-precision references: forward and inverse
 * real DFTs by direct summation, a Hann window value, Slaney mel-scale conversions and a
 * triangular mel filterbank. Tests compute the same quantities with the engine's code and compare
 * them against these.
 */
#pragma once

// Plain-loop references for the audio tests, written from the textbook
// formulas in double precision and independent of the code under test.

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace engine::audio::testref {

constexpr double kPi = 3.14159265358979323846;

// The same seed gives the same samples, drawn uniformly between -amplitude and amplitude.
inline std::vector<float> random_signal(std::size_t n, uint32_t seed, float amplitude = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

// X[k] = sum_n x[n] e^{-2 pi i k n / N}, k = 0 .. N/2.
inline std::vector<std::complex<double>> naive_rdft(const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::complex<double> acc = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            // Reducing k * i modulo n keeps the angle within one turn, so cos and sin lose less
            // precision for large products.
            const double angle = -2.0 * kPi * static_cast<double>((k * i) % n) / static_cast<double>(n);
            acc += x[i] * std::complex<double>(std::cos(angle), std::sin(angle));
        }
        out[k] = acc;
    }
    return out;
}

// Unnormalised inverse over the Hermitian extension of X[0 .. N/2]; the
// imaginary parts of DC and (even N) Nyquist do not contribute.
inline std::vector<double> naive_irdft(const std::vector<std::complex<double>>& spectrum, std::size_t n) {
    std::vector<double> out(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        // DC counts once. Every other bin below Nyquist stands for itself and its conjugate
        // mirror, hence the 2 * Re(...) term.
        double acc = spectrum[0].real();
        for (std::size_t k = 1; k < spectrum.size(); ++k) {
            const double angle = 2.0 * kPi * static_cast<double>((k * i) % n) / static_cast<double>(n);
            const std::complex<double> term = spectrum[k] * std::complex<double>(std::cos(angle), std::sin(angle));
            // For even n the Nyquist bin has no mirror (k = 3 for n = 6), so only its real part
            // counts, and only once.
            const bool nyquist = n % 2 == 0 && k == n / 2;
            acc += nyquist ? spectrum[k].real() * std::cos(angle) : 2.0 * term.real();
        }
        out[i] = acc;
    }
    return out;
}

inline double hann(std::size_t j, std::size_t length, bool periodic) {
    // Length 1 would divide by zero in the symmetric form.
    if (length == 1) return 1.0;
    // The periodic form divides by N and the symmetric form by N - 1. A periodic window of length
    // 4 gives 0, 0.5, 1, 0.5.
    const double d = periodic ? static_cast<double>(length) : static_cast<double>(length - 1);
    return 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(j) / d);
}

// Slaney mel scale: linear below 1 kHz (200/3 Hz per mel), logarithmic above.
inline double hz_to_mel(double hz) {
    const double f_sp = 200.0 / 3.0;
    // 1000 Hz sits at mel 15, where the logarithmic part begins.
    const double min_log_mel = 1000.0 / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return hz >= 1000.0 ? min_log_mel + std::log(hz / 1000.0) / logstep : hz / f_sp;
}

inline double mel_to_hz(double mel) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_mel = 1000.0 / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return mel >= min_log_mel ? 1000.0 * std::exp(logstep * (mel - min_log_mel)) : f_sp * mel;
}

// Triangular Slaney filterbank [n_mels][n_fft / 2 + 1] with area normalisation.
inline std::vector<std::vector<double>> slaney_filterbank(double sample_rate, int n_fft, int n_mels, double fmin,
                                                          double fmax, bool norm) {
    const int n_freqs = n_fft / 2 + 1;
    std::vector<double> hz(static_cast<std::size_t>(n_mels + 2));
    const double lo = hz_to_mel(fmin);
    const double hi = hz_to_mel(fmax);
    // Builds n_mels + 2 edges evenly spaced in mel from fmin to fmax. Filter m spans edges m, m +
    // 1 and m + 2.
    for (int i = 0; i < n_mels + 2; ++i) hz[static_cast<std::size_t>(i)] = mel_to_hz(lo + (hi - lo) * i / (n_mels + 1));
    std::vector<std::vector<double>> fb(static_cast<std::size_t>(n_mels),
                                        std::vector<double>(static_cast<std::size_t>(n_freqs)));
    for (int m = 0; m < n_mels; ++m) {
        const double l = hz[static_cast<std::size_t>(m)];
        const double c = hz[static_cast<std::size_t>(m + 1)];
        const double u = hz[static_cast<std::size_t>(m + 2)];
        for (int k = 0; k < n_freqs; ++k) {
            // Bin k lies at k * sample_rate / n_fft Hz; for example, bin 1 is 500 Hz at 16 kHz
            // with n_fft 32.
            const double f = sample_rate / 2.0 * k / (n_fft / 2);
            // Rising slope from l to c and falling slope from c to u, clipped to zero outside.
            const double w = std::max(0.0, std::min((f - l) / (c - l), (u - f) / (u - c)));
            // Scaling by 2 / (u - l) gives each triangle unit area, so wide high-frequency filters
            // are not louder.
            fb[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] = norm ? w * 2.0 / (u - l) : w;
        }
    }
    return fb;
}

}  // namespace engine::audio::testref
