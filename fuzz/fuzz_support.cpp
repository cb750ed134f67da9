/*
 * Gives each fuzz process one temporary directory, made on first use and removed at normal exit,
 * and writes inputs into it as files with fixed names.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace korvel_fuzz {

const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, hence the writable string. If it fails, the
        // exception leaves the static initializer, so the next call tries again.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory");
        const std::filesystem::path made(pattern);
        // Removed when the fuzzer exits normally.
        static struct Remover {
            std::filesystem::path path;
            ~Remover() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } remover{made};
        return made;
    }();
    return dir;
}

std::filesystem::path write_input(const std::string& name, std::string_view text) {
    const std::filesystem::path path = scratch_dir() / name;
    // Truncation lets each call with the same name replace the previous input. The check after
    // write also catches a file that failed to open.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write the fuzz input");
    return path;
}

std::filesystem::path write_input(const std::string& name, const std::uint8_t* data, std::size_t size) {
    return write_input(name, as_text(data, size));
}

}  // namespace korvel_fuzz
