// Request handles: creation, release and the setters. Every setter builds
// what it stores before touching the request, so a failed call leaves the
// request as it was.
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "api/audio_input.h"
#include "api/frame.h"
#include "api/handles.h"

namespace engine::api {
namespace {

using runtime::Artifact;
using runtime::ArtifactKind;
using runtime::SpeakerReference;
using runtime::StyleCondition;
using runtime::VoiceTaskRequest;

// Status for exceptions other than bad_alloc and invalid_argument in every setter below.
constexpr int kDefaultStatus = KORVEL_RUNTIME_ERROR;

// The range test is the only check: 0 to 8 is cast straight to ArtifactKind, anything else throws
// invalid_argument and so reports KORVEL_INVALID_ARGUMENT.
ArtifactKind parse_artifact_kind(int kind) {
    if (kind < 0 || kind > 8) throw std::invalid_argument("unknown artifact kind");
    return static_cast<ArtifactKind>(kind);
}

// Runs `change` on the request's speaker reference or style condition,
// creating the empty records it needs first; records created here are
// removed again when `change` throws.
template <typename Member, typename Change>
void change_conditioning(VoiceTaskRequest& request, Member member, Change&& change) {
    // Records which optionals existed so rollback removes only what this call created. Example:
    // setting emotion on a request that has a speaker reference but no style condition creates
    // just the style slot, and a throw removes only that slot; with no conditioning at all, the
    // whole record is dropped.
    const bool had_conditioning = request.conditioning.has_value();
    auto& conditioning = had_conditioning ? *request.conditioning : request.conditioning.emplace();
    auto& slot = conditioning.*member;
    const bool had_slot = slot.has_value();
    if (!had_slot) slot.emplace();
    try {
        // Edits that change has already made to a slot that existed before are kept when it
        // throws; only newly created records are removed.
        change(*slot);
    } catch (...) {
        if (!had_conditioning) {
            request.conditioning.reset();
        } else if (!had_slot) {
            slot.reset();
        }
        throw;
    }
}

// Same rollback rules, aimed at the style_condition slot.
template <typename Change>
void change_style(VoiceTaskRequest& request, Change&& change) {
    change_conditioning(request, &runtime::VoiceConditioning::style_condition, std::forward<Change>(change));
}

// Same rollback rules, aimed at the speaker_reference slot.
template <typename Change>
void change_speaker(VoiceTaskRequest& request, Change&& change) {
    change_conditioning(request, &runtime::VoiceConditioning::speaker_reference, std::forward<Change>(change));
}

// The text is copied before change_style runs, so a bad_alloc on the copy leaves the request,
// conditioning records included, untouched; null_message lets each caller name its own argument.
int set_style_text(korvel_request* request, const char* value, const char* null_message,
                   std::optional<std::string> StyleCondition::*field) {
    if (request == nullptr || value == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, null_message);
    return run_guarded(kDefaultStatus, [&] {
        std::string text(value);
        change_style(request->request, [&](StyleCondition& style) { style.*field = std::move(text); });
        return KORVEL_OK;
    });
}

// The float is stored as given, with no range check.
int set_style_value(korvel_request* request, float value, std::optional<float> StyleCondition::*field) {
    if (request == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "request must be non-null");
    return run_guarded(kDefaultStatus, [&] {
        change_style(request->request, [&](StyleCondition& style) { style.*field = value; });
        return KORVEL_OK;
    });
}

// One path for both audio inputs: voice puts the buffer in the speaker reference, otherwise it
// replaces the request's main audio; the flag also picks the label used in a non-finite-sample
// message.
int set_audio(korvel_request* request, const float* samples, uint64_t frames, int sample_rate, int channels,
              bool voice) {
    if (request == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "request must be non-null");
    return run_guarded(kDefaultStatus, [&] {
        // Validate before creating anything, so a rejected buffer changes nothing.
        runtime::AudioBuffer audio =
            make_audio_buffer(samples, frames, sample_rate, channels, voice ? "request voice audio" : "request audio");
        if (voice) {
            change_speaker(request->request,
                           [&](SpeakerReference& speaker) { speaker.voice_audio = std::move(audio); });
        } else {
            // Replaces earlier audio; zero frames store an empty buffer that still carries the
            // given rate and channel count.
            request->request.audio = std::move(audio);
        }
        return KORVEL_OK;
    });
}

}  // namespace
}  // namespace engine::api

