/*
 * Gives read-only access to a file's bytes, either by mapping the file into memory or, when
 * mapping can't be done, by reading it into an owned vector. BinaryFile hides which path was taken
 * behind data, size and empty: a non-null view_ means mapped, otherwise bytes_ holds the content.
 * The move operations hand over the view, descriptor and vector and reset the source, so only one
 * object closes them. read_binary_file goes through BinaryFile, while the typed readers always use
 * the stream path and require the file size to be a whole number of elements.
 */
#include "assets/binary_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace engine::assets {
namespace {

std::runtime_error open_error(const std::filesystem::path& path) {
    return std::runtime_error("failed to open binary file: " + path.string());
}

std::runtime_error read_error(const std::filesystem::path& path) {
    return std::runtime_error("failed to read binary file: " + path.string());
}

// Opens a binary stream and returns its size; the stream is left at the start.
std::uint64_t open_stream(std::ifstream& in, const std::filesystem::path& path) {
    // Opens the file in binary mode, so the byte count measured next matches what read() returns.
    in.open(path, std::ios::binary);
    if (!in) {
        throw open_error(path);
    }
    // Measures the size by seeking to the end. A failed stream or a negative tellg is treated as a
    // read error.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (!in || end < 0) {
        throw read_error(path);
    }
    // Rewinds so the caller's read starts at byte 0.
    in.seekg(0, std::ios::beg);
    return static_cast<std::uint64_t>(end);
}

void read_exact(std::ifstream& in, void* out, std::uint64_t size, const std::filesystem::path& path) {
    // Zero bytes are skipped so an empty vector's data pointer is never passed to read.
    if (size == 0) {
        return;
    }
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    // The gcount check catches a short read, such as when the file shrinks after its size was
    // measured.
    if (!in || static_cast<std::uint64_t>(in.gcount()) != size) {
        throw read_error(path);
    }
}

std::vector<std::uint8_t> read_whole(const std::filesystem::path& path) {
    std::ifstream in;
    const std::uint64_t size = open_stream(in, path);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    read_exact(in, bytes.data(), size, path);
    return bytes;
}

template <typename T>
std::vector<T> read_whole_as(const std::filesystem::path& path) {
    std::ifstream in;
    const std::uint64_t size = open_stream(in, path);
    // The size must be a whole number of elements: for float, a 12-byte file gives 3 values and a
    // 10-byte file is rejected, since 10 % 4 is 2.
    if (size % sizeof(T) != 0) {
        throw std::runtime_error("binary file has invalid size for requested element type: " + path.string());
    }
    std::vector<T> values(static_cast<std::size_t>(size / sizeof(T)));
    read_exact(in, values.data(), size, path);
    return values;
}

}  // namespace

BinaryFile::BinaryFile(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor from passing to processes started through exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        // Only regular files are mapped. Pipes, devices and failed stats fall through to the
        // stream read below.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
            // An empty regular file leaves the object with no view and an empty vector, so size is
            // 0 without calling mmap for zero bytes.
            if (st.st_size == 0) {
                ::close(fd);
                return;
            }
            const auto size = static_cast<std::uint64_t>(st.st_size);
            // A private, read-only mapping of the whole file. The descriptor is kept in fd_ so
            // that is_intact can stat the file again later.
            void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (view != MAP_FAILED) {
                view_ = static_cast<const std::uint8_t*>(view);
                view_size_ = size;
                fd_ = fd;
                return;
            }
        }
        ::close(fd);
    }
    // Fallback for every failure above: the whole file is read into bytes_, which throws if
    // opening or reading fails.
    bytes_ = read_whole(path);
}

// A null view forces the size to 0, so data and size can't disagree.
BinaryFile::BinaryFile(const std::uint8_t* view, std::uint64_t size) : view_(view), view_size_(view ? size : 0) {}

BinaryFile::BinaryFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

BinaryFile::BinaryFile(BinaryFile&& other) noexcept
    : bytes_(std::move(other.bytes_)), view_(other.view_), view_size_(other.view_size_), fd_(other.fd_) {
    // The source is reset so that its destructor neither unmaps nor closes what now belongs to
    // this object.
    other.bytes_.clear();
    other.view_ = nullptr;
    other.view_size_ = 0;
    other.fd_ = -1;
}

BinaryFile& BinaryFile::operator=(BinaryFile&& other) noexcept {
    // A self-move returns early, since close would otherwise drop the very data being moved.
    if (this == &other) {
        return *this;
    }
    // Releases this object's own mapping, descriptor and vector before taking over the other's.
    close();
    bytes_ = std::move(other.bytes_);
    view_ = other.view_;
    view_size_ = other.view_size_;
    fd_ = other.fd_;
    other.bytes_.clear();
    other.view_ = nullptr;
    other.view_size_ = 0;
    other.fd_ = -1;
    return *this;
}

BinaryFile::~BinaryFile() { close(); }

// Chooses between the mapping and the vector, as set by whichever constructor ran.
const std::uint8_t* BinaryFile::data() const { return view_ != nullptr ? view_ : bytes_.data(); }

std::uint64_t BinaryFile::size() const { return view_ != nullptr ? view_size_ : bytes_.size(); }

bool BinaryFile::empty() const { return view_ != nullptr ? view_size_ == 0 : bytes_.empty(); }

// Vector-backed objects and views without a descriptor always report true. A mapped file is intact
// only while its current size still covers the mapped length, because touching mapped pages beyond
// a truncated end raises SIGBUS.
bool BinaryFile::is_intact() const {
    if (view_ == nullptr || fd_ < 0) {
        return true;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size < 0) {
        return false;
    }
    return static_cast<std::uint64_t>(st.st_size) >= view_size_;
}

void BinaryFile::close() {
    if (view_ != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(view_), static_cast<std::size_t>(view_size_));
    }
    view_ = nullptr;
    view_size_ = 0;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Clearing the vector and then shrinking it releases its memory too, not just its contents.
    bytes_.clear();
    bytes_.shrink_to_fit();
}

// Both arguments are ignored and nothing is released.
void BinaryFile::release_range(std::uint64_t, std::uint64_t) const {}

std::vector<std::uint8_t> read_binary_file(const std::filesystem::path& path) {
    BinaryFile file(path);
    // Copies the bytes into a vector, so the mapping can be closed when `file` goes out of scope
    // on return.
    return std::vector<std::uint8_t>(file.data(), file.data() + file.size());
}

// The typed readers always read through the stream and never map the file.
std::vector<float> read_binary_file_f32(const std::filesystem::path& path) { return read_whole_as<float>(path); }

std::vector<std::int32_t> read_binary_file_i32(const std::filesystem::path& path) {
    return read_whole_as<std::int32_t>(path);
}

}  // namespace engine::assets
