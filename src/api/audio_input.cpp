/*
 * Turns a host's raw interleaved float pointer into an owned AudioBuffer, rejecting a bad rate,
 * channel count, pointer or size before any sample is read or copied.
 */
#include "api/audio_input.h"

#include <limits>
#include <stdexcept>

#include "audio/finite_samples.h"
#include "audio/sample_rate_range.h"

namespace engine::api {

runtime::AudioBuffer make_audio_buffer(const float* samples, uint64_t frames, int32_t sample_rate, int32_t channels,
                                       std::string_view what) {
    if (sample_rate <= 0) throw std::invalid_argument("sample_rate must be positive");
    if (!audio::sample_rate_in_range(sample_rate)) {
        throw std::invalid_argument("sample_rate " + audio::sample_rate_range_message(sample_rate));
    }
    if (channels <= 0) throw std::invalid_argument("channels must be positive");
    if (frames > 0 && samples == nullptr) throw std::invalid_argument("samples is null but frames > 0");
    // Dividing instead of multiplying keeps the check itself from wrapping: with 2 channels, any
    // frames value above max / 2 is refused.
    if (frames > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(channels)) {
        throw std::invalid_argument("frames * channels overflows");
    }
    const uint64_t count = frames * static_cast<uint64_t>(channels);
    runtime::AudioBuffer buffer;
    buffer.sample_rate = sample_rate;
    buffer.channels = channels;
    if (count > 0) {
        // Keeps the size_t cast below from truncating count and reports the size as bad_alloc,
        // which run_guarded maps to out of memory.
        if (count > buffer.samples.max_size()) throw std::bad_alloc();
        const std::size_t bad = audio::first_non_finite_sample(samples, static_cast<std::size_t>(count));
        // The scan returns count when every sample is finite, so any other value is the index
        // named in the message.
        if (bad != count) throw std::invalid_argument(audio::non_finite_sample_message(what, bad, samples[bad]));
        buffer.samples.assign(samples, samples + count);
    }
    return buffer;
}

}  // namespace engine::api
