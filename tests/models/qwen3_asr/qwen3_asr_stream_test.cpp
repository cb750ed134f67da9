// The streaming state machine with a stand-in transcriber: windows, events,
// the callback, and what failures leave behind.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "models/qwen3_asr/qwen3_asr_chunk_plan.h"
#include "models/qwen3_asr/qwen3_asr_stream.h"

namespace engine::models::qwen3_asr {
namespace {

using test::error_of;

// Sample rate of every pushed chunk; push_seconds turns seconds into sample counts with it, so one
// mono second is 16000 samples.
constexpr std::int32_t kRate = 16000;

// Window texts "t0", "t1", ... (or "" for silent windows); can fail on a
// chosen call.
struct FakeWindows {
    // Per-channel sample count of each window that returned, so a 30 s mono window records 480000;
    // a call that throws records nothing.
    std::vector<std::int64_t> frames;  // frames of each transcribed window
    std::vector<Qwen3ASRRequestSettings> settings;
    // Compared with the call's index before the index is counted; -1 never matches because indices
    // start at 0.
    int fail_at = -1;  // call index that throws
    bool silent = false;
    // Counts every call, failed ones included, so setting fail_at to calls makes exactly the next
    // call throw.
    int calls = 0;

    runtime::VoiceTaskResult operator()(const Qwen3ASRRequestSettings& s) {
        // The index is taken and calls advanced before the throw, so a retried window gets a new
        // index and does not fail again.
        const int call = calls++;
        if (call == fail_at) throw std::runtime_error("window failed");
        frames.push_back(static_cast<std::int64_t>(s.audio.samples.size()) / s.audio.channels);
        settings.push_back(s);
        // The stored copy keeps the request's other settings but drops its audio, whose size
        // frames already holds.
        settings.back().audio.samples.clear();
        runtime::VoiceTaskResult result;
        // Texts are numbered by successful windows only, so after one failure the retried window
        // still reads "t1".
        result.text = runtime::TextContent{silent ? "" : "t" + std::to_string(frames.size() - 1), "English"};
        return result;
    }
};

struct StreamHarness {
    FakeWindows fake;
    // The lambda captures this, so the harness must stay where it was built; 64 is the budget used
    // when a request sets no max_tokens, and 1.0 is the smallest audio_chunk_seconds the stream
    // accepts, as RefusesWhatItCannotStream shows.
    Qwen3ASRStream stream{[this](const Qwen3ASRRequestSettings& s) { return fake(s); }, 64, 1.0};
    std::vector<runtime::VoiceTaskStreamEvent> callback_events;

