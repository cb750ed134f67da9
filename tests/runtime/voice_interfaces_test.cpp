/*
 * Checks the defaults of the loader and streaming-session interfaces. It covers how endpoint hints
 * follow the declared tasks, and how describe() collects family, capabilities, instruct format and
 * hints through virtual calls a subclass may override. It also covers how a session implementing
 * only the required operations behaves through the default stream_policy, start_stream, event
 * callback, next_event and finish.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/voice_model.h"
#include "runtime/voice_session.h"

namespace engine::runtime {
namespace {

using Hints = std::vector<std::string>;

// Lists each given task with only the offline mode; a repeated task becomes a separate entry.
ModelCapabilities with_tasks(std::initializer_list<VoiceTaskKind> tasks) {
    ModelCapabilities caps;
    for (VoiceTaskKind task : tasks) caps.tasks.push_back({task, {RunMode::Offline}});
    return caps;
}

// Empty, Vad-with-Asr and Midi mixes give only the generic task route, and Asr alone or repeated
// gives transcriptions. Tts, VoiceDesign, or Asr with Tts give only speech, while Vad with
// VoiceClone gives two routes, generic first.
TEST(EndpointHints, FollowTheTaskMix) {
    using K = VoiceTaskKind;
    const struct {
        ModelCapabilities caps;
        Hints hints;
    } cases[] = {
        {with_tasks({}), {"/v1/tasks/run"}},
        {with_tasks({K::Asr}), {"/v1/audio/transcriptions"}},
        {with_tasks({K::Asr, K::Asr}), {"/v1/audio/transcriptions"}},
        {with_tasks({K::Asr, K::Tts}), {"/v1/audio/speech"}},
        {with_tasks({K::VoiceDesign}), {"/v1/audio/speech"}},
        {with_tasks({K::Vad, K::VoiceClone}), {"/v1/tasks/run", "/v1/audio/speech"}},
        {with_tasks({K::Vad, K::Asr}), {"/v1/tasks/run"}},
        {with_tasks({K::Midi}), {"/v1/tasks/run"}},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint_hints_for_capabilities(c.caps), c.hints);
}

// A loader with stubbed operations whose capabilities return the stored value, so tests can feed
// describe() a chosen task mix.
class TestLoader : public IVoiceModelLoader {
public:
    explicit TestLoader(ModelCapabilities caps) : caps_(std::move(caps)) {}
    std::string family() const override { return "test_family"; }
    bool can_load(const ModelLoadRequest&) const override { return false; }
    ModelInspection inspect(const ModelLoadRequest&) const override { return {}; }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest&) const override { return nullptr; }
    ModelCapabilities capabilities() const override { return caps_; }

private:
    ModelCapabilities caps_;
};

class BareLoader : public TestLoader {
public:
    BareLoader() : TestLoader({}) {}
    // Calls the base implementation, so describe() sees the interface default, which has no tasks
    // and no timestamps.
    ModelCapabilities capabilities() const override { return IVoiceModelLoader::capabilities(); }
};

class HintedLoader : public TestLoader {
public:
    using TestLoader::TestLoader;
    std::vector<std::string> endpoint_hints() const override { return {"/custom"}; }
};

TEST(LoaderDefaults, DescribeUsesEveryVirtualOperation) {
    BareLoader bare;
    EXPECT_TRUE(bare.aliases().empty());
    // describe() fills each field from the matching virtual call, so overrides reach it.
    LoaderDescriptor d = bare.describe();
    EXPECT_EQ(d.family, "test_family");
    EXPECT_TRUE(d.capabilities.tasks.empty());
    EXPECT_FALSE(d.capabilities.timestamps);
    EXPECT_EQ(d.instruct_format, "none");
    EXPECT_EQ(d.endpoint_hints, Hints{"/v1/tasks/run"});

    TestLoader design(with_tasks({VoiceTaskKind::Vad, VoiceTaskKind::VoiceDesign}));
    // VoiceDesign among the tasks switches the instruct format to "openai_instruct", while Vad
    // with Asr keeps "none".
    EXPECT_EQ(design.describe().instruct_format, "openai_instruct");
    EXPECT_EQ(TestLoader(with_tasks({VoiceTaskKind::Vad, VoiceTaskKind::Asr})).instruct_format(), "none");

    HintedLoader hinted(with_tasks({VoiceTaskKind::Asr}));
    // An overridden endpoint_hints replaces the hints computed from capabilities.
    EXPECT_EQ(hinted.describe().endpoint_hints, Hints{"/custom"});
}

// A streaming session that implements only the pure operations.
class MinimalStream : public IStreamingVoiceTaskSession {
public:
    std::string family() const override { return "minimal"; }
    VoiceTaskKind task() const override { return VoiceTaskKind::Vad; }
    RunMode mode() const override { return RunMode::Streaming; }
    void prepare(const RequestContract&) override {}
    void reset() override { ++resets; }
    void end_stream() override {}
    VoiceTaskStreamEvent process_audio_chunk(const StreamAudioChunk&) override { return {}; }
    VoiceTaskResult finalize() override {
        VoiceTaskResult r;
        r.text = TextContent{"final", "xx"};
        return r;
    }
    int resets = 0;
};

// Here start_stream calls reset once. The overridden process_audio_chunk returns an empty event
// that neither reaches the callback nor queues anything for next_event, and finish returns
// finalize's result.
TEST(StreamingDefaults, PolicyEventsCallbackAndFinish) {
    MinimalStream stream;
    StreamPolicy policy = stream.stream_policy();
    EXPECT_EQ(policy.flag_a, 1);
    EXPECT_EQ(policy.flag_b, 0);
    EXPECT_EQ(policy.chunk_samples, 512u);
    EXPECT_EQ(policy.chunk_seconds, 0.0);

    stream.start_stream(VoiceTaskRequest{});
    EXPECT_EQ(stream.resets, 1);

    bool called = false;
    stream.set_event_callback([&](const VoiceTaskStreamEvent&) { called = true; });
    stream.process_audio_chunk(StreamAudioChunk{});
    EXPECT_FALSE(stream.next_event().has_value());
    EXPECT_FALSE(called);

    VoiceTaskResult finished = stream.finish();
    ASSERT_TRUE(finished.text);
    EXPECT_EQ(finished.text->text, "final");
}

}  // namespace
}  // namespace engine::runtime
