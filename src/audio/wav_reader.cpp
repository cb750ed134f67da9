/*
 * Decodes RIFF/WAVE input from a file, a stream or a memory block into an AudioBuffer of floats.
 * All three entry points end in read_wav, which checks the RIFF header, walks the chunks, keeps
 * the last fmt and data chunks, and decodes the data only once the walk ends. On seekable streams,
 * remaining_bytes bounds every skip and data read before it happens; other streams are read and
 * dropped, and their data arrives in pieces. read_wav_memory wraps the caller's bytes in
 * ReadOnlyMemoryStreamBuffer so memory input gets seeking too.
 */
#include "audio/wav_reader.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string_view>
#include <vector>

#include "audio/finite_samples.h"
#include "audio/sample_rate_range.h"

namespace engine::audio {
namespace {

constexpr const char* kConvertHint = "`ffmpeg -i input -ac 1 -ar 44100 -c:a pcm_s16le output.wav`";
// The data chunk grows one piece at a time, so a size field larger than a non-seekable stream only
// allocates as far as bytes actually arrive.
constexpr std::size_t kDataPiece = 1048576;
constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagAlaw = 6;
constexpr uint16_t kTagMulaw = 7;
// With this tag, the real encoding tag sits in the first two bytes of the SubFormat GUID, read in
// read_fmt_chunk.
constexpr uint16_t kTagExtensible = 0xFFFE;
// Bytes 2..15 shared by every KSDATAFORMAT_SUBTYPE GUID.
constexpr std::array<unsigned char, 14> kSubFormatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Read-only stream buffer over a caller-owned byte block; only the read
// position can move.
class ReadOnlyMemoryStreamBuffer : public std::streambuf {
public:
    ReadOnlyMemoryStreamBuffer(const char* data, std::size_t size) {
        char* begin = const_cast<char*>(data);  // never written: there is no put area
        setg(begin, begin, begin + size);
    }

protected:
    // Positions for cur are taken from the current read pointer and for end from the buffer's end;
    // requests without the input side are refused, and both seek overrides go through move_to.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        off_type base = 0;
        if (dir == std::ios_base::cur)
            base = gptr() - eback();
        else if (dir == std::ios_base::end)
            base = egptr() - eback();
        else if (dir != std::ios_base::beg)
            return pos_type(off_type(-1));
        return move_to(base, off);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        return move_to(0, off_type(pos));
    }

private:
    pos_type move_to(off_type base, off_type off) {
        const off_type size = egptr() - eback();
        // Testing base > size - off instead of base + off > size keeps the check from overflowing;
        // example: size 100, base 90, off 20 gives 90 > 80, so the seek fails. A target equal to
        // size is allowed and means end of input.
        if ((off > 0 && base > size - off) || base + off < 0) return pos_type(off_type(-1));
        const off_type target = base + off;
        if (target > size) return pos_type(off_type(-1));
        setg(eback(), eback() + target, egptr());
        return pos_type(target);
    }
};

[[noreturn]] void fail_seek() { throw std::runtime_error("failed to seek inside WAV file"); }

// Bytes left in a seekable stream; nothing for streams that cannot tell.
std::optional<uint64_t> remaining_bytes(std::istream& in) {
    if (!in) return std::nullopt;
    const std::streampos here = in.tellg();
    if (here == std::streampos(-1)) {
        in.clear();
        return std::nullopt;
    }
    in.seekg(0, std::ios_base::end);
    const std::streampos end = in.tellg();
    in.clear();
    in.seekg(here);
    if (!in || end == std::streampos(-1) || end < here) {
        in.clear();
        in.seekg(here);
        return std::nullopt;
    }
    return static_cast<uint64_t>(end - here);
}

// A short read leaves the stream in a failed state; callers either throw or, in the chunk loop,
// stop.
bool read_exact(std::istream& in, void* out, std::size_t count) {
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(in.gcount()) == count;
}

// On a seekable stream a declared size beyond the bytes left is refused before any read, and only
// then is the full size reserved, so a false size on other streams cannot reserve up to 4 GiB at
// once.
std::vector<unsigned char> read_data_chunk(std::istream& in, uint32_t size) {
    const auto left = remaining_bytes(in);
    if (left && size > *left) throw std::runtime_error("failed to read WAV data chunk");
    std::vector<unsigned char> data;
    if (left) data.reserve(size);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t piece = std::min<std::size_t>(kDataPiece, size - done);
        data.resize(done + piece);
        if (!read_exact(in, data.data() + done, piece)) throw std::runtime_error("failed to read WAV data chunk");
        done += piece;
    }
    return data;
}

