// Writes the seed corpus of every fuzz target: small valid inputs made with
// the project's own writers, plus the specification documents of the tests.
// Usage: korvel_fuzz_seeds <directory>; seeds go to <directory>/<target>/.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "assets/gguf_file.h"
#include "assets/gguf_test_file.h"
#include "assets/safetensors_format.h"
#include "assets/tensor_codec.h"
#include "audio/wav_writer.h"
#include "small_tokenizer.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parent directories are created first; a failed write is not reported.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A sine of amplitude 0.5 stepping 0.05 radians per sample, about 126 samples per period, used as
// plain test data throughout.
std::vector<float> wave(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
    return v;
}

// The same options object is reused, and its format is set before each write that needs a
// different one.
void wav_seeds(const fs::path& dir) {
    using engine::audio::WavSampleFormat;
    fs::create_directories(dir);
    engine::audio::write_wav_file_pcm16(dir / "pcm16_16k_mono.wav", 16000, 1, wave(64));
    engine::audio::WavWriteOptions options;
    options.format = WavSampleFormat::float32;
    engine::audio::write_wav_file(dir / "float_44k_stereo.wav", 44100, 2, wave(64), options);
    options.format = WavSampleFormat::pcm24;
    engine::audio::write_wav_file(dir / "pcm24_8k.wav", 8000, 1, wave(32), options);
}

void safetensors_seed(const fs::path& path) {
    using engine::assets::RawTensor;
    const std::vector<float> values = wave(2 * 32);
    std::vector<std::uint8_t> count(8, 0);
    // Eight little-endian bytes with only the lowest set, so the I64 scalar (empty shape) holds 3.
    count[0] = 3;
    fs::create_directories(path.parent_path());
    // The same 64 values in four encodings, with the bf16 copy flat as shape {64}, so each
    // tensor's conversion path gets a valid start.
    engine::assets::write_safetensors_file(
        path,
        {RawTensor{"w.f32", "F32", {2, 32}, engine::assets::f32_bytes(values)},
         RawTensor{"w.f16", "F16", {2, 32}, engine::assets::f32_to_f16_bytes(values)},
         RawTensor{"w.bf16", "BF16", {64}, engine::assets::f32_to_bf16_bytes(values)},
         RawTensor{"w.q8", "Q8_0", {2, 32}, engine::assets::quantize_tensor_f32("q", values, {2, 32}, GGML_TYPE_Q8_0)},
         RawTensor{"count", "I64", {}, count}});
}

void gguf_seed(const fs::path& path) {
    namespace keys = engine::assets::gguf_keys;
    fs::create_directories(path.parent_path());
    // Tensor w is stored with dims {32, 2} while logical records {2, 32}, the reversed order. The
    // spec keys and side files give the embedded readers valid seeds.
    engine::assets::testing::GgufBuilder()
        .f32("w", {32, 2}, wave(64))
        .f32("b", {2}, wave(2))
        .logical({"w", "b"}, {{2, 32}, {2}})
        .str(keys::kModelSpecFamily, "silero_vad")
        .u32(keys::kModelSpecVersion, 1)
        .str(keys::kModelSpecJson, R"({"schema_version": 1, "family": "silero_vad", "sources": {}})")
        .side_files({{"config.json", R"({"sample_rate": 16000})"}, {"tokenizer/vocab.txt", "a\nb\n"}})
        .write(path);
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong argument count exits with 2, distinct from 1 for a failure while writing seeds.
    if (argc != 2) {
        std::cerr << "usage: korvel_fuzz_seeds <directory>\n";
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path source = KORVEL_SOURCE_DIR;
    try {
        wav_seeds(out / "wav_reader_fuzz");
        safetensors_seed(out / "safetensors_fuzz" / "small.safetensors");
        gguf_seed(out / "gguf_fuzz" / "small.gguf");

        const std::string spec = read_file(source / "tests/spec/data/qwen3_asr.json");
        const std::string legacy = read_file(source / "tests/spec/data/qwen3_asr_legacy.json");
        write_file(out / "json_fuzz" / "spec.json", spec);
        write_file(out / "json_fuzz" / "values.json", R"({"a": [1, -2.5e3, true, null, "x\u00e9\n"], "b": {}})");
        write_file(out / "spec_validator_fuzz" / "spec.json", spec);
        write_file(out / "spec_validator_fuzz" / "legacy.json", legacy);
        write_file(out / "yaml_fuzz" / "config.yaml",
                   "model:\n  sample_rate: 16000\n  layers: [1, 2, 3]\n  name: \"vad\"\nthreshold: 0.5\nflag: true\n");
        write_file(out / "key_value_fuzz" / "config.txt", "# comment\nsample_rate=16000\nname = \"vad\"\nx: 'y'\n\n");

        const std::string tokenizer = korvel_fuzz::small_tokenizer_json();
        // The first byte selects the pre-tokenizer as byte % 48, so 25 passes unchanged.
        write_file(out / "tokenizer_load_fuzz" / "small.json", std::string(1, char(25)) + tokenizer);
        const std::string text = "The theater, 1234567 in\xE4\xB8\xAD caf\xC3\xA9 <|endoftext|>  it's\r\n\tdone!";
        // Each value is below 48, so each file runs that pre-tokenizer on the same text.
        for (const int pre : {0, 1, 4, 18, 25, 38, 40, 44, 46}) {
            write_file(out / "tokenizer_encode_fuzz" / ("pre" + std::to_string(pre) + ".txt"),
                       std::string(1, char(pre)) + text);
        }

        // The seeds are written again to a scratch folder, read back behind a selector byte, and
        // the folder is then removed. model_load_fuzz maps byte % 4: 0 gives the GGUF name, 1 the
        // safetensors name, and 2 the package config.
        safetensors_seed(out / "scratch" / "small.safetensors");
        gguf_seed(out / "scratch" / "small.gguf");
        write_file(out / "model_load_fuzz" / "gguf", std::string(1, '\0') + read_file(out / "scratch" / "small.gguf"));
        write_file(out / "model_load_fuzz" / "safetensors",
                   std::string(1, '\1') + read_file(out / "scratch" / "small.safetensors"));
        write_file(out / "model_load_fuzz" / "config", std::string(1, '\2') + R"({"family": "silero_vad"})");
        fs::remove_all(out / "scratch");

        // The header of the bundled Silero checkpoint.
        const std::string silero = read_file(source / "models/silero_vad/silero_vad_16k.safetensors");
        std::uint64_t header = 0;
        // The file starts with an 8-byte little-endian header length. Byte 7 is shifted in first,
        // so byte 0 ends lowest; bytes 0x10 0x01 followed by zeros give 272. at() and substr throw
        // on a file that is too short, and the error is caught below.
        for (int i = 7; i >= 0; --i) header = (header << 8) | static_cast<unsigned char>(silero.at(i));
        write_file(out / "silero_run_fuzz" / "header.json", silero.substr(8, header));
    } catch (const std::exception& error) {
        std::cerr << "korvel_fuzz_seeds: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
