/*
 * Sample-level helpers for float audio: in-place preemphasis, int16 conversion, reflect padding,
 * RMS, silence trimming, padding or fitting to a length, and peak normalisation. The functions do
 * not depend on each other beyond reflect_index, and they throw std::runtime_error on bad
 * parameters. effects_trim makes two passes: it computes centred RMS frames and takes the loudest
 * as the reference, then keeps the samples from the first to the last frame above a threshold set
 * relative to that reference.
 */
#include "audio/dsp_helpers.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace engine::audio {

void apply_preemphasis(float* samples, std::size_t count, float coefficient) {
    // A null pointer is accepted when the count is zero.
    if (samples == nullptr && count > 0) throw std::runtime_error("preemphasis requires a valid sample buffer");
    if (coefficient == 0.0f || count < 2) return;
    // Running from the end makes each sample subtract the unfiltered previous value. Because count
    // >= 2, the unsigned index starts at 1 or more and the loop stops at 0 without wrapping.
    for (std::size_t i = count - 1; i >= 1; --i) samples[i] -= coefficient * samples[i - 1];
}

void apply_preemphasis(std::vector<float>& samples, float coefficient) {
    apply_preemphasis(samples.data(), samples.size(), coefficient);
}

std::vector<float> apply_preemphasis(std::vector<float>&& samples, float coefficient) {
    apply_preemphasis(samples.data(), samples.size(), coefficient);
    // The moved-in buffer is filtered in place and handed back, with no copy.
    return std::move(samples);
}

std::vector<int16_t> float_to_int16_samples(const std::vector<float>& samples, int32_t rounding_mode) {
    std::vector<int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Full scale 1.0 becomes 32768, which the clamp below lowers to 32767.
        float v = samples[i] * 32768.0f;
        if (std::isnan(v)) {
            out[i] = 0;  // no defined integer value; silence is the safe choice
            continue;
        }
        // Clamping before the cast keeps the float-to-integer conversion within range, and
        // infinities clamp as well.
        if (v > 32767.0f) v = 32767.0f;
        if (v < -32768.0f) v = -32768.0f;
        // Example: -1.7 truncates to -1 but rounds to -2; lrintf follows the current rounding
        // mode, so 2.5 gives 2 under the default mode.
        out[i] = static_cast<int16_t>(rounding_mode == 1 ? std::lrintf(v) : static_cast<long>(v));
    }
    return out;
}

std::vector<float> int16_to_float_samples(const std::vector<int16_t>& samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    return out;
}

std::vector<float> reflect_pad_samples(const std::vector<float>& samples, int64_t left, int64_t right) {
    if (samples.empty()) throw std::runtime_error("reflect padding requires non-empty samples");
    if (left < 0 || right < 0) throw std::runtime_error("reflect padding size is invalid for sample count");
    const int64_t n = static_cast<int64_t>(samples.size());
    // One sample cannot be mirrored without repeating the edge, so any non-zero padding throws.
    if (n == 1 && (left > 0 || right > 0))
        throw std::runtime_error("reflect padding requires at least two samples when padding is non-zero");
    std::vector<float> out(static_cast<std::size_t>(left + n + right));
    for (int64_t i = 0; i < static_cast<int64_t>(out.size()); ++i)
        out[static_cast<std::size_t>(i)] = samples[static_cast<std::size_t>(reflect_index(i - left, n))];
    return out;
}

