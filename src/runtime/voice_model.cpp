/*
 * Supplies loader defaults. describe() gathers the family, capabilities, instruct format and
 * endpoint hints through virtual calls, so overriding any one of them changes the descriptor. Both
 * the instruct format and the hints are derived from the listed tasks.
 */
#include "runtime/voice_model.h"

namespace engine::runtime {
namespace {

bool is_speech_output_task(VoiceTaskKind task) {
    return task == VoiceTaskKind::Tts || task == VoiceTaskKind::VoiceClone || task == VoiceTaskKind::VoiceDesign;
}

}  // namespace

std::vector<std::string> IVoiceModelLoader::aliases() const { return {}; }

ModelCapabilities IVoiceModelLoader::capabilities() const { return {}; }

std::string IVoiceModelLoader::instruct_format() const {
    // capabilities() is virtual, so this default sees a subclass's task list. An empty list gives
    // "none".
    for (const TaskModeSupport& entry : capabilities().tasks) {
        if (is_speech_output_task(entry.task)) return "openai_instruct";
    }
    return "none";
}

std::vector<std::string> IVoiceModelLoader::endpoint_hints() const {
    return endpoint_hints_for_capabilities(capabilities());
}

LoaderDescriptor IVoiceModelLoader::describe() const {
    LoaderDescriptor descriptor;
    descriptor.family = family();
    descriptor.capabilities = capabilities();
    descriptor.instruct_format = instruct_format();
    descriptor.endpoint_hints = endpoint_hints();
    return descriptor;
}

std::vector<std::string> endpoint_hints_for_capabilities(const ModelCapabilities& capabilities) {
    bool asr = false;
    bool speech = false;
    bool other = false;
    for (const TaskModeSupport& entry : capabilities.tasks) {
        if (entry.task == VoiceTaskKind::Asr) {
            asr = true;
        } else if (is_speech_output_task(entry.task)) {
            speech = true;
        } else {
            other = true;
        }
    }
    // Order matters. {Tts, Vad} gives both routes. {Tts, Asr} gives only the speech route, since
    // Asr is not counted as other. {Asr} gives transcriptions, and {Asr, Vad} or an empty list
    // gives the generic route.
    if (speech && other) return {"/v1/tasks/run", "/v1/audio/speech"};
    if (speech) return {"/v1/audio/speech"};
    if (asr && !other) return {"/v1/audio/transcriptions"};
    return {"/v1/tasks/run"};
}

}  // namespace engine::runtime
