// Event handles: built from a session's stream event, read through the
// voice-activity accessors and, as a result view, the result accessors.
#include <utility>

#include "api/frame.h"
#include "api/handles.h"

namespace engine::api {

// Moves each output of the stream event into the handle's result view and marks it not owned, so
// the view belongs to the event and is released by korvel_event_free. If a move or push_back
// throws, the half-built handle is deleted before the exception goes on.
korvel_event* make_stream_event(runtime::VoiceTaskStreamEvent&& event) {
    auto* handle = new korvel_event();
    try {
        handle->owned = false;
        handle->is_final = event.is_final;
        // Copied rather than moved, because the loop below still walks event.voice_activity.
        handle->voice_activity = event.voice_activity;
        runtime::VoiceTaskResult& view = handle->result;
        view.audio = std::move(event.audio);
        view.named_audio = std::move(event.named_audio);
        view.text = std::move(event.text);
        view.speaker_turns = std::move(event.speaker_turns);
        view.words = std::move(event.words);
        view.artifacts = std::move(event.artifacts);
        // Only items that carry a segment add one, so the view can hold fewer segments than there
        // are voice-activity items.
        for (const runtime::VoiceActivity& item : event.voice_activity) {
            if (item.segment) view.segments.push_back(*item.segment);
        }
    } catch (...) {
        delete handle;
        throw;
    }
    return handle;
}

}  // namespace engine::api

extern "C" {

KORVEL_API void korvel_event_free(korvel_event* event) { delete event; }

// korvel_event derives from korvel_result, so the pointer converts with no cast, and a null event
// gives a null result.
KORVEL_API korvel_result* korvel_event_as_result(korvel_event* event) { return event; }

KORVEL_API int korvel_event_is_final(const korvel_event* event) { return event != nullptr && event->is_final ? 1 : 0; }

KORVEL_API size_t korvel_event_voice_activity_count(const korvel_event* event) {
    return event != nullptr ? event->voice_activity.size() : 0;
}

// Each output pointer is optional and written only when non-null; the state is passed as the
// enum's integer value.
KORVEL_API int korvel_event_voice_activity(const korvel_event* event, size_t index, int* out_state, int64_t* out_sample,
                                           float* out_probability) {
    using engine::api::set_last_error;
    if (event == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "event must be non-null");
    if (index >= event->voice_activity.size()) {
        return set_last_error(KORVEL_INDEX_OUT_OF_RANGE, "voice activity index out of range");
    }
    const auto& item = event->voice_activity[index];
    if (out_state) *out_state = static_cast<int>(item.state);
    if (out_sample) *out_sample = item.sample;
    if (out_probability) *out_probability = item.probability;
    return KORVEL_OK;
}

}  // extern "C"
