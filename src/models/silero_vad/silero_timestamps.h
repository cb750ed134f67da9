// Turning Silero speech probabilities (one per 512-sample window) into speech
// spans: the offline rules over a whole recording and the streaming tracker
// that reports speech starts and ends chunk by chunk.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/sample_span.h"
#include "models/silero_vad/silero_options.h"
#include "runtime/task_records.h"

namespace engine::models::silero_vad {

inline constexpr std::int64_t kSileroWindowSamples = 512;

// Padded speech spans in sample positions of the audio. `length` is the
// audio's sample count; window i covers samples 512 * i .. 512 * i + 511.
std::vector<audio::SampleSpan> silero_speech_timestamps(const std::vector<float>& probabilities, std::int64_t length,
                                                        std::int32_t sample_rate, const SileroVADOptions& options);

// Streaming speech tracker. Positions are stream frame indexes at 16 kHz.
struct SileroStreamTracker {
    bool triggered = false;
    std::int64_t temp_end = 0;      // end of the first silent chunk, 0 = none
    std::int64_t next_frame = 0;    // frame after the last accepted chunk, 0 = none yet
    std::int64_t speech_start = 0;  // padded start of the open speech
    std::vector<audio::SampleSpan> completed;

    void clear();
    // The event of one chunk whose first frame is `frame`: at most one
    // speech-started or speech-ended item.
    runtime::VoiceTaskStreamEvent stream_events(float probability, const SileroVADOptions& options, std::int64_t frame);
    // Segments for the completed spans and the speech still open (scored with
    // the threshold). The tracker is left unchanged.
    runtime::VoiceTaskResult finalize(const SileroVADOptions& options) const;
};

}  // namespace engine::models::silero_vad
