/*
 * Creates uniquely named scratch directories under the system temp directory and removes them
 * recursively on destruction; it also writes and reads whole files as raw bytes.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace engine::test {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The process id, a shared atomic counter and a random number keep names apart across
        // processes and threads; a taken name is retried up to 100 times before the constructor
        // throws.
        auto candidate = base / ("korvel_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                                 std::to_string(random()));
        // create_directory returns false when the directory already exists, which moves on to the
        // next attempt.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, std::string_view bytes) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that failed to open also ends up here, since writing to such a stream sets its
    // failbit.
    if (!out) throw std::runtime_error("could not write " + file.string());
    return file;
}

std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace engine::test
