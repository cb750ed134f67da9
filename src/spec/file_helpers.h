#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::spec {

// Every byte of the file, exactly as stored. Throws std::runtime_error
// "failed to open text file: <path>" when it cannot be opened and
// "failed to read text file: <path>" when reading fails part way.
std::string read_text_file(const std::filesystem::path& path);

// The largest document read_document_file accepts: 64 MiB, the bound on the
// side files a converted package embeds.
inline constexpr std::uint64_t kMaxDocumentFileBytes = 64ull * 1024 * 1024;

// Every byte of a document given by a user, which must be a regular file
// (links followed) of at most `max_bytes`: a FIFO or device is never opened,
// so it cannot block or stream without end. Throws
// "<what> is not a regular file: <path>", "<what> is larger than <max_bytes>
// bytes: <path>" and "could not read <what>: <path>: <reason>".
std::string read_document_file(const std::filesystem::path& path, std::string_view what,
                               std::uint64_t max_bytes = kMaxDocumentFileBytes);

// Status questions that follow symbolic links and never throw: any error is "no".
bool is_directory_path(const std::filesystem::path& path) noexcept;
bool is_regular_file_path(const std::filesystem::path& path) noexcept;

// The weakly canonical path, or "missing <what> directory: <path>" / "missing <what> file: <path>".
std::filesystem::path require_directory(const std::filesystem::path& path, std::string_view what);
std::filesystem::path require_regular_file(const std::filesystem::path& path, std::string_view what);

// Whether a relative path stays below the directory it is joined to, read
// lexically: not empty, without a root name or root directory, and not
// climbing out with "..". Links are not looked at.
bool stays_inside_lexically(const std::filesystem::path& relative) noexcept;
// Whether `path` is `base` or lies below it, compared component by component
// after lexical normalisation (pass weakly canonical paths to take links into
// account).
bool is_within_directory(const std::filesystem::path& path, const std::filesystem::path& base);

// The weakly canonical forms of the candidates (base / relative) that name a
// regular file or a directory, in list order.
std::vector<std::filesystem::path> existing_paths_under(const std::filesystem::path& base,
                                                        const std::vector<std::string>& relative_paths);
std::optional<std::filesystem::path> first_existing_path_under(const std::filesystem::path& base,
                                                               const std::vector<std::string>& relative_paths);

}  // namespace engine::spec
