/*
 * Unpacks the side files embedded in a GGUF into a per-user cache and returns the folder that
 * holds them. user_cache_base picks the cache location and gguf_sidecar_cache_root makes it
 * private. materialize_gguf_sidecars then names a subfolder with hex_fnv1a of the GGUF's canonical
 * path, size and write time, so an edited GGUF lands in a fresh subfolder. For each embedded file,
 * ensure_parents builds the intermediate folders and holds_bytes compares what is already on disk;
 * only files that differ are rewritten atomically.
 */
#include "assets/gguf_sidecars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "assets/gguf_embedded.h"
#include "spec/atomic_output_file.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCacheFolder = "korvel-gguf";

// Folds each byte into a 64-bit state by XOR and then multiplication, and prints the result in
// lowercase hex without zero padding, so the folder name's length can vary.
std::string hex_fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    std::ostringstream out;
    out << std::hex << hash;
    return out.str();
}

// Creates a private directory, or accepts an existing one only when it is a
// real directory owned by this user and closed to others.
void ensure_private_directory(const fs::path& dir, const char* failure) {
    // EEXIST is tolerated because the lstat below vets whatever already exists. Because it uses
    // lstat, a link at dir is judged as a link and refused, even when it points to a suitable
    // directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error(failure + dir.string());
    }
    struct stat info {};
    // Any permission bit for group or others (mode & 077) makes the directory unacceptable, and so
    // does an owner other than the effective user.
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0) {
        throw std::runtime_error(failure + dir.string());
    }
}

// Creates the directories between `base` (existing, private) and `target`'s
// parent, refusing any element that exists as something other than a real
// directory.
void ensure_parents(const fs::path& base, const fs::path& relative, const fs::path& target) {
    fs::path dir = base;
    const fs::path parent = relative.parent_path();
    // For a name such as 'tok/sub/vocab.json' this creates dir/tok and then dir/tok/sub, and lstat
    // refuses any element that is a link, even one pointing at a directory. A bare file name
    // leaves the loop empty.
    for (const fs::path& element : parent) {
        dir /= element;
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::runtime_error("failed to materialize GGUF sidecar: " + target.string());
        }
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            throw std::runtime_error("failed to materialize GGUF sidecar: " + target.string());
        }
    }
}

// Whether `target` is a regular file (not a link) holding exactly `bytes`.
bool holds_bytes(const fs::path& target, const std::string& bytes) {
    // O_NOFOLLOW makes open fail on a link, so a link at target counts as not holding the bytes
    // and is replaced by the atomic write.
    const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool same =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == bytes.size();
    std::string buffer(64 * 1024, '\0');
    std::size_t done = 0;
    while (same && done < bytes.size()) {
        // Reads at most 64 KiB per step. A read that returns 0 or -1 before all bytes are compared
        // counts as a mismatch.
        const ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), bytes.size() - done));
        if (got <= 0 ||
            bytes.compare(done, static_cast<std::size_t>(got), buffer, 0, static_cast<std::size_t>(got)) != 0) {
            same = false;
        } else {
            done += static_cast<std::size_t>(got);
        }
    }
    ::close(fd);
    return same;
}

fs::path user_cache_base() {
    // XDG_CACHE_HOME is tried before HOME/.cache, and empty or relative values are skipped. Errors
    // from create_directories are ignored because is_directory alone decides.
    for (const char* variable : {"XDG_CACHE_HOME", "HOME"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0' && fs::path(value).is_absolute()) {
            const fs::path base = std::string(variable) == "HOME" ? fs::path(value) / ".cache" : fs::path(value);
            std::error_code ec;
            fs::create_directories(base, ec);
            if (fs::is_directory(base, ec)) return base;
        }
    }
    return fs::temp_directory_path();
}

}  // namespace

fs::path gguf_sidecar_cache_root() {
    const fs::path root = user_cache_base() / kCacheFolder;
    ensure_private_directory(root, "GGUF sidecar cache directory is not private: ");
    return root;
}

fs::path materialize_gguf_sidecars(const fs::path& gguf_path) {
    const fs::path gguf = fs::weakly_canonical(gguf_path);
    const std::vector<EmbeddedFile> files = read_embedded_files(gguf, true);
    if (files.empty()) {
        throw std::runtime_error("GGUF does not contain embedded model sidecars: " + gguf.string());
    }
    const auto write_time = fs::last_write_time(gguf).time_since_epoch().count();
    const std::uintmax_t size = fs::file_size(gguf);
    // For a size of 1024 and a write-time count of 5, the key is '<canonical path>:1024:5'. The
    // unit of the count depends on the filesystem clock.
    const std::string key = gguf.string() + ":" + std::to_string(size) + ":" + std::to_string(write_time);
    const fs::path dir = gguf_sidecar_cache_root() / hex_fnv1a(key);
    ensure_private_directory(dir, "GGUF sidecar cache directory is not private: ");
    for (const EmbeddedFile& file : files) {
        const fs::path relative(file.name);
        const fs::path target = dir / relative;
        ensure_parents(dir, relative, target);
        // The rename replaces a link planted at the target without following it.
        if (!holds_bytes(target, file.contents)) spec::write_file_atomically(target, file.contents, "GGUF sidecar");
    }
    return dir;
}

}  // namespace engine::assets
