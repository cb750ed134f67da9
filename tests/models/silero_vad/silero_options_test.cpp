/*
 * Tests how Silero VAD options are read from a string map. Each key present overrides the base
 * options passed in, while absent keys and empty values keep the base, and malformed values throw.
 * A separate reader picks the weight storage type from the silero_vad.weight_type key, accepts
 * upper-case and alias spellings, and refuses any type outside its supported list.
 */
#include "models/silero_vad/silero_options.h"

#include <gtest/gtest.h>

#include "support/error_text.h"

namespace engine::models::silero_vad {
namespace {

using assets::TensorStorageType;
using test::error_of;

// An empty map gives the defaults. The negative threshold is derived as 0.35 when neg_threshold is
// not set, and taken as given (0.2 below) once it is.
TEST(SileroOptions, ReadsEachKeyOverTheBase) {
    const SileroVADOptions defaults = read_silero_vad_options({});
    EXPECT_EQ(defaults.threshold, 0.5f);
    EXPECT_EQ(defaults.min_speech_duration_ms, 250);
    EXPECT_EQ(defaults.max_speech_duration_s, 1e9f);
    EXPECT_TRUE(defaults.use_max_poss_sil_at_max_speech);
    EXPECT_FLOAT_EQ(silero_negative_threshold(defaults), 0.35f);

    const SileroVADOptions session = read_silero_vad_options({{"threshold", "0.6"}, {"speech_pad_ms", "10"}});
    // Values are not range-checked here: a negative min_speech_duration_ms is kept as -5.
    const SileroVADOptions run = read_silero_vad_options({{"threshold", "0.7"},
                                                          {"min_speech_duration_ms", "-5"},
                                                          {"neg_threshold", "0.2"},
                                                          {"use_max_poss_sil_at_max_speech", "off"},
                                                          {"max_speech_duration_s", "2.5"},
                                                          {"min_silence_duration_ms", "40"},
                                                          {"min_silence_at_max_speech_ms", "7"}},
                                                         session);
    EXPECT_EQ(run.threshold, 0.7f);
    EXPECT_EQ(run.speech_pad_ms, 10);  // from the base
    EXPECT_EQ(run.min_speech_duration_ms, -5);
    EXPECT_EQ(run.min_silence_duration_ms, 40);
    EXPECT_EQ(run.min_silence_at_max_speech_ms, 7);
    EXPECT_EQ(run.max_speech_duration_s, 2.5f);
    EXPECT_FLOAT_EQ(silero_negative_threshold(run), 0.2f);
    EXPECT_FALSE(run.use_max_poss_sil_at_max_speech);
    // An empty value keeps the base threshold of 0.6 instead of failing to parse.
    EXPECT_EQ(read_silero_vad_options({{"threshold", ""}}, session).threshold, 0.6f);

    // A non-numeric float, a boolean spelled "True" (while "off" is accepted above), and a
    // fractional integer each throw; only the fact that some error occurs is checked.
    EXPECT_NE(error_of([] { read_silero_vad_options({{"threshold", "abc"}}); }), "<no error>");
    EXPECT_NE(error_of([] { read_silero_vad_options({{"use_max_poss_sil_at_max_speech", "True"}}); }), "<no error>");
    EXPECT_NE(error_of([] { read_silero_vad_options({{"speech_pad_ms", "1.5"}}); }), "<no error>");
}

// An absent key gives native, and "F16" and "bfloat16" map to f16 and bf16. q4_0 is refused with
// the model's list of supported types, while an empty value gets a different message with nothing
// after the colon.
TEST(SileroOptions, WeightType) {
    EXPECT_EQ(read_silero_vad_weight_type({}), TensorStorageType::native);
    EXPECT_EQ(read_silero_vad_weight_type({{"silero_vad.weight_type", "F16"}}), TensorStorageType::f16);
    EXPECT_EQ(read_silero_vad_weight_type({{"silero_vad.weight_type", "bfloat16"}}), TensorStorageType::bf16);
    EXPECT_EQ(read_silero_vad_weight_type({{"silero_vad.weight_type", "q8_0"}}), TensorStorageType::q8_0);
    EXPECT_EQ(error_of([] {
                  read_silero_vad_weight_type({{"silero_vad.weight_type", "q4_0"}});
              }),
              "silero_vad.weight_type currently supports only native, f32, f16, bf16, and q8_0");
    EXPECT_EQ(error_of([] {
                  read_silero_vad_weight_type({{"silero_vad.weight_type", ""}});
              }),
              "unsupported tensor storage type: ");
}

}  // namespace
}  // namespace engine::models::silero_vad
