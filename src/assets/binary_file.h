#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace engine::assets {

// The whole contents of one file, read-only: preferably a private read-only
// memory mapping, otherwise a byte vector into which the file was read.
//
// A mapped file that another process truncates while it is mapped would fault
// on access to the lost pages. The descriptor of a mapped file is kept so that
// `is_intact` can compare the file's current size with the mapping before data
// is sliced out of it; owners drop and reopen a mapping that is no longer
// intact, and their range checks then report the shorter file. A truncation
// that lands between that check and the read remains a risk this class cannot
// close.
class BinaryFile {
public:
    BinaryFile() = default;
    // Maps the file (reads it whole when it cannot be mapped). Throws
    // "failed to open binary file: <path>" / "failed to read binary file: <path>".
    explicit BinaryFile(const std::filesystem::path& path);
    // Takes ownership of a read-only mapping made with mmap of `size` bytes.
    BinaryFile(const std::uint8_t* view, std::uint64_t size);
    explicit BinaryFile(std::vector<std::uint8_t> bytes);

    BinaryFile(BinaryFile&& other) noexcept;
    BinaryFile& operator=(BinaryFile&& other) noexcept;
    BinaryFile(const BinaryFile&) = delete;
    BinaryFile& operator=(const BinaryFile&) = delete;
    ~BinaryFile();

    const std::uint8_t* data() const;
    std::uint64_t size() const;
    bool empty() const;
    bool is_mapped() const { return view_ != nullptr; }

    // False when the mapped file has shrunk below the mapping since it was
    // opened (or can no longer be queried). Always true for read bytes.
    bool is_intact() const;

    void close();

    // Hint that a byte range will not be read again; currently no effect.
    void release_range(std::uint64_t offset, std::uint64_t length) const;

private:
    std::vector<std::uint8_t> bytes_;
    const std::uint8_t* view_ = nullptr;
    std::uint64_t view_size_ = 0;
    int fd_ = -1;
};

std::vector<std::uint8_t> read_binary_file(const std::filesystem::path& path);
// The file read whole as little-endian 32-bit values; throws
// "binary file has invalid size for requested element type: <path>" unless
// the size is a multiple of 4.
std::vector<float> read_binary_file_f32(const std::filesystem::path& path);
std::vector<std::int32_t> read_binary_file_i32(const std::filesystem::path& path);

// The unsigned 64-bit value stored little-endian in the 8 bytes at `bytes`.
inline std::uint64_t load_u64_le(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace engine::assets
