/*
 * Turns interleaved float audio into mono at a target rate, and converts between interleaved and
 * planar layouts or single and repeated channels. The mono paths check both rates, average each
 * frame's channels, and call a linear or windowed-sinc resampler only when the rates differ, so
 * equal rates return the downmix itself. Interleave and deinterleave split frames across
 * runtime::parallel_for in grains from frame_grain, and each worker writes its own range of
 * frames. Bad channel counts or shapes throw std::runtime_error before any output is built.
 */
#include "audio/audio_convert.h"

#include <algorithm>
#include <stdexcept>

#include "audio/sample_rate_range.h"
#include "audio/wav_reader.h"
#include "runtime/parallel_for.h"

namespace engine::audio {
namespace {

// Frames per chunk of a parallel copy: at least 16 Ki samples.
int64_t frame_grain(int64_t channels) { return std::max<int64_t>(1, 0x4000 / channels); }

// A sample count that is not a whole number of frames throws; for example, 10 samples with 3
// channels fit no frame count.
void check_interleaved(const std::vector<float>& interleaved, int32_t channels) {
    if (channels <= 0) throw std::runtime_error("audio channel count must be positive");
    if (interleaved.size() % static_cast<std::size_t>(channels) != 0)
        throw std::runtime_error("interleaved audio sample count must be divisible by channel count");
}

void check_rates(int32_t source_rate, int32_t target_rate) {
    // Both rates are checked before any work, so an unsupported rate throws even when no
    // resampling would be needed.
    if (source_rate <= 0 || target_rate <= 0) throw std::runtime_error("audio sample rates must be positive");
    // Bounded rates keep the converted length within a fixed multiple of the input.
    for (const int32_t rate : {source_rate, target_rate}) {
        if (!sample_rate_in_range(rate)) {
            throw std::runtime_error("unsupported audio sample rate: " + sample_rate_range_message(rate));
        }
    }
}

}  // namespace

// Only accumulate_in_double == 1 selects double sums; any other value sums in float.
std::vector<float> downmix_interleaved_to_mono(const std::vector<float>& interleaved, int32_t channels,
                                               int32_t accumulate_in_double) {
    check_interleaved(interleaved, channels);
    // Mono input comes back as a plain copy, with no division by one.
    if (channels == 1) return interleaved;
    const std::size_t c = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / c;
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = interleaved.data() + i * c;
        // Summing in double and dividing before narrowing rounds once per frame instead of once
        // per added channel.
        if (accumulate_in_double == 1) {
            double sum = 0.0;
            for (std::size_t k = 0; k < c; ++k) sum += static_cast<double>(frame[k]);
            mono[i] = static_cast<float>(sum / static_cast<double>(channels));
        } else {
            float sum = 0.0f;
            for (std::size_t k = 0; k < c; ++k) sum += frame[k];
            mono[i] = sum / static_cast<float>(channels);
        }
    }
    return mono;
}

std::vector<float> convert_to_mono_at_rate(const AudioBuffer& audio, int32_t target_rate) {
    return convert_samples_to_mono_at_rate(audio.samples, audio.sample_rate, audio.channels, target_rate);
}

// Works on the caller's samples directly: the buffer a copy would build holds
// nothing more than the three arguments.
std::vector<float> convert_samples_to_mono_at_rate(const std::vector<float>& interleaved, int32_t sample_rate,
                                                   int32_t channels, int32_t target_rate) {
    check_rates(sample_rate, target_rate);
    // This path always averages in float; only the sinc path offers double accumulation.
    std::vector<float> mono = downmix_interleaved_to_mono(interleaved, channels, 0);
    // Equal rates skip the resampler, so the result length is the frame count.
    if (sample_rate == target_rate) return mono;
    return resample_linear_mono(mono, sample_rate, target_rate);
}

