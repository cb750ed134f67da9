/*
 * Builds little-endian RIFF/WAVE byte strings for the audio tests. u16 and u32 encode integers,
 * fmt_payload and extensible_payload lay out fmt chunk bodies, and RiffBuilder appends chunks to a
 * body that bytes() wraps in the RIFF/WAVE header. write_file, read_file and TempDir move those
 * bytes to and from disk inside a per-test directory that is deleted afterwards.
 */
#pragma once

// A tiny RIFF/WAVE byte builder of the tests' own, for fixtures of every
// encoding and for malformed files.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <iterator>

#include <unistd.h>

namespace engine::audio::testwav {

// Writes the low 16 bits of v, least significant byte first; higher bits are dropped, so
// u16(0x12345) gives the bytes of 0x2345.
inline std::string u16(uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
// Two u16 halves, low half first, give the four little-endian bytes of v.
inline std::string u32(uint32_t v) { return u16(v & 0xFFFF) + u16(v >> 16); }
inline std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// The common tail of the KSDATAFORMAT_SUBTYPE GUIDs.
inline std::string guid_tail() {
    return bytes({0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
}

inline std::string fmt_payload(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    // Block align is bytes per frame, and the byte rate is the rate times that: 2 channels of 16
    // bits give 4, and at 8000 Hz that is 32000.
    const uint32_t block = channels * bits / 8;
    return u16(tag) + u16(channels) + u32(rate) + u32(rate * block) + u16(block) + u16(bits);
}

inline std::string extensible_payload(uint16_t sub_tag, uint16_t channels, uint32_t rate, uint16_t bits,
                                      uint16_t cb_size = 22, const std::string& tail = guid_tail()) {
    // The extensible form repeats bits as the valid-bits field, writes a zero channel mask and
    // puts the sub-format tag in front of the shared GUID tail; cb_size and tail can be overridden
    // to build broken headers.
    return fmt_payload(0xFFFE, channels, rate, bits) + u16(cb_size) + u16(bits) + u32(0) + u16(sub_tag) + tail;
}

struct RiffBuilder {
    std::string body;

    RiffBuilder& chunk(const std::string& id, const std::string& payload, bool pad = true) {
        return chunk_with_size(id, static_cast<uint32_t>(payload.size()), payload, pad);
    }
    // A chunk whose size field says `size` whatever the payload holds.
    RiffBuilder& chunk_with_size(const std::string& id, uint32_t size, const std::string& payload, bool pad = true) {
        body += id + u32(size) + payload;
        // The pad byte follows the real payload length, not the declared size, so a chunk with a
        // false size field still leaves the body even-aligned.
        if (pad && payload.size() % 2 == 1) body.push_back('\0');
        return *this;
    }
    RiffBuilder& fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
        return chunk("fmt ", fmt_payload(tag, channels, rate, bits));
    }
    RiffBuilder& data(const std::string& payload, bool pad = true) { return chunk("data", payload, pad); }
    // The RIFF size counts the four bytes of "WAVE" plus the body, which is the file length minus
    // 8.
    std::string bytes() const { return "RIFF" + u32(static_cast<uint32_t>(body.size() + 4)) + "WAVE" + body; }
};

inline void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh directory under the system's temporary directory, removed at scope end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // Joining the process id and a per-process counter keeps directories of separate tests and
        // separate test processes apart.
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("korvel-audio-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace engine::audio::testwav