using engine::api::run_guarded;
using engine::api::set_last_error;

extern "C" {

// nothrow new returns null on allocation failure, with no last error recorded.
KORVEL_API korvel_request* korvel_request_create(void) { return new (std::nothrow) korvel_request(); }

KORVEL_API void korvel_request_free(korvel_request* request) { delete request; }

// Replaces the whole text; a non-empty language also writes the "language" request option, while a
// null or empty language leaves any earlier "language" option in place.
KORVEL_API int korvel_request_set_text(korvel_request* request, const char* text, const char* language) {
    if (request == nullptr || text == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "request and text must be non-null");
    }
    return run_guarded(engine::api::kDefaultStatus, [&] {
        engine::runtime::TextContent content{text, language != nullptr ? language : ""};
        auto& r = request->request;
        if (!content.language.empty()) r.options.insert_or_assign("language", content.language);
        r.text = std::move(content);
        return KORVEL_OK;
    });
}

// Unlike korvel_request_set_text, this creates an empty text if none exists and never touches the
// "language" option; a null language stores an empty string.
KORVEL_API int korvel_request_set_text_language(korvel_request* request, const char* language) {
    if (request == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "request must be non-null");
    return run_guarded(engine::api::kDefaultStatus, [&] {
        std::string value(language != nullptr ? language : "");
        auto& r = request->request;
        if (!r.text) r.text.emplace();
        r.text->language = std::move(value);
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_request_set_audio(korvel_request* request, const float* samples, uint64_t frames, int sample_rate,
                                        int channels) {
    return engine::api::set_audio(request, samples, frames, sample_rate, channels, false);
}

KORVEL_API int korvel_request_set_voice_audio(korvel_request* request, const float* samples, uint64_t frames,
                                              int sample_rate, int channels) {
    return engine::api::set_audio(request, samples, frames, sample_rate, channels, true);
}

// Creates the conditioning and speaker reference when needed; voice audio set earlier stays
// alongside the id.
KORVEL_API int korvel_request_set_voice_id(korvel_request* request, const char* cached_voice_id) {
    if (request == nullptr || cached_voice_id == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "request and cached_voice_id must be non-null");
    }
    return run_guarded(engine::api::kDefaultStatus, [&] {
        std::string id(cached_voice_id);
        engine::api::change_speaker(request->request, [&](engine::runtime::SpeakerReference& speaker) {
            speaker.cached_voice_id = std::move(id);
        });
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_request_set_style_language(korvel_request* request, const char* language) {
    return engine::api::set_style_text(request, language, "request and language must be non-null",
                                       &engine::runtime::StyleCondition::style_language);
}

KORVEL_API int korvel_request_set_emotion(korvel_request* request, const char* emotion) {
    return engine::api::set_style_text(request, emotion, "request and emotion must be non-null",
                                       &engine::runtime::StyleCondition::emotion);
}

// The speaking rate, pitch shift and energy scale setters all share set_style_value and its
// rollback rules.
KORVEL_API int korvel_request_set_speaking_rate(korvel_request* request, float value) {
    return engine::api::set_style_value(request, value, &engine::runtime::StyleCondition::speaking_rate);
}

KORVEL_API int korvel_request_set_pitch_shift(korvel_request* request, float value) {
    return engine::api::set_style_value(request, value, &engine::runtime::StyleCondition::pitch_shift);
}

KORVEL_API int korvel_request_set_energy_scale(korvel_request* request, float value) {
    return engine::api::set_style_value(request, value, &engine::runtime::StyleCondition::energy_scale);
}

// Both strings are built before change_style, and a repeated key replaces the earlier tag value.
KORVEL_API int korvel_request_set_style_tag(korvel_request* request, const char* key, const char* value) {
    if (request == nullptr || key == nullptr || value == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "request, key and value must be non-null");
    }
    return run_guarded(engine::api::kDefaultStatus, [&] {
        std::string tag_key(key);
        std::string tag_value(value);
        engine::api::change_style(request->request, [&](engine::runtime::StyleCondition& style) {
            style.style_tags.insert_or_assign(std::move(tag_key), std::move(tag_value));
        });
        return KORVEL_OK;
    });
}

// korvel_request_set_text with a language writes the same "language" key, so whichever of the two
// calls runs last decides its value.
KORVEL_API int korvel_request_set_option(korvel_request* request, const char* key, const char* value) {
    if (request == nullptr || key == nullptr || value == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "request, key and value must be non-null");
    }
    return run_guarded(engine::api::kDefaultStatus, [&] {
        request->request.options.insert_or_assign(std::string(key), std::string(value));
        return KORVEL_OK;
    });
}

// Every entry is checked before anything is copied, so a null entry fails with no partial list
// stored; count 0 stores an empty list under the key, even when values is null.
KORVEL_API int korvel_request_set_option_array(korvel_request* request, const char* key, const char* const* values,
                                               size_t count) {
    if (request == nullptr || key == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "request and key must be non-null");
    }
    if (values == nullptr && count != 0) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "values must be non-null when count is not 0");
    }
    for (size_t i = 0; i < count; ++i) {
        if (values[i] == nullptr)
            return set_last_error(KORVEL_INVALID_ARGUMENT, "option array values must be non-null");
    }
    return run_guarded(engine::api::kDefaultStatus, [&] {
        // Each C string is copied into a std::string as the vector is built; the previous list
        // under the key is replaced whole.
        std::vector<std::string> list(values, values + count);
        request->request.option_arrays.insert_or_assign(std::string(key), std::move(list));
        return KORVEL_OK;
    });
}

