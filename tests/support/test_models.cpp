/*
 * Supplies fake voice models for runtime tests. TestLoader answers can_load, inspect and load,
 * counting each call and optionally throwing; load returns a TestModel whose sessions record
 * prepare, run, start, push, reset and finalize in a shared CallLog. create_session builds an
 * offline session for ASR and a streaming one for VAD, and copies the session options into a
 * shared slot that tests can read. Session results are derived from the request or the push count,
 * so tests can check exactly what reached the model.
 */
#include "support/test_models.h"

#include <stdexcept>

namespace engine::test_support {
namespace {

using namespace runtime;

// Common part of the test sessions: family, selection and the call log.
class SessionCore : public virtual IVoiceTaskSession {
public:
    SessionCore(std::string family, VoiceTaskSelection selection, std::shared_ptr<CallLog> log)
        : family_(std::move(family)), selection_(selection), log_(std::move(log)) {}
    std::string family() const override { return family_; }
    VoiceTaskKind task() const override { return selection_.task; }
    RunMode mode() const override { return selection_.mode; }
    // Options "fail_prepare" and "reject_prepare" make prepare throw a runtime
    // error or an invalid argument.
    void prepare(const RequestContract& contract) override {
        // The call is logged before either failure option is checked, so a refused prepare still
        // appears in the log; contract_ is kept only on success.
        log_->events.push_back("prepare");
        if (contract.options.count("fail_prepare")) throw std::runtime_error("prepare refused");
        if (contract.options.count("reject_prepare")) throw std::invalid_argument("prepare rejected the request");
        contract_ = contract;
    }

protected:
    std::string family_;
    VoiceTaskSelection selection_;
    std::shared_ptr<CallLog> log_;
    std::optional<RequestContract> contract_;
};

class OfflineSession : public SessionCore, public IOfflineVoiceTaskSession {
public:
    using SessionCore::SessionCore;
    // The result echoes the request: its text, and one segment spanning its audio.
    VoiceTaskResult run(const VoiceTaskRequest& request) override {
        log_->events.push_back("run");
        VoiceTaskResult result;
        // A request without text gives empty text, and the language tag is always "xx".
        result.text = TextContent{request.text ? request.text->text : "", "xx"};
        if (request.audio) {
            // Frames are samples divided by channels; for example, 3200 stereo samples give a
            // segment from 0 to 1600.
            const int64_t frames = static_cast<int64_t>(request.audio->samples.size()) / request.audio->channels;
            result.segments.push_back(TextSegment{0, frames, 1.0f, ""});
        }
        return result;
    }
};

// Pushed chunks alternate: even chunks start speech, odd ones end it with a
// completed segment. Every third push leaves an event for next_event.
class StreamingSession : public OfflineSession, public IStreamingVoiceTaskSession {
public:
    using OfflineSession::OfflineSession;
    void start_stream(const VoiceTaskRequest& request) override {
        log_->events.push_back("start");
        IStreamingVoiceTaskSession::start_stream(request);
    }
    void reset() override {
        log_->events.push_back("reset");
        // Clears the push count and any pending event through end_stream, so the next push starts
        // speech again; end_stream itself is not logged.
        end_stream();
    }
    void end_stream() override {
        pushes_ = 0;
        pending_.reset();
    }
    VoiceTaskStreamEvent process_audio_chunk(const StreamAudioChunk& chunk) override {
        log_->events.push_back("push");
        VoiceTaskStreamEvent event;
        const int64_t frames = static_cast<int64_t>(chunk.samples.size()) / chunk.channels;
        const int64_t start = static_cast<int64_t>(chunk.start_frame);
        // Even push counts emit SpeechStart at the chunk's first frame. Odd ones emit SpeechEnd
        // one past its last frame, with a segment from 0 to there; a chunk starting at 1600 with
        // 1600 frames ends at 3200.
        if (pushes_ % 2 == 0) {
            event.voice_activity.push_back(VoiceActivity{VoiceActivityState::SpeechStart, start, 0.9f, std::nullopt});
        } else {
            event.voice_activity.push_back(VoiceActivity{VoiceActivityState::SpeechEnd, start + frames, 0.1f,
                                                         TextSegment{0, start + frames, 0.5f, ""}});
        }
        ++pushes_;
        // The test runs after the increment, so the 3rd, 6th and later multiples store a pending
        // event, replacing any not yet taken.
        if (pushes_ % 3 == 0) {
            VoiceTaskStreamEvent pending;
            pending.text = TextContent{"pending", ""};
            pending_ = pending;
        }
        return event;
    }
    std::optional<VoiceTaskStreamEvent> next_event() override {
        std::optional<VoiceTaskStreamEvent> event;
        // Swapping returns the pending event and leaves pending_ empty, so each event is handed
        // out once.
        event.swap(pending_);
        return event;
    }
    VoiceTaskResult finalize() override {
        log_->events.push_back("finalize");
        VoiceTaskResult result;
        // Counts pushes since the last reset or end_stream; finalize does not clear the count.
        result.text = TextContent{"pushed " + std::to_string(pushes_), ""};
        return result;
    }

private:
    int pushes_ = 0;
    std::optional<VoiceTaskStreamEvent> pending_;
};

class TestModel : public ILoadedVoiceModel {
public:
    TestModel(std::string family, std::shared_ptr<CallLog> log,
              std::shared_ptr<std::optional<SessionOptions>> last_session_options)
        : log_(std::move(log)), last_session_options_(std::move(last_session_options)) {
        info_.family = family;
        info_.variant = "tiny";
        info_.description = "Test model of family " + family + ".";
        capabilities_ = test_capabilities();
    }
    const ModelInfo& info() const override { return info_; }
    const ModelCapabilities& capabilities() const override { return capabilities_; }
    std::unique_ptr<IVoiceTaskSession> create_session(const VoiceTaskSelection& selection,
                                                      const SessionOptions& options) const override {
        *last_session_options_ = options;
        if (options.options.count("bad_session_option")) throw std::invalid_argument("unknown session option");
        // Asr gets an offline-only session and Vad gets the streaming one, which also serves
        // offline runs; any other task throws.
        if (selection.task == VoiceTaskKind::Asr) {
            return std::make_unique<OfflineSession>(info_.family, selection, log_);
        }
        if (selection.task != VoiceTaskKind::Vad) throw std::runtime_error("test model only supports vad and asr");
        return std::make_unique<StreamingSession>(info_.family, selection, log_);
    }

private:
    ModelInfo info_;
    ModelCapabilities capabilities_;
    std::shared_ptr<CallLog> log_;
    std::shared_ptr<std::optional<SessionOptions>> last_session_options_;
};

}  // namespace

// Vad is offered offline and streaming, Asr only offline; TestModel and inspect both report these
// capabilities.
ModelCapabilities test_capabilities() {
    ModelCapabilities caps;
    caps.tasks.push_back({VoiceTaskKind::Vad, {RunMode::Offline, RunMode::Streaming}});
    caps.tasks.push_back({VoiceTaskKind::Asr, {RunMode::Offline}});
    caps.languages = {"en", "de"};
    caps.timestamps = true;
    caps.style_condition = true;
    return caps;
}

TestLoader::TestLoader(std::string family, std::vector<std::string> aliases)
    : family_(std::move(family)), aliases_(std::move(aliases)) {}

bool TestLoader::can_load(const ModelLoadRequest& request) const {
    ++log->can_load;
    // Matches when the file name begins with the family, so family "demo" accepts "demo_v2.bin";
    // aliases_ are not consulted.
    return request.model_path.filename().string().rfind(family_, 0) == 0;
}

ModelInspection TestLoader::inspect(const ModelLoadRequest& request) const {
    ++log->inspect;
    if (fail_inspect) throw std::runtime_error("test inspection failed");
    // Apart from model_root, which echoes the request path, the inspection is the same for every
    // request.
    ModelInspection inspection;
    inspection.info.family = family_;
    inspection.capabilities = test_capabilities();
    inspection.model_root = request.model_path;
    inspection.options.session.push_back(OptionDescriptor{"threads", "int", "compute threads", true, "1", {}, "64"});
    inspection.options.request.push_back(OptionDescriptor{"language", "string", "", false, {}, {}, {}});
    inspection.options.request.push_back(OptionDescriptor{"beam", "int", "", false, "4", {}, {}});
    return inspection;
}

std::unique_ptr<ILoadedVoiceModel> TestLoader::load(const ModelLoadRequest& request) const {
    ++log->load;
    // The request is stored before the failure check, so tests can examine a load that threw.
    last_load = request;
    if (fail_load) throw std::runtime_error("test load failed");
    return std::make_unique<TestModel>(family_, log, last_session_options);
}

ModelCapabilities TestLoader::capabilities() const { return test_capabilities(); }

}  // namespace engine::test_support
