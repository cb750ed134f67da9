#include "audio/stft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "audio/checked_size.h"
#include "audio/dsp_helpers.h"
#include "audio/real_fft.h"

namespace engine::audio {
namespace {

constexpr double kPi = 3.14159265358979323846;

void check_transform_sizes(const StftConfig& config, const char* who) {
  const std::string name(who);
  if (config.n_fft <= 0) throw std::runtime_error(name + " n_fft must be positive");
  if (config.hop_length <= 0) throw std::runtime_error(name + " hop_length must be positive");
  if (config.win_length > config.n_fft) throw std::runtime_error(name + " win_length must not exceed n_fft");
}

}  // namespace

std::vector<float> make_hann_window(int64_t length, int32_t window_kind) {
  if (length < 0) throw std::runtime_error("Hann window length must not be negative");
  if (length == 0) return {};
  if (length == 1) return {1.0f};
  const int64_t denominator = window_kind == 1 ? length : length - 1;
  const double d = static_cast<double>(static_cast<float>(denominator));
  std::vector<float> window(static_cast<std::size_t>(length));
  for (int64_t j = 0; j < length; ++j) {
    const double q = static_cast<double>(static_cast<float>(j)) / d;
    window[static_cast<std::size_t>(j)] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * q));
  }
  return window;
}

const std::vector<float>& cached_stft_window(const StftConfig& config) {
  static std::mutex mutex;
  static std::map<std::pair<int64_t, int32_t>, std::vector<float>> cache;
  const auto key = std::make_pair(config.win_length, config.window_kind);
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make_hann_window(config.win_length, config.window_kind)).first;
  return it->second;
}

const std::vector<float>& StftConfig::window() const { return cached_stft_window(*this); }

FloatTensor compute_stft(const std::vector<float>& samples, const std::vector<float>& window, int64_t batch,
                         int64_t n_samples, const StftConfig& config, std::size_t fft_threads) {
  int64_t expected = 0;
  if (!size_product({batch, n_samples}, expected) || expected != static_cast<int64_t>(samples.size()) ||
      config.win_length != static_cast<int64_t>(window.size()))
    throw std::runtime_error("STFT input size mismatch");
  check_transform_sizes(config, "STFT");

  const int64_t n_fft = config.n_fft;
  const int64_t hop = config.hop_length;
  const int64_t win = config.win_length;
  const int64_t pad = config.center ? n_fft / 2 : 0;
  const int64_t n_frames = (2 * pad + n_samples - n_fft) / hop + 1;
  if (n_frames < 0) throw std::length_error("STFT signal is shorter than one frame");
  const int64_t n_freqs = n_fft / 2 + 1;
  const int64_t offset = (n_fft - win) / 2;
  const bool reflect = config.pad_mode == 0;

  const int64_t frame_values = checked_size_product({batch, n_frames, n_fft}, "STFT frame buffer is too large");
  checked_size_product({batch, n_freqs, n_frames, 2}, "STFT result is too large");

  // Mirroring needs two samples; with fewer it has no valid index to reach.
  if (reflect && batch > 0 && n_frames > 0 && win > 0 && n_samples < 2) {
    const int64_t first = offset - pad;
    const int64_t last = (n_frames - 1) * hop + offset + win - 1 - pad;
    if (first < 0 || last >= n_samples)
      throw std::runtime_error("STFT reflect padding requires at least two samples");
  }

  std::vector<float> frames(static_cast<std::size_t>(frame_values), 0.0f);
  const int64_t total_frames = batch * n_frames;
#pragma omp parallel for schedule(static) if (total_frames > 7)
  for (int64_t bt = 0; bt < total_frames; ++bt) {
    const int64_t b = bt / n_frames;
    const int64_t t = bt % n_frames;
    const float* signal = samples.data() + b * n_samples;
    float* frame = frames.data() + bt * n_fft + offset;
    const int64_t start = t * hop + offset - pad;
    for (int64_t k = 0; k < win; ++k) {
      int64_t j = start + k;
      float value = 0.0f;
      if (j >= 0 && j < n_samples) {
        value = signal[j];
      } else if (reflect) {
        value = signal[reflect_index(j, n_samples)];
      }
      frame[k] = value * window[static_cast<std::size_t>(k)];
    }
  }

  FloatTensor result;
  result.shape = {batch, n_freqs, n_frames, 2};
  result.values.assign(static_cast<std::size_t>(batch * n_freqs * n_frames * 2), 0.0f);
  // The transform writes straight into the [batch, n_freqs, n_frames] layout.
  const auto c = static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
  const auto r = static_cast<std::ptrdiff_t>(sizeof(float));
  rfft_forward({static_cast<std::size_t>(batch), static_cast<std::size_t>(n_frames), static_cast<std::size_t>(n_fft)},
               {n_frames * n_fft * r, n_fft * r, r}, {n_freqs * n_frames * c, c, n_frames * c}, 2, frames.data(),
               reinterpret_cast<std::complex<float>*>(result.values.data()), 1.0f, fft_threads);
  return result;
}

