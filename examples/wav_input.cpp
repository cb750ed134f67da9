#include "wav_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "audio/audio_convert.h"

extern "C" int host_load_wav_mono(const char* path, int32_t rate, float** samples, uint64_t* frames, char* error,
                                  size_t error_size) {
    *samples = nullptr;
    *frames = 0;
    try {
        const std::vector<float> mono = engine::audio::load_wav_mono_at_rate(path, rate);
        float* out = static_cast<float*>(std::malloc((mono.empty() ? 1 : mono.size()) * sizeof(float)));
        if (out == nullptr) {
            std::snprintf(error, error_size, "out of memory");
            return 1;
        }
        if (!mono.empty()) std::memcpy(out, mono.data(), mono.size() * sizeof(float));
        *samples = out;
        *frames = mono.size();
        return 0;
    } catch (const std::exception& e) {
        std::snprintf(error, error_size, "%s", e.what());
        return 1;
    }
}
