/*
 * Chunked processing of multi-lane audio. The extract functions copy one planned span into a
 * [lanes, chunk_samples] buffer from interleaved or planar input, padding past the signal with
 * zeros or reflections. overlap_add_chunk adds a windowed processed chunk into an output buffer
 * and the window itself into a weight buffer, and normalize_overlap_add then divides the output by
 * those weights. Weights are either one row per lane or a single shared row that only lane 0
 * fills. Each entry point checks sizes and spans before touching memory, and lanes go to
 * parallel_for workers only when the work is large enough.
 */
#include "audio/overlap_add.h"

#include <algorithm>
#include <stdexcept>

#include "audio/checked_size.h"
#include "audio/dsp_helpers.h"
#include "runtime/parallel_for.h"

namespace engine::audio {
namespace {

// size == a * b, also when the product does not fit in int64.
bool size_matches(std::size_t size, std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    // Cast to unsigned so a fitting product compares directly with the size_t length.
    return size_product({a, b}, product) && static_cast<std::uint64_t>(product) == size;
}

// Lanes per chunk of a loop over `lanes` lanes of `per_lane` values each: one
// lane a chunk, or all of them in one when the work is too small to pay for
// waking workers.
std::int64_t lane_grain(std::int64_t lanes, std::int64_t per_lane) {
    constexpr std::int64_t kMinParallelValues = 32768;
    // 2 lanes of 10000 values stay in one chunk, because 10000 is below 32768 / 2 = 16384, while 2
    // lanes of 20000 get one lane per chunk.
    if (lanes < 2 || per_lane < kMinParallelValues / lanes) return lanes;
    return 1;
}

template <bool kInterleaved>
void extract_chunk(std::vector<float>& chunk, const std::vector<float>& input, std::int64_t lanes,
                   std::int64_t input_frames, const AudioChunkPlanEntry& entry, const FixedAudioChunkConfig& config) {
    const std::int64_t chunk_samples = config.chunk_samples;
    require_positive_count(lanes, "lanes");
    require_positive_count(input_frames, "input frames");
    require_positive_count(chunk_samples, "chunk samples");
    if (!size_matches(input.size(), lanes, input_frames)) throw std::runtime_error("Audio chunker input size mismatch");
    if (!size_matches(chunk.size(), lanes, chunk_samples))
        throw std::runtime_error("Audio chunker output size mismatch");
    std::int64_t window_end = 0;
    // Checking padded_start + chunk_samples for overflow means padded_start + j cannot overflow
    // below.
    if (__builtin_add_overflow(entry.padded_start, chunk_samples, &window_end)) {
        throw std::runtime_error("Audio chunker planned invalid chunk span");
    }

    // Zeroed first, so frames outside the input stay 0 without reflection.
    std::fill(chunk.begin(), chunk.end(), 0.0f);
    const bool reflect = uses_reflect_padding(entry, config);
    const float* in = input.data();
    float* out = chunk.data();
    runtime::parallel_for(
        lanes, lane_grain(lanes, chunk_samples), 0, [&](std::size_t, std::int64_t first, std::int64_t last) {
            for (std::int64_t lane = first; lane < last; ++lane) {
                float* lane_out = out + lane * chunk_samples;
                for (std::int64_t j = 0; j < chunk_samples; ++j) {
                    std::int64_t frame = entry.padded_start + j;
                    if (frame < 0 || frame >= input_frames) {
                        if (!reflect) continue;
                        frame = reflect_index(frame, input_frames);
                    }
                    // Interleaved input is frame-major and planar input is lane-major; each lane
                    // writes only its own output row.
                    lane_out[j] = kInterleaved ? in[frame * lanes + lane] : in[lane * input_frames + frame];
                }
            }
        });
}

// Weight slots of one lane: its own row, or the shared row for lane 0 only.
float* weight_row(std::vector<float>& weights, std::int64_t lane, std::int64_t output_frames, bool per_lane) {
    if (per_lane) return weights.data() + lane * output_frames;
    // With a shared row only lane 0 adds the window, so each chunk is counted once rather than
    // once per lane, and no two workers write the row.
    return lane == 0 ? weights.data() : nullptr;
}

void check_output_sizes(const std::vector<float>& output, const std::vector<float>& weights, std::int64_t lanes,
                        std::int64_t output_frames, bool per_lane, const char* output_message,
                        const char* weight_message) {
    if (!size_matches(output.size(), lanes, output_frames)) throw std::runtime_error(output_message);
    // Lanes rows when per lane, otherwise one.
    if (!size_matches(weights.size(), per_lane ? lanes : 1, output_frames)) throw std::runtime_error(weight_message);
}

}  // namespace

bool uses_reflect_padding(const AudioChunkPlanEntry& entry, const FixedAudioChunkConfig& config) {
    // A positive minimum limits reflection to long spans: with a minimum of 4000, a 3000-sample
    // entry is zero padded.
    return config.reflect_padding == 1 &&
           (config.reflect_min_samples <= 0 || entry.length >= config.reflect_min_samples);
}

void extract_chunk_interleaved(std::vector<float>& chunk, const std::vector<float>& input, std::int64_t lanes,
                               std::int64_t input_frames, const AudioChunkPlanEntry& entry,
                               const FixedAudioChunkConfig& config) {
    extract_chunk<true>(chunk, input, lanes, input_frames, entry, config);
}

void extract_chunk_planar(std::vector<float>& chunk, const std::vector<float>& input, std::int64_t lanes,
                          std::int64_t input_frames, const AudioChunkPlanEntry& entry,
                          const FixedAudioChunkConfig& config) {
    extract_chunk<false>(chunk, input, lanes, input_frames, entry, config);
}

std::vector<float> make_fade_window(std::int64_t chunk_samples, std::int64_t fade_samples) {
    require_positive_count(chunk_samples, "chunk samples");
    // A fade of at most half the chunk keeps the two ramps from overlapping.
    if (fade_samples < 0 || fade_samples > chunk_samples / 2) {
        throw std::runtime_error("Audio chunker fade_samples is invalid");
    }
    const std::size_t n = static_cast<std::size_t>(chunk_samples);
    const std::size_t f = static_cast<std::size_t>(fade_samples);
    std::vector<float> window(n, 1.0f);
    // A one-sample fade cannot ramp, so only the last sample is set to 0.
    if (f == 1) {
        window[0] = 1.0f;
        window[n - 1] = 0.0f;
    } else if (f >= 2) {
        const float denominator = static_cast<float>(f - 1);
        // Chunk 8 with fade 3 gives 0, 0.5, 1, 1, 1, 1, 0.5, 0.
        for (std::size_t i = 0; i < f; ++i) {
            const float ramp = static_cast<float>(i) / denominator;
            window[i] = ramp;
            window[n - f + i] = 1.0f - ramp;
        }
    }
    return window;
}

std::vector<float> make_triangular_window(std::int64_t chunk_samples) {
    require_positive_count(chunk_samples, "chunk samples");
    const std::size_t n = static_cast<std::size_t>(chunk_samples);
    const std::size_t rising = n / 2;
    // Dividing by the longer half makes the peak 1 with no zero sample: 5 samples give 1/3, 2/3,
    // 1, 2/3, 1/3, and 4 give 0.5, 1, 1, 0.5.
    const float peak = static_cast<float>(std::max(rising, n - rising));
    std::vector<float> window(n);
    for (std::size_t i = 0; i < rising; ++i) window[i] = static_cast<float>(i + 1) / peak;
    for (std::size_t i = rising; i < n; ++i) window[i] = static_cast<float>(n - i) / peak;
    return window;
}

void overlap_add_chunk(std::vector<float>& output, std::vector<float>& weights, const std::vector<float>& chunk_output,
                       std::int64_t lanes, std::int64_t output_frames, const AudioChunkPlanEntry& entry,
                       const std::vector<float>& window, std::int32_t per_lane_weights) {
    require_positive_count(lanes, "lanes");
    require_positive_count(output_frames, "output frames");
    const std::int64_t window_samples = static_cast<std::int64_t>(window.size());
    require_positive_count(window_samples, "window samples");
    if (!size_matches(chunk_output.size(), lanes, window_samples)) {
        throw std::runtime_error("Audio chunker overlap-add size mismatch");
    }
    // Any value other than 1 selects the shared row.
    const bool per_lane = per_lane_weights == 1;
    check_output_sizes(output, weights, lanes, output_frames, per_lane, "Audio chunker overlap-add size mismatch",
                       "Audio chunker overlap-add weight size mismatch");
    const std::int64_t lead = entry.lead;
    const std::int64_t start = entry.start;
    const std::int64_t length = entry.length;
    // Written as subtractions so the check cannot overflow: [lead, lead + length) must fit the
    // chunk and [start, start + length) the output.
    if (lead < 0 || length > window_samples - lead || start < 0 || length > output_frames - start) {
        throw std::runtime_error("Audio chunker overlap-add span mismatch");
    }

    // Offset by lead like the chunk, so each sample keeps its window weight from the full chunk.
    const float* win = window.data() + lead;
    runtime::parallel_for(lanes, lane_grain(lanes, length), 0, [&](std::size_t, std::int64_t first, std::int64_t last) {
        for (std::int64_t lane = first; lane < last; ++lane) {
            const float* in = chunk_output.data() + lane * window_samples + lead;
            float* out = output.data() + lane * output_frames + start;
            float* weight = weight_row(weights, lane, output_frames, per_lane);
            if (weight != nullptr) weight += start;
            for (std::int64_t j = 0; j < length; ++j) {
                out[j] += win[j] * in[j];
                if (weight != nullptr) weight[j] += win[j];
            }
        }
    });
}

void normalize_overlap_add(std::vector<float>& output, const std::vector<float>& weights, std::int64_t lanes,
                           std::int64_t output_frames, std::int32_t per_lane_weights) {
    require_positive_count(lanes, "lanes");
    require_positive_count(output_frames, "output frames");
    const bool per_lane = per_lane_weights == 1;
    check_output_sizes(output, weights, lanes, output_frames, per_lane, "Audio chunker normalize output size mismatch",
                       "Audio chunker normalize weight size mismatch");
    runtime::parallel_for(lanes, lane_grain(lanes, output_frames), 0,
                          [&](std::size_t, std::int64_t first, std::int64_t last) {
                              for (std::int64_t lane = first; lane < last; ++lane) {
                                  float* out = output.data() + lane * output_frames;
                                  // With a shared row, every lane divides by the same weights.
                                  const float* weight = weights.data() + (per_lane ? lane * output_frames : 0);
                                  for (std::int64_t i = 0; i < output_frames; ++i) {
                                      // Positions with weight of 1e-8 or less, such as ones no
                                      // chunk covered, keep their summed value.
                                      if (weight[i] > 1e-8f) out[i] /= weight[i];
                                  }
                              }
                          });
}

}  // namespace engine::audio
