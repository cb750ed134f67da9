/*
 * Tests three resampling paths: linear interpolation, a windowed-sinc resampler with a cached
 * kernel, and the libsoxr one-shot call with its fallback to linear. Sinc output is compared with
 * a direct double-precision evaluation. The libsoxr path runs a tone through the real library when
 * it is present, and also uses a controllable function table that makes the call fail or return
 * short or long output. Library overrides and log capture are scoped objects, so each case
 * restores the previous library and stops logging when it ends.
 */
#include "audio/resample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/reference_dsp.h"
#include "audio/soxr_library.h"
#include "audio/wav_fixture.h"
#include "runtime/logging.h"

namespace engine::audio {
namespace {

using testing::ThrowsMessage;

TEST(LinearResample, InterpolatesAndClampsTheLastIndex) {
    // Resampling from rate 2 to rate 3 gives ceil(3 * 3 / 2) = 5 outputs at source positions 0,
    // 2/3, 4/3, 2 and 8/3. Position 4/3 gives 1 + 3 * 1/3 = 2, and 8/3 is clamped to the last
    // sample, 4.
    const auto out = resample_linear_mono({0.0f, 1.0f, 4.0f}, 2, 3);
    ASSERT_EQ(out.size(), 5u);
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1], 2.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(out[2], 1.0f + 3.0f * (1.0f / 3.0f), 1e-6f);
    EXPECT_FLOAT_EQ(out[3], 4.0f);
    EXPECT_FLOAT_EQ(out[4], 4.0f);
    // Equal rates return the input, empty input stays empty, and going from 48000 to 16000 keeps
    // exactly one third of the samples.
    EXPECT_EQ(resample_linear_mono({1, 2}, 8000, 8000), (std::vector<float>{1, 2}));
    EXPECT_TRUE(resample_linear_mono({}, 8000, 16000).empty());
    EXPECT_EQ(resample_linear_mono(std::vector<float>(48000), 48000, 16000).size(), 16000u);
    EXPECT_THAT([] { resample_linear_mono({1}, 0, 16000); },
                ThrowsMessage<std::runtime_error>("linear mono resampling requires positive sample rates"));
    // An absurd rate ratio is refused before anything is allocated.
    EXPECT_THAT(
        [] { resample_linear_mono(std::vector<float>(100), 1, 2147483647); },
        ThrowsMessage<std::runtime_error>("linear mono resampling output is too large for 1 Hz to 2147483647 Hz"));
}

// Direct evaluation of the windowed-sinc interpolation at every output time.
std::vector<double> reference_sinc(const std::vector<float>& x, int from, int to, int lpw, double rolloff) {
    // The rates are reduced by their gcd. The cutoff base is the smaller reduced rate times
    // rolloff, and the output length is ceil(len * to / from).
    const int g = std::gcd(from, to);
    const double orig = from / g, next = to / g;
    const double base = std::min(orig, next) * rolloff;
    const std::size_t m = static_cast<std::size_t>(std::ceil(x.size() * next / orig));
    std::vector<double> y(m, 0.0);
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t n = 0; n < x.size(); ++n) {
            // Distance between input time n / orig and output time i / next, in units of the
            // cutoff.
            double u = (n / orig - i / next) * base;
            // Clamping to ±lpw puts the edge at cos(±pi / 2) = 0, so taps beyond the filter width
            // contribute nothing.
            u = std::max(-static_cast<double>(lpw), std::min(static_cast<double>(lpw), u));
            const double a = u * testref::kPi;
            const double w = std::cos(a / lpw / 2.0);
            // The sinc is taken as 1 at zero. Cos squared is the Hann taper, and base / orig
            // scales the sum.
            y[i] += x[n] * (a == 0.0 ? 1.0 : std::sin(a) / a) * w * w * base / orig;
        }
    return y;
}

