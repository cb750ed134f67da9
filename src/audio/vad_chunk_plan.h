// Chunk planning around the speech a voice-activity session finds: padded
// speech spans are joined while they stay within the longest chunk, and long
// speech is cut into pieces of at most that length.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/sample_span.h"
#include "runtime/audio_buffer.h"
#include "runtime/task_records.h"
#include "runtime/voice_session.h"

namespace engine::audio {

struct VadAudioChunkConfig {
    std::int64_t max_chunk_samples = 0;  // longest chunk, > 0
    std::int64_t merge_gap_samples = 0;  // padded speech this close after a chunk joins it, >= 0
    std::int64_t padding_samples = 0;    // context added on both sides of each speech segment, >= 0
};

// The chunk spans for speech segments of audio of `frames` frames. Every
// span is non-empty, inside [0, frames), at most max_chunk_samples long; the
// spans are in time order, never overlap, and together hold every padded
// speech segment. No segments give no spans.
std::vector<SampleSpan> spans_from_vad_segments(const std::vector<runtime::TextSegment>& segments, std::int64_t frames,
                                                const VadAudioChunkConfig& config);

// Runs the voice-activity session (prepare, then an offline run) over a copy
// of the audio and plans chunks around the segments it reports, in frames of
// the audio. The session's own failures pass through unchanged; it must not
// be used by another thread meanwhile.
std::vector<SampleSpan> plan_vad_audio_chunks(const runtime::AudioBuffer& audio,
                                              runtime::IOfflineVoiceTaskSession& session,
                                              const VadAudioChunkConfig& config);

}  // namespace engine::audio
