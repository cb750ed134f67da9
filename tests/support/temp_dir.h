#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace engine::test {

// A fresh directory under the system temp directory, removed with its contents
// when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes bytes to a file under the directory (parents created) and returns its path.
    std::filesystem::path write(const std::string& relative, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace engine::test
