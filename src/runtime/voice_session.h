// The task session interfaces every model family implements: a session is
// prepared with a request contract, then runs offline requests or a stream.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/request_contract.h"
#include "runtime/task_records.h"
#include "runtime/voice_task.h"

namespace engine::runtime {

using StreamEventCallback = std::function<void(const VoiceTaskStreamEvent&)>;

class IVoiceTaskSession {
public:
    virtual ~IVoiceTaskSession() = default;
    virtual std::string family() const = 0;
    virtual VoiceTaskKind task() const = 0;
    virtual RunMode mode() const = 0;
    // Checks that requests of this shape can run and readies the session for
    // them; may be called any number of times.
    virtual void prepare(const RequestContract& contract) = 0;
};

class IOfflineVoiceTaskSession : public virtual IVoiceTaskSession {
public:
    virtual VoiceTaskResult run(const VoiceTaskRequest& request) = 0;
};

class IStreamingVoiceTaskSession : public virtual IVoiceTaskSession {
public:
    // Default: flags 1 and 0, 512 samples per chunk, no chunk length.
    virtual StreamPolicy stream_policy() const;
    // Default: ignores the request and resets.
    virtual void start_stream(const VoiceTaskRequest& request);
    // Default: nothing pending; events come back from process_audio_chunk.
    virtual std::optional<VoiceTaskStreamEvent> next_event();
    // Default: the callback is dropped.
    virtual void set_event_callback(StreamEventCallback callback);
    // Default: what finalize returns.
    virtual VoiceTaskResult finish();
    virtual void reset() = 0;
    // Forgets the running stream, if any, as reset() does but whether or not
    // the session is prepared: a start that fails ends the stream with it.
    virtual void end_stream() = 0;
    virtual VoiceTaskStreamEvent process_audio_chunk(const StreamAudioChunk& chunk) = 0;
    virtual VoiceTaskResult finalize() = 0;
};

}  // namespace engine::runtime
