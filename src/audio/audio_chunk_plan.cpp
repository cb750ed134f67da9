/*
 * Plans how an audio signal is cut into chunks and cuts it. It reads the chunk mode and length
 * from options, converts seconds to a frame count, and plans either fixed hops or cuts moved to
 * the quietest window near each nominal boundary. The outputs feed one another by type: fixed plan
 * entries go to chunk_spans_with_context, quiet-energy spans go to chunk_spans_without_context,
 * and any span can be cut from an interleaved buffer by slice_audio_chunk. Lengths and positions
 * count frames, not interleaved samples.
 */
#include "audio/audio_chunk_plan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace engine::audio {
namespace {

// Chunk lengths stay below 2^62 frames so that a position plus a chunk length
// never leaves int64.
constexpr double kMaxChunkFrames = 4611686018427387904.0;
// The longest chunk in seconds that stays below that bound at every int32 rate.
constexpr float kMaxChunkSeconds = 2147483648.0f;

// sqrt(mean of x^2) of `window` samples from `first`, summed in double.
float window_energy(const std::vector<float>& samples, std::int64_t first, std::int64_t window) {
    // There is no bounds check here: the caller must keep [first, first + window) inside samples.
    // The mean is taken in double, then narrowed to float before sqrt. For example, samples 1, -1,
    // 1, -1 give 1.
    double sum = 0.0;
    for (std::int64_t i = first; i < first + window; ++i) {
        const double x = samples[static_cast<std::size_t>(i)];
        sum += x * x;
    }
    return std::sqrt(static_cast<float>(sum / static_cast<double>(window)));
}

// The start of the quietest window among [lo + k*w, lo + k*w + w) that end
// before `boundary`; the earliest of equally quiet windows.
std::int64_t quietest_window_start(const std::vector<float>& samples, std::int64_t lo, std::int64_t boundary,
                                   std::int64_t window) {
    // Only whole windows that end strictly before boundary are tried. For lo = 0, boundary = 10
    // and window = 3, the starts are 0, 3 and 6. offset 0 seeds best_energy, and the strict '<'
    // keeps the earliest of equal windows. If no window fits, lo is returned.
    std::int64_t best_start = lo;
    float best_energy = 0.0f;
    for (std::int64_t offset = 0; offset < boundary - lo - window; offset += window) {
        const float energy = window_energy(samples, lo + offset, window);
        if (offset == 0 || energy < best_energy) {
            best_energy = energy;
            best_start = lo + offset;
        }
    }
    return best_start;
}

}  // namespace

// Values are compared case-sensitively. A missing option means Auto, and any other value throws.
AudioChunkMode read_audio_chunk_mode(const runtime::OptionMap& options) {
    const auto value = runtime::find_option_string(options, {"audio_chunk_mode"});
    if (!value) return AudioChunkMode::Auto;
    if (*value == "auto") return AudioChunkMode::Auto;
    if (*value == "fixed") return AudioChunkMode::Fixed;
    if (*value == "quiet_energy") return AudioChunkMode::QuietEnergy;
    if (*value == "vad") return AudioChunkMode::Vad;
    if (*value == "none") return AudioChunkMode::None;
    throw std::runtime_error("audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none");
}

// Any one of four keys sets the length. Every error message names the key that was actually given.
std::optional<float> read_audio_chunk_seconds(const runtime::OptionMap& options) {
    const auto match = runtime::find_option(options, {"audio_chunk_duration_sec", "audio_chunk_seconds",
                                                      "audio_chunk_duration_seconds", "audio_chunk_duration"});
    if (!match) return std::nullopt;
    const float seconds = runtime::parse_float_option(match->value, match->key);
    if (!std::isfinite(seconds)) throw std::runtime_error(match->key + " must be a finite float");
    if (seconds <= 0.0f) throw std::runtime_error(match->key + " must be positive");
    if (seconds > kMaxChunkSeconds) throw std::runtime_error(match->key + " is too large");
    return seconds;
}

// For example, 0.5 s at 16000 Hz gives 8000. The negated '<' test also rejects a NaN product.
// llround can turn a very short duration into 0, which the positive-count check below then
// rejects.
std::int64_t audio_chunk_samples(double seconds, std::int64_t rate) {
    require_positive_count(rate, "sample rate");
    if (!std::isfinite(seconds) || seconds <= 0.0)
        throw std::runtime_error("Audio chunker requires positive chunk seconds");
    const double frames = seconds * static_cast<double>(rate);
    if (!(frames < kMaxChunkFrames)) throw std::runtime_error("Audio chunker chunk length is too large");
    const std::int64_t samples = std::llround(frames);
    require_positive_count(samples, "chunk samples");
    return samples;
}

