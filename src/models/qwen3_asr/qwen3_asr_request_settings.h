// What one Qwen3 ASR transcription is asked for, read from a request: the
// audio, the context and language of the prompt, the token budget and the
// word-timestamp flags.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/audio_buffer.h"
#include "runtime/options.h"
#include "runtime/task_records.h"

namespace engine::models::qwen3_asr {

// The largest token budget of one transcription. The thinker's key/value
// cache is sized by prompt plus budget, so the budget bounds its memory.
inline constexpr std::int64_t kQwen3ASRMaxTokensLimit = 8192;

struct Qwen3ASRRequestSettings {
    runtime::AudioBuffer audio;
    std::string context;   // system-prompt text
    std::string language;  // empty: detect
    std::int64_t max_tokens = 512;
    bool return_timestamps = false;
    bool clamp_timestamps_to_audio = false;
};

// Options "language" ("Auto" means detect; default the request text's
// language), "max_tokens" (default `default_max_tokens`, the package's
// max_new_tokens), "return_timestamps", "clamp_timestamps_to_audio". The
// budget must lie in [1, kQwen3ASRMaxTokensLimit].
Qwen3ASRRequestSettings read_qwen3_asr_request_settings(const runtime::VoiceTaskRequest& request,
                                                        std::int64_t default_max_tokens);

// The boolean request options, false when absent.
bool read_return_timestamps(const runtime::OptionMap& options);
bool read_clamp_timestamps(const runtime::OptionMap& options);
// "qwen3_asr.preserve_punctuation", alias "preserve_punctuation".
bool read_preserve_punctuation(const runtime::OptionMap& options);

// A copy of the request's text, options and conditioning with `audio` as its audio.
runtime::VoiceTaskRequest request_with_audio(const runtime::VoiceTaskRequest& request, runtime::AudioBuffer audio);

}  // namespace engine::models::qwen3_asr
