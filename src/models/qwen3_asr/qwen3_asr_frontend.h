// The Qwen3 ASR audio front end: checks audio, mixes it to mono at the
// model's rate, normalises its peak, pads very short audio and computes
// Whisper log-mel features with the package's feature settings.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "audio/whisper_log_mel.h"
#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_audio_features.h"
#include "runtime/audio_buffer.h"

namespace engine::models::qwen3_asr {

// Audio shorter than this many samples (after conversion) is zero-padded to it.
inline constexpr std::size_t kQwen3ASRMinSamples = 8000;
// The longest audio, in seconds at the model's rate, that the front end converts.
inline constexpr double kQwen3ASRMaxAudioSeconds = 3600.0;

// The four format checks: positive rate and channels, samples present and a
// whole number of frames.
void validate_qwen3_asr_audio(const runtime::AudioBuffer& audio);
// Checked, mono at `target_rate`, peak-normalised and clamped, padded to at
// least kQwen3ASRMinSamples. Audio whose converted length would exceed
// kQwen3ASRMaxAudioSeconds is refused before anything is allocated.
std::vector<float> prepare_qwen3_asr_audio(const runtime::AudioBuffer& audio, std::int32_t target_rate);

class Qwen3ASRWhisperFrontend {
public:
    explicit Qwen3ASRWhisperFrontend(std::shared_ptr<const Qwen3ASRAssets> assets);

    // `fft_threads` is the FFT and feature loop thread count (0: the FFT
    // library's choice).
    Qwen3ASRAudioFeatures compute(const runtime::AudioBuffer& audio, std::size_t fft_threads = 1) const;

private:
    std::shared_ptr<const Qwen3ASRAssets> assets_;
    audio::WhisperLogMelFrontend log_mel_;
};

}  // namespace engine::models::qwen3_asr
