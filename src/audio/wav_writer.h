#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string_view>
#include <vector>

#include "spec/atomic_output_file.h"

namespace engine::audio {

enum class WavSampleFormat : int32_t { pcm16 = 0, pcm24 = 1, float32 = 2 };

struct LimiterParams {
    float ceiling = 0.995f;         // must be > 0
    double window_seconds = 0.005;  // hold and smoothing window
};

struct WavWriteOptions {
    WavSampleFormat format = WavSampleFormat::pcm16;
    int32_t dither = 0;   // 1: TPDF dither on PCM formats
    int32_t limiter = 0;  // 1: run apply_peak_limiter on a copy of the samples first
    LimiterParams limiter_params;
    uint64_t dither_seed = 0x9e3779b97f4a7c15ULL;  // 0 selects 0x9e3779b97f4a7c15
};

// Writes interleaved samples as a RIFF/WAVE file. Arguments are checked before
// the target is touched, and the file is written under a temporary name and
// renamed into place, so a failure never leaves a partial file at `path`. A
// file is never written through a link: a symbolic link at `path` is refused
// ("WAV output is a symbolic link: "), as is a target that exists and is not
// a regular file ("WAV output is not a regular file: "). A NaN or infinite
// sample is refused ("WAV output <path>: sample <index> is not finite (NaN)")
// before anything is written.
void write_wav_file(const std::filesystem::path& path, int32_t sample_rate, int32_t channels,
                    const std::vector<float>& samples, const WavWriteOptions& options);
// The same into a folder already open, under `path`'s name (`path` is shown
// in messages), the target judged by `rules` as `what`.
void write_wav_file(const spec::OutputFolder& folder, const std::filesystem::path& path, std::string_view what,
                    const spec::OutputRules& rules, int32_t sample_rate, int32_t channels,
                    const std::vector<float>& samples, const WavWriteOptions& options);
void write_wav_file_pcm16(const std::filesystem::path& path, int32_t sample_rate, int32_t channels,
                          const std::vector<float>& samples);

// Look-ahead peak limiter, in place. Returns the largest gain reduction in dB
// (0 when nothing was limited, +infinity when a gain reached 0).
float apply_peak_limiter(std::vector<float>& samples, int32_t channels, int32_t sample_rate,
                         const LimiterParams& params);

int32_t wav_bits_per_sample(WavSampleFormat format);
const char* wav_sample_format_name(WavSampleFormat format);

// Triangular dither in (-1, 1): the difference of two SplitMix64 draws.
float tpdf_dither_sample(uint64_t& state);
// One SplitMix64 draw as a float in [0, 1).
float splitmix_uniform(uint64_t& state);
// The value's low three bytes, least significant first.
void write_u24_le(std::ostream& out, int32_t value);

}  // namespace engine::audio
