/*
 * Turns mono audio into normalised log-mel features. A centred STFT's magnitudes are projected
 * block by block through a sparse mel filterbank, followed by log10 compression, a floor 8 below
 * the global peak and a final affine rescale. The filterbank is built once in the constructor from
 * the config and reused by every compute call, which only reads members. Output is mel-major, with
 * the last STFT frame dropped.
 */
#include "audio/whisper_log_mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "audio/stft.h"
#include "runtime/parallel_for.h"

namespace engine::audio {
namespace {

// Builds the dense Slaney-normalised filterbank from 0 Hz to half the sample rate, shaped n_mels x
// (n_fft / 2 + 1), e.g. 128 x 201 for n_fft 400, then converts it to sparse form. Non-positive
// values throw before anything is built.
SparseMelFilterbank whisper_filterbank(const WhisperLogMelConfig& config) {
    if (config.sample_rate < 1 || config.n_fft < 1 || config.n_mels < 1)
        throw std::runtime_error("MelFilterbank config values must be positive");
    MelFilterbankConfig mel;
    mel.sample_rate = config.sample_rate;
    mel.n_fft = config.n_fft;
    mel.n_mels = config.n_mels;
    mel.fmin = 0.0f;
    mel.fmax = static_cast<float>(config.sample_rate) * 0.5f;
    mel.slaney_norm = true;
    FloatTensor dense;
    dense.shape = {config.n_mels, config.n_fft / 2 + 1};
    dense.values = cached_mel_filterbank(mel);
    return SparseMelFilterbank(dense);
}

}  // namespace

WhisperLogMelFrontend::WhisperLogMelFrontend(const WhisperLogMelConfig& config)
    : config_(config), filterbank_(whisper_filterbank(config)) {}

LogMelFeatures WhisperLogMelFrontend::compute(const std::vector<float>& samples, std::size_t fft_threads) const {
    // Repeats the constructor's checks and also requires a positive hop length, which the
    // constructor does not check.
    if (config_.sample_rate <= 0 || config_.n_mels <= 0 || config_.hop_length <= 0 || config_.n_fft <= 0)
        throw std::runtime_error("Whisper log-mel config is invalid");
    if (samples.empty()) throw std::runtime_error("Whisper log-mel input is empty");

    StftConfig stft;
    stft.n_fft = config_.n_fft;
    stft.hop_length = config_.hop_length;
    stft.win_length = config_.n_fft;
    stft.center = true;
    stft.pad_mode = 0;
    stft.window_kind = config_.window_kind;
    const std::vector<float>& window = cached_stft_window(stft);

    // The magnitude spectrogram goes straight into the sparse mel projection
    // block by block, so the full spectrogram is never held.
    const int64_t n_samples = static_cast<int64_t>(samples.size());
    const StftShape shape = stft_shape(samples, window, 1, n_samples, stft);
    const int64_t n_freqs = shape.n_freqs;
    const int64_t frames = shape.n_frames;
    // At least two frames are needed because one of them is dropped.
    if (frames < 2) throw std::runtime_error("Whisper log-mel STFT produced too few frames");
    const int64_t kept = frames - 1;  // the last STFT frame is dropped
    filterbank_.check_layout(n_freqs);
    if (filterbank_.shape[0] != config_.n_mels)
        throw std::runtime_error("Whisper log-mel frontend returned unexpected shape");

    std::vector<float> mel(static_cast<std::size_t>(config_.n_mels * kept));
    // Each frame's projection is given its column offset in mel with kept as the row stride;
    // frames at index kept or later are skipped, which drops the last frame.
    for_each_stft_magnitude_block(samples, window, 1, n_samples, stft, fft_threads,
                                  [&](int64_t, int64_t t0, int64_t count, const float* magnitudes) {
                                      for (int64_t i = 0; i < count && t0 + i < kept; ++i)
                                          filterbank_.apply_frame(magnitudes + i * n_freqs, mel.data() + t0 + i, kept);
                                  });

    // Log compression and the floor 8 below the peak, in chunks; each chunk's
    // peak goes to its own cell so the reduction does not depend on the team.
    constexpr int64_t kGrain = 1 << 14;
    const int64_t count = static_cast<int64_t>(mel.size());
    const int64_t chunks = (count + kGrain - 1) / kGrain;
    // Cells start at -infinity, so a cell that no chunk fills cannot raise the maximum; count is
    // at least n_mels, so there is always at least one cell.
    std::vector<float> peaks(static_cast<std::size_t>(chunks), -std::numeric_limits<float>::infinity());
    runtime::parallel_for(count, kGrain, fft_threads, [&](std::size_t, int64_t first, int64_t last) {
        float peak = -std::numeric_limits<float>::infinity();
        for (int64_t i = first; i < last; ++i) {
            // Values are floored at 1e-10 before the log, so every entry is at least -10.
            const float v = std::log10(std::max(mel[static_cast<std::size_t>(i)], 1e-10f));
            mel[static_cast<std::size_t>(i)] = v;
            peak = std::max(peak, v);
        }
        peaks[static_cast<std::size_t>(first / kGrain)] = peak;
    });
    // Example: a global peak of 2 puts the floor at -6; an entry of -7 becomes (-6 + 4) / 4 =
    // -0.5, and the peak becomes (2 + 4) / 4 = 1.5.
    const float floor = *std::max_element(peaks.begin(), peaks.end()) - 8.0f;
    runtime::parallel_for(count, kGrain, fft_threads, [&](std::size_t, int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i)
            mel[static_cast<std::size_t>(i)] = (std::max(mel[static_cast<std::size_t>(i)], floor) + 4.0f) * 0.25f;
    });

    LogMelFeatures features;
    features.values = std::move(mel);
    features.n_mels = config_.n_mels;
    features.n_frames = kept;
    return features;
}

}  // namespace engine::audio
