// Session handles: creation for a task and run mode, offline runs and the
// streaming calls.
#include <memory>
#include <string>

#include "api/audio_input.h"
#include "api/frame.h"
#include "api/handles.h"
#include "runtime/request_contract.h"
#include "runtime/session_base.h"

namespace engine::api {
namespace {

using runtime::BackendKind;
using runtime::IOfflineVoiceTaskSession;
using runtime::IStreamingVoiceTaskSession;
using runtime::RunMode;
using runtime::VoiceTaskRequest;

BackendKind parse_backend(const std::string& name) {
    // Names must match exactly, so "CPU" is rejected. Both "hip" and "rocm" select Hip.
    if (name == "cpu") return BackendKind::Cpu;
    if (name == "cuda") return BackendKind::Cuda;
    if (name == "hip" || name == "rocm") return BackendKind::Hip;
    if (name == "vulkan") return BackendKind::Vulkan;
    if (name == "metal") return BackendKind::Metal;
    if (name == "best") return BackendKind::Best;
    // Unknown names throw. In korvel_session_create this happens inside the lambda handed to
    // run_guarded.
    throw std::invalid_argument("unsupported backend: " + name);
}

int require_streaming_session(const korvel_session& session) {
    // Callers treat any nonzero return as failure and return it unchanged. A non-streaming session
    // gets not-available and the last error is set.
    if (session.mode == RunMode::Streaming) return KORVEL_OK;
    return set_last_error(KORVEL_NOT_AVAILABLE, "session was not created in streaming mode");
}

IStreamingVoiceTaskSession& streaming_interface(korvel_session& session) {
    // Checks the dynamic type, not the mode, so a streaming-mode session whose object lacks the
    // streaming interface throws here.
    auto* streaming = dynamic_cast<IStreamingVoiceTaskSession*>(session.session.get());
    if (streaming == nullptr) throw std::runtime_error("session does not support streaming execution");
    return *streaming;
}

// Leaves a session built on the session base unprepared: it runs nothing and
// takes no stream call until it is prepared again.
void revoke_prepared(korvel_session& session) noexcept {
    // Does nothing for sessions not derived from RuntimeSessionBase. It is noexcept so it can run
    // inside a catch block without replacing the exception in flight.
    if (auto* base = dynamic_cast<runtime::RuntimeSessionBase*>(session.session.get())) base->revoke_prepared();
}

// Drops the running stream of a streaming session, prepared or not.
void end_stream(korvel_session& session) {
    // Does nothing when the session object doesn't implement the streaming interface.
    if (auto* streaming = dynamic_cast<IStreamingVoiceTaskSession*>(session.session.get())) streaming->end_stream();
}

// Prepares the session with the contract of `request`, or of an empty one.
// A failed prepare leaves the session unprepared, so nothing runs on what the
// failure left half replaced.
const VoiceTaskRequest& prepare_with(korvel_session& session, const korvel_request* request,
                                     const VoiceTaskRequest& empty) {
    // The returned reference aliases either the request handle's request or the caller's empty
    // request, so `empty` must outlive every use of the result. Each caller declares it in the
    // same lambda, just before the call.
    const VoiceTaskRequest& chosen = request != nullptr ? request->request : empty;
    try {
        session.session->prepare(runtime::make_request_contract(chosen));
    } catch (...) {
        // The session is revoked first and then the original exception is rethrown, so run_guarded
        // still sees the real failure.
        revoke_prepared(session);
        throw;
    }
    return chosen;
}

}  // namespace
}  // namespace engine::api

using engine::api::run_guarded;
using engine::api::set_last_error;
using engine::runtime::VoiceTaskRequest;

