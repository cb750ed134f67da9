// WAV bytes: decoded, then converted to 16 kHz mono as the hosts do.
#include <cstdint>
#include <exception>

#include "audio/audio_convert.h"
#include "audio/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const engine::audio::AudioBuffer audio = engine::audio::read_wav_memory(data, size);
        engine::audio::convert_to_mono_at_rate(audio, 16000);
    } catch (const std::exception&) {}
    return 0;
}
