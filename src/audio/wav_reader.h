#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

#include "runtime/audio_buffer.h"

namespace engine::audio {

using runtime::AudioBuffer;

// Decodes a RIFF/WAVE file (PCM 8/16/24/32-bit, float 32/64-bit, A-law, mu-law,
// plain or extensible format) into interleaved floats. Other containers are
// recognised and refused with a conversion hint. A NaN or infinite sample is
// refused with the input's name (the path, or "WAV input") and the sample's
// index. With `encoding`, it also receives the file's sample encoding as
// describe_wav_encoding gives it ("PCM, 16-bit", "IEEE float, 32-bit", ...).
// A file without a fmt or a data chunk is "incomplete WAV file"; one whose
// data chunk holds no whole frame is complete and gives no samples.
AudioBuffer read_wav_file(const std::filesystem::path& path, std::string* encoding = nullptr);
AudioBuffer read_wav_stream(std::istream& in, std::string* encoding = nullptr);
AudioBuffer read_wav_memory(const void* data, std::size_t size);

// "PCM, 16-bit", "format tag 85, 8-bit", ... for messages.
std::string describe_wav_encoding(uint16_t format_tag, uint16_t bits_per_sample);
// Display name of a known non-WAV container from at least 8 header bytes, or null.
const char* detect_non_wav_container(const unsigned char* header);

uint16_t read_wav_u16(std::istream& in);
uint32_t read_wav_u32(std::istream& in);
// Moves forward by `count` bytes; throws when that would leave the input.
void skip_wav_bytes(std::istream& in, uint64_t count);

float decode_alaw_sample(uint8_t byte);
float decode_mulaw_sample(uint8_t byte);

}  // namespace engine::audio
