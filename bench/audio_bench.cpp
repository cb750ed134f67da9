// Audio front-end and resampling throughput. "realtime_x" is seconds of audio
// processed per second of wall time.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "audio/audio_convert.h"
#include "audio/resample.h"
#include "audio/whisper_log_mel.h"

namespace {

using namespace engine::audio;

// Draws uniform samples in [-0.5, 0.5) from a seeded generator, so each run and each thread count
// processes the same input.
std::vector<float> noise(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> out(n);
    for (float& v : out) v = dist(rng);
    return out;
}

void set_audio_seconds(benchmark::State& state, double seconds) {
    // With kIsIterationInvariantRate the value is multiplied by the iteration count and divided by
    // the elapsed time. Because of UseRealTime that time is wall time, so 30 s of audio per
    // iteration over 10 iterations in 2 s gives 150.
    state.counters["realtime_x"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Whisper log-mel features (128 bins) of 30 s at 16 kHz on 1..N threads.
void BM_WhisperLogMel30s(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    // Sets OpenMP's thread count and passes the same count to compute below, so the two agree.
    omp_set_num_threads(threads);
    WhisperLogMelConfig config;
    config.sample_rate = 16000;
    config.n_fft = 400;
    config.hop_length = 160;
    config.n_mels = 128;
    config.window_kind = 1;
    const WhisperLogMelFrontend frontend(config);
    // 480000 samples are 30 s at 16 kHz. They are generated before the loop, so only the feature
    // computation is timed.
    const auto samples = noise(30 * 16000, 1);
    for (auto _ : state) {
        auto features = frontend.compute(samples, static_cast<std::size_t>(threads));
        benchmark::DoNotOptimize(features.values.data());
    }
    set_audio_seconds(state, 30.0);
    // Restores the processor count so that later benchmarks in the same process do not inherit
    // this run's thread count.
    omp_set_num_threads(omp_get_num_procs());
}
BENCHMARK(BM_WhisperLogMel30s)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<float>& stereo_60s_48k() {
    // The static vector is built once, on the first call, with 5760000 interleaved floats (60 s,
    // 48 kHz, two channels). All three resampling benchmarks share it.
    static const std::vector<float> samples = noise(60 * 48000 * 2, 2);
    return samples;
}

// 60 s of 48 kHz stereo to 16 kHz mono: the request path (channel mean, linear).
void BM_ResampleOwnLinear60s(benchmark::State& state) {
    omp_set_num_threads(1);
    for (auto _ : state) {
        auto mono = convert_samples_to_mono_at_rate(stereo_60s_48k(), 48000, 2, 16000);
        benchmark::DoNotOptimize(mono.data());
    }
    set_audio_seconds(state, 60.0);
    omp_set_num_threads(omp_get_num_procs());
}
BENCHMARK(BM_ResampleOwnLinear60s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the band-limited windowed-sinc resampler, one thread.
void BM_ResampleOwnSinc60s(benchmark::State& state) {
    omp_set_num_threads(1);
    for (auto _ : state) {
        auto mono = convert_to_mono_at_rate_sinc(stereo_60s_48k(), 48000, 2, 16000, SincResampleParams{}, 0);
        benchmark::DoNotOptimize(mono.data());
    }
    set_audio_seconds(state, 60.0);
    omp_set_num_threads(omp_get_num_procs());
}
BENCHMARK(BM_ResampleOwnSinc60s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through libsoxr (skipped when the library is not installed).
void BM_ResampleSoxr60s(benchmark::State& state) {
    SoxrResampleOptions options;
    // Resamples 480 zero samples (10 ms at 48 kHz) first. An empty result means the library cannot
    // be used, and the benchmark reports an error instead of timing.
    const auto probe = resample_with_soxr(std::vector<float>(480, 0.0f), 48000, 16000, options);
    if (!probe) {
        state.SkipWithError("libsoxr is not installed");
        return;
    }
    for (auto _ : state) {
        // Downmixing sits inside the timed loop, so this figure covers the same two steps as the
        // two benchmarks above it.
        auto mono = downmix_interleaved_to_mono(stereo_60s_48k(), 2, 0);
        auto out = resample_with_soxr(mono, 48000, 16000, options);
        benchmark::DoNotOptimize(out->data());
    }
    set_audio_seconds(state, 60.0);
}
BENCHMARK(BM_ResampleSoxr60s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
