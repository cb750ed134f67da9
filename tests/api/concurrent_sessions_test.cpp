// Sessions on several threads at once through the C interface: every thread
// with a registry and model of its own (all made from one weights file, so
// they share its tensor source) and, at the same time, sessions of one model
// shared by every thread. Every result must equal that of a single-thread run.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvel.h"
#include "support/silero_test_data.h"

namespace {

using engine::models::silero_vad::testing::silero_model_file;
using engine::models::silero_vad::testing::speech_pause_samples;

constexpr int kThreads = 8;
constexpr int kSessionsPerThread = 2;
// The first 3 s of the fixture hold the start of the first speech region.
constexpr std::size_t kOfflineSamples = 48000;
constexpr std::size_t kStreamChunks = 64;
constexpr std::size_t kChunk = 512;

struct Outcome {
    std::vector<std::int64_t> segments;  // start, end pairs
    std::vector<float> activity;         // state, sample and probability of each stream event item
    std::string error;                   // empty when every call succeeded
};

bool operator==(const Outcome& a, const Outcome& b) {
    return a.segments == b.segments && a.activity == b.activity && a.error == b.error;
}

korvel_session* open_session(korvel_model* model, const char* mode, std::string& error) {
    korvel_session_params params{"cpu", 0, 1};
    korvel_session* session = nullptr;
    if (korvel_session_create(model, "vad", mode, &params, nullptr, &session) != KORVEL_OK) {
        error = std::string("session: ") + korvel_last_error();
    }
    return session;
}

void run_offline(korvel_session* session, Outcome& out) {
    const std::vector<float>& audio = speech_pause_samples();
    korvel_request* request = korvel_request_create();
    korvel_result* result = nullptr;
    if (korvel_request_set_audio(request, audio.data(), kOfflineSamples, 16000, 1) != KORVEL_OK ||
        korvel_session_run(session, request, &result) != KORVEL_OK) {
        out.error = std::string("run: ") + korvel_last_error();
    } else {
        for (std::size_t i = 0; i < korvel_result_segment_count(result); ++i) {
            std::int64_t start = 0, end = 0;
            korvel_result_segment(result, i, &start, &end, nullptr, nullptr);
            out.segments.push_back(start);
            out.segments.push_back(end);
        }
    }
    korvel_result_free(result);
    korvel_request_free(request);
}

void run_stream(korvel_session* session, Outcome& out) {
    const std::vector<float>& audio = speech_pause_samples();
    if (korvel_stream_start(session, nullptr) != KORVEL_OK) {
        out.error = std::string("start: ") + korvel_last_error();
        return;
    }
    for (std::size_t i = 0; i < kStreamChunks; ++i) {
        korvel_event* event = nullptr;
        if (korvel_stream_push(session, audio.data() + i * kChunk, kChunk, 16000, 1, i * kChunk, &event) != KORVEL_OK) {
            out.error = std::string("push: ") + korvel_last_error();
            return;
        }
        for (std::size_t k = 0; k < korvel_event_voice_activity_count(event); ++k) {
            int state = -1;
            std::int64_t sample = -1;
            float probability = -1.0f;
            korvel_event_voice_activity(event, k, &state, &sample, &probability);
            out.activity.insert(out.activity.end(),
                                {static_cast<float>(state), static_cast<float>(sample), probability});
        }
        korvel_event_free(event);
    }
}

// One offline and one streaming session of `model`, run in turn; `create`
// guards session creation when the model handle is shared.
Outcome use_model(korvel_model* model, std::mutex* create) {
    Outcome out;
    korvel_session* offline = nullptr;
    korvel_session* streaming = nullptr;
    {
        std::unique_lock<std::mutex> lock;
        if (create != nullptr) lock = std::unique_lock<std::mutex>(*create);
        offline = open_session(model, "offline", out.error);
        if (offline != nullptr) streaming = open_session(model, "streaming", out.error);
    }
    if (offline != nullptr && streaming != nullptr) {
        run_offline(offline, out);
        if (out.error.empty()) run_stream(streaming, out);
    }
    korvel_session_free(streaming);
    korvel_session_free(offline);
    return out;
}

// A registry and model of its own, used for one round of sessions.
Outcome use_own_model() {
    Outcome out;
    korvel_registry* registry = nullptr;
    korvel_model* model = nullptr;
    if (korvel_registry_create(nullptr, &registry) != KORVEL_OK ||
        korvel_model_load(registry, silero_model_file().c_str(), nullptr, nullptr, &model) != KORVEL_OK) {
        out.error = std::string("load: ") + korvel_last_error();
    } else {
        out = use_model(model, nullptr);
    }
    korvel_model_free(model);
    korvel_registry_free(registry);
    return out;
}

TEST(ConcurrentSessions, ResultsEqualASingleThreadRun) {
    const Outcome expected = use_own_model();
    ASSERT_EQ(expected.error, "");
    ASSERT_FALSE(expected.segments.empty());
    ASSERT_FALSE(expected.activity.empty());

    korvel_registry* shared_registry = nullptr;
    korvel_model* shared_model = nullptr;
    ASSERT_EQ(korvel_registry_create(nullptr, &shared_registry), KORVEL_OK);
    ASSERT_EQ(korvel_model_load(shared_registry, silero_model_file().c_str(), nullptr, nullptr, &shared_model),
              KORVEL_OK)
        << korvel_last_error();
    std::mutex shared_create;

    std::vector<std::vector<Outcome>> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int s = 0; s < kSessionsPerThread; ++s) {
                outcomes[t].push_back(use_own_model());
                outcomes[t].push_back(use_model(shared_model, &shared_create));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    korvel_model_free(shared_model);
    korvel_registry_free(shared_registry);

    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(outcomes[t].size(), 2u * kSessionsPerThread);
        for (std::size_t i = 0; i < outcomes[t].size(); ++i) {
            EXPECT_TRUE(outcomes[t][i] == expected) << "thread " << t << " round " << i << ": " << outcomes[t][i].error;
        }
    }
}

}  // namespace