struct WavFormat {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits = 0;
};

// Reads the 16-byte base fields and, for the extensible form, 24 more: cbSize, valid bits, channel
// mask and the 16-byte SubFormat GUID, whose first two bytes replace the tag. Any remaining bytes
// are skipped so the stream stops at the chunk end; the odd-size pad byte is left to read_wav.
WavFormat read_fmt_chunk(std::istream& in, uint32_t size) {
    if (size < 16)
        throw std::runtime_error("malformed WAV fmt chunk (needs 16 bytes, got " + std::to_string(size) + ")");
    WavFormat f;
    f.tag = read_wav_u16(in);
    f.channels = read_wav_u16(in);
    f.sample_rate = read_wav_u32(in);
    skip_wav_bytes(in, 6);  // byte rate, block alignment
    f.bits = read_wav_u16(in);
    // A complete chunk with a zero field says so, not that the file is incomplete.
    if (f.channels == 0) throw std::runtime_error("malformed WAV fmt chunk (channel count is 0)");
    if (f.sample_rate == 0) throw std::runtime_error("malformed WAV fmt chunk (sample rate is 0)");
    uint32_t consumed = 16;
    if (f.tag == kTagExtensible) {
        if (size < 40)
            throw std::runtime_error("malformed WAVEFORMATEXTENSIBLE fmt chunk (needs 40 bytes, got " +
                                     std::to_string(size) + ")");
        const uint16_t cb_size = read_wav_u16(in);
        if (cb_size < 22)
            throw std::runtime_error("malformed WAVEFORMATEXTENSIBLE fmt chunk (cbSize " + std::to_string(cb_size) +
                                     ", needs at least 22)");
        skip_wav_bytes(in, 2);  // valid bits per sample
        skip_wav_bytes(in, 4);  // channel mask
        f.tag = read_wav_u16(in);
        std::array<unsigned char, 14> tail{};
        if (!read_exact(in, tail.data(), tail.size()))
            throw std::runtime_error("truncated WAVEFORMATEXTENSIBLE SubFormat GUID");
        if (tail != kSubFormatTail)
            throw std::runtime_error(
                std::string("unsupported WAV encoding (extensible SubFormat is not a KSDATAFORMAT_SUBTYPE_* GUID); "
                            "convert with ") +
                kConvertHint);
        consumed = 40;
    }
    // Cannot go negative: size is at least 16, or at least 40 when consumed is 40.
    skip_wav_bytes(in, size - consumed);
    return f;
}

// The output holds data.size() / width values; a trailing remainder shorter than width yields no
// value.
template <typename Decode>
std::vector<float> decode_values(const std::vector<unsigned char>& data, std::size_t width, Decode decode) {
    std::vector<float> out(data.size() / width);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = decode(data.data() + i * width);
    return out;
}

std::vector<float> decode_data(const WavFormat& f, const std::vector<unsigned char>& data) {
    // The int16_t cast makes bit 15 the sign, so 0xFFFF reads as -1.
    const auto le16 = [](const unsigned char* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); };
    if (f.tag == kTagPcm && f.bits == 8)
        return decode_values(data, 1, [](const unsigned char* p) { return static_cast<float>(p[0] - 128) * 0x1p-7f; });
    if (f.tag == kTagPcm && f.bits == 16)
        return decode_values(data, 2, [&](const unsigned char* p) { return static_cast<float>(le16(p)) * 0x1p-15f; });
    if (f.tag == kTagPcm && f.bits == 24) {
        if (data.size() % 3 != 0) throw std::runtime_error("malformed PCM24 WAV data chunk");
        return decode_values(data, 3, [](const unsigned char* p) {
            const uint32_t u =
                static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
            // Shifting left by 8 and arithmetically back moves bit 23 into the sign; example:
            // bytes FF FF FF give -1, that is -2^-23.
            const int32_t v = static_cast<int32_t>(u << 8) >> 8;  // sign-extend
            return static_cast<float>(v) * 0x1p-23f;
        });
    }
    if (f.tag == kTagPcm && f.bits == 32) {
        if (data.size() % 4 != 0) throw std::runtime_error("malformed PCM32 WAV data chunk");
        return decode_values(data, 4, [](const unsigned char* p) {
            const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
            return static_cast<float>(static_cast<int32_t>(u)) * 0x1p-31f;
        });
    }
    if (f.tag == kTagFloat && f.bits == 32)
        return decode_values(data, 4, [](const unsigned char* p) {
            float v;
            std::memcpy(&v, p, 4);  // little-endian host
            return v;
        });
    if (f.tag == kTagFloat && f.bits == 64) {
        if (data.size() % 8 != 0) throw std::runtime_error("malformed float64 WAV data chunk");
        return decode_values(data, 8, [](const unsigned char* p) {
            double v;
            std::memcpy(&v, p, 8);
            return static_cast<float>(v);
        });
    }
    if (f.tag == kTagAlaw && f.bits == 8)
        return decode_values(data, 1, [](const unsigned char* p) { return decode_alaw_sample(p[0]); });
    if (f.tag == kTagMulaw && f.bits == 8)
        return decode_values(data, 1, [](const unsigned char* p) { return decode_mulaw_sample(p[0]); });
    // Any other tag and bit-depth pair ends here, including an extensible file whose SubFormat
    // names an unlisted tag.
    throw std::runtime_error("unsupported WAV encoding (" + describe_wav_encoding(f.tag, f.bits) +
                             "); supported: PCM 8/16/24/32-bit, float 32/64-bit, A-law and mu-law. Convert with " +
                             kConvertHint);
}

}  // namespace

