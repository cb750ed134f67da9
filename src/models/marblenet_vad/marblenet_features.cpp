/*
 * Turns a mono waveform into natural-log mel features and works out how many samples a wanted
 * frame count needs. compute_marblenet_features first checks that the checkpoint's window and
 * filterbank match the configuration, sizes a frame-major buffer for the padded frame count, and
 * then streams STFT magnitude blocks straight through the sparse mel filterbank and a guarded log
 * into that buffer. marblenet_least_samples runs the centred-STFT frame count formula backwards,
 * taking pad_to into account, so that a caller can size audio for a given number of frames.
 */
#include "models/marblenet_vad/marblenet_features.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/checked_size.h"
#include "audio/mel_filterbank.h"
#include "audio/stft.h"
#include "runtime/logging.h"

namespace engine::models::marblenet_vad {
namespace {

using Clock = std::chrono::steady_clock;

// Added before the log so that a mel band with zero energy gives ln(2^-24), about -16.6, rather
// than negative infinity.
constexpr float kLogGuard = 0x1p-24f;

void log_ms(const char* key, Clock::time_point since) {
    if (!runtime::timing_enabled()) return;
    runtime::log_timing_f64(key, std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

}  // namespace

std::vector<float> compute_marblenet_features(const std::vector<float>& waveform, const MarbleNetWeights& weights,
                                              std::size_t threads) {
    const auto started = Clock::now();
    const MarbleNetConfig& config = weights.config;
    if (waveform.empty()) throw std::runtime_error("waveform is empty");
    // The STFT uses the checkpoint's window as it is, so its length has to be the configured
    // win_length.
    if (static_cast<std::int64_t>(weights.window.size()) != config.win_length) {
        throw std::runtime_error("unexpected window size in checkpoint");
    }
    // The one-sided spectrum has n_fft / 2 + 1 bins; for example n_fft 512 gives 257.
    const std::int64_t n_freqs = config.n_fft / 2 + 1;
    const std::int64_t n_mels = config.n_mels;
    std::int64_t filterbank_size = 0;
    // size_product reports overflow instead of wrapping, so a huge n_mels x n_freqs fails this
    // check rather than matching a short filterbank by accident.
    if (!audio::size_product({n_freqs, n_mels}, filterbank_size) ||
        static_cast<std::int64_t>(weights.filterbank.size()) != filterbank_size) {
        throw std::runtime_error("unexpected mel filterbank size in checkpoint");
    }

    audio::StftConfig stft;
    stft.n_fft = config.n_fft;
    stft.hop_length = config.hop_length;
    stft.win_length = config.win_length;
    stft.center = true;
    stft.pad_mode = 1;  // zeros outside the signal
    stft.window_kind = 0;
    const auto samples = static_cast<std::int64_t>(waveform.size());
    const std::int64_t frames = audio::stft_shape(waveform, weights.window, 1, samples, stft).n_frames;
    std::int64_t padded = frames;
    // Rounds up to the next multiple of pad_to; for example 101 frames with pad_to 16 gives (6 +
    // 1) x 16 = 112, and the frames past 101 stay 0.0.
    if (config.pad_to > 1 && frames % config.pad_to != 0) {
        padded = audio::checked_size_product({frames / config.pad_to + 1, config.pad_to},
                                             "MarbleNet feature frame count is too large");
    }
    const std::int64_t count =
        audio::checked_size_product({padded, n_mels}, "MarbleNet feature frame count is too large");

    audio::FloatTensor dense;
    dense.shape = {n_mels, n_freqs};
    dense.values = weights.filterbank;
    const audio::SparseMelFilterbank filterbank(dense);
    filterbank.check_layout(n_freqs);

    // Magnitudes go straight into the mel projection frame by frame; the
    // padding frames stay 0.0.
    std::vector<float> features(static_cast<std::size_t>(count), 0.0f);
    const auto stft_started = Clock::now();
    audio::for_each_stft_magnitude_block(
        waveform, weights.window, 1, samples, stft, threads,
        [&](std::int64_t, std::int64_t first, std::int64_t block, const float* magnitudes) {
            for (std::int64_t i = 0; i < block; ++i) {
                // Each frame's row is addressed by its global index first + i, so the order in
                // which blocks arrive does not affect where results land.
                float* frame = features.data() + (first + i) * n_mels;
                filterbank.apply_frame(magnitudes + i * n_freqs, frame, 1);
                for (std::int64_t m = 0; m < n_mels; ++m) frame[m] = std::log(frame[m] + kLogGuard);
            }
        });
    log_ms("audio.stft_ms", stft_started);
    log_ms("marblenet.features_ms", started);
    return features;
}

// Worked example: frames 100, pad_to 16 gives (99 / 16) x 16 + 1 = 97 STFT frames, which pad to
// 112 (96 would give only 96). With hop 160 and n_fft 512 that is 96 x 160 + 0 = 15360 samples.
std::int64_t marblenet_least_samples(const MarbleNetConfig& config, std::int64_t frames) {
    std::int64_t stft_frames = std::max<std::int64_t>(frames, 1);
    // Padding rounds a frame count up to a multiple of pad_to.
    if (config.pad_to > 1) stft_frames = (stft_frames - 1) / config.pad_to * config.pad_to + 1;
    // The centred STFT makes (samples + 2 x (n_fft / 2) - n_fft) / hop + 1 frames.
    std::int64_t samples = 0;
    // n_fft - 2 x (n_fft / 2) is n_fft's remainder mod 2, so an even n_fft adds nothing here.
    if (__builtin_mul_overflow(stft_frames - 1, config.hop_length, &samples) ||
        __builtin_add_overflow(samples, config.n_fft - 2 * (config.n_fft / 2), &samples)) {
        // On overflow the result saturates, so callers see a sample count that no input can reach.
        return std::numeric_limits<std::int64_t>::max();
    }
    // One frame with an even n_fft gives 0 samples, so the result is lifted to 1.
    return std::max<std::int64_t>(samples, 1);
}

}  // namespace engine::models::marblenet_vad