float compute_rms(const std::vector<float>& samples) {
    if (samples.empty()) throw std::runtime_error("RMS input samples must not be empty");
    double sum = 0.0;
    for (float x : samples) sum += static_cast<double>(x) * static_cast<double>(x);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

std::vector<float> effects_trim(const std::vector<float>& samples, const EffectsTrimConfig& config) {
    if (config.frame_length < 1 || config.hop_length < 1)
        throw std::runtime_error("librosa effects trim frame and hop lengths must be positive");
    if (!std::isfinite(config.top_db) || config.top_db < 0.0f)
        throw std::runtime_error("librosa effects trim top_db must be finite and non-negative");
    if (!std::isfinite(config.amin) || config.amin <= 0.0f)
        throw std::runtime_error("librosa effects trim amin must be finite and positive");
    if (samples.empty()) return {};

    const int64_t n = static_cast<int64_t>(samples.size());
    // There are n / hop + 1 frames centred at i * hop; for example, n 1000 with hop 512 gives
    // frames centred at 0 and 512.
    const int64_t n_frames = n / config.hop_length + 1;
    std::vector<float> rms(static_cast<std::size_t>(n_frames));
    // The reference starts at amin, so all-silent audio still has a positive reference.
    float ref = config.amin;
    for (int64_t i = 0; i < n_frames; ++i) {
        const int64_t start = i * config.hop_length - config.frame_length / 2;
        const int64_t begin = std::max<int64_t>(start, 0);
        const int64_t end = std::min<int64_t>(start + config.frame_length, n);
        double sum = 0.0;
        for (int64_t j = begin; j < end; ++j) {
            const double x = samples[static_cast<std::size_t>(j)];
            sum += x * x;
        }
        // The divisor is always frame_length, so edge frames that cover fewer samples count the
        // missing part as zeros.
        const float mean = static_cast<float>(sum / static_cast<double>(config.frame_length));
        rms[static_cast<std::size_t>(i)] = std::sqrt(mean);
        ref = std::max(ref, rms[static_cast<std::size_t>(i)]);
    }
    // Example: top_db 60 puts the threshold at ref / 1000.
    const float threshold = std::pow(10.0f, -config.top_db / 20.0f) * ref;

    int64_t first = -1;
    int64_t last = -1;
    for (int64_t i = 0; i < n_frames; ++i) {
        // The test is strict, so with top_db 0 the threshold equals the loudest frame, nothing
        // exceeds it, and the result is empty.
        if (std::max(rms[static_cast<std::size_t>(i)], config.amin) > threshold) {
            if (first < 0) first = i;
            last = i;
        }
    }
    if (first < 0) return {};
    // Cuts fall on hop multiples and include the last loud frame's hop; for example, hop 512 with
    // first 1 and last 3 keeps [512, 2048), clamped to n.
    const int64_t begin = std::min(first * config.hop_length, n);
    const int64_t end = std::min((last + 1) * config.hop_length, n);
    return std::vector<float>(samples.begin() + begin, samples.begin() + end);
}

std::vector<float> pad_samples_to_multiple(const std::vector<float>& samples, int64_t multiple) {
    if (multiple <= 0) throw std::runtime_error("audio sample padding multiple must be positive");
    const uint64_t n = samples.size();
    const uint64_t m = static_cast<uint64_t>(multiple);
    const uint64_t remainder = n % m;
    // Example: 1000 samples with multiple 256 gain 24 zeros to reach 1024; a length already on a
    // multiple, including 0, returns a copy.
    if (remainder == 0) return samples;
    std::vector<float> out(samples);
    out.resize(static_cast<std::size_t>(n + (m - remainder)), 0.0f);
    return out;
}

std::vector<float> fit_samples_to_length(const std::vector<float>& samples, std::size_t length) {
    std::vector<float> out(length, 0.0f);
    // This truncates longer input and zero-fills shorter input.
    std::copy_n(samples.begin(), std::min(samples.size(), length), out.begin());
    return out;
}

void normalize_peak_and_clamp(std::vector<float>& samples) {
    float peak = 0.0f;
    for (float x : samples)
        if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
    // Only peaks above 1 are scaled down; quieter audio is not amplified.
    if (peak > 1.0f)
        for (float& x : samples) x /= peak;
    for (float& x : samples)
        if (!std::isnan(x)) x = std::min(1.0f, std::max(-1.0f, x));
}

}  // namespace engine::audio