// Both scalar readers assemble little-endian bytes and throw on a short read.
uint16_t read_wav_u16(std::istream& in) {
    unsigned char b[2];
    if (!read_exact(in, b, 2)) throw std::runtime_error("failed to read WAV scalar");
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t read_wav_u32(std::istream& in) {
    unsigned char b[4];
    if (!read_exact(in, b, 4)) throw std::runtime_error("failed to read WAV scalar");
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// Seekable streams are bounds-checked against the bytes left and then seeked; others are read in 4
// KiB pieces, and a short read throws.
void skip_wav_bytes(std::istream& in, uint64_t count) {
    if (count == 0) return;
    if (!in) fail_seek();
    if (const auto left = remaining_bytes(in)) {
        if (count > *left) fail_seek();
        in.seekg(static_cast<std::streamoff>(count), std::ios_base::cur);
        if (!in) fail_seek();
        return;
    }
    char scratch[4096];  // streams that cannot seek: read and drop
    while (count > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(count, sizeof(scratch)));
        if (!read_exact(in, scratch, piece)) fail_seek();
        count -= piece;
    }
}

// XOR with 0x55 undoes the inverted even bits; bits 4..6 give the segment and bits 0..3 the
// mantissa, and bit 7 set means positive. Example: byte 0xD5 gives v = 0x80, segment 0, magnitude
// 8, so 8 * 2^-15. The largest magnitude is (240 + 264) << 6 = 32256.
float decode_alaw_sample(uint8_t byte) {
    const int v = byte ^ 0x55;
    const int t = (v & 0x0F) << 4;
    const int s = (v >> 4) & 7;
    const int magnitude = s == 0 ? t + 8 : (t + 264) << (s - 1);
    const int value = (v & 0x80) ? magnitude : -magnitude;
    return static_cast<float>(value) * 0x1p-15f;
}

// The byte is inverted first; the mantissa and bias of 132 are shifted by the exponent and the
// bias is removed, and bit 7 set means negative. Example: byte 0xFF gives u = 0 and exactly 0;
// byte 0x00 gives u = 0xFF, (120 + 132) << 7 - 132 = 32124, so -32124 * 2^-15.
float decode_mulaw_sample(uint8_t byte) {
    const int u = static_cast<uint8_t>(~byte);
    const int t = (((u & 0x0F) << 3) + 132) << ((u >> 4) & 7);
    const int magnitude = t - 132;
    const int value = (u & 0x80) ? -magnitude : magnitude;
    return static_cast<float>(value) * 0x1p-15f;
}

std::string describe_wav_encoding(uint16_t format_tag, uint16_t bits_per_sample) {
    std::string name;
    switch (format_tag) {
        case kTagPcm:
            name = "PCM";
            break;
        case kTagFloat:
            name = "IEEE float";
            break;
        case kTagAlaw:
            name = "A-law";
            break;
        case kTagMulaw:
            name = "mu-law";
            break;
        case kTagExtensible:
            name = "extensible";
            break;
        default:
            name = "format tag " + std::to_string(format_tag);
            break;
    }
    return name + ", " + std::to_string(bits_per_sample) + "-bit";
}

// Reads the header's bytes 0..7 only; the checks run in order and the first match wins.
const char* detect_non_wav_container(const unsigned char* h) {
    if (std::memcmp(h, "fLaC", 4) == 0) return "FLAC";
    if (std::memcmp(h, "OggS", 4) == 0) return "Ogg (Vorbis/Opus)";
    if ((h[0] == 0x49 && h[1] == 0x44 && h[2] == 0x33) || (h[0] == 0xFF && h[1] >= 0xE0)) return "MP3";
    if (std::memcmp(h + 4, "ftyp", 4) == 0) return "MP4/M4A (AAC or ALAC)";
    if (std::memcmp(h, "FORM", 4) == 0) return "AIFF";
    if (std::memcmp(h, "RF64", 4) == 0) return "RF64";
    if (std::memcmp(h, "caff", 4) == 0) return "CAF";
    if (h[0] == 0x1A && h[1] == 0x45 && h[2] == 0xDF && h[3] == 0xA3) return "Matroska/WebM";
    return nullptr;
}

namespace {

// `what` names the input in the message for a non-finite sample.
AudioBuffer read_wav(std::istream& in, std::string_view what, std::string* encoding) {
    if (!in) throw std::runtime_error("could not open WAV input");
    unsigned char header[12] = {};
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    const bool complete = in.gcount() == static_cast<std::streamsize>(sizeof(header));
    in.clear();
    if (!complete || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
        if (const char* name = detect_non_wav_container(header))
            throw std::runtime_error(std::string("input is ") + name + ", not WAV; convert it first, e.g. " +
                                     kConvertHint);
        throw std::runtime_error("invalid WAV RIFF header");
    }

    WavFormat format;
    std::vector<unsigned char> data;
    bool has_data = false;  // a data chunk of no bytes makes a complete, empty file
    // Each chunk is an id, a 32-bit size and its body; the walk stops at the first incomplete id,
    // while a truncated size field throws. A later fmt or data chunk replaces an earlier one, and
    // because decoding waits until the walk ends, fmt may follow data.
    while (in) {
        char id[4];
        if (!read_exact(in, id, 4)) break;
        const uint32_t size = read_wav_u32(in);
        if (std::memcmp(id, "fmt ", 4) == 0) {
            format = read_fmt_chunk(in, size);
        } else if (std::memcmp(id, "data", 4) == 0) {
            data.clear();
            data = read_data_chunk(in, size);
            has_data = true;
        } else {
            skip_wav_bytes(in, size);
        }
        // Odd-sized chunks are followed by one pad byte; example: size 7 takes 8 bytes in the
        // file.
        if (size % 2 == 1) {
            try {
                skip_wav_bytes(in, 1);
            } catch (const std::runtime_error&) {
                in.clear();  // a missing final pad byte is tolerated
                break;
            }
        }
    }

    // Field checks inside read_fmt_chunk reject zero channels or rate, so here a zero field or a
    // false has_data means that chunk never appeared.
    if (format.channels == 0 || format.sample_rate == 0 || format.bits == 0 || !has_data)
        throw std::runtime_error("incomplete WAV file");
    if (!sample_rate_in_range(format.sample_rate))
        throw std::runtime_error("unsupported WAV sample rate: " + sample_rate_range_message(format.sample_rate));

    AudioBuffer buffer;
    buffer.samples = decode_data(format, data);
    // Only float encodings can hold NaN or infinity (float64 values beyond
    // the float range also become infinite here).
    if (format.tag == kTagFloat) {
        const std::size_t bad = first_non_finite_sample(buffer.samples.data(), buffer.samples.size());
        if (bad != buffer.samples.size())
            throw std::runtime_error(non_finite_sample_message(what, bad, buffer.samples[bad]));
    }
    buffer.sample_rate = static_cast<int32_t>(format.sample_rate);
    buffer.channels = format.channels;
    if (encoding != nullptr) *encoding = describe_wav_encoding(format.tag, format.bits);
    return buffer;
}

}  // namespace

// A stream reader's messages name the input only as "WAV input"; read_wav_file adds the path.
AudioBuffer read_wav_stream(std::istream& in, std::string* encoding) { return read_wav(in, "WAV input", encoding); }

AudioBuffer read_wav_file(const std::filesystem::path& path, std::string* encoding) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("could not open WAV input: " + path.string());
    return read_wav(in, "WAV input " + path.string(), encoding);
}

AudioBuffer read_wav_memory(const void* data, std::size_t size) {
    if (data == nullptr && size > 0) throw std::runtime_error("could not open WAV input");
    static const char empty = 0;
    // A null pointer with size 0 is pointed at a static byte with size 0, so the stream buffer
    // always gets a valid range and the read fails as an invalid header.
    ReadOnlyMemoryStreamBuffer buffer(data ? static_cast<const char*>(data) : &empty, data ? size : 0);
    std::istream in(&buffer);
    return read_wav_stream(in);
}

}  // namespace engine::audio
