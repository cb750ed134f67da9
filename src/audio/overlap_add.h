// Chunked processing of sample streams of several lanes (channels): cutting a
// planned window out of the input with zero or mirrored padding, weighting
// each processed window with a fade or triangular window, adding it into the
// output together with the window weights, and dividing by the weights at
// the end. With windows that sum to a constant over the overlaps (or any
// window, since the sum of weights is divided out) the output equals the
// processed signal.
//
// Buffers are planar: lane l's value at frame i is at l * frames + i. A
// window holds lanes * chunk_samples values; the output lanes * output frames;
// the weights lanes * output frames with per-lane weights (flag 1), or output
// frames shared by all lanes and accumulated from lane 0 (flag 0).
//
// Typical loop over plan_fixed_audio_chunks(frames, config):
//   extract_chunk_planar(chunk, input, lanes, frames, entry, config);
//   processed = model(chunk);
//   overlap_add_chunk(output, weights, processed, lanes, frames, entry, window, 0);
// then normalize_overlap_add(output, weights, lanes, frames, 0).
#pragma once

#include <cstdint>
#include <vector>

#include "audio/audio_chunk_plan.h"

namespace engine::audio {

// reflect_padding is 1 and the entry holds at least reflect_min_samples real
// frames (or that bound is <= 0).
bool uses_reflect_padding(const AudioChunkPlanEntry& entry, const FixedAudioChunkConfig& config);

// Fills `chunk` (lanes * chunk_samples values) with input frames
// padded_start .. padded_start + chunk_samples - 1 of every lane; frames
// outside the input are 0, or mirrored ones when the entry uses reflection.
void extract_chunk_interleaved(std::vector<float>& chunk, const std::vector<float>& input, std::int64_t lanes,
                               std::int64_t input_frames, const AudioChunkPlanEntry& entry,
                               const FixedAudioChunkConfig& config);
void extract_chunk_planar(std::vector<float>& chunk, const std::vector<float>& input, std::int64_t lanes,
                          std::int64_t input_frames, const AudioChunkPlanEntry& entry,
                          const FixedAudioChunkConfig& config);

// Ones with linear ramps of fade_samples from 0 at both ends (0 <= 2 * fade <= n).
std::vector<float> make_fade_window(std::int64_t chunk_samples, std::int64_t fade_samples);
// A triangle with peak 1: for n = 4 it is 0.5, 1, 1, 0.5.
std::vector<float> make_triangular_window(std::int64_t chunk_samples);

// Adds the entry's real frames of the processed window, multiplied by the
// window, into output and the window values into weights.
void overlap_add_chunk(std::vector<float>& output, std::vector<float>& weights, const std::vector<float>& chunk_output,
                       std::int64_t lanes, std::int64_t output_frames, const AudioChunkPlanEntry& entry,
                       const std::vector<float>& window, std::int32_t per_lane_weights);
// Divides every output value by its weight where the weight exceeds 1e-8.
void normalize_overlap_add(std::vector<float>& output, const std::vector<float>& weights, std::int64_t lanes,
                           std::int64_t output_frames, std::int32_t per_lane_weights);

}  // namespace engine::audio
