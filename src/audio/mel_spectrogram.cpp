/*
 * Batch mel front-ends: each times the STFT magnitude stage and turns the magnitudes into mel
 * power, optionally as a natural log. Two variants square the magnitudes in place in float and
 * pass them to the dense filterbank functions. The threaded variant instead squares in double
 * inside its own sum over all bins, working in parallel over (item, frame) columns. Slaney
 * filterbanks come from the process-wide cache on each call.
 */
#include "audio/mel_spectrogram.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "audio/mel_filterbank.h"
#include "runtime/logging.h"
#include "runtime/parallel_for.h"

namespace engine::audio {
namespace {

// Adding 2^-24 before the log turns zero power into ln(2^-24) ≈ -16.6 rather than minus infinity.
constexpr float kLogFloor = 0x1p-24f;

FloatTensor timed_stft_magnitude(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                                 int64_t n_samples, const StftConfig& config, std::size_t fft_threads) {
    // The clock is read whether or not timing is on; only the log line depends on timing_enabled.
    const auto start = std::chrono::steady_clock::now();
    FloatTensor magnitude = compute_stft_magnitude(samples, window, batch, n_samples, config, fft_threads);
    const auto stop = std::chrono::steady_clock::now();
    if (runtime::timing_enabled())
        runtime::log_timing_f64(
            "audio.stft_ms",
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()) / 1e6);
    return magnitude;
}

MelFilterbankConfig slaney_config(int64_t sample_rate, int64_t n_fft, int64_t n_mels) {
    MelFilterbankConfig mel;
    mel.sample_rate = sample_rate;
    mel.n_fft = n_fft;
    mel.n_mels = n_mels;
    mel.fmin = 0.0f;
    mel.fmax = 0.0f;
    mel.slaney_norm = true;
    return mel;
}

void square_in_place(std::vector<float>& values) {
    for (float& v : values) v *= v;
}

}  // namespace

FloatTensor compute_log_mel_spectrogram(const std::vector<float>& samples, const std::vector<float>& window,
                                        int64_t batch, int64_t n_samples, const StftConfig& config,
                                        const FloatTensor& filterbank, std::size_t fft_threads) {
    FloatTensor power = timed_stft_magnitude(samples, window, batch, n_samples, config, fft_threads);
    // Magnitude becomes power here, because apply_custom_mel_filterbank does not square.
    square_in_place(power.values);
    // Dimensions 1 and 2 of the STFT result are taken as bins and frames.
    FloatTensor mel = apply_custom_mel_filterbank(power.values, batch, power.shape[1], power.shape[2], filterbank);
    for (float& v : mel.values) v = std::log(v + kLogFloor);
    return mel;
}

FloatTensor compute_mel_spectrogram(const std::vector<float>& samples, int64_t batch, int64_t n_samples,
                                    int64_t sample_rate, const StftConfig& config, int64_t n_mels,
                                    std::size_t fft_threads) {
    const std::vector<float>& window = cached_stft_window(config);
    FloatTensor power = timed_stft_magnitude(samples, window, batch, n_samples, config, fft_threads);
    square_in_place(power.values);
    return apply_mel_filterbank(power.values, batch, power.shape[1], power.shape[2],
                                slaney_config(sample_rate, config.n_fft, n_mels));
}

FloatTensor compute_log_mel_spectrogram_threaded(const std::vector<float>& samples, int64_t batch, int64_t n_samples,
                                                 int64_t sample_rate, const StftConfig& config, int64_t n_mels,
                                                 std::size_t threads) {
    const std::vector<float>& window = cached_stft_window(config);
    const FloatTensor magnitude = timed_stft_magnitude(samples, window, batch, n_samples, config, threads);
    // Validated and copied from the cache; throws on a non-positive sample rate, n_fft or n_mels.
    const FloatTensor filterbank = mel_filterbank_tensor(slaney_config(sample_rate, config.n_fft, n_mels));
    const int64_t n_freqs = magnitude.shape[1];
    const int64_t n_frames = magnitude.shape[2];
    if (filterbank.shape[1] != n_freqs) throw std::runtime_error("MelFilterbank freq_bins mismatch");

    FloatTensor out;
    out.shape = {batch, n_mels, n_frames};
    out.values.assign(static_cast<std::size_t>(batch * n_mels * n_frames), 0.0f);

    // One work item per (item, frame) column, 64 per chunk; each writes only its own n_mels
    // outputs.
    runtime::parallel_for(batch * n_frames, 64, threads, [&](std::size_t, int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i) {
            const int64_t b = i / n_frames;
            const int64_t t = i % n_frames;
            // Column t of item b; successive bins lie n_frames apart.
            const float* column = magnitude.values.data() + b * n_freqs * n_frames + t;
            for (int64_t m = 0; m < n_mels; ++m) {
                const float* weights = filterbank.values.data() + m * n_freqs;
                double sum = 0.0;
                for (int64_t f = 0; f < n_freqs; ++f) {
                    const double x = column[f * n_frames];
                    // Double sum over every bin in ascending order, squared in double rather than
                    // in float.
                    sum += static_cast<double>(weights[f]) * (x * x);
                }
                out.values[static_cast<std::size_t>((b * n_mels + m) * n_frames + t)] =
                    std::log(static_cast<float>(sum) + kLogFloor);
            }
        }
    });
    return out;
}

}  // namespace engine::audio