extern "C" {

KORVEL_API int korvel_session_create(korvel_model* model, const char* task, const char* mode,
                                     const korvel_session_params* params, const korvel_options* options,
                                     korvel_session** out_session) {
    // These four are checked before anything else, so a null out_session is reported without
    // writing through it.
    if (model == nullptr || task == nullptr || mode == nullptr || out_session == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "model, task, mode and out_session must be non-null");
    }
    *out_session = nullptr;
    // Any exception thrown inside, such as a bad task, mode, backend or thread count, goes to
    // run_guarded with KORVEL_RUNTIME_ERROR as the status for this call.
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        engine::runtime::VoiceTaskSelection selection;
        selection.task = engine::runtime::parse_voice_task_kind(task);
        selection.mode = engine::runtime::parse_run_mode(mode);
        engine::runtime::SessionOptions session_options;
        if (params != nullptr) {
            // Without params, the backend stays as SessionOptions sets it by default. A null
            // backend name keeps the default kind even when params are given.
            if (params->backend != nullptr) session_options.backend.kind = engine::api::parse_backend(params->backend);
            // The thread count is validated only when params are given, so zero or a negative
            // value is rejected even if the backend was chosen.
            if (params->threads <= 0) throw std::invalid_argument("threads must be positive");
            session_options.backend.device = params->device;
            session_options.backend.threads = params->threads;
        }
        // Copies the option values into the session options.
        if (options != nullptr) session_options.options = options->values;
        // Held in a unique_ptr so that a throw from create_session or family frees the half-built
        // handle.
        auto handle = std::make_unique<korvel_session>();
        // The handle copies the model's registry and model members, so the session keeps using
        // them through its own handle.
        handle->registry = model->registry;
        handle->model = model->model;
        handle->mode = selection.mode;
        handle->session = handle->model->create_session(selection, session_options);
        if (!handle->session) throw std::runtime_error("model created no session");
        // The family is cached as a string in the handle, so korvel_session_family can return a
        // pointer that stays valid for the handle's life.
        handle->family = handle->session->family();
        *out_session = handle.release();
        return KORVEL_OK;
    });
}

// Deleting a null pointer does nothing, so freeing a null session is allowed.
KORVEL_API void korvel_session_free(korvel_session* session) { delete session; }

KORVEL_API const char* korvel_session_family(const korvel_session* session) {
    // A null handle gives an empty string rather than null.
    return session != nullptr ? session->family.c_str() : "";
}

