// The records that pass between a host and a session: requests, results,
// stream events, pushed chunks and stream policies. Plain values: each owns
// what it holds and copies deeply; none checks its own contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/audio_buffer.h"

namespace engine::runtime {

using StringMap = std::unordered_map<std::string, std::string>;

struct TextContent {
    std::string text;
    std::string language;  // empty when not given
};

struct SpeakerReference {
    std::optional<AudioBuffer> voice_audio;
    std::optional<std::string> cached_voice_id;
};

struct StyleCondition {
    std::optional<std::string> style_language;
    std::optional<std::string> emotion;
    std::optional<float> speaking_rate;
    std::optional<float> pitch_shift;
    std::optional<float> energy_scale;
    StringMap style_tags;
};

struct VoiceConditioning {
    std::optional<SpeakerReference> speaker_reference;
    std::optional<StyleCondition> style_condition;
};

// Kinds 0 to 8 are valid; 8 is the kind of an artifact made without one.
enum class ArtifactKind : int32_t {};

constexpr ArtifactKind kDefaultArtifactKind = static_cast<ArtifactKind>(8);

struct Artifact {
    ArtifactKind kind = kDefaultArtifactKind;
    std::string id;
    std::vector<uint8_t> payload;
    StringMap metadata;

    Artifact() = default;
    Artifact(ArtifactKind kind, std::string id, std::vector<uint8_t> payload, StringMap metadata);
    // Copies `size` bytes from `data` (which may be null when size is 0).
    Artifact(ArtifactKind kind, std::string id, const uint8_t* data, std::size_t size, StringMap metadata);
};

struct NamedAudio {
    std::string name;
    AudioBuffer audio;
    StringMap metadata;
};

// Sample positions are frame counts from the first frame the producing
// session worked on.
struct TextSegment {
    int64_t start = 0;
    int64_t end = 0;
    float score = 0.0f;
    std::string text;
};

struct SpeakerTurn {
    int64_t start = 0;
    int64_t end = 0;
    std::string speaker;
    float score = 0.0f;
    std::string text;
};

struct WordTiming {
    int64_t start = 0;
    int64_t end = 0;
    std::string word;
    float score = 0.0f;
};

// SpeechStart 0, SpeechEnd 1; other values pass through unchanged.
enum class VoiceActivityState : int32_t {
    SpeechStart = 0,
    SpeechEnd = 1,
};

struct VoiceActivity {
    VoiceActivityState state = VoiceActivityState::SpeechStart;
    int64_t sample = 0;
    float probability = 0.0f;
    std::optional<TextSegment> segment;  // present on SpeechEnd items
};

struct VoiceTaskRequest {
    std::optional<TextContent> text;
    std::optional<AudioBuffer> audio;
    std::optional<VoiceConditioning> conditioning;
    std::vector<Artifact> artifacts;
    StringMap options;
    std::unordered_map<std::string, std::vector<std::string>> option_arrays;
};

struct VoiceTaskResult {
    std::optional<AudioBuffer> audio;
    std::vector<NamedAudio> named_audio;
    std::optional<TextContent> text;
    std::vector<TextSegment> segments;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<WordTiming> words;
    std::optional<Artifact> primary_artifact;
    std::vector<Artifact> artifacts;
};

struct VoiceTaskStreamEvent {
    std::vector<VoiceActivity> voice_activity;
    std::optional<TextContent> text;
    std::optional<AudioBuffer> audio;
    std::vector<NamedAudio> named_audio;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<WordTiming> words;
    std::vector<Artifact> artifacts;
    bool is_final = false;
};

struct StreamAudioChunk {
    int32_t sample_rate = 0;
    int32_t channels = 1;
    uint64_t start_frame = 0;  // stream position of the chunk's first frame
    std::vector<float> samples;
};

// The chunking a streaming session asks its caller for.
struct StreamPolicy {
    int32_t flag_a = 1;
    int32_t flag_b = 0;
    uint64_t chunk_samples = 512;  // per channel; 0 for no fixed size
    double chunk_seconds = 0.0;    // 0.0 for none
};

}  // namespace engine::runtime
