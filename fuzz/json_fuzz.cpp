// JSON text: the strict and relaxed readers and the flat configuration form.
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "spec/flat_config.h"
#include "spec/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvel_fuzz::as_text(data, size);
    try {
        engine::spec::parse_json(text);
    } catch (const std::exception&) {}
    try {
        engine::spec::parse_json_relaxed(text);
    } catch (const std::exception&) {}
    try {
        engine::spec::parse_flat_json(text);
    } catch (const std::exception&) {}
    return 0;
}