KORVEL_API int korvel_session_prepare(korvel_session* session, const korvel_request* request) {
    if (session == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "session must be non-null");
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        VoiceTaskRequest empty;
        // A null request prepares against a default-constructed request.
        engine::api::prepare_with(*session, request, empty);
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_session_run(korvel_session* session, const korvel_request* request, korvel_result** out_result) {
    if (session == nullptr || out_result == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "session and out_result must be non-null");
    }
    *out_result = nullptr;
    // The mode is checked before any prepare, so calling run on a streaming session leaves its
    // prepared state untouched.
    if (session->mode != engine::runtime::RunMode::Offline) {
        return set_last_error(KORVEL_NOT_AVAILABLE, "session was created in streaming mode");
    }
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        VoiceTaskRequest empty;
        // Every run prepares again, replacing whatever an earlier korvel_session_prepare set up.
        const VoiceTaskRequest& chosen = engine::api::prepare_with(*session, request, empty);
        auto* offline = dynamic_cast<engine::runtime::IOfflineVoiceTaskSession*>(session->session.get());
        // The mode alone doesn't guarantee the offline interface, so the dynamic type is checked
        // too.
        if (offline == nullptr) throw std::runtime_error("session does not support offline execution");
        // The unique_ptr frees the result if anything between its creation and release throws.
        std::unique_ptr<korvel_result> result(engine::api::make_result_handle(offline->run(chosen)));
        *out_result = result.release();
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_stream_start(korvel_session* session, const korvel_request* request) {
    if (session == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "session must be non-null");
    // Checked outside run_guarded, so a mode mismatch returns its status directly.
    if (int status = engine::api::require_streaming_session(*session)) return status;
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        // A refused start, in the prepare or in the family's start, ends the
        // running stream: the session is left unprepared and the stream's
        // state is dropped, so that preparing again revives nothing.
        try {
            VoiceTaskRequest empty;
            const VoiceTaskRequest& chosen = engine::api::prepare_with(*session, request, empty);
            // Starts the stream with the same request the session was just prepared with.
            engine::api::streaming_interface(*session).start_stream(chosen);
        } catch (...) {
            // When prepare itself failed, prepare_with has already revoked the session. Here it is
            // revoked again, and the stream is also dropped.
            engine::api::revoke_prepared(*session);
            engine::api::end_stream(*session);
            throw;
        }
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_stream_push(korvel_session* session, const float* samples, uint64_t frames, int sample_rate,
                                  int channels, uint64_t start_frame, korvel_event** out_event) {
    if (session == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "session must be non-null");
    // Cleared before the mode check, so every failure path leaves the event pointer null.
    if (out_event != nullptr) *out_event = nullptr;
    if (int status = engine::api::require_streaming_session(*session)) return status;
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        // Builds an audio buffer from the caller's samples and sizes. The samples are then moved
        // into the chunk rather than copied.
        engine::runtime::AudioBuffer audio =
            engine::api::make_audio_buffer(samples, frames, sample_rate, channels, "stream chunk");
        engine::runtime::StreamAudioChunk chunk;
        chunk.sample_rate = audio.sample_rate;
        chunk.channels = audio.channels;
        // start_frame is passed to the session unchecked.
        chunk.start_frame = start_frame;
        chunk.samples = std::move(audio.samples);
        engine::runtime::VoiceTaskStreamEvent event =
            engine::api::streaming_interface(*session).process_audio_chunk(chunk);
        // When the caller passes a null out_event, the event returned by process_audio_chunk is
        // dropped.
        if (out_event != nullptr) *out_event = engine::api::make_stream_event(std::move(event));
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_stream_next_event(korvel_session* session, korvel_event** out_event) {
    if (session == nullptr || out_event == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "session and out_event must be non-null");
    }
    *out_event = nullptr;
    if (int status = engine::api::require_streaming_session(*session)) return status;
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        auto event = engine::api::streaming_interface(*session).next_event();
        // When no event is pending, the call still returns OK and *out_event stays null, so the
        // null pointer is what tells the caller the queue is empty.
        if (event) *out_event = engine::api::make_stream_event(std::move(*event));
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_stream_finish(korvel_session* session, korvel_result** out_result) {
    if (session == nullptr || out_result == nullptr) {
        return set_last_error(KORVEL_INVALID_ARGUMENT, "session and out_result must be non-null");
    }
    *out_result = nullptr;
    if (int status = engine::api::require_streaming_session(*session)) return status;
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        auto& streaming = engine::api::streaming_interface(*session);
        // finish hands back a result by value, which is moved into a fresh owned handle, and the
        // unique_ptr frees it if anything throws before release.
        std::unique_ptr<korvel_result> result(engine::api::make_result_handle(streaming.finish()));
        *out_result = result.release();
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_stream_reset(korvel_session* session) {
    if (session == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "session must be non-null");
    if (int status = engine::api::require_streaming_session(*session)) return status;
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        // Forwards to the streaming interface. Only the mode and the interface are checked, not
        // whether a stream was started.
        engine::api::streaming_interface(*session).reset();
        return KORVEL_OK;
    });
}

KORVEL_API int korvel_stream_policy(korvel_session* session, int* out_flag_a, int* out_flag_b,
                                    uint64_t* out_chunk_samples, double* out_chunk_seconds) {
    if (session == nullptr) return set_last_error(KORVEL_INVALID_ARGUMENT, "session must be non-null");
    if (int status = engine::api::require_streaming_session(*session)) return status;
    return run_guarded(KORVEL_RUNTIME_ERROR, [&] {
        const engine::runtime::StreamPolicy policy = engine::api::streaming_interface(*session).stream_policy();
        // Flags are normalised so that only a stored value of 1 reports 1, and any other value,
        // such as 2, reports 0.
        if (out_flag_a) *out_flag_a = policy.flag_a == 1 ? 1 : 0;
        if (out_flag_b) *out_flag_b = policy.flag_b == 1 ? 1 : 0;
        // Chunk size in samples and in seconds are copied out as the policy states them, with no
        // check between the two.
        if (out_chunk_samples) *out_chunk_samples = policy.chunk_samples;
        if (out_chunk_seconds) *out_chunk_seconds = policy.chunk_seconds;
        return KORVEL_OK;
    });
}

}  // extern "C"
