// The offline recognition of one request: the chunk plan, one transcription
// per chunk, chunk texts joined with single spaces and chunk words moved to
// positions of the whole request audio.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/audio_chunk_plan.h"
#include "models/qwen3_asr/qwen3_asr_chunk_plan.h"
#include "models/qwen3_asr/qwen3_asr_request_settings.h"
#include "runtime/task_records.h"

namespace engine::models::qwen3_asr {

// Transcribes one piece of audio: text {transcript, language} always set,
// words (chunk-local, at the timestamp rate) possibly empty.
using Qwen3ASRChunkTranscriber = std::function<runtime::VoiceTaskResult(const Qwen3ASRRequestSettings&)>;

struct Qwen3ASRRunContext {
    Qwen3ASRChunkTranscriber transcribe;
    Qwen3ASRVadPlanner plan_vad;
    std::int64_t default_max_tokens = 512;
    std::int32_t timestamp_rate = 16000;  // rate of the transcriber's word positions
    double min_chunk_seconds = 0.0;       // shortest chunk length option taken
};

// Words are sample positions at the timestamp rate from the start of the
// request audio (unshifted with mode none). A failing chunk fails the run.
runtime::VoiceTaskResult run_qwen3_asr_offline(const runtime::VoiceTaskRequest& request,
                                               const Qwen3ASRRunContext& context);

// Appends a chunk's text to `joined` (after one space unless it is empty);
// `text` is created empty on the first chunk with text and takes the first
// non-empty chunk language.
void append_chunk_text(std::string& joined, std::optional<runtime::TextContent>& text,
                       const runtime::TextContent& chunk);

// The "qwen3_asr.words_chunk" diagnostic line; writes only while logging is on.
void log_words_chunk(std::size_t index, std::size_t count, const audio::AudioChunkSpan& span,
                     const runtime::VoiceTaskResult& chunk, std::size_t merged_before, std::size_t merged_after,
                     std::int32_t source_rate, std::int32_t timestamp_rate);

}  // namespace engine::models::qwen3_asr
