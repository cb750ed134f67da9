/*
 * Checks the runtime records through their fields. It covers the defaults of audio buffers,
 * chunks, artifacts, requests, results, stream events and stream policy, and deep copying through
 * nested optionals. It also covers the format rules of AudioBuffer::append, the summary
 * make_request_contract builds, and the helpers supports_task_mode and descriptors_of_scope. Each
 * test builds its own records, so no state or call order is shared between tests.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/model_records.h"
#include "runtime/request_contract.h"
#include "runtime/task_records.h"

namespace engine::runtime {
namespace {

// A default AudioBuffer has rate 0, and append treats rate 0 as a buffer with no format yet (see
// AdoptsFormatThenRequiresIt).
TEST(TaskRecords, Defaults) {
    AudioBuffer audio;
    EXPECT_EQ(audio.sample_rate, 0);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_TRUE(audio.samples.empty());

    StreamAudioChunk chunk;
    EXPECT_EQ(chunk.sample_rate, 0);
    EXPECT_EQ(chunk.channels, 1);
    EXPECT_EQ(chunk.start_frame, 0u);
    EXPECT_TRUE(chunk.samples.empty());

    Artifact artifact;
    // The default artifact kind is checked only as its integer value, so this line depends on the
    // enumerator order.
    EXPECT_EQ(static_cast<int>(artifact.kind), 8);
    EXPECT_TRUE(artifact.id.empty() && artifact.payload.empty() && artifact.metadata.empty());

    VoiceTaskRequest request;
    EXPECT_FALSE(request.text || request.audio || request.conditioning);
    EXPECT_TRUE(request.artifacts.empty() && request.options.empty() && request.option_arrays.empty());

    VoiceTaskResult result;
    EXPECT_FALSE(result.audio || result.text || result.primary_artifact);
    EXPECT_TRUE(result.named_audio.empty() && result.segments.empty() && result.speaker_turns.empty() &&
                result.words.empty() && result.artifacts.empty());

    VoiceTaskStreamEvent event;
    EXPECT_FALSE(event.is_final || event.text || event.audio);
    EXPECT_TRUE(event.voice_activity.empty() && event.artifacts.empty());

    // These are the same values that the streaming interface's default stream_policy returns in
    // voice_interfaces_test.
    StreamPolicy policy;
    EXPECT_EQ(policy.flag_a, 1);
    EXPECT_EQ(policy.flag_b, 0);
    EXPECT_EQ(policy.chunk_samples, 512u);
    EXPECT_EQ(policy.chunk_seconds, 0.0);
}

// Changing a nested sample and a payload byte in the copy must leave the original unchanged, so
// the copy owns its vectors through every optional layer.
TEST(TaskRecords, CopiedRequestOwnsItsReferenceAudio) {
    VoiceTaskRequest request;
    // Each emplace() creates an optional layer and returns a reference to it, so this one line
    // builds the chain down to voice_audio.
    request.conditioning.emplace().speaker_reference.emplace().voice_audio = AudioBuffer{16000, 1, {0.5f, 0.25f}};
    request.artifacts.emplace_back(static_cast<ArtifactKind>(2), "a", std::vector<uint8_t>{1, 2}, StringMap{});
    VoiceTaskRequest copy = request;
    copy.conditioning->speaker_reference->voice_audio->samples[0] = -1.0f;
    copy.artifacts[0].payload[0] = 9;
    EXPECT_EQ(request.conditioning->speaker_reference->voice_audio->samples[0], 0.5f);
    EXPECT_EQ(request.artifacts[0].payload[0], 1);
}

// The pointer-and-length constructor copies the bytes into payload; a null pointer with length 0
// gives an empty payload.
TEST(TaskRecords, ArtifactFromBytesCopiesThem) {
    const uint8_t bytes[] = {7, 8, 9};
    Artifact from_span(static_cast<ArtifactKind>(3), "id", bytes, 3, StringMap{{"k", "v"}});
    EXPECT_EQ(static_cast<int>(from_span.kind), 3);
    EXPECT_EQ(from_span.id, "id");
    EXPECT_EQ(from_span.payload, (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_EQ(from_span.metadata.at("k"), "v");
    Artifact empty(static_cast<ArtifactKind>(0), "e", nullptr, 0, StringMap{});
    EXPECT_TRUE(empty.payload.empty());
}

TEST(AudioBufferAppend, AdoptsFormatThenRequiresIt) {
    AudioBuffer target;
    target.channels = 5;  // ignored while the buffer has no rate
    target.append(AudioBuffer{16000, 1, {0.1f, 0.2f}});
    EXPECT_EQ(target.sample_rate, 16000);
    EXPECT_EQ(target.channels, 1);
    EXPECT_EQ(target.samples, (std::vector<float>{0.1f, 0.2f}));

    // A rate mismatch throws this exact message, and the channel mismatch below throws too;
    // neither changes the rate or the two stored samples.
    try {
        target.append(AudioBuffer{8000, 1, {0.3f}});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "audio append requires matching audio format");
    }
    EXPECT_THROW(target.append(AudioBuffer{16000, 2, {0.3f, 0.4f}}), std::runtime_error);
    EXPECT_EQ(target.sample_rate, 16000);
    EXPECT_EQ(target.samples.size(), 2u);

    // An empty source in the matching format is accepted and adds nothing; after that, appends
    // concatenate in order, so {0.1, 0.2} plus {0.5} gives three samples.
    target.append(AudioBuffer{16000, 1, {}});
    EXPECT_EQ(target.samples.size(), 2u);
    target.append(AudioBuffer{16000, 1, {0.5f}});
    EXPECT_EQ(target.samples, (std::vector<float>{0.1f, 0.2f, 0.5f}));
}

// The source format is checked first. Zero channels, a zero rate or a negative rate each throw,
// even with no samples or an unformatted target, and the target is left unchanged.
TEST(AudioBufferAppend, RejectsInvalidSourceFormatEvenWhenEmpty) {
    for (AudioBuffer bad : {AudioBuffer{16000, 0, {}}, AudioBuffer{0, 1, {1.0f}}, AudioBuffer{-1, 1, {}}}) {
        AudioBuffer target;
        try {
            target.append(bad);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "audio append requires valid source format");
        }
        EXPECT_EQ(target.sample_rate, 0);
        EXPECT_TRUE(target.samples.empty());
    }
}

// The contract copies text, conditioning, options and option_arrays, but reduces audio to its
// rate, channel count and sample count, and has no artifacts.
TEST(RequestContract, CopiesEverythingButSamplesAndArtifacts) {
    VoiceTaskRequest request;
    EXPECT_FALSE(make_request_contract(request).audio);

    request.audio = AudioBuffer{16000, 2, std::vector<float>(2000, 0.0f)};
    request.text = TextContent{"hello", "en"};
    request.conditioning.emplace().style_condition.emplace().emotion = "calm";
    request.options["k"] = "v";
    request.option_arrays["list"] = {"a", "b"};
    request.artifacts.emplace_back();
    RequestContract contract = make_request_contract(request);
    ASSERT_TRUE(contract.audio);
    EXPECT_EQ(contract.audio->sample_rate, 16000);
    EXPECT_EQ(contract.audio->channels, 2);
    // sample_count is the vector length, 2000, not the 1000 frames per channel that two channels
    // would give.
    EXPECT_EQ(contract.audio->sample_count, 2000u);
    EXPECT_EQ(contract.text->text, "hello");
    EXPECT_EQ(contract.text->language, "en");
    EXPECT_EQ(*contract.conditioning->style_condition->emotion, "calm");
    EXPECT_EQ(contract.options.at("k"), "v");
    EXPECT_EQ(contract.option_arrays.at("list").size(), 2u);

    // Unvalidated formats pass through unchanged.
    request.audio = AudioBuffer{0, -3, {}};
    contract = make_request_contract(request);
    EXPECT_EQ(contract.audio->sample_rate, 0);
    EXPECT_EQ(contract.audio->channels, -3);
    EXPECT_EQ(contract.audio->sample_count, 0u);

    // The AudioBuffer overload builds a contract from audio alone: three samples give sample_count
    // 3, and every other field stays empty.
    RequestContract audio_only = make_request_contract(AudioBuffer{8000, 1, {1.0f, 2.0f, 3.0f}});
    EXPECT_EQ(audio_only.audio->sample_count, 3u);
    EXPECT_FALSE(audio_only.text || audio_only.conditioning);
    EXPECT_TRUE(audio_only.options.empty() && audio_only.option_arrays.empty());
}

TEST(ModelRecords, DefaultsAndTaskModeSupport) {
    SessionOptions session;
    EXPECT_EQ(session.backend.kind, BackendKind::Cpu);
    EXPECT_EQ(session.backend.device, 0);
    EXPECT_EQ(session.backend.threads, 1);
    EXPECT_TRUE(session.options.empty());

    ModelLoadRequest load;
    EXPECT_TRUE(load.model_path.empty());
    EXPECT_FALSE(load.model_spec_path || load.family_hint || load.config_id || load.weights_id);

    ModelCapabilities caps;
    EXPECT_TRUE(caps.tasks.empty() && caps.languages.empty());
    EXPECT_FALSE(caps.speaker_reference || caps.style_condition || caps.timestamps);
    EXPECT_FALSE(supports_task_mode(caps, VoiceTaskKind::Vad, RunMode::Offline));

    caps.tasks.push_back({VoiceTaskKind::Vad, {RunMode::Offline, RunMode::Streaming}});
    // Asr listed with no modes is unsupported in both modes, so a task passes only when it lists
    // the exact mode asked for.
    caps.tasks.push_back({VoiceTaskKind::Asr, {}});
    EXPECT_TRUE(supports_task_mode(caps, VoiceTaskKind::Vad, RunMode::Offline));
    EXPECT_TRUE(supports_task_mode(caps, VoiceTaskKind::Vad, RunMode::Streaming));
    EXPECT_FALSE(supports_task_mode(caps, VoiceTaskKind::Asr, RunMode::Offline));
    EXPECT_FALSE(supports_task_mode(caps, VoiceTaskKind::Asr, RunMode::Streaming));

    OptionDescriptorSet set;
    set.session.push_back(OptionDescriptor{"threads", "int", "", false, {}, {}, {}});
    // descriptors_of_scope returns a pointer to the list for the scope; a scope value outside the
    // known ones (3) gives nullptr instead of throwing.
    EXPECT_EQ(descriptors_of_scope(set, OptionScope::Session)->size(), 1u);
    EXPECT_TRUE(descriptors_of_scope(set, OptionScope::Load)->empty());
    EXPECT_EQ(descriptors_of_scope(set, static_cast<OptionScope>(3)), nullptr);
}

}  // namespace
}  // namespace engine::runtime
