// korvel_model_load on a file holding the input (one byte chooses whether it
// is a GGUF, a safetensors or a configuration file in a package directory).
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "korvel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const char* const kNames[] = {"model.gguf", "model.safetensors", "package/config.json",
                                         "package/silero_vad_16k.safetensors"};
    const std::string name = kNames[data[0] % 4];
    std::filesystem::create_directories(korvel_fuzz::scratch_dir() / "package");
    const std::filesystem::path file = korvel_fuzz::write_input(name, data + 1, size - 1);
    const std::filesystem::path target = name.rfind("package/", 0) == 0 ? file.parent_path() : file;

    static korvel_registry* registry = [] {
        korvel_registry* made = nullptr;
        korvel_registry_create(nullptr, &made);
        return made;
    }();
    korvel_model* model = nullptr;
    if (korvel_model_load(registry, target.c_str(), nullptr, nullptr, &model) == KORVEL_OK) {
        korvel_model_free(model);
    }
    std::filesystem::remove(file);
    return 0;
}
