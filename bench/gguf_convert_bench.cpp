// Converting a 1 GiB F32 safetensors file (sixteen 4096 x 4096 weights,
// generated in a temporary folder, page cache warm, removed at exit) into one
// GGUF file in F16 and in Q8_0, on one thread and on every thread the process
// may use. Arguments: target (0 = F16, 1 = Q8_0), threads (0 = all).
//
// Counters:
//   MBps          input megabytes (10^6 bytes) converted per second of wall time
//   copy_MBps     the same file copied as it is into the output folder by a
//                 plain read/write loop, timed in the same run: the disk and
//                 memory bound of a conversion that reads and writes the file
//   ratio         MBps / copy_MBps (the converter writes less than it reads:
//                 half for F16, about 0.53 for Q8_0)
//   peak_rss_MiB  the process's peak resident memory during one conversion
//                 (the peak is reset just before; -1 where it cannot be)
//   base_rss_MiB  the resident memory just before it
//   threads       the threads the conversion may use
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/gguf_writer.h"
#include "assets/safetensors_format.h"
#include "runtime/parallel_for.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using engine::assets::TensorStorageType;

constexpr std::int64_t kTensors = 16;
constexpr std::int64_t kRows = 4096;
constexpr std::int64_t kCols = 4096;
constexpr std::uint64_t kTensorBytes = static_cast<std::uint64_t>(kRows * kCols * 4);
constexpr std::uint64_t kInputBytes = kTensorBytes * kTensors;  // 1 GiB

struct Input {
    engine::test::TempDir dir;
    fs::path weights;
};

// Writes the safetensors file tensor by tensor, so that generating it never
// holds more than one tensor.
void write_input(const fs::path& path) {
    std::string header = "{";
    for (std::int64_t i = 0; i < kTensors; ++i) {
        if (i > 0) header += ",";
        header += "\"layers." + std::to_string(i) +
                  ".weight\":{\"dtype\":\"F32\",\"shape\":" + engine::assets::format_shape_json({kRows, kCols}) +
                  ",\"data_offsets\":[" + std::to_string(kTensorBytes * i) + "," +
                  std::to_string(kTensorBytes * (i + 1)) + "]}";
    }
    header += "}";
    header.append((8 - header.size() % 8) % 8, ' ');
    std::ofstream out(path, std::ios::binary);
    engine::assets::write_u64_le(out, header.size());
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<float> values(static_cast<std::size_t>(kRows * kCols));
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    for (std::int64_t t = 0; t < kTensors; ++t) {
        for (float& v : values) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Uniform in [-0.5, 0.5), a weight-like spread.
            v = static_cast<float>(static_cast<std::int32_t>(state >> 40) - (1 << 23)) / float(1 << 24);
        }
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(kTensorBytes));
    }
    if (!out) throw std::runtime_error("benchmark could not write its input file");
}

// Made once per process; the folder goes at exit.
const Input& input() {
    static const std::unique_ptr<Input> in = [] {
        auto made = std::make_unique<Input>();
        made->weights = made->dir.path() / "model.safetensors";
        write_input(made->weights);
        return made;
    }();
    return *in;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds to copy the file with a plain read/write loop.
double copy_seconds(const fs::path& from, const fs::path& to) {
    std::vector<char> buffer(8u << 20);
    const auto start = std::chrono::steady_clock::now();
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            out.write(buffer.data(), in.gcount());
        }
    }
    const double seconds = seconds_since(start);
    fs::remove(to);
    return seconds;
}

// Resets the peak resident memory of the process; false where the system
// does not allow it.
bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// A memory figure of /proc/self/status ("VmHWM:", "VmRSS:") in KiB, or -1.
double status_kib(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
    }
    return -1;
}

void BM_GgufConvertF32File(benchmark::State& state) {
    const Input& in = input();
    const TensorStorageType type = state.range(0) == 0 ? TensorStorageType::f16 : TensorStorageType::q8_0;
    engine::assets::GgufConversionOptions options;
    options.threads = static_cast<std::size_t>(state.range(1));
    const fs::path output = in.dir.path() / "model.gguf";
    const double copy = copy_seconds(in.weights, in.dir.path() / "copy.bin");

    double peak_kib = 0;
    double base_kib = 0;
    double seconds = 0;
    for (auto _ : state) {
        const bool reset = reset_peak_rss();
        base_kib = std::max(base_kib, status_kib("VmRSS:"));
        const auto start = std::chrono::steady_clock::now();
        engine::assets::write_gguf({{in.weights, ""}}, output, type, true, false, {}, {}, std::nullopt, options);
        const double elapsed = seconds_since(start);
        seconds += elapsed;
        state.SetIterationTime(elapsed);
        peak_kib = std::max(peak_kib, reset ? status_kib("VmHWM:") : -1024.0);
        fs::remove(output);
    }
    const double mbps = double(kInputBytes) * double(state.iterations()) / seconds / 1e6;
    state.counters["MBps"] = mbps;
    state.counters["copy_MBps"] = double(kInputBytes) / copy / 1e6;
    state.counters["ratio"] = mbps / (double(kInputBytes) / copy / 1e6);
    state.counters["peak_rss_MiB"] = peak_kib / 1024.0;
    state.counters["base_rss_MiB"] = base_kib / 1024.0;
    state.counters["threads"] = double(engine::runtime::resolve_thread_count(options.threads));
    state.SetLabel(type == TensorStorageType::f16 ? "f16" : "q8_0");
}
BENCHMARK(BM_GgufConvertF32File)
    ->ArgNames({"q8_0", "threads"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace
