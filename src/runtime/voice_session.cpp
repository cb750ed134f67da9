/*
 * Defaults for streaming sessions: starting a stream only resets, no events are queued or called
 * back, and finish defers to finalize.
 */
#include "runtime/voice_session.h"

#include <utility>

namespace engine::runtime {

StreamPolicy IStreamingVoiceTaskSession::stream_policy() const { return StreamPolicy{1, 0, 512, 0.0}; }

void IStreamingVoiceTaskSession::start_stream(const VoiceTaskRequest&) { reset(); }

std::optional<VoiceTaskStreamEvent> IStreamingVoiceTaskSession::next_event() { return std::nullopt; }

void IStreamingVoiceTaskSession::set_event_callback(StreamEventCallback callback) {
    // Moving the callback into a local destroys it on return, so nothing keeps it.
    StreamEventCallback dropped = std::move(callback);
}

VoiceTaskResult IStreamingVoiceTaskSession::finish() { return finalize(); }

}  // namespace engine::runtime