    // With a callback set, window text reaches callback_events and push's own event carries none,
    // as CallbackHearsEachWindowAndTheEnd shows.
    void use_callback() {
        stream.set_event_callback([this](const runtime::VoiceTaskStreamEvent& e) { callback_events.push_back(e); });
    }
    // Pushes the given seconds of constant 0.1 audio, interleaved over the channels, and returns
    // the event push gives back.
    runtime::VoiceTaskStreamEvent push_seconds(double seconds, std::int32_t channels = 1) {
        runtime::StreamAudioChunk chunk;
        chunk.sample_rate = kRate;
        chunk.channels = channels;
        // Per-channel samples times channels: 1.5 s of stereo is 24000 × 2 = 48000 values.
        chunk.samples.assign(static_cast<std::size_t>(seconds * kRate) * static_cast<std::size_t>(channels), 0.1f);
        return stream.push(chunk);
    }
};

std::string text_of(const runtime::VoiceTaskStreamEvent& event) { return event.text ? event.text->text : "<none>"; }

// With default settings the window is 30 s: only the 30th and 60th one-second pushes complete a
// window, and finalize transcribes the 5 s left as a short third window.
TEST(Qwen3ASRStream, OneSecondPushesDecodeThirtySecondWindows) {
    StreamHarness h;
    h.stream.start({});
    for (int i = 1; i <= 65; ++i) {
        const runtime::VoiceTaskStreamEvent event = h.push_seconds(1.0);
        if (i == 30) {
            EXPECT_EQ(text_of(event), "t0");
            EXPECT_EQ(event.text->language, "English");
        } else if (i == 60) {
            EXPECT_EQ(text_of(event), " t1");  // the new part with its separating space
        } else {
            EXPECT_EQ(text_of(event), "<none>") << i;
        }
    }
    // 65 s pushed minus two 30 s windows leaves 5 s, 80000 samples.
    EXPECT_EQ(h.stream.pending_samples(), 5 * kRate);
    const runtime::VoiceTaskResult result = h.stream.finalize();
    ASSERT_TRUE(result.text);
    EXPECT_EQ(result.text->text, "t0 t1 t2");
    EXPECT_EQ(h.fake.frames, (std::vector<std::int64_t>{30 * kRate, 30 * kRate, 5 * kRate}));
    // finalize ends the stream, so pushing again needs a new start.
    EXPECT_FALSE(h.stream.started());
    // Each window is transcribed whole, with the stream request's budget.
    for (const Qwen3ASRRequestSettings& s : h.fake.settings) EXPECT_EQ(s.max_tokens, 64);
}

// One push may complete several windows; its event then joins their texts with a space, and the 5
// s remainder waits for finalize.
TEST(Qwen3ASRStream, SinglePushOfSixtyFiveSecondsLosesNoTextWithoutACallback) {
    StreamHarness h;
    runtime::VoiceTaskRequest request;
    // Request options are strings; "9" overrides the constructor's 64.
    request.options = {{"max_tokens", "9"}};
    h.stream.start(request);
    const runtime::VoiceTaskStreamEvent event = h.push_seconds(65.0);
    EXPECT_EQ(h.fake.frames.size(), 2u);
    EXPECT_EQ(text_of(event), "t0 t1");  // both windows' text, not only the last
    EXPECT_EQ(h.stream.pending_samples(), 5 * kRate);
    EXPECT_EQ(h.fake.settings.at(0).max_tokens, 9);
    EXPECT_EQ(h.stream.finalize().text->text, "t0 t1 t2");
}

// With 5 s windows a 12 s push completes two windows, each sent to the callback as it finishes;
// finalize sends the third window from the last 2 s, then a final event, and still returns the
// whole transcript.
TEST(Qwen3ASRStream, CallbackHearsEachWindowAndTheEnd) {
    StreamHarness h;
    h.use_callback();
    runtime::VoiceTaskRequest request;
    request.options = {{"audio_chunk_seconds", "5"}};
    h.stream.start(request);
    EXPECT_EQ(text_of(h.push_seconds(12.0)), "<none>");  // the text went to the callback
    const runtime::VoiceTaskResult result = h.stream.finalize();
    ASSERT_EQ(h.callback_events.size(), 4u);
    EXPECT_EQ(text_of(h.callback_events[0]), "t0");
    EXPECT_EQ(text_of(h.callback_events[1]), " t1");
    EXPECT_EQ(text_of(h.callback_events[2]), " t2");
    EXPECT_TRUE(h.callback_events[3].is_final);
    EXPECT_FALSE(h.callback_events[3].text);
    EXPECT_EQ(h.fake.frames, (std::vector<std::int64_t>{5 * kRate, 5 * kRate, 2 * kRate}));
    EXPECT_EQ(result.text->text, "t0 t1 t2");
}

// A window that throws is not consumed: the first window's text stays undelivered, the failed 30 s
// remain pending and the stream keeps running.
TEST(Qwen3ASRStream, FailingWindowStaysPendingAndItsNeighboursKeepTheirText) {
    StreamHarness h;
    h.fake.fail_at = 1;  // the second window
    h.stream.start({});
    EXPECT_EQ(error_of([&] { h.push_seconds(65.0); }), "window failed");
    EXPECT_EQ(h.stream.window_count(), 1);
    // 65 s minus the one decoded 30 s window.
    EXPECT_EQ(h.stream.pending_samples(), 35 * kRate);  // the failed window was not decoded
    EXPECT_TRUE(h.stream.started());
    // The next push retries it; its event brings the first window's text too.
    EXPECT_EQ(text_of(h.push_seconds(1.0)), "t0 t1");
    // 35 s plus 1 s, minus the retried 30 s window.
    EXPECT_EQ(h.stream.pending_samples(), 6 * kRate);

    // A failed finalize leaves the stream started with its audio pending;
    // calling finalize again finishes it.
    h.fake.fail_at = h.fake.calls;
    // fail_at is the next call's index, so finalize's window throws; the following finalize calls
    // with a new index and succeeds.
    EXPECT_EQ(error_of([&] { h.stream.finalize(); }), "window failed");
    EXPECT_TRUE(h.stream.started());
    EXPECT_EQ(h.stream.pending_samples(), 6 * kRate);
    EXPECT_EQ(h.stream.finalize().text->text, "t0 t1 t2");
}

// Windows with empty text give no event text, and the final result takes its language from the
// request's text.
TEST(Qwen3ASRStream, SilentStreamEndsWithEmptyTextInTheRequestLanguage) {
    StreamHarness h;
    h.fake.silent = true;
    runtime::VoiceTaskRequest request;
    request.text = runtime::TextContent{"", "French"};
    h.stream.start(request);
    // 31 s: one silent 30 s window now, and 1 s left for finalize.
    EXPECT_EQ(text_of(h.push_seconds(31.0)), "<none>");
    const runtime::VoiceTaskResult result = h.stream.finalize();
    ASSERT_TRUE(result.text);
    EXPECT_EQ(result.text->text, "");
    EXPECT_EQ(result.text->language, "French");
}

TEST(Qwen3ASRStream, RefusesWhatItCannotStream) {
    StreamHarness h;
    EXPECT_EQ(error_of([&] { h.push_seconds(1.0); }), "Qwen3 ASR process_audio_chunk() requires start_stream");
    EXPECT_EQ(error_of([&] { h.stream.finalize(); }), "Qwen3 ASR finalize() requires start_stream");
    runtime::VoiceTaskRequest timed;
    timed.options = {{"return_timestamps", "true"}};
    EXPECT_EQ(error_of([&] { h.stream.start(timed); }), "Qwen3 ASR streaming does not support return_timestamps");

    // start with no options is accepted, but finalize still needs at least one pushed chunk.
    h.stream.start({});
    EXPECT_EQ(error_of([&] { h.stream.finalize(); }), "Qwen3 ASR finalize() requires streamed audio");
    // Three values cannot split evenly over two channels.
    runtime::StreamAudioChunk odd{kRate, 2, 0, {0.0f, 0.0f, 0.0f}};
    EXPECT_EQ(error_of([&] { h.stream.push(odd); }), "Qwen3 ASR streaming audio chunk has invalid channel layout");
    h.push_seconds(1.0);
    // After a mono push, a stereo chunk no longer matches the pending audio's format.
    EXPECT_EQ(error_of([&] { h.push_seconds(1.0, 2); }), "audio append requires matching audio format");

    runtime::VoiceTaskRequest zero;
    zero.options = {{"audio_chunk_seconds", "0"}};
    // start may be called again on a started stream, and the window length is checked at the first
    // push, not at start.
    h.stream.start(zero);
    EXPECT_EQ(error_of([&] { h.push_seconds(1.0); }), "Qwen3 ASR streaming audio_chunk_seconds must be positive");
    runtime::VoiceTaskRequest sliver;
    sliver.options = {{"audio_chunk_seconds", "0.01"}};
    // 0.01 is positive but below the 1.0 minimum given to the constructor.
    h.stream.start(sliver);
    EXPECT_EQ(error_of([&] { h.push_seconds(1.0); }),
              "Qwen3 ASR streaming audio_chunk_seconds must be at least 1 (one audio encoder chunk), got 0.01");
    // None of these pushes reached the transcriber.
    EXPECT_TRUE(h.fake.frames.empty());

    // A package with a one-sample hop has a two-sample encoder chunk, so it
    // lets through a window that holds no frame at the lowest accepted rate.
    Qwen3ASRConfig one_sample_hop;
    one_sample_hop.audio.n_window = 1;
    one_sample_hop.feature.hop_length = 1;
    // The minimum comes from the config instead of a fixed 1.0; the lambda shares h's fake, so its
    // calls show in h.fake.frames.
    Qwen3ASRStream short_hop{[&](const Qwen3ASRRequestSettings& s) { return h.fake(s); }, 64,
                             qwen3_asr_min_chunk_seconds(one_sample_hop)};
    runtime::VoiceTaskRequest below_one_frame;
    // At 1000 samples per second, 0.0002 s is 0.2 of a sample, so a window would hold less than
    // one sample.
    below_one_frame.options = {{"audio_chunk_seconds", "0.0002"}};
    short_hop.start(below_one_frame);
    EXPECT_EQ(error_of([&] {
                  short_hop.push(runtime::StreamAudioChunk{1000, 1, 0, std::vector<float>(1000, 0.1f)});
              }),
              "Qwen3 ASR streaming audio_chunk_seconds produced an empty chunk");
    EXPECT_TRUE(h.fake.frames.empty());

    // reset discards the stream.
    h.stream.reset();
    // The stream that start(sliver) left running is no longer started and keeps no audio.
    EXPECT_FALSE(h.stream.started());
    EXPECT_EQ(h.stream.pending_samples(), 0);
}

}  // namespace
}  // namespace engine::models::qwen3_asr
