// Helpers shared by the tests of tensor files: a scratch directory and raw
// file writers for crafting malformed containers.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_text.h"

namespace engine::assets::testing {

class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("korvel-assets-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path file(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("test could not write " + path.string());
    }
}

inline std::string u64_le(std::uint64_t value) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

// A safetensors file with the given header text and `data_bytes` bytes of data
// (byte i holds i & 0xFF).
inline void write_safetensors_raw(const std::filesystem::path& path, const std::string& header,
                                  std::size_t data_bytes) {
    std::string data(data_bytes, '\0');
    for (std::size_t i = 0; i < data_bytes; ++i) {
        data[i] = static_cast<char>(i & 0xFF);
    }
    write_bytes(path, u64_le(header.size()) + header + data);
}

using engine::test::error_of;

}  // namespace engine::assets::testing
