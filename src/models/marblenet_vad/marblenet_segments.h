// MarbleNet frame logits to speech: a speech probability per output frame and
// the runs of frames at or above a threshold as segments of the caller's audio.
#pragma once

#include <cstdint>
#include <vector>

#include "models/marblenet_vad/marblenet_config.h"
#include "models/marblenet_vad/marblenet_graph.h"
#include "runtime/task_records.h"

namespace engine::models::marblenet_vad {

// Sigmoid of the logit for one class; else the softmax weight of class 1
// against class 0 (further classes ignored).
float marblenet_frame_probability(const MarbleNetFrameLogits& logits, std::int64_t frame);

// Half-open segments in samples of audio at `caller_rate` that holds
// `audio_frames` samples per channel: output frame t starts at sample
// t x hop_length x total_stride of the model rate. Each segment's score is the
// mean probability of its frames. Segments are clipped to the audio; one that
// lies wholly in the padding after it is dropped.
std::vector<runtime::TextSegment> marblenet_speech_segments(const MarbleNetConfig& config,
                                                            const MarbleNetFrameLogits& logits,
                                                            std::int32_t caller_rate, float threshold,
                                                            std::int64_t audio_frames);

}  // namespace engine::models::marblenet_vad
