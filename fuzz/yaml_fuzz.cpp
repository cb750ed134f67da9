// YAML text: the flattened document and the flat configuration form.
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "spec/yaml_config.h"

// Every std::exception is swallowed, so only a crash, a sanitizer report or another kind of throw
// ends a run early.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = korvel_fuzz::as_text(data, size);
    try {
        engine::spec::require_single_yaml_document(text);
        const engine::spec::YamlConfig config = engine::spec::parse_yaml_config(text);
        // Each scalar gets its own try for int and for float, so a failed integer read still
        // reaches the float read.
        for (const auto& [key, value] : config.scalars) {
            try {
                engine::spec::yaml_int64(config, key);
            } catch (const std::exception&) {}
            try {
                engine::spec::yaml_float(config, key);
            } catch (const std::exception&) {}
        }
    } catch (const std::exception&) {}
    // Sits outside the first try, so the flat parser runs even when the document check rejects the
    // text.
    try {
        engine::spec::parse_flat_yaml(text);
    } catch (const std::exception&) {}
    return 0;
}
