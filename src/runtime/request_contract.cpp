/*
 * Builds what a session's prepare sees of a request, copying its text, conditioning and option
 * maps and reducing any audio to its rate, channels and value count.
 */
#include "runtime/request_contract.h"

namespace engine::runtime {
namespace {

AudioContract audio_contract_of(const AudioBuffer& audio) {
    return AudioContract{audio.sample_rate, audio.channels, static_cast<uint64_t>(audio.samples.size())};
}

}  // namespace

RequestContract make_request_contract(const VoiceTaskRequest& request) {
    RequestContract contract;
    contract.options = request.options;
    contract.option_arrays = request.option_arrays;
    contract.text = request.text;
    contract.conditioning = request.conditioning;
    // Without audio the contract's audio stays empty, not a zero-filled format.
    if (request.audio) contract.audio = audio_contract_of(*request.audio);
    return contract;
}

RequestContract make_request_contract(const AudioBuffer& audio) {
    RequestContract contract;
    contract.audio = audio_contract_of(audio);
    return contract;
}

}  // namespace engine::runtime
