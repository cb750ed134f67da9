/*
 * Maps voice task kinds to their short names and specification names through one static table, and
 * parses run modes. Every lookup is a linear scan of the fourteen rows in order, so the first
 * matching row wins. Returned names point into static storage.
 */
#include "runtime/voice_task.h"

#include <stdexcept>

namespace engine::runtime {
namespace {

constexpr std::size_t kTaskCount = 14;

// Rows stay in enum order, as voice_task_table promises. spec_name_count says how many of the four
// spec_names slots are filled; the remaining slots are empty views.
constexpr VoiceTaskInfo kTasks[kTaskCount] = {
    {VoiceTaskKind::Vad, "vad", {"vad"}, 1},
    {VoiceTaskKind::Asr, "asr", {"asr"}, 1},
    {VoiceTaskKind::Diarization, "diar", {"diar"}, 1},
    {VoiceTaskKind::Separation, "sep", {"sep"}, 1},
    {VoiceTaskKind::AudioGeneration, "gen", {"music", "sfx", "edit", "audio_generation"}, 4},
    {VoiceTaskKind::Tts, "tts", {"tts"}, 1},
    {VoiceTaskKind::VoiceClone, "clon", {"clone"}, 1},
    {VoiceTaskKind::VoiceConversion, "vc", {"vc"}, 1},
    {VoiceTaskKind::SpeechToSpeech, "s2s", {"s2s"}, 1},
    {VoiceTaskKind::Alignment, "align", {"align"}, 1},
    {VoiceTaskKind::VoiceDesign, "vdes", {"design"}, 1},
    {VoiceTaskKind::Speaker, "spk", {"speaker"}, 1},
    {VoiceTaskKind::SingingVoiceConversion, "svc", {"svc"}, 1},
    {VoiceTaskKind::Midi, "midi", {"midi"}, 1},
};

std::string task_name_list() {
    std::string list;
    for (std::size_t i = 0; i < kTaskCount; ++i) {
        if (i > 0) list += ", ";
        // The last name is preceded by "or ", so the list ends "svc, or midi".
        if (i + 1 == kTaskCount) list += "or ";
        list += kTasks[i].name;
    }
    return list;
}

}  // namespace

const VoiceTaskInfo* voice_task_table(std::size_t& size) {
    size = kTaskCount;
    return kTasks;
}

VoiceTaskKind parse_voice_task_kind(const std::string& name) {
    for (const VoiceTaskInfo& row : kTasks) {
        if (row.name == name) return row.kind;
    }
    throw std::runtime_error("unsupported task: " + name + " (expected " + task_name_list() + ")");
}

const char* voice_task_kind_name(VoiceTaskKind kind) {
    for (const VoiceTaskInfo& row : kTasks) {
        // name views NUL-terminated literals, so data() can be returned as a C string.
        if (row.kind == kind) return row.name.data();
    }
    return "unknown";
}

std::string_view task_name_for_spec_name(std::string_view spec_name) {
    for (const VoiceTaskInfo& row : kTasks) {
        for (std::size_t i = 0; i < row.spec_name_count; ++i) {
            if (row.spec_names[i] == spec_name) return row.name;
        }
    }
    // A default view has null data, which is_task_spec_name tests for. A matching row's name
    // always has non-null data.
    return {};
}

bool is_task_spec_name(std::string_view spec_name) { return task_name_for_spec_name(spec_name).data() != nullptr; }

RunMode parse_run_mode(const std::string& text) {
    if (text == "offline") return RunMode::Offline;
    if (text == "streaming") return RunMode::Streaming;
    throw std::runtime_error("unsupported run mode: " + text);
}

const char* run_mode_name(RunMode mode) {
    switch (mode) {
        case RunMode::Offline:
            return "offline";
        case RunMode::Streaming:
            return "streaming";
    }
    // Reached only for values outside the enum, such as a cast integer.
    return "unknown";
}

}  // namespace engine::runtime