FloatTensor compute_stft_magnitude(const std::vector<float>& samples, const std::vector<float>& window,
                                   int64_t batch, int64_t n_samples, const StftConfig& config,
                                   std::size_t fft_threads) {
  const FloatTensor spectrum = compute_stft(samples, window, batch, n_samples, config, fft_threads);
  FloatTensor magnitude;
  magnitude.shape.assign(spectrum.shape.begin(), spectrum.shape.begin() + 3);
  const std::size_t count = spectrum.values.size() / 2;
  magnitude.values.resize(count);
  const float* v = spectrum.values.data();
  for (std::size_t i = 0; i < count; ++i) {
    const float re = v[2 * i];
    const float im = v[2 * i + 1];
    magnitude.values[i] = std::sqrt(re * re + im * im);
  }
  return magnitude;
}

FloatTensor compute_istft(const std::vector<float>& spectrum, const std::vector<float>& window, int64_t batch,
                          int64_t n_freqs, int64_t n_frames, int64_t output_length, const StftConfig& config,
                          std::size_t fft_threads) {
  int64_t expected = 0;
  if (!size_product({batch, n_freqs, n_frames, 2}, expected) || expected != static_cast<int64_t>(spectrum.size()) ||
      config.win_length != static_cast<int64_t>(window.size()))
    throw std::runtime_error("ISTFT input size mismatch");
  check_transform_sizes(config, "ISTFT");
  if (n_freqs != config.n_fft / 2 + 1) throw std::runtime_error("ISTFT n_freqs must equal n_fft / 2 + 1");
  if (output_length < 0) throw std::runtime_error("ISTFT output length must not be negative");

  const int64_t n_fft = config.n_fft;
  const int64_t hop = config.hop_length;
  const int64_t pad = n_fft / 2;
  const int64_t taps = std::min(n_fft, config.win_length);
  const int64_t padded = output_length + 2 * pad;
  // Frames reaching past the requested length still overlap-add into the
  // buffer; only the requested part is returned.
  const int64_t reach = n_frames > 0 ? (n_frames - 1) * hop + taps : 0;
  const int64_t buffer_length = std::max(padded, reach);
  checked_size_product({batch, output_length}, "ISTFT output is too large");

  std::vector<float> frames(
      static_cast<std::size_t>(checked_size_product({batch, n_frames, n_fft}, "ISTFT frame buffer is too large")));
  const auto c = static_cast<std::ptrdiff_t>(sizeof(std::complex<float>));
  const auto r = static_cast<std::ptrdiff_t>(sizeof(float));
  rfft_inverse({static_cast<std::size_t>(batch), static_cast<std::size_t>(n_frames), static_cast<std::size_t>(n_fft)},
               {n_freqs * n_frames * c, c, n_frames * c}, {n_frames * n_fft * r, n_fft * r, r}, 2,
               reinterpret_cast<const std::complex<float>*>(spectrum.data()), frames.data(),
               static_cast<float>(1.0 / static_cast<double>(n_fft)), fft_threads);

  std::vector<float> envelope(static_cast<std::size_t>(buffer_length), 0.0f);
  for (int64_t t = 0; t < n_frames; ++t)
    for (int64_t k = 0; k < taps; ++k) {
      const float w = window[static_cast<std::size_t>(k)];
      envelope[static_cast<std::size_t>(t * hop + k)] += w * w;
    }

  FloatTensor result;
  result.shape = {batch, output_length};
  result.values.resize(static_cast<std::size_t>(batch * output_length));
  std::vector<float> signal(static_cast<std::size_t>(buffer_length));
  for (int64_t b = 0; b < batch; ++b) {
    std::fill(signal.begin(), signal.end(), 0.0f);
    for (int64_t t = 0; t < n_frames; ++t) {
      const float* frame = frames.data() + (b * n_frames + t) * n_fft;
      float* out = signal.data() + t * hop;
      for (int64_t k = 0; k < taps; ++k) out[k] += window[static_cast<std::size_t>(k)] * frame[k];
    }
    float* out = result.values.data() + b * output_length;
    for (int64_t i = 0; i < output_length; ++i) {
      const float e = envelope[static_cast<std::size_t>(pad + i)];
      out[i] = signal[static_cast<std::size_t>(pad + i)] / (e > 1e-8f ? e : 1.0f);
    }
  }
  return result;
}

}  // namespace engine::audio
