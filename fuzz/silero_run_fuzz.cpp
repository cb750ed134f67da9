// A mutated Silero VAD package: the input is the safetensors header (JSON),
// written in front of the bundled checkpoint's tensor data. The package is
// loaded through the C interface and run offline on half a second of audio.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "korvel.h"

namespace {

// The bundled checkpoint's bytes after its header.
const std::string& tensor_data() {
    // Built once per process. A missing or short file leaves an empty string, so the package then
    // holds no tensor data.
    static const std::string data = [] {
        std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/models/silero_vad/silero_vad_16k.safetensors",
                         std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::uint64_t header = 0;
        // The header length is read little-endian from the first 8 bytes, and the tensor bytes
        // start right after 8 + length.
        for (int i = 7; i >= 0 && file.size() >= 8; --i) header = (header << 8) | static_cast<unsigned char>(file[i]);
        return file.size() >= 8 + header ? file.substr(8 + header) : std::string();
    }();
    return data;
}

const std::vector<float>& audio() {
    // 8000 samples at the 16000 Hz passed below. The varying phase step gives a signal that is not
    // a plain tone and is the same on every run.
    static const std::vector<float> samples = [] {
        std::vector<float> s(8000);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(0.07f * static_cast<float>(i * (i % 97)));
        return s;
    }();
    return samples;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string file(8, '\0');
    // The input's own size becomes the 8-byte little-endian length, so the whole input is read as
    // the header and the fixed tensor data follows it.
    for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xFF);
    file.append(korvel_fuzz::as_text(data, size));
    file += tensor_data();
    const auto path = korvel_fuzz::write_input("silero_vad_16k.safetensors", file);

    korvel_registry* registry = nullptr;
    korvel_model* model = nullptr;
    korvel_session* session = nullptr;
    korvel_request* request = korvel_request_create();
    korvel_result* result = nullptr;
    korvel_session_params params{"cpu", 0, 1};
    const korvel_model_load_params load{"silero_vad", nullptr, nullptr, nullptr};
    // Each step runs only if the previous one returned KORVEL_OK. The first failure leaves the
    // later handles null and skips the run.
    if (korvel_registry_create(nullptr, &registry) == KORVEL_OK &&
        korvel_model_load(registry, path.c_str(), &load, nullptr, &model) == KORVEL_OK &&
        korvel_session_create(model, "vad", "offline", &params, nullptr, &session) == KORVEL_OK &&
        korvel_request_set_audio(request, audio().data(), audio().size(), 16000, 1) == KORVEL_OK) {
        korvel_session_run(session, request, &result);
    }
    korvel_result_free(result);
    korvel_request_free(request);
    korvel_session_free(session);
    korvel_model_free(model);
    korvel_registry_free(registry);
    return 0;
}
