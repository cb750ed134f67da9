// key=value and key: value lines, and the quoted values they hold.
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "spec/flat_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvel_fuzz::as_text(data, size);
    try {
        engine::spec::parse_flat_lines(text, '=');
        engine::spec::parse_flat_lines(text, ':');
        engine::spec::unquote_flat_value(text);
    } catch (const std::exception&) {}
    return 0;
}
