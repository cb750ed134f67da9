// Weight storage throughput.
//
// Upload: a generated 512 MiB F32 safetensors file (eight 64 MiB tensors,
// page cache warm) is opened and every tensor uploaded into one CPU backend
// buffer; the same run times a plain memcpy of the same size between two
// buffers. Counters: upload_GBps, memcpy_GBps and ratio = upload / memcpy.
//
// Conversion: F32 -> F16 (one thread and the chunked parallel path), F32 ->
// BF16 parallel and F32 -> Q8_0, in input bytes per second.

#include <benchmark/benchmark.h>

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "assets/safetensors_source.h"
#include "assets/tensor_codec.h"
#include "core/backend_selection.h"

namespace {

namespace fs = std::filesystem;
using engine::assets::RawTensor;
using engine::assets::SafeTensorSource;
using engine::assets::TensorStorageType;

constexpr std::int64_t kTensors = 8;
constexpr std::int64_t kRows = 4096;
constexpr std::int64_t kCols = 4096;  // 64 MiB of F32 per tensor, 512 MiB in all
// The product is formed in std::int64_t before the cast: 8 * 4096 * 4096 * 4 = 536,870,912 bytes,
// which is 512 MiB. Both the memcpy buffers and the GB/s counters use this total.
constexpr std::size_t kTotalBytes = static_cast<std::size_t>(kTensors * kRows * kCols * 4);

// The writer and every upload pass name tensors the same way, for example "layers.3.weight" for i
// = 3.
std::string tensor_name(std::int64_t i) { return "layers." + std::to_string(i) + ".weight"; }

// Written once per process and removed at exit.
const fs::path& weights_file() {
    // The function-local static is built once, on the first call. The process id in the file name
    // keeps benchmark processes that run at the same time from sharing a file.
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / ("korvel-bench-" + std::to_string(::getpid()) + ".safetensors");
        std::vector<RawTensor> tensors;
        std::mt19937 rng(1);
        for (std::int64_t i = 0; i < kTensors; ++i) {
            RawTensor t{tensor_name(i), "F32", {kRows, kCols}, std::vector<std::uint8_t>(kRows * kCols * 4)};
            auto* words = reinterpret_cast<std::uint32_t*>(t.bytes.data());
            // Each 32-bit word keeps the same upper nine bits and gets 23 random low bits. The
            // generator is seeded with 1, so every run writes the same bytes.
            for (std::int64_t k = 0; k < kRows * kCols; ++k) words[k] = 0x3F800000u | (rng() & 0x7FFFFF);
            tensors.push_back(std::move(t));
        }
        engine::assets::write_safetensors_file(p, tensors);
        // The captureless lambda converts to the plain function pointer that std::atexit takes. It
        // runs only after this initializer has returned, so its call to weights_file() sees the
        // finished static rather than starting a new initialization.
        std::atexit([] {
            std::error_code ec;
            fs::remove(weights_file(), ec);
        });
        return p;
    }();
    return path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SafetensorsUploadVsMemcpy(benchmark::State& state) {
    const fs::path& path = weights_file();
    ggml_backend_t backend = engine::core::create_backend({engine::runtime::BackendKind::Cpu, 0, 1});
    // With no_alloc set to true, the context holds only tensor headers, room for kTensors + 1.
    // Their data is placed in the backend buffer allocated below.
    ggml_init_params params{static_cast<std::size_t>(kTensors + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    std::vector<ggml_tensor*> targets;
    // ggml lists dimensions innermost first, so ne0 = kCols and ne1 = kRows match the safetensors
    // shape {kRows, kCols}.
    for (std::int64_t i = 0; i < kTensors; ++i) targets.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kCols, kRows));
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // Clearing writes every byte of the buffer before timing starts, so the first timed upload is
    // not charged for touching fresh memory.
    ggml_backend_buffer_clear(buffer, 0);

    // Both memcpy buffers are filled when they are built, so their pages already exist when the
    // copy is timed.
    std::vector<std::uint8_t> src(kTotalBytes, 1), dst(kTotalBytes, 0);
    {  // warm the page cache
        // This untimed pass reads the whole file once, so the timed passes find it in the page
        // cache.
        SafeTensorSource warm(path);
        for (std::int64_t i = 0; i < kTensors; ++i)
            warm.upload(targets[i], tensor_name(i), TensorStorageType::native, {kRows, kCols});
    }

    double upload_s = 0, memcpy_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            // The source is opened and closed inside the timed scope, so upload_s includes the
            // cost of opening and closing it.
            SafeTensorSource source(path);
            for (std::int64_t i = 0; i < kTensors; ++i) {
                source.upload(targets[i], tensor_name(i), TensorStorageType::native, {kRows, kCols});
            }
        }
        upload_s += seconds_since(start);
        start = std::chrono::steady_clock::now();
        std::memcpy(dst.data(), src.data(), kTotalBytes);
        benchmark::DoNotOptimize(dst.data());
        // Without these two calls the compiler could drop the copy, because dst is never read.
        benchmark::ClobberMemory();
        memcpy_s += seconds_since(start);
    }
    // The GB figure is decimal. With the fixed 5 iterations, 536,870,912 * 5 / 1e9 ≈ 2.68 GB is
    // moved by each method.
    const double gb = static_cast<double>(kTotalBytes) * static_cast<double>(state.iterations()) / 1e9;
    state.counters["upload_GBps"] = gb / upload_s;
    state.counters["memcpy_GBps"] = gb / memcpy_s;
    // Both methods move the same bytes, so memcpy_s / upload_s equals upload_GBps / memcpy_GBps.
    // The ratio falls below 1 when upload is slower than memcpy.
    state.counters["ratio"] = memcpy_s / upload_s;

    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
}
BENCHMARK(BM_SafetensorsUploadVsMemcpy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

std::vector<float> bench_values(std::size_t n) {
    std::vector<float> v(n);
    // A fixed seed gives identical normally distributed input on every run.
    std::mt19937 rng(2);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (float& x : v) x = dist(rng);
    return v;
}

constexpr std::int64_t kConvRows = 1024;
// 1024 * 4096 = 4,194,304 floats, or 16 MiB of input for each conversion benchmark.
constexpr std::int64_t kConvCols = 4096;  // 16 MiB of F32 input

void BM_ConvertF32ToF16(benchmark::State& state) {
    const auto values = bench_values(kConvRows * kConvCols);
    for (auto _ : state) benchmark::DoNotOptimize(engine::assets::f32_to_f16_bytes(values));
    // Throughput counts F32 input bytes, 4 per value, whatever size the output takes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(values.size() * 4));
}
BENCHMARK(BM_ConvertF32ToF16)->Unit(benchmark::kMillisecond)->UseRealTime();

// A single target tensor of `type` lives in a CPU backend buffer, and each iteration converts all
// of the F32 values into it again.
void upload_parallel(benchmark::State& state, ggml_type type) {
    const auto values = bench_values(kConvRows * kConvCols);
    ggml_backend_t backend = engine::core::create_backend({engine::runtime::BackendKind::Cpu, 0, 1});
    ggml_init_params params{2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* target = ggml_new_tensor_2d(ctx, type, kConvCols, kConvRows);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    const engine::nn::TensorShape shape{kConvRows, kConvCols};
    // Every iteration overwrites the same target, so the timing covers only the conversion and the
    // write, not any allocation.
    for (auto _ : state) engine::assets::upload_f32_as_type_parallel(target, "w", values, shape, type);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(values.size() * 4));
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

void BM_UploadF32AsF16Parallel(benchmark::State& state) { upload_parallel(state, GGML_TYPE_F16); }
BENCHMARK(BM_UploadF32AsF16Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_UploadF32AsBF16Parallel(benchmark::State& state) { upload_parallel(state, GGML_TYPE_BF16); }
BENCHMARK(BM_UploadF32AsBF16Parallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuantizeF32ToQ8_0(benchmark::State& state) {
    const auto values = bench_values(kConvRows * kConvCols);
    const engine::nn::TensorShape shape{kConvRows, kConvCols};
    for (auto _ : state)
        benchmark::DoNotOptimize(engine::assets::quantize_tensor_f32("w", values, shape, GGML_TYPE_Q8_0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(values.size() * 4));
}
BENCHMARK(BM_QuantizeF32ToQ8_0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
