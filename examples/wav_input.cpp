/*
 * Hands C hosts a WAV file as one malloc'd mono float array. The library reads the file and
 * reports its stored encoding, then converts it to mono at the requested rate. Any thrown error
 * becomes return code 1 with its message.
 */
#include "wav_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "audio/audio_convert.h"
#include "audio/wav_reader.h"

extern "C" int host_load_wav_mono(const char* path, int32_t rate, float** samples, uint64_t* frames,
                                  HostWavFormat* source, char* error, size_t error_size) {
    *samples = nullptr;
    *frames = 0;
    // The outputs are cleared above, so each failure path leaves a null array and zero frames.
    try {
        std::string encoding;
        const engine::audio::AudioBuffer audio = engine::audio::read_wav_file(path, &encoding);
        const std::vector<float> mono = engine::audio::convert_to_mono_at_rate(audio, rate);
        // A data chunk holding no whole frame, or no byte, decodes to nothing:
        // no task runs on that.
        if (mono.empty()) {
            std::snprintf(error, error_size, "waveform input is empty");
            return 1;
        }
        // The data is copied into malloc'd memory so the caller can release it with free(). With
        // one channel, the sample count is the frame count.
        float* out = static_cast<float*>(std::malloc(mono.size() * sizeof(float)));
        if (out == nullptr) {
            std::snprintf(error, error_size, "out of memory");
            return 1;
        }
        std::memcpy(out, mono.data(), mono.size() * sizeof(float));
        *samples = out;
        *frames = mono.size();
        if (source != nullptr) {
            source->sample_rate = audio.sample_rate;
            source->channels = audio.channels;
            // snprintf truncates a longer encoding to fit the 64-byte field and keeps it
            // terminated.
            std::snprintf(source->encoding, sizeof source->encoding, "%s", encoding.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::snprintf(error, error_size, "%s", e.what());
        return 1;
    }
}
