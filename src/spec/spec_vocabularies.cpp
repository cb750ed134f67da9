/*
 * Holds the fixed name sets that the specification validators check against, each a function-local
 * static returned by reference. Task names come from the runtime voice task table: every spec name
 * of every row is gathered, so a row with several spec names contributes all of them. Capabilities
 * come from a per-task table; task_capability_names looks a task up and returns a shared empty set
 * for tasks without typed capabilities, which validate_model_capabilities uses to refuse
 * capability keys for such tasks.
 */
#include "spec/spec_vocabularies.h"

#include <cstddef>
#include <map>
#include <string>

#include "runtime/voice_task.h"

namespace engine::spec {

namespace {

// voice_task_table reports the row count through its reference parameter; that count bounds the
// row walk, and each row's spec_name_count bounds its slots.
SpecNameSet build_task_names() {
    SpecNameSet names;
    std::size_t count = 0;
    const runtime::VoiceTaskInfo* rows = runtime::voice_task_table(count);
    for (std::size_t row = 0; row < count; ++row) {
        for (std::size_t slot = 0; slot < rows[row].spec_name_count; ++slot) {
            names.emplace(rows[row].spec_names[slot]);
        }
    }
    return names;
}

using CapabilityTable = std::map<std::string, SpecNameSet, std::less<>>;

// Keys are task names and values the capability names each task may declare; a name such as
// "speaker_reference" may appear under several tasks.
CapabilityTable build_capability_table() {
    return {
        {"asr", {"word_timestamps", "segments", "speaker_turns", "vad_chunking", "partial_results"}},
        {"tts",
         {"speaker_reference", "voice_design", "emotion_control", "style_control", "multi_speaker", "long_form",
          "built_in_voices"}},
        {"clone", {"speaker_reference", "emotion_control", "style_control", "multi_speaker", "long_form"}},
        {"vc", {"speaker_reference", "singing"}},
        {"s2s", {"speaker_reference", "audio_enhancement"}},
        {"svc", {"speaker_reference", "singing"}},
        {"align", {"word_timestamps"}},
        {"vad", {"speech_segments", "chunk_planning"}},
        {"diar", {"speaker_turns"}},
        {"sep", {"stems"}},
        {"midi", {"note_events", "midi_artifact"}},
        {"music", {"lyrics", "instrumental", "continuation", "style_control"}},
        {"sfx", {"prompt_generation"}},
        {"edit", {"prompt_editing", "inpaint"}},
        {"design", {"voice_design"}},
    };
}

}  // namespace

const SpecNameSet& spec_task_names() {
    // A function-local static is initialized once even when first calls race (C++11), so the task
    // table is read only on first use.
    static const SpecNameSet names = build_task_names();
    return names;
}

const SpecNameSet& spec_run_modes() {
    static const SpecNameSet names{"offline", "streaming"};
    return names;
}

const SpecNameSet& spec_categories() {
    static const SpecNameSet names{
        "asr", "tts", "voice_conversion", "audio_generation", "audio_tools", "speech_analysis", "community"};
    return names;
}

const SpecNameSet& spec_statuses() {
    static const SpecNameSet names{"supported", "community", "experimental", "wip", "unsupported"};
    return names;
}

const SpecNameSet& spec_formats() {
    static const SpecNameSet names{"safetensors", "gguf", "onnx", "ggml", "pytorch"};
    return names;
}

const SpecNameSet& spec_precisions() {
    static const SpecNameSet names{"native", "orig",   "f32",    "f16",  "bf16", "q8_0",   "q6_k",   "q5_k_m",
                                   "q5_k_s", "q4_k_m", "q4_k_s", "q4_k", "q4_0", "q3_k_m", "q3_k_s", "q2_k"};
    return names;
}

const SpecNameSet& spec_runtime_tags() {
    static const SpecNameSet names{"gguf", "stream", "server", "cuda", "vulkan", "metal", "cpu"};
    return names;
}

const SpecNameSet& spec_ui_tags() {
    static const SpecNameSet names{"ASR", "TTS",   "Clone", "VC",   "Align",  "VAD",  "Diar", "Codec",
                                   "Sep", "Music", "SFX",   "Edit", "Design", "MIDI", "GGUF", "Stream"};
    return names;
}

const SpecNameSet& spec_download_kinds() {
    static const SpecNameSet names{"huggingface_snapshot", "modelscope_snapshot", "local_snapshot", "converter",
                                   "unsupported"};
    return names;
}

const SpecNameSet& spec_dependency_kinds() {
    static const SpecNameSet names{"model", "bundled_model"};
    return names;
}

const SpecNameSet& spec_option_scopes() {
    static const SpecNameSet names{"load", "session", "request"};
    return names;
}

const SpecNameSet& spec_option_types() {
    static const SpecNameSet names{"bool",       "int",         "float",      "string",    "enum",           "path",
                                   "audio_path", "string_list", "float_list", "path_list", "audio_path_list"};
    return names;
}

// The table compares with std::less<>, so find takes the string_view without building a
// std::string; an unknown task gets a reference to the static empty set, which stays valid after
// return.
const SpecNameSet& task_capability_names(std::string_view task) {
    static const CapabilityTable table = build_capability_table();
    static const SpecNameSet none;
    const auto row = table.find(task);
    return row == table.end() ? none : row->second;
}

// Each key passes two checks in order: it must be a declared task, and that task must have typed
// capabilities. A model declaring only {"tts"} with a key "asr" fails the first check even though
// "asr" has capabilities.
void validate_model_capabilities(const JsonValue& value, const SpecNameSet& declared_tasks, std::string_view location) {
    const JsonObject& members = require_spec_object(value, location);
    for (const auto* member : spec_members_by_name(members)) {
        const std::string& task = member->first;
        const std::string member_location = spec_member_location(location, task);
        if (declared_tasks.find(task) == declared_tasks.end()) {
            raise_spec_error(member_location, "capability key must be one of this model's tasks");
        }
        const SpecNameSet& capabilities = task_capability_names(task);
        if (capabilities.empty()) {
            raise_spec_error(member_location, "task does not define typed capabilities");
        }
        // The value is checked against that task's capability set, so a "vad" entry may list only
        // "speech_segments" and "chunk_planning".
        check_unique_string_array(member->second, &capabilities, member_location, "capability");
    }
}

}  // namespace engine::spec
