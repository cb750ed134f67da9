// How a Qwen3 ASR offline request is cut into chunks: not at all, fixed
// windows (with a second of context on both sides when words are timed), or
// the speech spans an internal voice-activity session finds.
//
//   mode          return_timestamps  plan
//   none          any                one transcription of the whole request
//   quiet_energy  any                refused
//   vad, auto     (vad any / true)   speech spans of at most 15 s (option)
//   fixed, auto   (fixed any / false) windows of 15 s with timestamps, else 30 s
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_chunk_plan.h"
#include "audio/vad_chunk_plan.h"
#include "models/qwen3_asr/qwen3_asr_config.h"
#include "runtime/audio_buffer.h"
#include "runtime/options.h"
#include "runtime/task_records.h"

namespace engine::models::qwen3_asr {

// Plans voice-activity chunks of audio at its own rate (config in its frames).
using Qwen3ASRVadPlanner =
    std::function<std::vector<audio::SampleSpan>(const runtime::AudioBuffer&, const audio::VadAudioChunkConfig&)>;

struct Qwen3ASRChunkPlan {
    bool vad = false;                           // the plan asked the voice-activity session
    std::vector<audio::AudioChunkSpan> chunks;  // empty: transcribe whole, or no speech (vad)
};

// The audio of one audio encoder chunk (2 * n_window feature frames) in
// seconds, the shortest chunk length taken: each transcription chunk costs a
// whole encoder and decoder run, and below this much audio it no longer fills
// the encoder's unit of work. 0 when the feature settings give no rate.
double qwen3_asr_min_chunk_seconds(const Qwen3ASRConfig& config);

// The chunk length option in seconds (its alias keys and checks are the
// chunker's), or the default; zero and negative lengths fail with "<owner>
// audio_chunk_seconds must be positive", lengths below `min_seconds` with
// "<owner> audio_chunk_seconds must be at least <min> (one audio encoder
// chunk), got <value>".
double read_qwen3_asr_chunk_seconds(const runtime::OptionMap& options, double default_seconds, double min_seconds,
                                    const std::string& owner);
// llround(seconds * rate) computed in double; below one frame fails with
// "<owner> audio_chunk_seconds produced an empty chunk".
std::int64_t qwen3_asr_chunk_frames(double seconds, std::int32_t rate, const std::string& owner);

// Frames of the audio: channels must be positive and divide the sample count.
std::int64_t audio_frame_count(const runtime::AudioBuffer& audio);

// Chunk lengths below `min_chunk_seconds` are refused (see above).
Qwen3ASRChunkPlan plan_qwen3_asr_chunks(const runtime::VoiceTaskRequest& request, const Qwen3ASRVadPlanner& plan_vad,
                                        double min_chunk_seconds);

}  // namespace engine::models::qwen3_asr