TEST(SincResample, MatchesDirectInterpolation) {
    const auto x = testref::random_signal(300, 17, 0.8f);
    struct Case {
        int from, to;
        SincResampleParams params;
        double tolerance;
    };
    // Only filter width and rolloff, the first two parameters, enter the reference. Each case
    // carries its own tolerance.
    const std::vector<Case> cases = {
        {44100, 16000, SincResampleParams{}, 2e-5},
        {16000, 48000, SincResampleParams{}, 2e-5},
        {16000, 22050, SincResampleParams{4, 0.9, 2, 1}, 1e-7},
        {48000, 16000, SincResampleParams{6, 0.99, 0, 1}, 1e-6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const auto out = resample_sinc_hann(x, c.from, c.to, c.params);
        const auto ref =
            reference_sinc(x, c.from, c.to, static_cast<int>(c.params.lowpass_filter_width), c.params.rolloff);
        ASSERT_EQ(out.size(), ref.size());
        for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(out[i], ref[i], c.tolerance) << i;
    }
}

TEST(SincResample, KernelShapesCacheAndChecks) {
    const SincResampleParams defaults;
    // The rates 16000 and 48000 reduce to steps 1 and 3. The kernel has 2 * 7 + 1 = 15 taps per
    // new step, 3 * 15 = 45 in all, and 100 inputs give 300 outputs.
    const HannSincKernel& up = torchaudio_hann_kernel(16000, 48000, defaults);
    EXPECT_EQ(up.orig_step, 1);
    EXPECT_EQ(up.new_step, 3);
    EXPECT_EQ(up.width, 7);
    EXPECT_EQ(up.kernel_length, 15);
    EXPECT_EQ(up.taps.size(), 45u);
    EXPECT_EQ(resample_sinc_hann(std::vector<float>(100, 0.1f), 16000, 48000, defaults).size(), 300u);
    const HannSincKernel& down = torchaudio_hann_kernel(44100, 16000, defaults);
    // The gcd of 44100 and 16000 is 100, leaving steps 441 and 160.
    EXPECT_EQ(down.orig_step, 441);
    EXPECT_EQ(down.new_step, 160);
    EXPECT_EQ(down.width, 17);

    // Two threads asking for the same rates at once must get the same cached kernel object.
    const HannSincKernel* seen[2] = {};
    std::thread a([&] { seen[0] = &torchaudio_hann_kernel(8000, 11025, defaults); });
    std::thread b([&] { seen[1] = &torchaudio_hann_kernel(8000, 11025, defaults); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);

    // Rolloff 1.0 is the inclusive end of (0, 1].
    EXPECT_NO_THROW(torchaudio_hann_kernel(16000, 8000, SincResampleParams{6, 1.0, 1, 0}));
    EXPECT_THAT(
        [] {
            torchaudio_hann_kernel(16000, 8000, SincResampleParams{0, 0.0, 1, 0});
        },
        ThrowsMessage<std::runtime_error>("torchaudio Hann resampling requires positive lowpass filter width"));
    for (double rolloff : {0.0, 1.01}) {
        EXPECT_THAT(
            [&] {
                torchaudio_hann_kernel(16000, 8000, SincResampleParams{6, rolloff, 1, 0});
            },
            ThrowsMessage<std::runtime_error>("torchaudio Hann resampling requires rolloff in (0, 1]"));
    }
    EXPECT_THAT([] { resample_sinc_hann({1}, 16000, 0, SincResampleParams{}); },
                ThrowsMessage<std::runtime_error>("torchaudio Hann resampling requires positive sample rates"));
    // Nearly coprime rates would need a kernel of billions of taps.
    EXPECT_THAT(
        [] {
            // Consecutive rates share no factor, so the steps stay 44100 and 44101.
            resample_sinc_hann({1, 2}, 44100, 44101, SincResampleParams{});
        },
        ThrowsMessage<std::runtime_error>("torchaudio Hann resampling kernel is too large for 44100 Hz to 44101 Hz"));
}

// Captures warning lines while alive.
struct LogCapture {
    // Sends log output to a file in its own temporary directory from construction until
    // destruction.
    testwav::TempDir dir;
    LogCapture() { runtime::configure_logging(runtime::LoggingConfig{true, (dir.path / "log.txt").string()}); }
    ~LogCapture() { runtime::disable_logging(); }
    std::string text() const { return testwav::read_file(dir.path / "log.txt"); }
};

TEST(SoxrResample, UsesTheInstalledLibrary) {
    // Skipped unless the library's one-shot symbol resolved.
    if (load_soxr_library().soxr_oneshot == nullptr) GTEST_SKIP() << "libsoxr is not installed";
    std::vector<float> tone(48000);
    // A 440 Hz tone at 48 kHz must come out as the same tone at 16 kHz. The first and last 1000
    // output samples are not checked.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0 * testref::kPi * 440.0 * i / 48000.0);
    SoxrResampleOptions options;
    const auto out = resample_with_soxr(tone, 48000, 16000, options);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 16000u);
    for (std::size_t i = 1000; i < 15000; ++i)
        ASSERT_NEAR((*out)[i], 0.5 * std::sin(2.0 * testref::kPi * 440.0 * i / 16000.0), 2e-3) << i;
}

// A stand-in for the library whose behaviour each test sets.
struct FakeSoxr {
    // Each test sets these static fields. oneshot reports all input except consume_short samples
    // as consumed and writes min(produce, out_length) samples of 0.25. It returns the error text,
    // or null when that text is empty.
    static inline std::string error;
    static inline std::size_t consume_short = 0;
    static inline std::size_t produce = 0;
    static const char* oneshot(double, double, unsigned, const void*, std::size_t in_length, std::size_t* in_done,
                               void* out, std::size_t out_length, std::size_t* out_done, const SoxrIoSpec*,
                               const SoxrQualitySpec*, const SoxrRuntimeSpec*) {
        *in_done = in_length - consume_short;
        *out_done = std::min(produce, out_length);
        for (std::size_t i = 0; i < *out_done; ++i) static_cast<float*>(out)[i] = 0.25f;
        return error.empty() ? nullptr : error.c_str();
    }
    static SoxrQualitySpec quality(unsigned long, unsigned long) { return {}; }
};

TEST(SoxrResample, FallsBackWithAWarning) {
    const std::vector<float> x(30, 1.0f);
    SoxrResampleOptions options;
    options.caller_label = "test";
    options.fallback_label = "linear";

    // A default SoxrLibrary has no symbols, so while the override lives the library counts as not
    // found.
    const SoxrLibrary missing;
    ScopedSoxrLibraryOverride without(missing);
    {
        LogCapture log;
        EXPECT_EQ(resample_mono(x, 48000, 16000, options), resample_linear_mono(x, 48000, 16000));
        EXPECT_THAT(
            log.text(),
            testing::HasSubstr("[warning][audio.resample.soxr] test libsoxr resampling unavailable; falling back to "
                               "linear: library was not found"));
    }
    // Equal rates never need the library.
    EXPECT_EQ(resample_with_soxr(x, 16000, 16000, options), x);
    EXPECT_THAT([&] { resample_with_soxr(x, 0, 16000, options); },
                ThrowsMessage<std::runtime_error>("soxr resampling requires positive sample rates"));

    SoxrLibrary fake;
    fake.soxr_oneshot = &FakeSoxr::oneshot;
    fake.soxr_quality_spec = &FakeSoxr::quality;
    ScopedSoxrLibraryOverride with_fake(fake);
    struct Case {
        std::string error;
        std::size_t consume_short, produce;
        int32_t explicit_specs;
        std::string reason;
    };
    // The first case asks for explicit specs while only two symbols are set. The others make the
    // call report an error, leave input unconsumed, or produce nothing.
    const std::vector<Case> failures = {
        {"", 0, 10, 1, "required symbols were not resolved"},
        {"boom", 0, 10, 0, "boom"},
        {"", 3, 10, 0, "input was not fully consumed"},
        {"", 0, 0, 0, "no output samples were produced"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.reason);
        FakeSoxr::error = c.error;
        FakeSoxr::consume_short = c.consume_short;
        FakeSoxr::produce = c.produce;
        options.explicit_specs = c.explicit_specs;
        LogCapture log;
        // Each failure yields no value and logs its reason after the fallback label.
        EXPECT_FALSE(resample_with_soxr(x, 48000, 16000, options).has_value());
        EXPECT_THAT(log.text(), testing::HasSubstr("falling back to linear: " + c.reason));
    }

    // Short output is padded to exactly ceil(n * to / from) with policy 2, kept with policy 0.
    FakeSoxr::error.clear();
    FakeSoxr::consume_short = 0;
    FakeSoxr::produce = 7;
    options.explicit_specs = 0;
    // ceil(30 * 16000 / 48000) = 10 samples are expected. Only 7 were produced, so 3 zeros follow.
    options.length_policy = 2;
    const auto padded = resample_with_soxr(x, 48000, 16000, options);
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(*padded, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.0f, 0.0f, 0.0f}));
    options.length_policy = 0;
    EXPECT_EQ(resample_with_soxr(x, 48000, 16000, options)->size(), 7u);
    // With policy 1 and 5 extra output samples allowed, 12 produced samples come back as the
    // expected 10.
    FakeSoxr::produce = 12;
    options.extra_output_samples = 5;
    options.length_policy = 1;
    EXPECT_EQ(resample_with_soxr(x, 48000, 16000, options)->size(), 10u);
    EXPECT_EQ(expected_resample_length(30, 48000, 16000), 10u);
    // 31 * 16000 / 48000 = 10.33, which rounds up to 11.
    EXPECT_EQ(expected_resample_length(31, 48000, 16000), 11u);
}

TEST(SoxrResample, LibraryLookupByName) {
    // An unknown library name yields a null handle rather than an exception.
    EXPECT_EQ(load_first_library({"libkorvel-no-such-library.so"}), nullptr);
    SoxrLibrary partial;
    // An empty library passes the check without explicit specs and fails it with them, matching
    // the first failure case above.
    EXPECT_TRUE(soxr_symbols_ready(partial, 0));
    EXPECT_FALSE(soxr_symbols_ready(partial, 1));
}

}  // namespace
}  // namespace engine::audio