std::vector<float> convert_to_mono_at_rate_sinc(const std::vector<float>& interleaved, int32_t source_rate,
                                                int32_t channels, int32_t target_rate, const SincResampleParams& params,
                                                int32_t accumulate_in_double) {
    check_rates(source_rate, target_rate);
    // The caller's precision flag is passed through, unlike the linear path.
    std::vector<float> mono = downmix_interleaved_to_mono(interleaved, channels, accumulate_in_double);
    if (source_rate == target_rate) return mono;
    return resample_sinc_hann(mono, source_rate, target_rate, params);
}

std::vector<float> load_wav_mono_at_rate(const std::filesystem::path& path, int32_t target_rate) {
    // Errors from reading or from the rate and channel checks propagate as exceptions.
    return convert_to_mono_at_rate(read_wav_file(path), target_rate);
}

// Channel k's frame i moves to k * frames + i; for example, 2 channels [L0 R0 L1 R1 L2 R2] become
// [L0 L1 L2 R0 R1 R2].
std::vector<float> deinterleave_audio(const std::vector<float>& interleaved, int32_t channels) {
    check_interleaved(interleaved, channels);
    const int64_t c = channels;
    const int64_t frames = static_cast<int64_t>(interleaved.size()) / c;
    std::vector<float> planar(interleaved.size());
    // Each worker handles frames [first, last) and writes only their output slots, so no two
    // workers write the same element.
    runtime::parallel_for(frames, frame_grain(c), 0, [&](std::size_t, int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i)
            for (int64_t k = 0; k < c; ++k)
                planar[static_cast<std::size_t>(k * frames + i)] = interleaved[static_cast<std::size_t>(i * c + k)];
    });
    return planar;
}

std::vector<float> interleave_planar_audio(const std::vector<float>& planar, int32_t channels, int64_t frames) {
    // Zero frames is allowed and gives an empty result.
    if (channels <= 0 || frames < 0) throw std::runtime_error("planar audio interleave shape is invalid");
    const int64_t c = channels;
    int64_t expected = 0;
    // The shape product is checked for overflow before it is compared with the buffer size, and
    // both failures give the same message.
    if (__builtin_mul_overflow(c, frames, &expected) || expected != static_cast<int64_t>(planar.size()))
        throw std::runtime_error("planar audio sample count does not match channel/frame shape");
    std::vector<float> interleaved(planar.size());
    // This is the inverse of deinterleave_audio: planar k * frames + i goes back to interleaved i
    // * c + k.
    runtime::parallel_for(frames, frame_grain(c), 0, [&](std::size_t, int64_t first, int64_t last) {
        for (int64_t i = first; i < last; ++i)
            for (int64_t k = 0; k < c; ++k)
                interleaved[static_cast<std::size_t>(i * c + k)] = planar[static_cast<std::size_t>(k * frames + i)];
    });
    return interleaved;
}

std::vector<float> replicate_mono_to_channels(const std::vector<float>& mono, int32_t target_channels) {
    if (target_channels <= 0) throw std::runtime_error("target channel count must be positive");
    const std::size_t c = static_cast<std::size_t>(target_channels);
    // Each mono sample is written c times in a row; empty input gives an empty result.
    std::vector<float> out(mono.size() * c);
    for (std::size_t i = 0; i < mono.size(); ++i)
        for (std::size_t k = 0; k < c; ++k) out[i * c + k] = mono[i];
    return out;
}

std::vector<float> select_interleaved_channel(const std::vector<float>& interleaved, int32_t channels,
                                              int32_t channel) {
    // The channel index must lie in [0, channels).
    if (channels < 1 || channel < 0 || channel >= channels)
        throw std::runtime_error("interleaved audio channel selection is invalid");
    if (interleaved.size() % static_cast<std::size_t>(channels) != 0)
        throw std::runtime_error("interleaved audio sample count must be divisible by channel count");
    const std::size_t c = static_cast<std::size_t>(channels);
    std::vector<float> out(interleaved.size() / c);
    // This takes every c-th sample starting at `channel`; with 2 channels and channel 1 it takes
    // indices 1, 3, 5, and so on.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * c + static_cast<std::size_t>(channel)];
    return out;
}

}  // namespace engine::audio
