/*
 * Tests the WAV writer's byte layout for 16-bit, 24-bit and float32 output, its clamping,
 * rounding, dither and peak limiter, and that failed writes leave the target as it was. Files are
 * written into a TempDir and then either read back raw with read_file and checked at fixed byte
 * offsets through le16/le32, or decoded again with read_wav_file. with_format gives default
 * options with only the sample format changed.
 */
#include "audio/wav_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "audio/wav_fixture.h"
#include "audio/wav_reader.h"

namespace engine::audio {
namespace {

using testing::ThrowsMessage;
namespace fs = std::filesystem;

// Reads little-endian values at a byte offset. The top byte goes through uint32_t, so shifting it
// by 24 cannot overflow int.
uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
           (static_cast<uint8_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}
uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
// Reads 16-bit sample number index from the data of a file with a plain 44-byte header.
int16_t pcm16_at(const std::string& b, std::size_t index) { return static_cast<int16_t>(le16(b, 44 + 2 * index)); }

WavWriteOptions with_format(WavSampleFormat format) {
    WavWriteOptions o;
    o.format = format;
    return o;
}

TEST(WavWriter, Pcm16HeaderLayout) {
    testwav::TempDir dir;
    const auto path = dir.path / "silence.wav";
    write_wav_file_pcm16(path, 16000, 1, std::vector<float>(16000, 0.0f));
    const std::string b = testwav::read_file(path);
    // 16000 mono 16-bit samples give 32000 data bytes after a 44-byte header, 32044 in all; the
    // RIFF size is that minus 8, 32036.
    ASSERT_EQ(b.size(), 32044u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(b, 4), 32036u);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(le16(b, 20), 1);
    EXPECT_EQ(le16(b, 22), 1);
    EXPECT_EQ(le32(b, 24), 16000u);
    // The byte rate is 16000 x 2 bytes per frame = 32000, with a block align of 2.
    EXPECT_EQ(le32(b, 28), 32000u);
    EXPECT_EQ(le16(b, 32), 2);
    EXPECT_EQ(le16(b, 34), 16);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(le32(b, 40), 32000u);
}

TEST(WavWriter, Float32HeaderLayoutAndValues) {
    testwav::TempDir dir;
    const auto path = dir.path / "f.wav";
    const std::vector<float> samples = {1.5f, -0.25f, 2.0f, -3.0f, 0.75f, 0.0f};
    write_wav_file(path, 8000, 2, samples, with_format(WavSampleFormat::float32));
    const std::string b = testwav::read_file(path);
    // The float header is longer: an 18-byte fmt with cbSize 0, then a 4-byte fact chunk holding
    // the frame count, 6 samples / 2 channels = 3. That gives 12 + 26 + 12 + 8 + 24 data bytes =
    // 82.
    ASSERT_EQ(b.size(), 82u);
    EXPECT_EQ(le32(b, 4), 74u);
    EXPECT_EQ(le32(b, 16), 18u);
    EXPECT_EQ(le16(b, 20), 3);
    EXPECT_EQ(le16(b, 34), 32);
    EXPECT_EQ(le16(b, 36), 0);
    EXPECT_EQ(b.substr(38, 4), "fact");
    EXPECT_EQ(le32(b, 42), 4u);
    EXPECT_EQ(le32(b, 46), 3u);
    EXPECT_EQ(b.substr(50, 4), "data");
    EXPECT_EQ(le32(b, 54), 24u);
    // Values are kept as they are, beyond full scale too.
    EXPECT_EQ(read_wav_file(path).samples, samples);
}

TEST(WavWriter, PcmClampingAndRounding) {
    testwav::TempDir dir;
    const auto p16 = dir.path / "a.wav";
    write_wav_file_pcm16(p16, 8000, 1, {1.0f, -1.0f, 1.5f, -2.0f, 0.5f});
    const std::string b = testwav::read_file(p16);
    // Full scale maps to ±32767, so -1 and -2 both land on -32767, never on -32768.
    const std::vector<int16_t> expected = {32767, -32767, 32767, -32767, 16384};  // 16383.5 ties to even
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pcm16_at(b, i), expected[i]) << i;

