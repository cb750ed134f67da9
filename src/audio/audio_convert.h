#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "audio/resample.h"
#include "runtime/audio_buffer.h"

namespace engine::audio {

using runtime::AudioBuffer;

// Mean of the channels of every frame; accumulate_in_double 1 sums in double.
std::vector<float> downmix_interleaved_to_mono(const std::vector<float>& interleaved, int32_t channels,
                                               int32_t accumulate_in_double);
// Channel mean, then linear resampling when the rates differ.
std::vector<float> convert_to_mono_at_rate(const AudioBuffer& audio, int32_t target_rate);
std::vector<float> convert_samples_to_mono_at_rate(const std::vector<float>& interleaved, int32_t sample_rate,
                                                   int32_t channels, int32_t target_rate);
// Channel mean with the given precision, then windowed-sinc resampling when the rates differ.
std::vector<float> convert_to_mono_at_rate_sinc(const std::vector<float>& interleaved, int32_t source_rate,
                                                int32_t channels, int32_t target_rate, const SincResampleParams& params,
                                                int32_t accumulate_in_double);
std::vector<float> load_wav_mono_at_rate(const std::filesystem::path& path, int32_t target_rate);

// Interleaved (frame after frame) <-> planar (channel after channel).
std::vector<float> deinterleave_audio(const std::vector<float>& interleaved, int32_t channels);
std::vector<float> interleave_planar_audio(const std::vector<float>& planar, int32_t channels, int64_t frames);
std::vector<float> replicate_mono_to_channels(const std::vector<float>& mono, int32_t target_channels);
std::vector<float> select_interleaved_channel(const std::vector<float>& interleaved, int32_t channels, int32_t channel);

}  // namespace engine::audio
