/*
 * Wraps MarbleNetRuntime as an offline VAD session. The constructor reads the weight type and
 * uploads the weights. prepare() only checks that the contract carries audio and marks the session
 * prepared. run() refuses to start before that, then reads the threshold and turns the request
 * audio into segments, logging wall time when timing is on.
 */
#include "models/marblenet_vad/marblenet_session.h"

#include <chrono>
#include <stdexcept>

#include "runtime/logging.h"
#include "runtime/options.h"

namespace engine::models::marblenet_vad {

assets::TensorStorageType read_marblenet_vad_weight_type(const runtime::OptionMap& options) {
    return runtime::read_weight_type_option(options, "marblenet_vad.weight_type");
}

// weight_type_ is declared before runtime_, so it is initialized before the runtime receives it;
// the member declaration order must stay this way.
MarbleNetVADSession::MarbleNetVADSession(const runtime::VoiceTaskSelection& selection,
                                         const runtime::SessionOptions& options,
                                         std::shared_ptr<const MarbleNetWeights> weights)
    : runtime::RuntimeSessionBase(options),
      selection_(selection),
      weight_type_(read_marblenet_vad_weight_type(options.options)),
      runtime_(std::move(weights), backend(), weight_type_) {
    if (selection_.task != runtime::VoiceTaskKind::Vad) {
        throw std::runtime_error("MarbleNet VAD only supports VoiceTaskKind::Vad");
    }
    if (selection_.mode != runtime::RunMode::Offline) {
        throw std::runtime_error("MarbleNet VAD only supports offline mode");
    }
}

void MarbleNetVADSession::prepare(const runtime::RequestContract& contract) {
    if (!contract.audio) throw std::runtime_error("MarbleNet VAD prepare() requires an audio contract");
    mark_prepared();
}

runtime::VoiceTaskResult MarbleNetVADSession::run(const runtime::VoiceTaskRequest& request) {
    require_prepared("MarbleNet VAD run()");
    if (!request.audio) throw std::runtime_error("MarbleNet VAD run() requires audio_input");
    const auto started = std::chrono::steady_clock::now();
    // Without either option the threshold is 0.5. Frames whose probability equals it still count
    // as speech.
    const float threshold = runtime::find_option_float(request.options, {"marblenet_vad.threshold", "threshold"})
                                .value_or(kMarbleNetDefaultThreshold);
    runtime::VoiceTaskResult result;
    result.segments = runtime_.detect(*request.audio, threshold);
    if (runtime::timing_enabled()) {
        runtime::log_timing_f64(
            "session.wall_ms",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    return result;
}

}  // namespace engine::models::marblenet_vad
