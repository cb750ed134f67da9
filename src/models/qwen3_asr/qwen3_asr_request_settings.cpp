/*
 * Turns a voice request into the settings of one transcription, and copies a request with new
 * audio. Settings start from the request's audio and text, then the options override the language
 * and the token budget. The budget is checked after both of its sources, so a bad default is
 * refused as well as a bad option.
 */
#include "models/qwen3_asr/qwen3_asr_request_settings.h"

#include <stdexcept>
#include <utility>

namespace engine::models::qwen3_asr {
namespace {

// An absent key reads as false; a present one goes to parse_bool_option together with the key that
// matched, so its errors can name that key.
bool read_flag(const runtime::OptionMap& options, const runtime::OptionAliases& keys) {
    const auto match = runtime::find_option(options, keys);
    return match ? runtime::parse_bool_option(match->value, match->key) : false;
}

}  // namespace

bool read_return_timestamps(const runtime::OptionMap& options) { return read_flag(options, {"return_timestamps"}); }

bool read_clamp_timestamps(const runtime::OptionMap& options) {
    return read_flag(options, {"clamp_timestamps_to_audio"});
}

bool read_preserve_punctuation(const runtime::OptionMap& options) {
    return read_flag(options, {"qwen3_asr.preserve_punctuation", "preserve_punctuation"});
}

Qwen3ASRRequestSettings read_qwen3_asr_request_settings(const runtime::VoiceTaskRequest& request,
                                                        std::int64_t default_max_tokens) {
    if (!request.audio) throw std::runtime_error("Qwen3 ASR run() requires audio_input");
    Qwen3ASRRequestSettings settings;
    settings.audio = *request.audio;
    settings.max_tokens = default_max_tokens;
    // The request text becomes the prompt context, and its language the starting language.
    if (request.text) {
        settings.context = request.text->text;
        settings.language = request.text->language;
    }
    if (const auto language = runtime::find_option_string(request.options, {"language"})) {
        // The option overrides the text's language; "Auto" becomes the empty string, which means
        // detect.
        settings.language = *language == "Auto" ? std::string() : *language;
    }
    if (const auto max_tokens = runtime::find_option_int(request.options, {"max_tokens"})) {
        if (*max_tokens <= 0) throw std::runtime_error("Qwen3 ASR max_tokens must be positive");
        settings.max_tokens = *max_tokens;
    }
    // The default budget never passed the option check above, so it is checked here: a default of
    // 0 with no "max_tokens" option fails at this line.
    if (settings.max_tokens <= 0) throw std::runtime_error("Qwen3 ASR max_tokens must be positive");
    // For example a budget of 8193 fails with "must be at most 8192, got 8193".
    if (settings.max_tokens > kQwen3ASRMaxTokensLimit) {
        throw std::runtime_error("Qwen3 ASR max_tokens must be at most " + std::to_string(kQwen3ASRMaxTokensLimit) +
                                 ", got " + std::to_string(settings.max_tokens));
    }
    settings.return_timestamps = read_return_timestamps(request.options);
    settings.clamp_timestamps_to_audio = read_clamp_timestamps(request.options);
    return settings;
}

// Copies each field except the audio from the request, so only the audio differs; the audio is
// moved in from the by-value parameter.
runtime::VoiceTaskRequest request_with_audio(const runtime::VoiceTaskRequest& request, runtime::AudioBuffer audio) {
    runtime::VoiceTaskRequest copy;
    copy.text = request.text;
    copy.conditioning = request.conditioning;
    copy.artifacts = request.artifacts;
    copy.options = request.options;
    copy.option_arrays = request.option_arrays;
    copy.audio = std::move(audio);
    return copy;
}

}  // namespace engine::models::qwen3_asr
