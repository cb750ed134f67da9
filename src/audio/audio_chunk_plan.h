// Planning of long audio into chunks for models with a bounded input length:
// the chunking options of a request, fixed windows, windows cut in the
// quietest stretch near each nominal boundary, and slicing a chunk's frames
// out of a buffer. Voice-activity planning is in audio/vad_chunk_plan.h and
// folding chunk results back into source time in audio/chunk_merge.h.
//
// Positions are frame indices (one frame = one sample of every channel) of the
// audio the planner was given; spans are half-open.
//
// Typical use by a recogniser with a bounded window:
//   mode    = read_audio_chunk_mode(request.options);
//   seconds = read_audio_chunk_seconds(request.options).value_or(30.0f);
//   config  = {chunk, chunk, 0, 0, 0} with chunk = audio_chunk_samples(seconds, rate)
//   for each chunk of chunk_spans_with_context(plan_fixed_audio_chunks(frames, config), frames, context):
//     run the model on slice_audio_chunk(audio, chunk.source), then merge its
//     words with merge_chunk_word_timestamps(merged, words, chunk.source, chunk.keep, rate, stamp_rate)
// With voice-activity chunks (audio/vad_chunk_plan.h) every span is its own
// source and keep: chunk_spans_without_context(plan_vad_audio_chunks(...)).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/sample_span.h"
#include "runtime/audio_buffer.h"
#include "runtime/options.h"

namespace engine::audio {

// One chunk of a plan: `source` holds the frames given to the model (context
// included), `keep` the part whose results are retained (inside source).
struct AudioChunkSpan {
    SampleSpan source;
    SampleSpan keep;
};

enum class AudioChunkMode : std::int32_t {
    Auto = 0,
    Fixed = 1,
    QuietEnergy = 2,
    Vad = 3,
    None = 4,
};

struct FixedAudioChunkConfig {
    std::int64_t chunk_samples = 0;        // window length, > 0
    std::int64_t hop_samples = 0;          // distance between window starts, in (0, chunk_samples]
    std::int32_t reflect_padding = 0;      // 1: extraction mirrors window slots outside the audio; else zeros
    std::int32_t centre_last = 0;          // 1: a short last window is centred on its samples
    std::int64_t reflect_min_samples = 0;  // reflect only windows with at least this many real samples; <= 0: always
};

struct AudioChunkPlanEntry {
    std::int64_t index = 0;         // 0, 1, 2, ...
    std::int64_t start = 0;         // first real frame
    std::int64_t length = 0;        // real frames, <= chunk_samples
    std::int64_t padded_start = 0;  // audio position of the window's first slot; may be negative
    std::int64_t lead = 0;          // start - padded_start
};

struct QuietEnergyChunkConfig {
    std::int64_t chunk_samples = 0;              // longest span, > 0
    std::int64_t boundary_context_samples = 0;   // how far before a nominal boundary to search, > 0
    std::int64_t min_energy_window_samples = 0;  // energy window length, > 0
};

// `audio_chunk_mode`: absent or empty is Auto; otherwise exactly "auto",
// "fixed", "quiet_energy", "vad" or "none".
AudioChunkMode read_audio_chunk_mode(const runtime::OptionMap& options);

// The chunk length in seconds under `audio_chunk_duration_sec`,
// `audio_chunk_seconds`, `audio_chunk_duration_seconds` or
// `audio_chunk_duration`. A value that is not finite, not positive, or too
// large to count in samples at any rate throws with the key the user wrote.
std::optional<float> read_audio_chunk_seconds(const runtime::OptionMap& options);

// llround(seconds * rate): the length in frames of a chunk of `seconds` at
// `rate`; seconds must be finite and positive, rate positive, and the result
// at least one frame and below 2^62.
std::int64_t audio_chunk_samples(double seconds, std::int64_t rate);

// Windows of chunk_samples every hop_samples from frame 0 until the audio is
// covered; at least one entry. The last window may hold fewer real frames.
std::vector<AudioChunkPlanEntry> plan_fixed_audio_chunks(std::int64_t frames, const FixedAudioChunkConfig& config);

// Spans tiling [0, samples.size()) of at most chunk_samples each; a boundary
// moves back to the start of the quietest energy window among those ending
// before it within boundary_context_samples.
std::vector<SampleSpan> plan_quiet_energy_audio_chunks(const std::vector<float>& samples,
                                                       const QuietEnergyChunkConfig& config);

// The chunks of a fixed plan: keep [start, start + length) of each entry,
// source the keep span widened by `context` frames on both sides within the
// audio's `frames`.
std::vector<AudioChunkSpan> chunk_spans_with_context(const std::vector<AudioChunkPlanEntry>& entries,
                                                     std::int64_t frames, std::int64_t context);
// Spans used whole as source and keep (voice-activity chunks).
std::vector<AudioChunkSpan> chunk_spans_without_context(const std::vector<SampleSpan>& spans);

// A buffer of the same rate and channels holding the span's frames; the span
// must lie inside the audio and be non-empty.
runtime::AudioBuffer slice_audio_chunk(const runtime::AudioBuffer& audio, const SampleSpan& span);

}  // namespace engine::audio
