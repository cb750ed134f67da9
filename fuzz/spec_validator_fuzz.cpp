// A model specification document through the validator, in both forms.
#include <cstdint>
#include <exception>

#include "fuzz_support.h"
#include "spec/json_value.h"
#include "spec/model_spec_validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const engine::spec::JsonValue document = engine::spec::parse_json(korvel_fuzz::as_text(data, size));
        // The inner try lets the legacy validator run even when the current one throws; a document
        // that fails to parse reaches neither.
        try {
            engine::spec::validate_model_spec(document, "fuzz");
        } catch (const std::exception&) {}
        // Its error is caught by the outer handler.
        engine::spec::validate_legacy_model_spec(document, "fuzz");
    } catch (const std::exception&) {}
    return 0;
}
