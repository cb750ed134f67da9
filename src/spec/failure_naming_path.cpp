#include "spec/failure_naming_path.h"

#include <system_error>

namespace engine::spec {

namespace fs = std::filesystem;

namespace {

// Whether the message names the path, as given or in its canonical form, as a
// word of its own (readers name the file they fail on).
bool names_path(std::string_view message, const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(path, ec);
    for (const std::string& text : {path.string(), ec ? std::string() : canonical.string()}) {
        if (text.empty()) continue;
        for (std::size_t at = message.find(text); at != std::string_view::npos; at = message.find(text, at + 1)) {
            const std::size_t end = at + text.size();
            const bool starts_word = at == 0 || message[at - 1] == ' ';
            const bool ends_word =
                end == message.size() || std::string_view(" ;:,)").find(message[end]) != std::string_view::npos;
            if (starts_word && ends_word) return true;
        }
    }
    return false;
}

}  // namespace

std::string failure_naming_path(std::string_view what, const fs::path& path, std::string_view reason) {
    std::string message(what);
    if (!names_path(reason, path)) message += " " + path.string();
    message += ": ";
    message += reason;
    return message;
}

}  // namespace engine::spec
