#include "audio/whisper_log_mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "audio/stft.h"

namespace engine::audio {
namespace {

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

  const FloatTensor magnitude = compute_stft_magnitude(samples, window, 1, static_cast<int64_t>(samples.size()),
                                                       stft, fft_threads);
  if (magnitude.shape.size() != 3) throw std::runtime_error("Whisper log-mel STFT returned unexpected rank");
  const int64_t n_freqs = magnitude.shape[1];
  const int64_t frames = magnitude.shape[2];
  if (frames < 2) throw std::runtime_error("Whisper log-mel STFT produced too few frames");

  FloatTensor mel = filterbank_.apply(magnitude.values, 1, n_freqs, frames, frames - 1);
  if (mel.shape.size() != 3 || mel.shape[0] != 1 || mel.shape[1] != config_.n_mels || mel.shape[2] != frames - 1)
    throw std::runtime_error("Whisper log-mel frontend returned unexpected shape");

  float peak = -std::numeric_limits<float>::infinity();
  for (float& v : mel.values) {
    v = std::log10(std::max(v, 1e-10f));
    peak = std::max(peak, v);
  }
  const float floor = peak - 8.0f;
  for (float& v : mel.values) v = (std::max(v, floor) + 4.0f) * 0.25f;

  LogMelFeatures features;
  features.values = std::move(mel.values);
  features.n_mels = config_.n_mels;
  features.n_frames = frames - 1;
  return features;
}

}  // namespace engine::audio
