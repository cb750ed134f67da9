// A safetensors file: its header, then every tensor read raw, as floats and
// uploaded in another type.
#include <cstdint>
#include <exception>

#include "assets/safetensors_source.h"
#include "fuzz_support.h"
#include "fuzz_tensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = korvel_fuzz::write_input("input.safetensors", data, size);
    try {
        engine::assets::SafeTensorSource source(path);
        korvel_fuzz::read_every_tensor(source);
    } catch (const std::exception&) {}
    return 0;
}
