/*
 * Exercises the helpers that turn interleaved multi-channel float audio into mono at a target
 * rate, the helpers that move samples between interleaved and planar order, and the WAV loader
 * built on them. Each test feeds small hand-built buffers or random buffers and checks exact
 * outputs, sizes or the exact runtime_error message. The error tests also pin down which check
 * reports first when several inputs are bad at once.
 */
#include "audio/audio_convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/reference_dsp.h"
#include "audio/wav_fixture.h"
#include "audio/wav_writer.h"

namespace engine::audio {
namespace {

using testing::ElementsAre;
using testing::ThrowsMessage;

TEST(AudioConvert, DownmixIsTheChannelMean) {
    // Each output is the mean of one frame: (0.25 + 0.75) / 2 = 0.5 and (1 - 1) / 2 = 0, for
    // either value of the third argument.
    EXPECT_THAT(downmix_interleaved_to_mono({0.25f, 0.75f, 1.0f, -1.0f}, 2, 0), ElementsAre(0.5f, 0.0f));
    EXPECT_THAT(downmix_interleaved_to_mono({0.25f, 0.75f, 1.0f, -1.0f}, 2, 1), ElementsAre(0.5f, 0.0f));
    const auto mono = testref::random_signal(101, 3);
    // A single channel must pass through unchanged.
    EXPECT_EQ(downmix_interleaved_to_mono(mono, 1, 0), mono);
    // Three channels whose float sum rounds differently from the double sum.
    const std::vector<float> frame = {1e8f, 1.0f, -1e8f};
    // With the third argument 0, 1e8f + 1.0f rounds back to 1e8f, so the frame sums to 0. With 1,
    // the 1.0 survives and the mean is 1/3.
    EXPECT_EQ(downmix_interleaved_to_mono(frame, 3, 0)[0], 0.0f);
    EXPECT_FLOAT_EQ(downmix_interleaved_to_mono(frame, 3, 1)[0], 1.0f / 3.0f);
    // Empty input gives empty output rather than an error.
    EXPECT_TRUE(downmix_interleaved_to_mono({}, 2, 0).empty());
}

TEST(AudioConvert, MonoAtRate) {
    AudioBuffer stereo;
    stereo.sample_rate = 48000;
    stereo.channels = 2;
    // 4801 stereo frames of constant 0.5. The odd frame count makes the resampled length a
    // rounding case.
    stereo.samples.assign(2 * 4801, 0.5f);
    const auto mono = convert_to_mono_at_rate(stereo, 16000);
    // 4801 * 16000 / 48000 = 1600.33, which rounds to 1600 output samples. A constant signal must
    // stay 0.5 through both downmix and resampling.
    EXPECT_EQ(mono.size(), static_cast<std::size_t>(std::llround(4801.0 * 16000 / 48000)));
    for (float v : mono) EXPECT_FLOAT_EQ(v, 0.5f);
    // The raw-sample form must match the AudioBuffer form exactly.
    EXPECT_EQ(convert_samples_to_mono_at_rate(stereo.samples, 48000, 2, 16000), mono);
    EXPECT_TRUE(convert_samples_to_mono_at_rate({}, 48000, 2, 16000).empty());
    // Equal source and target rates leave only the downmix: (0.1 + 0.3) / 2 = 0.2.
    EXPECT_THAT(convert_samples_to_mono_at_rate({0.1f, 0.3f}, 16000, 2, 16000), ElementsAre(testing::FloatEq(0.2f)));

    // The sinc path rounds the length up rather than to nearest, so it yields 1601 samples where
    // the path above yields 1600.
    const auto sinc = convert_to_mono_at_rate_sinc(stereo.samples, 48000, 2, 16000, SincResampleParams{}, 1);
    EXPECT_EQ(sinc.size(), 1601u);  // ceil(4801 / 3)
    // A middle sample, far from both edges, is checked against 0.5 within 1e-2.
    EXPECT_NEAR(sinc[800], 0.5f, 1e-2f);
}

TEST(AudioConvert, LayoutsRoundTrip) {
    // Large enough for the parallel path.
    const int32_t channels = 3;
    const int64_t frames = 10007;
    const auto interleaved = testref::random_signal(static_cast<std::size_t>(channels * frames), 9);
    const auto planar = deinterleave_audio(interleaved, channels);
    // Planar layout stores frame i of channel c at c * frames + i, and interleaved layout stores
    // it at i * channels + c. Every 997th frame is spot-checked.
    for (int64_t i = 0; i < frames; i += 997)
        for (int c = 0; c < channels; ++c)
            EXPECT_EQ(planar[static_cast<std::size_t>(c * frames + i)],
                      interleaved[static_cast<std::size_t>(i * channels + c)]);
    // Interleaving the planar result must restore the input exactly.
    EXPECT_EQ(interleave_planar_audio(planar, channels, frames), interleaved);
    // The frames (1,2) and (3,4) become channel 0 = 1,3 followed by channel 1 = 2,4.
    EXPECT_THAT(deinterleave_audio({1, 2, 3, 4}, 2), ElementsAre(1, 3, 2, 4));
    // Each mono sample is repeated once per target channel.
    EXPECT_THAT(replicate_mono_to_channels({1, 2}, 3), ElementsAre(1, 1, 1, 2, 2, 2));
    // Channel 2 of the three-channel frames (1,2,3) and (4,5,6) gives 3 and 6.
    EXPECT_THAT(select_interleaved_channel({1, 2, 3, 4, 5, 6}, 3, 2), ElementsAre(3, 6));
}

TEST(AudioConvert, Errors) {
    AudioBuffer bad;
    bad.sample_rate = 0;
    bad.channels = 0;
    bad.samples = {1, 2, 3};
    // Both the rate and the channel count are invalid here, and the rate error is the one
    // reported.
    EXPECT_THAT([&] { convert_to_mono_at_rate(bad, 16000); },
                ThrowsMessage<std::runtime_error>("audio sample rates must be positive"));
    bad.sample_rate = 16000;
    // A zero target rate fails the same positivity check as the source rate.
    EXPECT_THAT([&] { convert_to_mono_at_rate(bad, 0); },
                ThrowsMessage<std::runtime_error>("audio sample rates must be positive"));
    EXPECT_THAT([&] { convert_to_mono_at_rate(bad, 16000); },
                ThrowsMessage<std::runtime_error>("audio channel count must be positive"));
    // The sinc path applies the rate check to a negative target rate too.
    EXPECT_THAT([] { convert_to_mono_at_rate_sinc({1}, 16000, 1, -1, SincResampleParams{}, 0); },
                ThrowsMessage<std::runtime_error>("audio sample rates must be positive"));
    // Rates outside the supported range would let a small input grow without bound.
    bad.channels = 1;
    bad.sample_rate = 1;
    // A rate of 1 Hz is positive but falls below the 1000 Hz floor. The next case fails the upper
    // bound.
    EXPECT_THAT([&] { convert_to_mono_at_rate(bad, 16000); },
                ThrowsMessage<std::runtime_error>(
                    "unsupported audio sample rate: 1 Hz is outside the supported sample rates (1000 to 1536000 Hz)"));
    EXPECT_THAT([] { convert_samples_to_mono_at_rate({1}, 16000, 1, 2000000); },
                ThrowsMessage<std::runtime_error>("unsupported audio sample rate: 2000000 Hz is outside the supported "
                                                  "sample rates (1000 to 1536000 Hz)"));
    EXPECT_THAT(
        [] {
            downmix_interleaved_to_mono({1, 2, 3}, 2, 0);
        },
        ThrowsMessage<std::runtime_error>("interleaved audio sample count must be divisible by channel count"));
    EXPECT_THAT(
        [] {
            deinterleave_audio({1, 2, 3}, 0);
        },
        ThrowsMessage<std::runtime_error>("audio channel count must be positive"));
    EXPECT_THAT(
        [] {
            // A negative frame count is rejected as a bad shape before the sample count is
            // compared.
            interleave_planar_audio({1, 2, 3}, 2, -1);
        },
        ThrowsMessage<std::runtime_error>("planar audio interleave shape is invalid"));
    EXPECT_THAT(
        [] {
            // 2 channels × 2 frames expects 4 samples, but only 3 are given.
            interleave_planar_audio({1, 2, 3}, 2, 2);
        },
        ThrowsMessage<std::runtime_error>("planar audio sample count does not match channel/frame shape"));
    EXPECT_THAT([] { replicate_mono_to_channels({1}, 0); },
                ThrowsMessage<std::runtime_error>("target channel count must be positive"));
    // A negative index and an index equal to the channel count are both out of range.
    for (int32_t channel : {-1, 2}) {
        EXPECT_THAT(
            [&] {
                select_interleaved_channel({1, 2}, 2, channel);
            },
            ThrowsMessage<std::runtime_error>("interleaved audio channel selection is invalid"));
    }
    EXPECT_THAT(
        [] {
            // A valid channel index still fails when 3 samples cannot be split into 2-channel
            // frames.
            select_interleaved_channel({1, 2, 3}, 2, 0);
        },
        ThrowsMessage<std::runtime_error>("interleaved audio sample count must be divisible by channel count"));
}

TEST(AudioConvert, LoadsWavAsMonoAtRate) {
    testwav::TempDir dir;
    const auto path = dir.path / "stereo.wav";
    WavWriteOptions options;
    options.format = WavSampleFormat::float32;
    // Writes two stereo frames, (0.2, 0.4) and (0.6, 0.8), as 32-bit float at 8000 Hz.
    write_wav_file(path, 8000, 2, {0.2f, 0.4f, 0.6f, 0.8f}, options);
    // At the file's own rate only downmixing happens, so the frame means are 0.3 and 0.7.
    EXPECT_THAT(load_wav_mono_at_rate(path, 8000), testing::Pointwise(testing::FloatNear(1e-7f), {0.3f, 0.7f}));
    // Doubling the rate turns the 2 frames into 4 samples.
    EXPECT_EQ(load_wav_mono_at_rate(path, 16000).size(), 4u);
    // A missing file surfaces as runtime_error.
    EXPECT_THROW(load_wav_mono_at_rate(dir.path / "missing.wav", 16000), std::runtime_error);
}

}  // namespace
}  // namespace engine::audio
