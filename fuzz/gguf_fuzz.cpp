// A GGUF file: its tensors, its embedded model specification and its
// embedded side files.
#include <cstdint>
#include <exception>

#include "assets/gguf_embedded.h"
#include "assets/gguf_source.h"
#include "fuzz_support.h"
#include "fuzz_tensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = korvel_fuzz::write_input("input.gguf", data, size);
    try {
        engine::assets::GgufTensorSource source(path);
        korvel_fuzz::read_every_tensor(source);
    } catch (const std::exception&) {}
    try {
        engine::assets::read_embedded_model_spec(path);
    } catch (const std::exception&) {}
    try {
        engine::assets::read_embedded_files(path, true);
    } catch (const std::exception&) {}
    return 0;
}
