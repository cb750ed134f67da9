// What the fuzz targets share: a private scratch directory and the input
// written into it as a file, for readers that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvel_fuzz {

// A directory of this process's own, made on first use and kept for its life.
const std::filesystem::path& scratch_dir();

// Writes the bytes to `name` inside the scratch directory; returns its path.
std::filesystem::path write_input(const std::string& name, const std::uint8_t* data, std::size_t size);
std::filesystem::path write_input(const std::string& name, std::string_view text);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace korvel_fuzz
