// The static task table and run modes: every kind of voice task and every way
// of running a session, with their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::runtime {

enum class VoiceTaskKind : int32_t {
    Vad = 0,
    Asr = 1,
    Diarization = 2,
    Separation = 3,
    AudioGeneration = 4,
    Tts = 5,
    VoiceClone = 6,
    VoiceConversion = 7,
    SpeechToSpeech = 8,
    Alignment = 9,
    VoiceDesign = 10,
    Speaker = 11,
    SingingVoiceConversion = 12,
    Midi = 13,
};

// One row of the task table. `name` views NUL-terminated static text.
struct VoiceTaskInfo {
    VoiceTaskKind kind;
    std::string_view name;
    std::string_view spec_names[4];
    std::size_t spec_name_count;
};

enum class RunMode : int32_t {
    Offline = 0,
    Streaming = 1,
};

struct VoiceTaskSelection {
    VoiceTaskKind task = VoiceTaskKind::Vad;
    RunMode mode = RunMode::Offline;
};

// The fourteen rows in kind order; they live for the whole process.
const VoiceTaskInfo* voice_task_table(std::size_t& size);

// Short task name to kind; throws std::runtime_error listing the valid names.
VoiceTaskKind parse_voice_task_kind(const std::string& name);

// Short name of a kind, "unknown" for values outside the table.
const char* voice_task_kind_name(VoiceTaskKind kind);

// Short name of the first row listing `spec_name` among its specification
// names; an empty view (null data) when no row does.
std::string_view task_name_for_spec_name(std::string_view spec_name);
bool is_task_spec_name(std::string_view spec_name);

// "offline" / "streaming"; throws std::runtime_error otherwise.
RunMode parse_run_mode(const std::string& text);
const char* run_mode_name(RunMode mode);

}  // namespace engine::runtime
