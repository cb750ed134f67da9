#include "spec/file_helpers.h"

#include <cstdio>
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
    std::string text(size_error || expected == 0 ? std::size_t(65536) : static_cast<std::size_t>(expected) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const std::size_t wanted = text.size() - used;
        const std::size_t got = std::fread(&text[used], 1, wanted, file.get());
        used += got;
        if (got < wanted) break;
    }
    text.resize(used);
    // A read error must not pass truncated text off as the whole file.
    if (std::ferror(file.get())) throw std::runtime_error("failed to read text file: " + path.string());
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
        return !normal.empty() && *normal.begin() != "..";
    } catch (...) {
        return false;
    }
}

bool is_within_directory(const fs::path& path, const fs::path& base) {
    const fs::path normal_path = path.lexically_normal();
    const fs::path normal_base = base.lexically_normal();
    auto it = normal_path.begin();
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