// hop <= chunk keeps consecutive chunks from leaving gaps. For frames = 10, chunk = 4 and hop = 3,
// the starts are 0, 3, 6 and 9, with lengths 4, 4, 4 and 1. The loop stops once the rest from a
// start fits within one hop. The reserve count (9 / 3 + 1 = 4) equals the number of starts.
std::vector<AudioChunkPlanEntry> plan_fixed_audio_chunks(std::int64_t frames, const FixedAudioChunkConfig& config) {
    const std::int64_t chunk = config.chunk_samples;
    const std::int64_t hop = config.hop_samples;
    require_positive_count(frames, "input samples");
    require_positive_count(chunk, "chunk samples");
    require_positive_count(hop, "hop samples");
    if (hop > chunk) throw std::runtime_error("Audio chunker hop_samples must be <= chunk_samples");

    std::vector<AudioChunkPlanEntry> entries;
    entries.reserve(static_cast<std::size_t>((frames - 1) / hop + 1));
    for (std::int64_t start = 0, index = 0;; start += hop, ++index) {
        const std::int64_t length = std::min(frames - start, chunk);
        std::int64_t padded_start = start;
        // With centre_last set, every chunk shorter than chunk_samples shifts left by half the
        // missing length. A length-1 chunk at start 9 with chunk 4 gets padded_start 8 and lead 1.
        // padded_start can be negative when the whole input is shorter than one chunk.
        if (length < chunk && config.centre_last == 1) padded_start = start - (chunk - length) / 2;
        const std::int64_t lead = start - padded_start;
        // lead is the count of leading padding frames and must fit within the frames the chunk
        // lacks.
        if (lead < 0 || lead > chunk - length) throw std::runtime_error("Audio chunker planned invalid chunk span");
        entries.push_back({index, start, length, padded_start, lead});
        if (frames - start <= hop) break;
    }
    return entries;
}

std::vector<SampleSpan> plan_quiet_energy_audio_chunks(const std::vector<float>& samples,
                                                       const QuietEnergyChunkConfig& config) {
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    const std::int64_t chunk = config.chunk_samples;
    const std::int64_t context = config.boundary_context_samples;
    const std::int64_t window = config.min_energy_window_samples;
    require_positive_count(n, "quiet-energy input samples");
    require_positive_count(chunk, "quiet-energy chunk samples");
    require_positive_count(context, "quiet-energy boundary context samples");
    require_positive_count(window, "quiet-energy min energy window samples");

    std::vector<SampleSpan> spans;
    for (std::int64_t i = 0; i < n;) {
        // The rest fits in one chunk, so it becomes the final span.
        if (n - i <= chunk) {
            spans.push_back({i, n});
            break;
        }
        // When chunk <= context, the search covers the whole chunk from i. Otherwise it covers
        // only the last context frames before the nominal boundary.
        std::int64_t boundary = i + chunk;
        const std::int64_t lo = chunk > context ? boundary - context : i;
        // The quiet search needs at least one whole window that ends before the boundary.
        // Otherwise the cut falls halfway between lo and the nominal boundary.
        if (window < boundary - lo) {
            // The cut lands at the start of the quietest window. For i = 0, chunk = 10, context =
            // 6 and window = 2, lo is 4 and the windows [4,6) and [6,8) are compared, so the cut
            // is at 4 or 6.
            boundary = quietest_window_start(samples, lo, boundary, window);
        } else {
            boundary = lo + (boundary - lo) / 2;
        }
        // Forcing end to be at least i + 1 keeps the loop moving forward when the search returns
        // i, which can happen when lo == i.
        const std::int64_t end = std::max(std::min(n, boundary), i + 1);
        spans.push_back({i, end});
        i = end;
    }
    return spans;
}

// Each pair holds the planned span widened by expand_sample_span with frames and context, followed
// by the planned span itself.
std::vector<AudioChunkSpan> chunk_spans_with_context(const std::vector<AudioChunkPlanEntry>& entries,
                                                     std::int64_t frames, std::int64_t context) {
    std::vector<AudioChunkSpan> chunks;
    chunks.reserve(entries.size());
    for (const AudioChunkPlanEntry& entry : entries) {
        const SampleSpan keep{entry.start, entry.start + entry.length};
        chunks.push_back({expand_sample_span(keep, frames, context), keep});
    }
    return chunks;
}

// Without context, both spans of each pair are the planned span.
std::vector<AudioChunkSpan> chunk_spans_without_context(const std::vector<SampleSpan>& spans) {
    std::vector<AudioChunkSpan> chunks;
    chunks.reserve(spans.size());
    for (const SampleSpan& span : spans) chunks.push_back({span, span});
    return chunks;
}

// Samples are interleaved, so span bounds in frames are multiplied by the channel count. For
// example, a stereo span [2, 5) copies samples 4 to 9. The divisibility check runs first because
// the bounds check measures the audio in whole frames.
runtime::AudioBuffer slice_audio_chunk(const runtime::AudioBuffer& audio, const SampleSpan& span) {
    if (audio.sample_rate <= 0) throw std::runtime_error("Audio chunker slice requires a positive sample rate");
    require_positive_count(audio.channels, "audio channels");
    if (audio.samples.empty()) throw std::runtime_error("Audio chunker slice requires non-empty audio");
    const std::size_t channels = static_cast<std::size_t>(audio.channels);
    if (audio.samples.size() % channels != 0) {
        throw std::runtime_error("Audio chunker slice input size is not divisible by channel count");
    }
    check_span_in_audio(span, static_cast<std::int64_t>(audio.samples.size() / channels), "Audio chunker slice");
    const auto first =
        audio.samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(span.start) * channels);
    const auto last =
        audio.samples.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(span.end) * channels);
    return runtime::AudioBuffer{audio.sample_rate, audio.channels, std::vector<float>(first, last)};
}

}  // namespace engine::audio
