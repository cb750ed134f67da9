#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/mel_filterbank.h"

namespace engine::audio {

struct WhisperLogMelConfig {
    int64_t sample_rate = 16000;
    int64_t n_fft = 400;
    int64_t hop_length = 160;
    int64_t n_mels = 128;
    int32_t window_kind = 1;  // 1 periodic Hann, anything else symmetric
};

// Mel-major features: all frames of band 0, then band 1, ...
struct LogMelFeatures {
    std::vector<float> values;
    int64_t n_mels = 0;
    int64_t n_frames = 0;
};

// Whisper-style log-mel features of mono audio: centred reflect-padded STFT,
// the last frame dropped, Slaney mel power, log10 with an 8-decade floor
// below the maximum, then (v + 4) / 4. Immutable; compute may run on several
// threads at once.
class WhisperLogMelFrontend {
public:
    explicit WhisperLogMelFrontend(const WhisperLogMelConfig& config);

    LogMelFeatures compute(const std::vector<float>& samples, std::size_t fft_threads) const;

    const WhisperLogMelConfig& config() const { return config_; }

private:
    WhisperLogMelConfig config_;
    SparseMelFilterbank filterbank_;
};

}  // namespace engine::audio