    const auto p24 = dir.path / "b.wav";
    write_wav_file(p24, 8000, 1, {-1.0f, 1.0f, 0.25f}, with_format(WavSampleFormat::pcm24));
    const std::string c = testwav::read_file(p24);
    ASSERT_EQ(c.size(), 44u + 9u);  // no pad byte after the odd data chunk
    // Three 3-byte samples give 9 data bytes, so the RIFF size is 36 + 9 = 45.
    EXPECT_EQ(le32(c, 4), 36u + 9u);
    // -1.0 is written as -8388607, the same three bytes write_u24_le gives in FormatHelpers, so
    // 24-bit output clamps symmetrically too.
    EXPECT_EQ(c.substr(44, 6), std::string("\x01\x00\x80\xFF\xFF\x7F", 6));
    // Round trips within one step of the format.
    const auto back = read_wav_file(p24).samples;
    // The tolerance is one step of the writer's 8388607 scale.
    EXPECT_NEAR(back[2], 0.25f, 1.0f / 8388607);
}

TEST(WavWriter, DitherIsSeededAndTriangular) {
    testwav::TempDir dir;
    std::vector<float> ramp(4000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.3f * std::sin(0.01f * static_cast<float>(i));
    auto write = [&](const std::string& name, int32_t dither, uint64_t seed) {
        WavWriteOptions o;
        o.dither = dither;
        o.dither_seed = seed;
        write_wav_file(dir.path / name, 16000, 1, ramp, o);
        return testwav::read_file(dir.path / name);
    };
    // plain is undithered. a, b and c use dither 1 with seeds 0, 0 and a fixed constant, and the
    // test requires all three to give identical bytes, while seed 12345 must differ.
    const std::string plain = write("plain.wav", 0, 0);
    const std::string a = write("a.wav", 1, 0);
    EXPECT_EQ(write("b.wav", 1, 0), a);
    EXPECT_EQ(write("c.wav", 1, 0x9e3779b97f4a7c15ULL), a);
    EXPECT_NE(write("d.wav", 1, 12345), a);
    EXPECT_NE(a, plain);
    // Dither may move each 16-bit sample by at most one step from its undithered value.
    for (std::size_t i = 0; i < ramp.size(); ++i) EXPECT_LE(std::abs(pcm16_at(a, i) - pcm16_at(plain, i)), 1) << i;

    uint64_t state = 7;
    double sum = 0.0;
    for (int i = 0; i < 10000; ++i) {
        // splitmix_uniform must stay in [0, 1) and tpdf_dither_sample in (-1, 1), and both advance
        // the shared state. A mean over 10000 draws that lies within 0.02 of zero shows the noise
        // is centred.
        const float u = splitmix_uniform(state);
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        const float t = tpdf_dither_sample(state);
        ASSERT_GT(t, -1.0f);
        ASSERT_LT(t, 1.0f);
        sum += t;
    }
    EXPECT_NEAR(sum / 10000, 0.0, 0.02);
}

TEST(WavWriter, LimiterKeepsEveryFrameUnderTheCeiling) {
    std::vector<float> constant(2 * 1000, 1.0f);
    LimiterParams half;
    half.ceiling = 0.5f;
    // Holding a constant 1.0 to 0.5 needs 20·log10(1/0.5) ≈ 6.0206 dB, and the limiter returns
    // that as its reduction.
    EXPECT_NEAR(apply_peak_limiter(constant, 2, 16000, half), 6.0206f, 1e-3f);
    for (float v : constant) EXPECT_FLOAT_EQ(v, 0.5f);

    std::vector<float> quiet = {0.1f, -0.2f, 0.3f};
    // Peaks already under the default ceiling are left as they are and report 0 dB.
    EXPECT_EQ(apply_peak_limiter(quiet, 1, 16000, LimiterParams{}), 0.0f);
    EXPECT_EQ(quiet, (std::vector<float>{0.1f, -0.2f, 0.3f}));

    // A single spike: the spike meets the ceiling, its neighbours are eased down.
    std::vector<float> spike(400, 0.4f);
    spike[200] = 2.0f;
    const float reduction = apply_peak_limiter(spike, 1, 16000, LimiterParams{});
    // The default ceiling is 0.995, the bound checked below, so a 2.0 spike needs
    // 20·log10(2/0.995) ≈ 6.06 dB.
    EXPECT_NEAR(reduction, -20.0f * std::log10(0.995f / 2.0f), 1e-3f);
    for (float v : spike) EXPECT_LE(v, 0.995f + 1e-6f);
    // The sample just before the spike is lowered too, while the far start stays untouched.
    EXPECT_LT(spike[199], 0.4f);
    EXPECT_FLOAT_EQ(spike[0], 0.4f);

    std::vector<float> any = {1.0f, 1.0f, 1.0f};
    EXPECT_THAT([&] { apply_peak_limiter(any, 0, 16000, LimiterParams{}); },
                ThrowsMessage<std::runtime_error>("limiter channel count must be positive"));
    EXPECT_THAT([&] { apply_peak_limiter(any, 1, 0, LimiterParams{}); },
                ThrowsMessage<std::runtime_error>("limiter sample rate must be positive"));
    EXPECT_THAT(
        [&] {
            // A NaN ceiling must be refused like a non-positive one.
            apply_peak_limiter(any, 1, 16000, LimiterParams{std::nanf(""), 0.005});
        },
        ThrowsMessage<std::runtime_error>("limiter ceiling must be positive"));
    // Three samples cannot be split evenly into two channels.
    EXPECT_THAT([&] { apply_peak_limiter(any, 2, 16000, LimiterParams{}); },
                ThrowsMessage<std::runtime_error>("limiter sample count must be divisible by channel count"));

    // Through the writer the limiter works on a copy.
    testwav::TempDir dir;
    WavWriteOptions o = with_format(WavSampleFormat::float32);
    o.limiter = 1;
    const std::vector<float> loud(100, 2.0f);
    write_wav_file(dir.path / "l.wav", 16000, 1, loud, o);
    // The caller's vector is unchanged after the write, yet the file holds the limited 0.995.
    EXPECT_EQ(loud, std::vector<float>(100, 2.0f));
    for (float v : read_wav_file(dir.path / "l.wav").samples) EXPECT_FLOAT_EQ(v, 0.995f);
}

// Bad arguments and failed writes leave an existing file as it was and no
// temporary file behind.
TEST(WavWriter, FailuresNeverDamageTheTarget) {
    testwav::TempDir dir;
    const auto path = dir.path / "keep.wav";
    write_wav_file_pcm16(path, 16000, 1, {0.5f, -0.5f});
    const std::string before = testwav::read_file(path);
    struct Case {
        const char* name;
        int32_t rate;
        int32_t channels;
        std::vector<float> samples;
        int32_t format;
        std::string message;
    };
    // Each bad argument must throw while keep.wav stays as it was. The byte rate case is
    // 2000000000 Hz x 2 channels x 2 bytes = 8000000000, past what 32 bits hold.
    const std::vector<Case> cases = {
        {"rate", 0, 1, {0.1f}, 0, "sample rate must be positive"},
        {"channels", 16000, 0, {0.1f}, 0, "channel count must be positive"},
        {"ragged", 16000, 2, {0.1f}, 0, "audio sample count must be divisible by channel count"},
        {"format", 16000, 1, {0.1f}, 7, "unknown WAV sample format"},
        {"too many channels", 16000, 40000, {}, 0, "channel count does not fit the WAV header (40000)"},
        {"byte rate", 2000000000, 2, {}, 0, "WAV byte rate does not fit the header (8000000000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WavWriteOptions o;
        // Format value 7 is cast in as a WavSampleFormat the writer rejects as unknown.
        o.format = static_cast<WavSampleFormat>(c.format);
        EXPECT_THAT([&] { write_wav_file(path, c.rate, c.channels, c.samples, o); },
                    ThrowsMessage<std::runtime_error>(c.message));
        EXPECT_EQ(testwav::read_file(path), before);
    }

    // A folder or FIFO at the target is never replaced by a file.
    const auto blocked = dir.path / "blocked.wav";
    fs::create_directory(blocked);
    EXPECT_THAT([&] { write_wav_file_pcm16(blocked, 16000, 1, {0.1f}); },
                ThrowsMessage<std::runtime_error>("WAV output is not a regular file: " + blocked.string()));
    const auto fifo = dir.path / "fifo.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_THAT([&] { write_wav_file_pcm16(fifo, 16000, 1, {0.1f}); },
                ThrowsMessage<std::runtime_error>("WAV output is not a regular file: " + fifo.string()));
    // The FIFO must still exist, as a FIFO, after the refused write.
    EXPECT_TRUE(fs::is_fifo(fifo));
    // Nor is a file written through a link.
    const auto link = dir.path / "link.wav";
    fs::create_symlink(path, link);
    EXPECT_THAT([&] { write_wav_file_pcm16(link, 16000, 1, {0.1f}); },
                ThrowsMessage<std::runtime_error>("WAV output is a symbolic link: " + link.string()));
    EXPECT_TRUE(fs::is_symlink(link));
    // Refusing the link also leaves the file it points to unchanged.
    EXPECT_EQ(testwav::read_file(path), before);
    const auto missing_dir = dir.path / "no" / "such.wav";
    // The system's error text follows the path in the message.
    EXPECT_THAT([&] { write_wav_file_pcm16(missing_dir, 16000, 1, {0.1f}); },
                ThrowsMessage<std::runtime_error>("could not open WAV output: " + missing_dir.string() +
                                                  ": No such file or directory"));
    // Counting the directory's entries catches any temporary file a failed write left behind.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 4u);  // keep.wav, the directory, the FIFO and the link, no leftovers

    // Overwriting replaces the content as a whole.
    write_wav_file_pcm16(path, 8000, 1, {0.25f});
    // The new rate shows that the old file was replaced.
    EXPECT_EQ(read_wav_file(path).sample_rate, 8000);
}

TEST(WavWriter, FormatHelpers) {
    EXPECT_EQ(wav_bits_per_sample(WavSampleFormat::pcm24), 24);
    EXPECT_STREQ(wav_sample_format_name(WavSampleFormat::float32), "float32");
    // Format value 3 is not a known format, so it throws.
    EXPECT_THAT([] { wav_bits_per_sample(static_cast<WavSampleFormat>(3)); },
                ThrowsMessage<std::runtime_error>("unknown WAV sample format"));
    std::ostringstream out;
    // -8388607 is encoded little-endian in exactly three bytes.
    write_u24_le(out, -8388607);
    EXPECT_EQ(out.str(), std::string("\x01\x00\x80", 3));
}

}  // namespace
}  // namespace engine::audio
