// Silero VAD on one CPU thread with the bundled weights: offline detection of
// ten minutes of 16 kHz audio, reporting the real-time factor (audio seconds
// per wall second), and one streaming chunk through the cached chunk graph.

#include <benchmark/benchmark.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "assets/safetensors_source.h"
#include "audio/wav_reader.h"
#include "models/silero_vad/silero_runtime.h"

namespace {

using namespace engine::models::silero_vad;

// The bundled speech/pause fixture (16 kHz mono) repeated to `samples`.
std::vector<float> fixture_audio(std::int64_t samples) {
    const std::vector<float> one =
        engine::audio::read_wav_file(std::filesystem::path(KORVEL_SOURCE_DIR) / "tests/data/speech_pause_16k.wav")
            .samples;
    std::vector<float> out(static_cast<std::size_t>(samples));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = one[i % one.size()];
    return out;
}

// The bundled weights on a one-thread CPU backend, prepared for 16 kHz.
struct BundledRuntime {
    struct Backend {
        ggml_backend_t handle = ggml_backend_cpu_init();
        Backend() { ggml_backend_cpu_set_n_threads(handle, 1); }
        ~Backend() { ggml_backend_free(handle); }
    } backend;
    SileroVADRuntime runtime{
        std::make_shared<SileroWeights>(SileroWeights{engine::assets::open_safetensors_source(
            std::filesystem::path(KORVEL_SOURCE_DIR) / "models/silero_vad/silero_vad_16k.safetensors")}),
        backend.handle, 0, engine::assets::TensorStorageType::native};
    BundledRuntime() { runtime.prepare(16000); }
};

void BM_SileroVadOffline10Minutes(benchmark::State& state) {
    BundledRuntime bundled;
    SileroVADRuntime& runtime = bundled.runtime;
    const std::vector<float> audio = fixture_audio(10 * 60 * 16000);
    const engine::runtime::AudioBuffer buffer{16000, 1, audio};
    const SileroVADOptions options;
    std::size_t segments = 0;
    for (auto _ : state) {
        const auto result = runtime.run_offline(buffer, options);
        segments = result.segments.size();
        benchmark::DoNotOptimize(segments);
    }
    const double audio_seconds = static_cast<double>(audio.size()) / 16000.0;
    // Audio seconds per wall second.
    state.counters["rtf"] =
        benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_SileroVadOffline10Minutes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One streaming step: a 512-sample chunk through the cached chunk graph,
// carrying the recurrent state. Reports chunks per second.
void BM_SileroVadStreamingChunk(benchmark::State& state) {
    BundledRuntime bundled;
    SileroVADRuntime& runtime = bundled.runtime;
    const std::vector<float> audio = fixture_audio(100 * 512);
    std::vector<float> chunk(512);
    std::size_t next = 0;
    for (auto _ : state) {
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(next * 512), 512, chunk.begin());
        benchmark::DoNotOptimize(runtime.infer_chunks(chunk, 1, 16000));
        next = (next + 1) % 100;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SileroVadStreamingChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