// A null payload is allowed only with zero bytes, and the artifact starts with empty metadata.
// out_index receives the new position for korvel_request_set_artifact_meta; artifacts are only
// appended, so an earlier index stays valid.
KORVEL_API int korvel_request_add_artifact(korvel_request* request, int kind, const char* id, const void* payload,
                                           size_t payload_bytes, size_t* out_index) {
    if (request == nullptr || id == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "request and id must be non-null");
    }
    if (payload_bytes > 0 && payload == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "payload is null but payload_bytes > 0");
    }
    return run_guarded(engine::api::kDefaultStatus, [&] {
        // Parsing the kind inside the guarded body lets an unknown kind report
        // KORVEL_INVALID_ARGUMENT before anything is appended.
        engine::runtime::Artifact artifact(engine::api::parse_artifact_kind(kind), id,
                                           static_cast<const uint8_t*>(payload), payload_bytes, {});
        auto& artifacts = request->request.artifacts;
        artifacts.push_back(std::move(artifact));
        if (out_index != nullptr) *out_index = artifacts.size() - 1;
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_request_set_artifact_meta(korvel_request* request, size_t artifact_index, const char* key,
                                                const char* value) {
    if (request == nullptr || key == nullptr || value == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "request, key and value must be non-null");
    }
    // The range check runs before run_guarded, so a bad index gets KORVEL_INDEX_OUT_OF_RANGE and
    // the metadata is never touched.
    if (artifact_index >= request->request.artifacts.size()) {
        return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "artifact index out of range");
    }
    return run_guarded(engine::api::kDefaultStatus, [&] {
        // A repeated key on the same artifact replaces its earlier value.
        request->request.artifacts[artifact_index].metadata.insert_or_assign(std::string(key), std::string(value));
        return KORVEL_OK;
    });
}

}  // extern "C"
