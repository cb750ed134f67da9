// NaN and infinite samples are refused wherever audio enters the system or
// leaves it as a WAV file, with the source and the first bad sample named.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "audio/wav_fixture.h"
#include "audio/wav_reader.h"
#include "audio/wav_writer.h"
#include "korvel.h"
#include "support/error_text.h"
#include "support/silero_test_data.h"

namespace {

namespace fs = std::filesystem;
namespace testwav = engine::audio::testwav;
using engine::test::error_of;

constexpr std::size_t kFrames = 512;  // one Silero VAD stream chunk
// The samples at this index and the next are both made non-finite, and every message must name
// this first one.
constexpr std::size_t kBadIndex = 100;

// A finite sine of amplitude 0.25, so the only non-finite samples are the planted ones.
std::vector<float> tone() {
    std::vector<float> samples(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) samples[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
    return samples;
}

// The floats are copied bit for bit into the data chunk of a one-channel 16 kHz WAV with 32-bit
// samples, so the reader sees the exact NaN or infinity pattern.
std::string float32_wav(const std::vector<float>& samples) {
    std::string data(samples.size() * sizeof(float), '\0');
    std::memcpy(data.data(), samples.data(), data.size());
    return testwav::RiffBuilder().fmt(3, 1, 16000, 32).data(data).bytes();
}

// The last error of a refused C call, or "<no error>" when it succeeded.
std::string c_error(int status) {
    // Turns a C status into error text so C calls compare the same way as error_of on the C++
    // readers and writers; any refusal must be invalid-argument.
    if (status == KORVEL_OK) return "<no error>";
    EXPECT_EQ(status, KORVEL_INVALID_ARGUMENT) << korvel_last_error();
    return korvel_last_error();
}

TEST(NonFiniteAudio, EveryEntryPointNamesTheSourceAndTheFirstBadSample) {
    korvel_registry* registry = nullptr;
    korvel_model* model = nullptr;
    korvel_session* session = nullptr;
    // A null config path gives the default registry, and the Silero weights are loaded so stream
    // push goes through a real VAD session.
    ASSERT_EQ(korvel_registry_create(nullptr, &registry), KORVEL_OK) << korvel_last_error();
    const std::string weights = engine::models::silero_vad::testing::silero_model_file().string();
    ASSERT_EQ(korvel_model_load(registry, weights.c_str(), nullptr, nullptr, &model), KORVEL_OK);
    ASSERT_EQ(korvel_session_create(model, "vad", "streaming", nullptr, nullptr, &session), KORVEL_OK);
    ASSERT_EQ(korvel_stream_start(session, nullptr), KORVEL_OK) << korvel_last_error();
    korvel_request* request = korvel_request_create();

    testwav::TempDir dir;
    const fs::path input = dir.path / "input.wav";
    const fs::path output = dir.path / "output.wav";
    engine::audio::WavWriteOptions float_output;
    float_output.format = engine::audio::WavSampleFormat::float32;

    struct EntryPoint {
        const char* name;
        std::string source;  // how the message names the audio
        std::function<std::string(const std::vector<float>&)> run;
    };
    // Each entry feeds samples to one input or output path and returns its error text or "<no
    // error>".
    const EntryPoint entries[] = {
        {"WAV file", "WAV input " + input.string(),
         [&](const std::vector<float>& s) {
             testwav::write_file(input, float32_wav(s));
             return error_of([&] { engine::audio::read_wav_file(input); });
         }},
        {"WAV bytes", "WAV input",
         [&](const std::vector<float>& s) {
             const std::string bytes = float32_wav(s);
             return error_of([&] { engine::audio::read_wav_memory(bytes.data(), bytes.size()); });
         }},
        {"request audio", "request audio",
         [&](const std::vector<float>& s) {
             return c_error(korvel_request_set_audio(request, s.data(), s.size(), 16000, 1));
         }},
        {"request voice audio", "request voice audio",
         [&](const std::vector<float>& s) {
             return c_error(korvel_request_set_voice_audio(request, s.data(), s.size(), 16000, 1));
         }},
        // Always the stream's first chunk: a refused chunk must not move the stream on.
        {"stream push", "stream chunk",
         [&](const std::vector<float>& s) {
             return c_error(korvel_stream_push(session, s.data(), s.size(), 16000, 1, 0, nullptr));
         }},
        {"pcm16 output", "WAV output " + output.string(),
         [&](const std::vector<float>& s) {
             return error_of([&] { engine::audio::write_wav_file_pcm16(output, 16000, 1, s); });
         }},
        {"float32 output", "WAV output " + output.string(),
         [&](const std::vector<float>& s) {
             return error_of([&] { engine::audio::write_wav_file(output, 16000, 1, s, float_output); });
         }},
    };

    struct Bad {
        float value;
        const char* text;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Each of NaN, +inf and -inf must produce a message like "request audio: sample 100 is not
    // finite (NaN)" at every entry.
    for (const Bad& bad : {Bad{std::nanf(""), "NaN"}, Bad{inf, "+inf"}, Bad{-inf, "-inf"}}) {
        std::vector<float> samples = tone();
        samples[kBadIndex] = bad.value;
        samples[kBadIndex + 1] = bad.value;  // the first one is named
        for (const EntryPoint& entry : entries) {
            EXPECT_EQ(entry.run(samples),
                      entry.source + ": sample " + std::to_string(kBadIndex) + " is not finite (" + bad.text + ")")
                << entry.name;
        }
    }
    // Both WAV writers refused all three inputs, so no output file was ever created.
    EXPECT_FALSE(fs::exists(output)) << "a refused output leaves no file";
    // The clean tone then passes everywhere, including a stream push at sample 0, so refused
    // chunks left the stream usable.
    for (const EntryPoint& entry : entries) EXPECT_EQ(entry.run(tone()), "<no error>") << entry.name;

    // The request and the handles are freed in the reverse order of their creation.
    korvel_request_free(request);
    korvel_session_free(session);
    korvel_model_free(model);
    korvel_registry_free(registry);
}

}  // namespace
