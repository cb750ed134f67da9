/*
 * Turns an audio buffer into the log-mel features the encoder reads. prepare_qwen3_asr_audio
 * validates the format, refuses audio whose converted length would pass the cap, mixes to mono at
 * the model's rate, normalises the peak and zero-pads short input. compute then runs the Whisper
 * log-mel front end, built once in the constructor from the package's feature settings, and adds a
 * frame mask and the audio token count. Each stage's time is logged when timing is enabled.
 */
#include "models/qwen3_asr/qwen3_asr_frontend.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/audio_convert.h"
#include "audio/dsp_helpers.h"
#include "runtime/logging.h"

namespace engine::models::qwen3_asr {
namespace {

using Clock = std::chrono::steady_clock;

// Larger FFTs than this cannot come from a speech feature extractor; the
// filterbank would be allocated from the value before any other check.
constexpr std::int64_t kMaxFftSize = 65536;

void log_ms(const char* key, Clock::time_point since) {
    if (!runtime::timing_enabled()) return;
    runtime::log_timing_f64(key, std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

const Qwen3ASRAssets& require_assets(const std::shared_ptr<const Qwen3ASRAssets>& assets) {
    if (!assets) throw std::runtime_error("Qwen3 ASR Whisper frontend requires assets");
    return *assets;
}

audio::WhisperLogMelConfig log_mel_config(const Qwen3ASRFeatureConfig& feature) {
    // Only the upper bound of n_fft is checked here, because the constructor builds the log-mel
    // front end from this config at once. compute checks on each call that every feature setting
    // is positive.
    if (feature.n_fft > kMaxFftSize) throw std::runtime_error("Qwen3 ASR Whisper frontend config is invalid");
    audio::WhisperLogMelConfig config;
    config.sample_rate = feature.sampling_rate;
    config.n_fft = feature.n_fft;
    config.hop_length = feature.hop_length;
    config.n_mels = feature.feature_size;
    config.window_kind = 0;  // symmetric Hann
    return config;
}

// The caller must have run validate_qwen3_asr_audio first, because this divides by the channel
// count and by the source rate.
void check_converted_length(const runtime::AudioBuffer& audio, std::int32_t target_rate) {
    if (target_rate <= 0) throw std::runtime_error("audio sample rates must be positive");
    const std::size_t frames = audio.samples.size() / static_cast<std::size_t>(audio.channels);
    // The converted length is frames * target / source, rounded up, and is worked out in double
    // before anything is resampled. For example, 96000 frames at 48 kHz going to 16 kHz give 32000
    // samples, against a cap of 3600 * 16000 = 57,600,000.
    const double converted = std::ceil(static_cast<double>(frames) * static_cast<double>(target_rate) /
                                       static_cast<double>(audio.sample_rate));
    if (converted > kQwen3ASRMaxAudioSeconds * static_cast<double>(target_rate)) {
        throw std::runtime_error("Qwen3 ASR audio is too long: " + std::to_string(frames) + " frames at " +
                                 std::to_string(audio.sample_rate) + " Hz become " +
                                 std::to_string(static_cast<long long>(converted)) + " samples at " +
                                 std::to_string(target_rate) + " Hz, more than " +
                                 std::to_string(static_cast<long long>(kQwen3ASRMaxAudioSeconds)) + " seconds");
    }
}

}  // namespace

// The checks run in this order so that the divisibility test never takes a modulo by zero or by a
// negative channel count.
void validate_qwen3_asr_audio(const runtime::AudioBuffer& audio) {
    if (audio.sample_rate <= 0) throw std::runtime_error("Qwen3 ASR audio sample_rate must be positive");
    if (audio.channels <= 0) throw std::runtime_error("Qwen3 ASR audio channels must be positive");
    if (audio.samples.empty()) throw std::runtime_error("Qwen3 ASR audio is empty");
    if (audio.samples.size() % static_cast<std::size_t>(audio.channels) != 0) {
        throw std::runtime_error("Qwen3 ASR interleaved audio size is not divisible by channel count");
    }
}

std::vector<float> prepare_qwen3_asr_audio(const runtime::AudioBuffer& audio, std::int32_t target_rate) {
    validate_qwen3_asr_audio(audio);
    // The length cap is checked before conversion, so over-long audio is refused without
    // allocating the converted buffer.
    check_converted_length(audio, target_rate);
    std::vector<float> mono =
        audio::convert_samples_to_mono_at_rate(audio.samples, audio.sample_rate, audio.channels, target_rate);
    audio::normalize_peak_and_clamp(mono);
    // Padding comes after normalisation and adds zeros at the end. For example, 0.3 s at 16 kHz is
    // 4800 samples and is padded to 8000.
    if (mono.size() < kQwen3ASRMinSamples) mono.resize(kQwen3ASRMinSamples, 0.0f);
    return mono;
}

Qwen3ASRWhisperFrontend::Qwen3ASRWhisperFrontend(std::shared_ptr<const Qwen3ASRAssets> assets)
    : assets_(std::move(assets)), log_mel_(log_mel_config(require_assets(assets_).config.feature)) {}

Qwen3ASRAudioFeatures Qwen3ASRWhisperFrontend::compute(const runtime::AudioBuffer& audio,
                                                       std::size_t fft_threads) const {
    const Qwen3ASRFeatureConfig& feature = assets_->config.feature;
    if (feature.sampling_rate <= 0 || feature.feature_size <= 0 || feature.hop_length <= 0 || feature.n_fft <= 0) {
        throw std::runtime_error("Qwen3 ASR Whisper frontend config is invalid");
    }
    const auto started = Clock::now();
    const std::vector<float> samples = prepare_qwen3_asr_audio(audio, feature.sampling_rate);
    log_ms("qwen3_asr.frontend.normalize_ms", started);

    const auto mel_started = Clock::now();
    audio::LogMelFeatures log_mel = log_mel_.compute(samples, fft_threads);
    log_ms("qwen3_asr.frontend.log_mel_ms", mel_started);

    Qwen3ASRAudioFeatures features;
    features.values = std::move(log_mel.values);
    features.n_mels = log_mel.n_mels;
    features.n_frames = log_mel.n_frames;
    // The mask holds one 1 for each frame, so every frame counts as valid. The token count is
    // derived from the frame count alone.
    if (features.n_frames <= 0) throw std::runtime_error("Qwen3 ASR requires positive feature frame count");
    features.frame_mask.assign(static_cast<std::size_t>(features.n_frames), 1);
    features.audio_token_count = qwen3_asr_audio_token_count(features.n_frames);
    return features;
}

}  // namespace engine::models::qwen3_asr
