/*
 * Tests the WAV reader through its memory, file and stream entry points: exact decoding of each
 * supported encoding, agreement with sox, tolerated chunk layouts, exact error text for malformed
 * or foreign files, refusal of non-finite floats, and the encoding names used in messages. Most
 * inputs are built in memory with RiffBuilder and passed to read_bytes. The file and stream tests
 * write or wrap the same bytes so that the three readers can be compared sample for sample.
 */
#include "audio/wav_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "audio/wav_fixture.h"

namespace engine::audio {
namespace {

using testing::ThrowsMessage;
using testwav::bytes;
using testwav::RiffBuilder;
using namespace std::string_literals;

// Reads from the string's own bytes, so every malformed case runs without touching disk.
AudioBuffer read_bytes(const std::string& b) { return read_wav_memory(b.data(), b.size()); }

// Every unsupported-format message ends with this conversion suggestion, and the cases compare
// against it verbatim.
const std::string kHint = "`ffmpeg -i input -ac 1 -ar 44100 -c:a pcm_s16le output.wav`";

TEST(WavReader, DecodesEveryEncodingExactly) {
    struct Case {
        const char* name;
        std::string fmt;
        std::string data;
        std::vector<float> expected;
    };
    const double d = 0.1;
    std::string f32(8, '\0'), f64(8, '\0');
    const float floats[2] = {1.5f, -0.25f};
    std::memcpy(f32.data(), floats, 8);
    // The float payloads are copied from host values, so they carry the host's byte order.
    std::memcpy(f64.data(), &d, 8);
    // Integer PCM expectations divide by 2^(bits-1), so the lowest code reads as exactly -1 and
    // the highest as one step short of 1, for example 32767/32768 at 16 bits. The float64 case
    // expects 0.1 narrowed to float.
    const std::vector<Case> cases = {
        {"pcm8", testwav::fmt_payload(1, 1, 8000, 8), bytes({0x80, 0x00, 0xFF}), {0.0f, -1.0f, 0.9921875f}},
        {"pcm16", testwav::fmt_payload(1, 2, 8000, 16), bytes({0x00, 0x80, 0xFF, 0x7F}), {-1.0f, 32767.0f / 32768.0f}},
        {"pcm24",
         testwav::fmt_payload(1, 1, 8000, 24),
         bytes({0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}),
         {-1.0f, 8388607.0f / 8388608.0f}},
        {"pcm32",
         testwav::fmt_payload(1, 1, 8000, 32),
         bytes({0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}),
         {-1.0f, 0.5f}},
        {"float32", testwav::fmt_payload(3, 1, 8000, 32), f32, {1.5f, -0.25f}},
        {"float64", testwav::fmt_payload(3, 1, 8000, 64), f64, {static_cast<float>(0.1)}},
        {"alaw",
         testwav::fmt_payload(6, 1, 8000, 8),
         bytes({0xD5, 0x55, 0xAA}),
         {8.0f / 32768, -8.0f / 32768, 32256.0f / 32768}},
        {"mulaw", testwav::fmt_payload(7, 1, 8000, 8), bytes({0xFF, 0x00, 0x7F}), {0.0f, -32124.0f / 32768, 0.0f}},
        {"extensible pcm16",
         testwav::extensible_payload(1, 2, 8000, 16),
         bytes({0x00, 0x80, 0xFF, 0x7F}),
         {-1.0f, 32767.0f / 32768.0f}},
        {"extensible float", testwav::extensible_payload(3, 1, 8000, 32), f32, {1.5f, -0.25f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case shares one RIFF layout, fmt then data, so only the fmt body and the data
        // bytes vary.
        const AudioBuffer a = read_bytes(RiffBuilder().chunk("fmt ", c.fmt).data(c.data).bytes());
        EXPECT_EQ(a.sample_rate, 8000);
        // EXPECT_EQ on float vectors demands bit-exact samples, not approximate ones.
        EXPECT_EQ(a.samples, c.expected);
    }
}

// Files of every encoding made by sox from one signal decode to what sox itself
// reads back from them as 32-bit float.
TEST(WavReader, AgreesWithSoxForEveryEncoding) {
    // The test shells out to sox both to encode and to decode, so it is skipped rather than failed
    // where sox is absent.
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    testwav::TempDir dir;
    // 3 channels make sox write the extensible header for every encoding.
    std::vector<float> source(3 * 200);
    // An amplitude of 0.9 keeps the sine inside full scale, so no encoding has to clip it.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = 0.9f * std::sin(0.05f * static_cast<float>(i));
    std::string payload(source.size() * 4, '\0');
    std::memcpy(payload.data(), source.data(), payload.size());
    const auto src = dir.path / "source.wav";
    // The source is float32 (tag 3) with 3 channels at 16000 Hz, 200 frames in all.
    testwav::write_file(src, RiffBuilder().fmt(3, 3, 16000, 32).data(payload).bytes());

    // These are the eight encodings of DecodesEveryEncodingExactly, this time written by sox.
    const std::vector<std::string> encodings = {
        "-e unsigned-integer -b 8", "-e signed-integer -b 16", "-e signed-integer -b 24", "-e signed-integer -b 32",
        "-e floating-point -b 32",  "-e floating-point -b 64", "-e a-law -b 8",           "-e u-law -b 8"};
    for (const auto& encoding : encodings) {
        SCOPED_TRACE(encoding);
        // Both files are overwritten on each pass of the loop.
        const auto encoded = dir.path / "encoded.wav";
        const auto decoded = dir.path / "decoded.wav";
        // -D turns off sox's dither, so each conversion is deterministic and sox's own read-back
        // is a fixed reference.
        const std::string make = "sox -D " + src.string() + " " + encoding + " " + encoded.string() + " 2>/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
        const std::string back =
            "sox -D " + encoded.string() + " -e floating-point -b 32 " + decoded.string() + " 2>/dev/null";
        ASSERT_EQ(std::system(back.c_str()), 0);
        const AudioBuffer ours = read_wav_file(encoded);
        // The float32 file sox decodes is also read by our reader, whose float32 decoding
        // DecodesEveryEncodingExactly checks exactly.
        const AudioBuffer theirs = read_wav_file(decoded);
        EXPECT_EQ(ours.channels, 3);
        EXPECT_EQ(ours.sample_rate, 16000);
        ASSERT_EQ(ours.samples.size(), source.size());
        // ASSERT stops at the first differing sample, and the streamed index names it.
        for (std::size_t i = 0; i < source.size(); ++i) ASSERT_NEAR(ours.samples[i], theirs.samples[i], 1e-6f) << i;
    }
}

TEST(WavReader, ChunkLayoutVariants) {
    const std::string fmt16 = testwav::fmt_payload(1, 1, 16000, 16);
    // Each layout variant must still read the same two 16-bit samples, -1 and 32767/32768,
    // whatever chunks surround them.
    const std::vector<float> two = {-1.0f, 32767.0f / 32768.0f};
    const std::string pcm = bytes({0x00, 0x80, 0xFF, 0x7F});
    // data before fmt
    EXPECT_EQ(read_bytes(RiffBuilder().data(pcm).chunk("fmt ", fmt16).bytes()).samples, two);
    // an odd unknown chunk with its pad byte before the data
    EXPECT_EQ(read_bytes(RiffBuilder().chunk("fmt ", fmt16).chunk("LIST", "abc").data(pcm).bytes()).samples, two);
    // a final odd chunk without its pad byte
    EXPECT_EQ(read_bytes(RiffBuilder().chunk("fmt ", fmt16).data(pcm).chunk("junk", "abc", false).bytes()).samples,
              two);
    // a longer fmt chunk is skipped to its end
    EXPECT_EQ(read_bytes(RiffBuilder().chunk("fmt ", fmt16 + "xyzw").data(pcm).bytes()).samples, two);
    // a trailing partial 16-bit value is ignored
    EXPECT_EQ(read_bytes(RiffBuilder().chunk("fmt ", fmt16).data(pcm + "\x01").bytes()).samples, two);
}

TEST(WavReader, MalformedFilesGetClearMessages) {
    const std::string fmt16 = testwav::fmt_payload(1, 1, 16000, 16);
    // A name for SCOPED_TRACE, the whole file as bytes, and the exact message read_bytes must
    // throw.
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
    // The chunk_with_size cases declare more than they hold. 1000 or 0xFFFFFFF0 data bytes over
    // four present must report a failed read, and an oversized unknown chunk must fail on the seek
    // past it. The cut cases stop inside a field: two bytes of a chunk id count as an incomplete
    // file, a data id with one size byte as a failed scalar read, and a 40-byte extensible fmt cut
    // at 30 bytes leaves 4 of the 14 GUID bytes.
    const std::vector<Case> cases = {
        {"short", "RIFF\x01", "invalid WAV RIFF header"},
        {"garbage", "hello world, not audio", "invalid WAV RIFF header"},
        {"no fmt", RiffBuilder().data("ab").bytes(), "incomplete WAV file"},
        {"no data", RiffBuilder().chunk("fmt ", fmt16).bytes(), "incomplete WAV file"},
        {"zero channels", RiffBuilder().fmt(1, 0, 16000, 16).data("ab").bytes(),
         "malformed WAV fmt chunk (channel count is 0)"},
        {"zero rate", RiffBuilder().fmt(1, 1, 0, 16).data("ab").bytes(), "malformed WAV fmt chunk (sample rate is 0)"},
        {"truncated data", RiffBuilder().chunk("fmt ", fmt16).chunk_with_size("data", 1000, "abcd").bytes(),
         "failed to read WAV data chunk"},
        {"gigabytes claimed", RiffBuilder().chunk("fmt ", fmt16).chunk_with_size("data", 0xFFFFFFF0u, "abcd").bytes(),
         "failed to read WAV data chunk"},
        {"unknown chunk past the end",
         RiffBuilder().chunk("fmt ", fmt16).chunk_with_size("LIST", 0x7FFFFFF0u, "ab").bytes(),
         "failed to seek inside WAV file"},
        {"truncated size field", RiffBuilder().chunk("fmt ", fmt16).bytes() + "da", "incomplete WAV file"},
        {"size field cut", RiffBuilder().chunk("fmt ", fmt16).bytes() + "data\x01", "failed to read WAV scalar"},
        {"short fmt", RiffBuilder().chunk("fmt ", fmt16.substr(0, 14)).bytes(),
         "malformed WAV fmt chunk (needs 16 bytes, got 14)"},
        {"fmt cut", RiffBuilder().chunk_with_size("fmt ", 16, fmt16.substr(0, 6)).bytes(), "failed to read WAV scalar"},
        {"short extensible", RiffBuilder().chunk("fmt ", testwav::fmt_payload(0xFFFE, 1, 16000, 16) + "ab").bytes(),
         "malformed WAVEFORMATEXTENSIBLE fmt chunk (needs 40 bytes, got 18)"},
        {"small cbSize", RiffBuilder().chunk("fmt ", testwav::extensible_payload(1, 1, 16000, 16, 10)).bytes(),
         "malformed WAVEFORMATEXTENSIBLE fmt chunk (cbSize 10, needs at least 22)"},
        {"foreign GUID",
         RiffBuilder()
             .chunk("fmt ", testwav::extensible_payload(1, 1, 16000, 16, 22, std::string(14, 'x')))
             .data("ab")
             .bytes(),
         "unsupported WAV encoding (extensible SubFormat is not a KSDATAFORMAT_SUBTYPE_* GUID); convert with " + kHint},
        {"cut GUID",
         RiffBuilder().chunk_with_size("fmt ", 40, testwav::extensible_payload(1, 1, 16000, 16).substr(0, 30)).bytes(),
         "truncated WAVEFORMATEXTENSIBLE SubFormat GUID"},
        {"adpcm", RiffBuilder().fmt(2, 1, 16000, 4).data("ab").bytes(),
         "unsupported WAV encoding (format tag 2, 4-bit); supported: PCM 8/16/24/32-bit, float 32/64-bit, A-law and "
         "mu-law. Convert with " +
             kHint},
        {"pcm12", RiffBuilder().fmt(1, 1, 16000, 12).data("ab").bytes(),
         "unsupported WAV encoding (PCM, 12-bit); supported: PCM 8/16/24/32-bit, float 32/64-bit, A-law and mu-law. "
         "Convert with " +
             kHint},
        {"pcm24 ragged", RiffBuilder().fmt(1, 1, 16000, 24).data("abcd").bytes(), "malformed PCM24 WAV data chunk"},
        {"pcm32 ragged", RiffBuilder().fmt(1, 1, 16000, 32).data("abcdef").bytes(), "malformed PCM32 WAV data chunk"},
        {"float64 ragged", RiffBuilder().fmt(3, 1, 16000, 64).data(std::string(12, '\0')).bytes(),
         "malformed float64 WAV data chunk"},
        // Converted to 16 kHz, a 1 Hz file would grow sixteen thousandfold.
        {"1 Hz", RiffBuilder().fmt(1, 1, 1, 8).data(std::string(64, '\x80')).bytes(),
         "unsupported WAV sample rate: 1 Hz is outside the supported sample rates (1000 to 1536000 Hz)"},
        {"999 Hz", RiffBuilder().fmt(1, 1, 999, 16).data("ab").bytes(),
         "unsupported WAV sample rate: 999 Hz is outside the supported sample rates (1000 to 1536000 Hz)"},
        {"above the range", RiffBuilder().fmt(1, 1, 1536001, 16).data("ab").bytes(),
         "unsupported WAV sample rate: 1536001 Hz is outside the supported sample rates (1000 to 1536000 Hz)"},
        {"above int32", RiffBuilder().fmt(1, 1, 0xFFFFFFFFu, 16).data("ab").bytes(),
         "unsupported WAV sample rate: 4294967295 Hz is outside the supported sample rates (1000 to 1536000 Hz)"},
    };
    // The ragged cases hold byte counts that are not multiples of the sample size: 4 at 24-bit, 6
    // at 32-bit, 12 at 64-bit. The rate cases sit just outside 1000 to 1536000 Hz, and 0xFFFFFFFF
    // must print unsigned as 4294967295.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT([&] { read_bytes(c.file); }, ThrowsMessage<std::runtime_error>(c.message));
    }
    // A 16-bit data chunk of 5 bytes gives 2 samples. Unlike the ragged 24-bit, 32-bit and float64
    // cases, a trailing partial 16-bit value is dropped rather than refused.
    EXPECT_EQ(read_bytes(RiffBuilder().fmt(1, 1, 16000, 16).data(std::string(5, '\0')).bytes()).samples.size(), 2u);
    // A data chunk of no bytes: the file is complete, and empty.
    const AudioBuffer empty = read_bytes(RiffBuilder().fmt(1, 1, 16000, 16).data("").bytes());
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_EQ(empty.sample_rate, 16000);
    EXPECT_THAT(
        [] {
            // A stored 1 Hz file from the source tree must fail the same rate check as the one
            // built in memory.
            read_wav_file(std::filesystem::path(KORVEL_SOURCE_DIR) /
                          "fuzz/regressions/wav_reader_fuzz/wav-rate-1hz.wav");
        },
        ThrowsMessage<std::runtime_error>(
            "unsupported WAV sample rate: 1 Hz is outside the supported sample rates (1000 to 1536000 Hz)"));
    // Both ends of the range are accepted, so the bounds are inclusive.
    for (const uint32_t rate : {1000u, 1536000u}) {
        EXPECT_EQ(read_bytes(RiffBuilder().fmt(1, 1, rate, 16).data("ab").bytes()).sample_rate,
                  static_cast<int32_t>(rate));
    }
}

TEST(WavReader, RecognisesOtherContainers) {
    // The s suffix keeps the embedded NUL bytes that a plain literal would end at. Each header is
    // at least 8 bytes long, as is the RIFF array given to the same function below.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"fLaC\0\0\0\""s, "FLAC"},
        {"OggS\0\2\0\0"s, "Ogg (Vorbis/Opus)"},
        {"ID3\4\0\0\0\0"s, "MP3"},
        {"\xFF\xFB\x90\x64\0\0\0\0"s, "MP3"},
        {"\0\0\0\x20"
         "ftypM4A "s,
         "MP4/M4A (AAC or ALAC)"},
        {"FORM\0\0\0\0AIFF"s, "AIFF"},
        {"RF64\xFF\xFF\xFF\xFFWAVE"s, "RF64"},
        {"caff\0\1\0\0"s, "CAF"},
        {"\x1A\x45\xDF\xA3\0\0\0\0"s, "Matroska/WebM"},
    };
    for (const auto& [header, name] : cases) {
        SCOPED_TRACE(name);
        const std::string file(header.data(), header.size());
        // read_bytes must name the container in its error, and detect_non_wav_container must
        // return that same name on its own.
        EXPECT_THAT([&] { read_bytes(file); }, ThrowsMessage<std::runtime_error>(
                                                   "input is " + name + ", not WAV; convert it first, e.g. " + kHint));
        // The null check comes first because building a std::string from a null pointer is
        // undefined.
        ASSERT_NE(detect_non_wav_container(reinterpret_cast<const unsigned char*>(file.data())), nullptr);
        EXPECT_EQ(std::string(detect_non_wav_container(reinterpret_cast<const unsigned char*>(file.data()))), name);
    }
    // A RIFF start is not a foreign container, so the function returns null for it.
    const unsigned char riff[8] = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    EXPECT_EQ(detect_non_wav_container(riff), nullptr);
}

// A stream buffer that cannot seek, like a pipe.
class PipeBuffer : public std::streambuf {
public:
    // Only the get area is set and seekoff/seekpos are not overridden, so std::streambuf's
    // defaults report every seek as failed and the reader has to get through the stream without
    // seeking.
    explicit PipeBuffer(std::string data) : data_(std::move(data)) {
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

private:
    // Holds the bytes that setg points into, for as long as the buffer lives.
    std::string data_;
};

TEST(WavReader, FileMemoryAndUnseekableStreamsAgree) {
    testwav::TempDir dir;
    // The odd LIST chunk brings a pad byte that the unseekable reader must step over. The data
    // holds two stereo frames, in which 16384 and -16384 read as 0.5 and -0.5.
    const std::string file = RiffBuilder()
                                 .fmt(1, 2, 22050, 16)
                                 .chunk("LIST", "odd")
                                 .data(bytes({0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x00, 0xC0}))
                                 .bytes();
    testwav::write_file(dir.path / "a.wav", file);
    const AudioBuffer from_file = read_wav_file(dir.path / "a.wav");
    const AudioBuffer from_memory = read_bytes(file);
    PipeBuffer pipe(file);
    std::istream stream(&pipe);
    // All three entry points must yield identical samples for the same bytes.
    const AudioBuffer from_pipe = read_wav_stream(stream);
    EXPECT_EQ(from_file.channels, 2);
    EXPECT_EQ(from_file.sample_rate, 22050);
    EXPECT_EQ(from_file.samples, (std::vector<float>{-1.0f, 32767.0f / 32768, 0.5f, -0.5f}));
    EXPECT_EQ(from_memory.samples, from_file.samples);
    EXPECT_EQ(from_pipe.samples, from_file.samples);

    // The file-open error must name the path it tried.
    const std::string missing = (dir.path / "missing.wav").string();
    EXPECT_THAT([&] { read_wav_file(missing); },
                ThrowsMessage<std::runtime_error>("could not open WAV input: " + missing));
    std::istringstream failed;
    // A stream that is already failed is refused with the open error, which here carries no path.
    failed.setstate(std::ios::failbit);
    EXPECT_THAT([&] { read_wav_stream(failed); }, ThrowsMessage<std::runtime_error>("could not open WAV input"));
}

TEST(WavReader, RefusesNonFiniteFloatSamples) {
    // A float64 value beyond the float range becomes infinite; the extensible
    // float form is checked like the plain one. PCM cannot hold such values.
    const double wide[2] = {0.5, -1e300};
    std::string wide_bytes(sizeof(wide), '\0');
    std::memcpy(wide_bytes.data(), wide, sizeof(wide));
    // Sample indices count interleaved samples from 0, so -1e300 is sample 1 here.
    EXPECT_THAT([&] { read_bytes(RiffBuilder().fmt(3, 1, 16000, 64).data(wide_bytes).bytes()); },
                ThrowsMessage<std::runtime_error>("WAV input: sample 1 is not finite (-inf)"));

    const float narrow[4] = {0.5f, 0.25f, -0.25f, std::nanf("")};
    std::string narrow_bytes(sizeof(narrow), '\0');
    std::memcpy(narrow_bytes.data(), narrow, sizeof(narrow));
    const std::string extensible =
        RiffBuilder().chunk("fmt ", testwav::extensible_payload(3, 2, 16000, 32)).data(narrow_bytes).bytes();
    // With two channels, the NaN is sample 3, the second channel of the second frame.
    EXPECT_THAT([&] { read_bytes(extensible); },
                ThrowsMessage<std::runtime_error>("WAV input: sample 3 is not finite (NaN)"));
}

TEST(WavReader, EncodingNames) {
    EXPECT_EQ(describe_wav_encoding(1, 16), "PCM, 16-bit");
    EXPECT_EQ(describe_wav_encoding(3, 64), "IEEE float, 64-bit");
    EXPECT_EQ(describe_wav_encoding(6, 8), "A-law, 8-bit");
    EXPECT_EQ(describe_wav_encoding(7, 8), "mu-law, 8-bit");
    EXPECT_EQ(describe_wav_encoding(0xFFFE, 24), "extensible, 24-bit");
    // An unknown tag falls back to its number, and a 0-bit width is printed as given.
    EXPECT_EQ(describe_wav_encoding(85, 0), "format tag 85, 0-bit");
}

}  // namespace
}  // namespace engine::audio
