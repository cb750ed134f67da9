// A package converted to one GGUF file behaves through the C interface exactly
// as the package it came from.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "assets/gguf_writer.h"
#include "korvel.h"
#include "support/silero_test_data.h"
#include "support/temp_dir.h"

namespace {

using engine::models::silero_vad::testing::silero_model_file;
using engine::models::silero_vad::testing::speech_pause_samples;
using Segment = std::tuple<std::int64_t, std::int64_t>;

// Loads the package at `path` into a fresh registry and runs one offline "vad" session over the
// whole speech-and-pause fixture. It returns each segment's start and end, in order. If any step
// fails, the last error is reported as a test failure and the list comes back empty.
std::vector<Segment> offline_segments(const std::string& path) {
    std::vector<Segment> out;
    korvel_registry* registry = nullptr;
    korvel_model* model = nullptr;
    korvel_session* session = nullptr;
    korvel_request* request = korvel_request_create();
    korvel_result* result = nullptr;
    korvel_session_params params{"cpu", 0, 1};
    const std::vector<float>& audio = speech_pause_samples();
    EXPECT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK);
    // The && chain stops at the first call that fails, so every handle after it stays null when
    // the free calls below are reached.
    if (korvel_model_load(registry, path.c_str(), nullptr, nullptr, &model) == KORVEL_OK &&
        korvel_session_create(model, "vad", "offline", &params, nullptr, &session) == KORVEL_OK &&
        korvel_request_set_audio(request, audio.data(), audio.size(), 16000, 1) == KORVEL_OK &&
        korvel_session_run(session, request, &result) == KORVEL_OK) {
        for (size_t i = 0; i < korvel_result_segment_count(result); ++i) {
            int64_t start = 0, end = 0;
            float score = 0;
            EXPECT_EQ(korvel_result_segment(result, i, &start, &end, &score, nullptr), KORVEL_OK);
            out.emplace_back(start, end);
        }
    } else {
        ADD_FAILURE() << path << ": " << korvel_last_error();
    }
    korvel_result_free(result);
    korvel_request_free(request);
    korvel_session_free(session);
    korvel_model_free(model);
    korvel_registry_free(registry);
    return out;
}

TEST(ConvertedPackage, SileroGgufGivesTheSameSegments) {
    const engine::test::TempDir dir;
    const auto gguf = dir.path() / "silero_vad.gguf";
    // Writes the original package as a single GGUF file next to the test, keeping each tensor's
    // native storage type.
    engine::assets::convert_to_gguf(silero_model_file(), gguf, engine::assets::TensorStorageType::native, false, true);
    const std::vector<Segment> expected = offline_segments(silero_model_file().string());
    // A non-empty reference keeps the comparison below from passing when both runs find no speech
    // at all.
    ASSERT_FALSE(expected.empty());
    // Tuples compare member by member, so every converted segment must match the original's bounds
    // exactly, in the same order.
    EXPECT_EQ(offline_segments(gguf.string()), expected);
}

}  // namespace
