/*
 * Checks how Qwen3 ASR session options and per-request settings are read from string option maps
 * by read_qwen3_asr_session_options and read_qwen3_asr_request_settings. Each session case builds
 * options with session_options, then compares either the parsed struct or, through error_of, the
 * exact error text thrown for a bad map. Keys under qwen3_asr. are parsed here, while
 * qwen3_forced_aligner. keys are only forwarded, unparsed, into the aligner's own options. Request
 * settings combine the request's audio, text and option map with a package token budget.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_text.h"
#include "models/qwen3_asr/qwen3_asr_request_settings.h"
#include "models/qwen3_asr/qwen3_asr_session_options.h"

namespace engine::models::qwen3_asr {
namespace {

using assets::TensorStorageType;
using test::error_of;

// Fixes the thread count at 3 so the aligner test can check that the aligner's options inherit
// this backend; the option map is moved in.
runtime::SessionOptions session_options(runtime::OptionMap map) {
    runtime::SessionOptions options;
    options.backend.threads = 3;
    options.options = std::move(map);
    return options;
}

TEST(Qwen3ASRSessionOptions, DefaultsAndWeightTypes) {
    const Qwen3ASRSessionOptions defaults = read_qwen3_asr_session_options(session_options({}));
    // Arena and weight-context sizes are held in bytes, so the 128 MiB default is 128 << 20 =
    // 134217728.
    EXPECT_EQ(defaults.audio_encoder_arena_bytes, 128ull << 20);
    EXPECT_EQ(defaults.thinker_prefill_arena_bytes, 256ull << 20);
    EXPECT_EQ(defaults.thinker_decode_arena_bytes, 256ull << 20);
    EXPECT_EQ(defaults.thinker_weight_context_bytes, 64ull << 20);
    EXPECT_EQ(defaults.audio_encoder_weight_type, TensorStorageType::native);
    EXPECT_EQ(defaults.thinker_weight_type, TensorStorageType::native);
    EXPECT_EQ(defaults.vad_model_path, std::filesystem::path("assets/framework/models/silero_vad"));
    // With no aligner key the aligner path stays unset, while the VAD path falls back to a
    // relative default.
    EXPECT_FALSE(defaults.aligner_model_path);

    // The shared weight type reaches the thinker only; the thinker's own key wins.
    const auto shared = read_qwen3_asr_session_options(session_options({{"qwen3_asr.weight_type", "q8_0"}}));
    // Only qwen3_asr.weight_type is given, so the thinker takes q8_0 and the audio encoder keeps
    // native.
    EXPECT_EQ(shared.thinker_weight_type, TensorStorageType::q8_0);
    EXPECT_EQ(shared.audio_encoder_weight_type, TensorStorageType::native);
    const auto own =
        read_qwen3_asr_session_options(session_options({{"qwen3_asr.weight_type", "q8_0"},
                                                        {"qwen3_asr.thinker_weight_type", "bf16"},
                                                        {"qwen3_asr.audio_encoder_weight_type", "f16"},
                                                        {"qwen3_asr.thinker_decode_graph_arena_mb", "2"}}));
    EXPECT_EQ(own.thinker_weight_type, TensorStorageType::bf16);
    EXPECT_EQ(own.audio_encoder_weight_type, TensorStorageType::f16);
    // The _mb option is scaled to bytes: 2 becomes 2 << 20 = 2097152.
    EXPECT_EQ(own.thinker_decode_arena_bytes, 2ull << 20);
}

TEST(Qwen3ASRSessionOptions, AlignerOptionsCarryTheBackendAndOnlyTheirPrefix) {
    const auto read =
        read_qwen3_asr_session_options(session_options({{"qwen3_asr.aligner_model_path", "/models/aligner"},
                                                        {"qwen3_forced_aligner.thinker_weight_type", "f16"},
                                                        {"qwen3_asr.vad_model_path", "/models/vad"},
                                                        {"other.key", "x"}}));
    ASSERT_TRUE(read.aligner_model_path);
    EXPECT_EQ(*read.aligner_model_path, std::filesystem::path("/models/aligner"));
    EXPECT_EQ(read.vad_model_path, std::filesystem::path("/models/vad"));
    EXPECT_EQ(read.aligner_options.backend.threads, 3);
    // Only keys with the qwen3_forced_aligner. prefix are copied into the aligner's map; the
    // qwen3_asr. paths and other.key stay out of it, and other.key does not fail the read.
    EXPECT_EQ(read.aligner_options.options, (runtime::OptionMap{{"qwen3_forced_aligner.thinker_weight_type", "f16"}}));
}

TEST(Qwen3ASRSessionOptions, RefusesBadOptionsWithTheirMessages) {
    // The two huge sizes differ by one: 17592186044416 is 2^44, and 2^44 << 20 no longer fits in
    // 64 bits, so it fails as too large while the value below it meets the 4096 bound. The q4_0
    // case shows the shared weight_type is judged under the thinker's key name, and the last case
    // shows the two aligner path spellings may not disagree.
    const std::vector<std::pair<runtime::OptionMap, std::string>> cases = {
        {{{"qwen3_asr.thinker_decode_graph_arena_mb", "0"}},
         "qwen3_asr.thinker_decode_graph_arena_mb must be positive"},
        {{{"qwen3_asr.audio_encoder_graph_arena_mb", "4097"}},
         "qwen3_asr.audio_encoder_graph_arena_mb must be at most 4096"},
        {{{"qwen3_asr.thinker_weight_context_mb", "17592186044415"}},
         "qwen3_asr.thinker_weight_context_mb must be at most 4096"},
        {{{"qwen3_asr.thinker_prefill_graph_arena_mb", "17592186044416"}},
         "qwen3_asr.thinker_prefill_graph_arena_mb is too large"},
        {{{"qwen3_asr.audio_encoder_weight_type", "bf16"}},
         "qwen3_asr.audio_encoder_weight_type currently supports only native, f32, and f16"},
        {{{"qwen3_asr.weight_type", "q4_0"}},
         "qwen3_asr.thinker_weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {{{"qwen3_asr.weight_type", "int3"}}, "unsupported tensor storage type: int3"},
        {{{"qwen3_asr.vad_path", "x"}}, "unknown Qwen3 ASR session option: qwen3_asr.vad_path"},
        {{{"qwen3_asr.forced_aligner_model_path", "a"}, {"qwen3_asr.aligner_model_path", "b"}},
         "conflicting option values for qwen3_asr.forced_aligner_model_path and qwen3_asr.aligner_model_path"},
    };
    for (const auto& [map, message] : cases) {
        EXPECT_EQ(error_of([&] { read_qwen3_asr_session_options(session_options(map)); }), message);
    }
    // Aligner keys are the aligner's to judge.
    EXPECT_EQ(error_of([] {
                  // An unknown key under the aligner prefix is not refused here, so error_of
                  // reports the text <no error>.
                  read_qwen3_asr_session_options(session_options({{"qwen3_forced_aligner.foo", "1"}}));
              }),
              "<no error>");
}

TEST(Qwen3ASRRequestSettings, ReadsLanguageBudgetAndFlags) {
    runtime::VoiceTaskRequest request;
    // A request without audio is refused.
    EXPECT_EQ(error_of([&] { read_qwen3_asr_request_settings(request, 512); }), "Qwen3 ASR run() requires audio_input");
    request.audio = runtime::AudioBuffer{16000, 1, std::vector<float>(10, 0.0f)};
    request.text = runtime::TextContent{"names: Ada", "English"};
    // The second argument is the package's token budget, used as max_tokens when the request sets
    // none.
    Qwen3ASRRequestSettings settings = read_qwen3_asr_request_settings(request, 300);
    EXPECT_EQ(settings.context, "names: Ada");
    EXPECT_EQ(settings.language, "English");
    EXPECT_EQ(settings.max_tokens, 300);
    EXPECT_FALSE(settings.return_timestamps);
    EXPECT_EQ(settings.audio.samples.size(), 10u);

    request.options = {
        {"language", "Auto"}, {"max_tokens", "7"}, {"return_timestamps", "yes"}, {"clamp_timestamps_to_audio", "1"}};
    settings = read_qwen3_asr_request_settings(request, 300);
    // Auto is stored as an empty language, the same as asking for detection.
    EXPECT_EQ(settings.language, "");
    EXPECT_EQ(settings.max_tokens, 7);
    EXPECT_TRUE(settings.return_timestamps);
    EXPECT_TRUE(settings.clamp_timestamps_to_audio);

    // 99999999999 does not fit in an int, so it fails parsing with its own message instead of the
    // 8192 bound.
    const std::vector<std::pair<runtime::OptionMap, std::string>> cases = {
        {{{"max_tokens", "0"}}, "Qwen3 ASR max_tokens must be positive"},
        {{{"max_tokens", "8193"}}, "Qwen3 ASR max_tokens must be at most 8192, got 8193"},
        {{{"max_tokens", "99999999999"}}, "max_tokens is outside int range"},
        {{{"return_timestamps", "maybe"}}, "return_timestamps must be true/false, yes/no, on/off, or 1/0"},
    };
    for (const auto& [options, message] : cases) {
        request.options = options;
        EXPECT_EQ(error_of([&] { read_qwen3_asr_request_settings(request, 300); }), message);
    }
    // A package budget beyond the bound is refused like a request's.
    request.options.clear();
    // With no max_tokens option the budget 100000 is used and meets the same 8192 bound.
    EXPECT_EQ(error_of([&] { read_qwen3_asr_request_settings(request, 100000); }),
              "Qwen3 ASR max_tokens must be at most 8192, got 100000");
}

}  // namespace
}  // namespace engine::models::qwen3_asr
