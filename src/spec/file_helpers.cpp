/*
 * Reads whole files into strings and answers questions about paths. read_text_file takes anything
 * fopen can open and grows its buffer to the end. read_document_file checks the path with stat and
 * then the opened descriptor with fstat, and reads no more than a byte bound. The status helpers
 * turn every error into "no". require_directory, require_regular_file and the existing-path
 * helpers build on them and return weakly canonical paths. No state is shared between the
 * functions.
 */
#include "spec/file_helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace engine::spec {

namespace fs = std::filesystem;

std::string read_text_file(const fs::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("failed to open text file: " + path.string());
    // Read straight into the string, sized from the file so a regular file
    // takes one allocation and one read; files that grow or report no size
    // (pipes, /proc) still read to the end.
    std::error_code size_error;
    const std::uintmax_t expected = fs::file_size(path, size_error);
    // One byte past the reported size lets a regular file end on the first read: a 100-byte file
    // gets 101 bytes, fread returns 100, which is less than 101, so the loop stops. An error or a
    // reported size of 0 starts at 64 KiB.
    std::string text(size_error || expected == 0 ? std::size_t(65536) : static_cast<std::size_t>(expected) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        // Full buffer, so more may follow: doubles, as 65536 to 131072.
        if (used == text.size()) text.resize(text.size() * 2);
        const std::size_t wanted = text.size() - used;
        const std::size_t got = std::fread(&text[used], 1, wanted, file.get());
        used += got;
        // A short count means end of file or an error; ferror below tells the two apart.
        if (got < wanted) break;
    }
    text.resize(used);
    // A read error must not pass truncated text off as the whole file.
    if (std::ferror(file.get())) throw std::runtime_error("failed to read text file: " + path.string());
    return text;
}

std::string read_document_file(const fs::path& path, std::string_view what, std::uint64_t max_bytes) {
    const std::string name(what);
    const auto not_regular = [&] { return std::runtime_error(name + " is not a regular file: " + path.string()); };
    const auto unreadable = [&](int error) {
        return std::runtime_error("could not read " + name + ": " + path.string() + ": " + std::strerror(error));
    };
    struct stat info {};
    // stat follows links and refuses a FIFO or device before open is ever tried on it.
    if (::stat(path.c_str(), &info) != 0) throw unreadable(errno);
    if (!S_ISREG(info.st_mode)) throw not_regular();
    // Closes the descriptor on every exit, the throws included. O_NONBLOCK keeps open from waiting
    // if a FIFO took the name between stat and open.
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    const int fd = file.fd;
    if (fd < 0) throw unreadable(errno);
    // The file opened may not be the one looked at.
    if (::fstat(fd, &info) != 0) throw unreadable(errno);
    if (!S_ISREG(info.st_mode)) throw not_regular();
    const auto too_large = [&] {
        return std::runtime_error(name + " is larger than " + std::to_string(max_bytes) + " bytes: " + path.string());
    };
    // Checked before allocating, so an oversized file never gets a buffer.
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) throw too_large();
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            // A file that grew since: read on up to the bound.
            if (text.size() >= max_bytes) {
                // At the bound, a one-byte read tells a file of exactly max_bytes (read returns 0)
                // from one that grew past it. With a bound of 10 and a file grown to 11 bytes, the
                // probe gets a byte and throws.
                char probe;
                const ssize_t got = ::read(fd, &probe, 1);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throw unreadable(errno);
                if (got > 0) throw too_large();
                break;
            }
            // Doubles with a floor of 4096, capped at max_bytes: a file stat'ed at 0 bytes gets
            // 4096.
            text.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(max_bytes, std::max<std::uint64_t>(text.size() * 2, 4096))));
        }
        const ssize_t got = ::read(fd, &text[used], text.size() - used);
        // An interrupted read is retried without moving `used`.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw unreadable(errno);
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    return text;
}

bool is_directory_path(const fs::path& path) noexcept {
    std::error_code error;
    const auto status = fs::status(path, error);
    return !error && fs::is_directory(status);
}

bool is_regular_file_path(const fs::path& path) noexcept {
    std::error_code error;
    const auto status = fs::status(path, error);
    return !error && fs::is_regular_file(status);
}

fs::path require_directory(const fs::path& path, std::string_view what) {
    if (!is_directory_path(path))
        throw std::runtime_error("missing " + std::string(what) + " directory: " + path.string());
    return fs::weakly_canonical(path);
}

fs::path require_regular_file(const fs::path& path, std::string_view what) {
    if (!is_regular_file_path(path))
        throw std::runtime_error("missing " + std::string(what) + " file: " + path.string());
    return fs::weakly_canonical(path);
}

bool stays_inside_lexically(const fs::path& relative) noexcept {
    try {
        if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) return false;
        const fs::path normal = relative.lexically_normal();
        // "a/../../b" normalises to "../b" and is refused.
        return !normal.empty() && *normal.begin() != "..";
    } catch (...) {
        return false;
    }
}

bool is_within_directory(const fs::path& path, const fs::path& base) {
    const fs::path normal_path = path.lexically_normal();
    const fs::path normal_base = base.lexically_normal();
    auto it = normal_path.begin();
    // Whole components are compared: path "/a/bc" is not within base "/a/b", though the string
    // starts with it.
    for (const fs::path& part : normal_base) {
        if (part.empty()) continue;  // the empty last component of a trailing separator
        if (it == normal_path.end() || *it != part) return false;
        ++it;
    }
    return true;
}

std::vector<fs::path> existing_paths_under(const fs::path& base, const std::vector<std::string>& relative_paths) {
    std::vector<fs::path> found;
    found.reserve(relative_paths.size());
    for (const auto& relative : relative_paths) {
        const fs::path candidate = base / fs::path(relative);
        // Names that exist but are neither a regular file nor a directory are skipped. Two
        // relatives that reach the same place both appear.
        if (is_regular_file_path(candidate) || is_directory_path(candidate))
            found.push_back(fs::weakly_canonical(candidate));
    }
    return found;
}

std::optional<fs::path> first_existing_path_under(const fs::path& base,
                                                  const std::vector<std::string>& relative_paths) {
    for (const auto& relative : relative_paths) {
        const fs::path candidate = base / fs::path(relative);
        if (is_regular_file_path(candidate) || is_directory_path(candidate)) return fs::weakly_canonical(candidate);
    }
    return std::nullopt;
}

}  // namespace engine::spec
