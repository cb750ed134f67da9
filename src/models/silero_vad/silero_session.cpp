/*
 * Wraps the Silero runtime in the engine's session interface. The constructor fixes the session
 * options and uploads the weights, and prepare readies the runtime at the contract's sample rate.
 * Each later entry point checks that the session was prepared and that its mode matches before
 * delegating. Offline runs merge the request's options over the session's, while streaming calls
 * use the session options unchanged.
 */
#include "models/silero_vad/silero_session.h"

#include <chrono>
#include <stdexcept>

#include "runtime/logging.h"

namespace engine::models::silero_vad {
namespace {

using Clock = std::chrono::steady_clock;

// Logs the wall time of a whole call under session.wall_ms when timing is enabled.
void log_wall(Clock::time_point since) {
    if (!runtime::timing_enabled()) return;
    runtime::log_timing_f64("session.wall_ms", std::chrono::duration<double, std::milli>(Clock::now() - since).count());
}

}  // namespace

SileroVADSession::SileroVADSession(const runtime::VoiceTaskSelection& selection, const runtime::SessionOptions& options,
                                   std::shared_ptr<const SileroWeights> weights)
    : runtime::RuntimeSessionBase(options),
      selection_(selection),
      options_(read_silero_vad_options(options.options)),
      weight_type_(read_silero_vad_weight_type(options.options)),
      runtime_(std::move(weights), backend().handle(), static_cast<std::int32_t>(backend().kind()), weight_type_) {
    if (selection_.task != runtime::VoiceTaskKind::Vad) {
        throw std::runtime_error("Silero VAD only supports VoiceTaskKind::Vad");
    }
}

void SileroVADSession::prepare(const runtime::RequestContract& contract) {
    // Falls back to 16 kHz when the contract carries no audio or a non-positive rate.
    const std::int32_t rate =
        contract.audio && contract.audio->sample_rate > 0 ? contract.audio->sample_rate : kSileroSampleRate;
    // Unprepared until this prepare succeeds.
    begin_prepare();
    runtime_.prepare(rate);
    // Reached only if runtime_.prepare did not throw.
    mark_prepared();
}

runtime::VoiceTaskResult SileroVADSession::run(const runtime::VoiceTaskRequest& request) {
    require_prepared("Silero VAD run()");
    if (selection_.mode != runtime::RunMode::Offline) {
        throw std::runtime_error("Silero VAD offline run called on non-offline session");
    }
    if (!request.audio) throw std::runtime_error("Silero VAD offline run requires audio_input");
    // Request keys override the session's options for this run only; options_ itself is left
    // untouched.
    const SileroVADOptions run_options = read_silero_vad_options(request.options, options_);
    const auto started = Clock::now();
    runtime::VoiceTaskResult result = runtime_.run_offline(*request.audio, run_options);
    log_wall(started);
    return result;
}

void SileroVADSession::reset() {
    require_prepared("Silero VAD reset()");
    // Both reset and end_stream zero the recurrent state and clear the tracker, but only reset
    // requires a prepared session.
    end_stream();
}

void SileroVADSession::end_stream() { runtime_.reset(); }

runtime::VoiceTaskStreamEvent SileroVADSession::process_audio_chunk(const runtime::StreamAudioChunk& chunk) {
    require_prepared("Silero VAD process_audio_chunk()");
    if (selection_.mode != runtime::RunMode::Streaming) {
        throw std::runtime_error("Silero VAD process_audio_chunk called on non-streaming session");
    }
    const auto started = Clock::now();
    runtime::VoiceTaskStreamEvent event = runtime_.process_chunk(chunk, options_);
    log_wall(started);
    return event;
}

runtime::VoiceTaskResult SileroVADSession::finalize() {
    require_prepared("Silero VAD finalize()");
    if (selection_.mode != runtime::RunMode::Streaming) {
        throw std::runtime_error("Silero VAD finalize called on non-streaming session");
    }
    // The result holds the completed segments plus any still-open one; the stream state is not
    // cleared here.
    return runtime_.finalize(options_);
}

}  // namespace engine::models::silero_vad
