// RNNoise on one CPU thread with full-size synthetic weights.
// BM_RnnoiseDenoise60s: offline denoising of 60 s of 48 kHz audio (6000
// frames, chunks of 64 through the cached sequence graph). Counters: rtf =
// audio seconds per wall second; rtf_cpu = audio seconds per second of
// process CPU time (the figure to read on a shared machine); bound_ms = CPU
// time the same run's ggml needs for the recurrent matrix-vector products
// alone (three 1152 x 384 products per frame, which no batching can avoid);
// bound_share = bound_ms / CPU ms of the denoising; batched_ms = CPU time
// the same ggml needs for the products batched over frames alone (convolutions,
// input projections, output layers: compute-bound, no cheaper form).
// BM_RnnoiseDenseProducts60s: the same frame-batched products through the
// network's own dense kernel (packed weights, in the argument's form), timed
// per 60 s, with batched_ms (ggml, as above) and gmac_per_s of the kernel.
// BM_RnnoiseStreamFrame: microseconds per streamed 480-sample frame, with
// frame_bound_us = CPU time of every matrix-vector product of one frame
// (conv1, conv2, six GRU projections, both output layers).
// BM_RnnoiseGruSteps: the recurrence kernel alone over 60 s (three layers of
// 384, chunks of 64 steps, layer after layer as in the offline graph), by
// weight form and vector instruction set (1 AVX2, 2 AVX-512);
// counter gmac_per_s = multiply-adds of the hidden products per second.
// The argument picks the form of the weight values (see WeightForm): the
// recurrent products and the dense layers read half-precision copies when
// every value is exactly a half-precision number (as in the test weights),
// else single precision.

#include <benchmark/benchmark.h>
#include <ggml-cpu.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "enhance/rnnoise/rnnoise_dense.h"
#include "enhance/rnnoise/rnnoise_gru.h"
#include "enhance/rnnoise/rnnoise_gru_pack.h"
#include "enhance/rnnoise/rnnoise_model.h"
#include "support/rnnoise_test_weights.h"

namespace {

constexpr int kSampleRate = 48000;
constexpr int kSeconds = 60;
constexpr int kFrames = kSampleRate * kSeconds / 480;

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Forms of the weight values: the recurrent products read a half-precision
// copy of the hidden weights when every value is exact in half precision.
enum WeightForm { kHalfExact = 0, kSingle = 1 };

korvel_test::rnnoise::WeightValues weights_in_form(int form) {
    korvel_test::rnnoise::WeightValues weights = korvel_test::rnnoise::make_weights();
    for (auto& [name, weight] : weights) {
        for (float& v : weight.values) {
            if (form == kSingle) v *= 1.0001f;  // no longer exact in half precision
        }
    }
    return weights;
}

const char* form_name(int form) { return form == kSingle ? "single precision" : "half-precision exact"; }

engine::enhance::RnnoiseModel synthetic_model(int form = kHalfExact) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korvel_rnnoise_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "rnnoise.safetensors";
    korvel_test::rnnoise::write_rnnoise_weights(file, weights_in_form(form));
    engine::enhance::RnnoiseModel model =
        engine::enhance::load_rnnoise(file, {engine::runtime::BackendKind::Cpu, 0, 1});
    std::filesystem::remove_all(dir);
    return model;
}

std::vector<float> noisy_audio(std::size_t samples) {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        audio[i] = noise(rng) + 0.2f * static_cast<float>(std::sin(2.0 * 3.14159265 * 200.0 * double(i) / kSampleRate));
    }
    return audio;
}

// Best-of-three CPU milliseconds of one CPU thread computing the graph that
// `build` (context, graph) expands, with `nodes` nodes at most.
template <typename Build>
double graph_cpu_ms(std::size_t nodes, Build build) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, 1);
    ggml_init_params params{ggml_tensor_overhead() * 2 * nodes + ggml_graph_overhead_custom(nodes, false), nullptr,
                            true};
    ggml_context* ctx = ggml_init(params);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    build(ctx, graph);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_clear(buffer, 0);
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const double t0 = cpu_ms();
        ggml_backend_graph_compute(backend, graph);
        best = std::min(best, cpu_ms() - t0);
    }
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
    return best;
}

// `repeats` rounds of matrix-vector products with the given [rows, cols]
// matrices, chained through one graph.
double matvec_ms(const std::vector<std::pair<int, int>>& shapes, int repeats) {
    const std::size_t nodes = shapes.size() * static_cast<std::size_t>(repeats) * 3 + 16;
    return graph_cpu_ms(nodes, [&](ggml_context* ctx, ggml_cgraph* graph) {
        for (const auto& [rows, cols] : shapes) {
            ggml_tensor* matrix = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, rows);
            ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, cols);
            for (int i = 0; i < repeats; ++i) {
                ggml_tensor* y = ggml_mul_mat(ctx, matrix, x);
                x = rows >= cols ? ggml_view_1d(ctx, y, cols, 0) : ggml_pad(ctx, y, cols - rows, 0, 0, 0);
            }
            ggml_build_forward_expand(graph, x);
        }
    });
}

// `repeats` rounds of the [rows, cols] x [cols, columns] matrix products,
// each round one product per shape.
double batched_ms(const std::vector<std::pair<int, int>>& shapes, int columns, int repeats) {
    const std::size_t nodes = shapes.size() * static_cast<std::size_t>(repeats) + 16;
    return graph_cpu_ms(nodes, [&](ggml_context* ctx, ggml_cgraph* graph) {
        for (const auto& [rows, cols] : shapes) {
            ggml_tensor* matrix = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, rows);
            ggml_tensor* input = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, columns);
            for (int i = 0; i < repeats; ++i) ggml_build_forward_expand(graph, ggml_mul_mat(ctx, matrix, input));
        }
    });
}

// The products the offline graph batches over chunks of 64 frames (both
// convolutions, the three input projections, both output layers), for 60 s.
const std::vector<std::pair<int, int>> kBatchedShapes = {{128, 195},  {384, 384}, {1152, 384}, {1152, 384},
                                                         {1152, 384}, {32, 1536}, {1, 1536}};
constexpr int kChunkFrames = 64;
constexpr int kChunks = (kFrames + kChunkFrames - 1) / kChunkFrames;

double batched_products_ms() { return batched_ms(kBatchedShapes, kChunkFrames, kChunks); }

void BM_RnnoiseDenseProducts60s(benchmark::State& state) {
    using namespace engine::enhance;
    state.SetLabel(form_name(static_cast<int>(state.range(0))));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
    std::vector<RnnoiseDensePack> packs;
    std::vector<std::vector<float>> inputs;
    double macs = 0.0;
    for (const auto& [rows, cols] : kBatchedShapes) {
        std::vector<float> weight(static_cast<std::size_t>(rows) * cols), bias(static_cast<std::size_t>(rows));
        for (float& v : weight) {
            v = dist(rng);
            if (state.range(0) == kHalfExact) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
        }
        for (float& v : bias) v = dist(rng);
        packs.emplace_back(weight.data(), bias.data(), rows, cols);
        inputs.emplace_back(static_cast<std::size_t>(cols) * kChunkFrames, 0.5f);
        macs += double(rows) * cols * kChunkFrames * kChunks;
    }
    std::vector<float> output(1152 * kChunkFrames);
    for (auto _ : state) {
        for (int chunk = 0; chunk < kChunks; ++chunk) {
            for (std::size_t i = 0; i < packs.size(); ++i) {
                RnnoiseDenseRun run;
                run.pack = &packs[i];
                run.inputs[0] = {inputs[i].data(), static_cast<std::size_t>(packs[i].cols()), packs[i].cols()};
                run.input_count = 1;
                run.output = output.data();
                run.output_stride = static_cast<std::size_t>(packs[i].rows());
                run.frames = kChunkFrames;
                rnnoise_dense_run(run);
            }
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["gmac_per_s"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["batched_ms"] = batched_products_ms();
}
BENCHMARK(BM_RnnoiseDenseProducts60s)
    ->Arg(kHalfExact)
    ->Arg(kSingle)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_RnnoiseDenoise60s(benchmark::State& state) {
    engine::enhance::RnnoiseModel model = synthetic_model(static_cast<int>(state.range(0)));
    state.SetLabel(form_name(static_cast<int>(state.range(0))));
    const std::vector<float> audio = noisy_audio(static_cast<std::size_t>(kSampleRate) * kSeconds);
    model.denoise(std::vector<float>(audio.begin(), audio.begin() + kSampleRate));  // builds the 64-frame graph
    double total_ms = 0.0, total_cpu_ms = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_ms();
        benchmark::DoNotOptimize(model.denoise(audio));
        total_cpu_ms += cpu_ms() - c0;
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double wall = total_ms / static_cast<double>(state.iterations());
    const double cpu = total_cpu_ms / static_cast<double>(state.iterations());
    const double bound = matvec_ms({{1152, 384}}, 3 * kFrames / 10) * 10.0;
    state.counters["rtf"] = kSeconds * 1000.0 / wall;
    state.counters["rtf_cpu"] = kSeconds * 1000.0 / cpu;
    state.counters["bound_ms"] = bound;
    state.counters["bound_share"] = bound / cpu;
    state.counters["batched_ms"] = batched_products_ms();
}
BENCHMARK(BM_RnnoiseDenoise60s)
    ->Arg(kHalfExact)
    ->Arg(kSingle)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The network alone over 60 s of feature frames, and the DSP alone (analysis
// and synthesis with unit gains): the two parts of the offline figure.
void BM_RnnoiseNetwork60s(benchmark::State& state) {
    engine::enhance::RnnoiseModel model = synthetic_model(static_cast<int>(state.range(0)));
    state.SetLabel(form_name(static_cast<int>(state.range(0))));
    std::mt19937 rng(2);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> features(static_cast<std::size_t>(kFrames) * 65);
    for (float& v : features) v = dist(rng);
    model.infer_feature_sequence(std::vector<float>(features.begin(), features.begin() + 64 * 65), 64, 65);
    for (auto _ : state) benchmark::DoNotOptimize(model.infer_feature_sequence(features, kFrames, 65));
}
BENCHMARK(BM_RnnoiseNetwork60s)
    ->Arg(kHalfExact)
    ->Arg(kSingle)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_RnnoiseDsp60s(benchmark::State& state) {
    const std::vector<float> audio = noisy_audio(static_cast<std::size_t>(kSampleRate) * kSeconds);
    const std::vector<float> gains(32, 1.0f);
    std::vector<float> out(audio.size());
    for (auto _ : state) {
        engine::enhance::RnnoiseDspState dsp;
        for (std::size_t f = 0; f < audio.size(); f += 480) {
            const auto frame = engine::enhance::rnnoise_analyze_frame(dsp, audio.data() + f);
            engine::enhance::rnnoise_synthesize_frame(dsp, frame, gains.data(), out.data() + f);
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RnnoiseDsp60s)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RnnoiseStreamFrame(benchmark::State& state) {
    engine::enhance::RnnoiseModel model = synthetic_model(static_cast<int>(state.range(0)));
    state.SetLabel(form_name(static_cast<int>(state.range(0))));
    auto session = model.open_stream();
    const std::vector<float> audio = noisy_audio(480 * 100);
    std::vector<float> out(480);
    std::size_t frame = 0;
    double total_cpu_ms = 0.0;
    for (auto _ : state) {
        const double c0 = cpu_ms();
        benchmark::DoNotOptimize(session->process_frame(audio.data() + (frame % 100) * 480, out.data(), 480));
        total_cpu_ms += cpu_ms() - c0;
        ++frame;
    }
    const int repeats = 200;
    const double bound = matvec_ms({{128, 195}, {384, 384}, {1152, 384}, {32, 1536}, {1, 1536}}, repeats);
    // Six GRU projections per frame; the 1152 x 384 chain above counts one.
    const double gru_extra = matvec_ms({{1152, 384}}, 5 * repeats);
    state.counters["cpu_us_per_frame"] = total_cpu_ms * 1000.0 / static_cast<double>(state.iterations());
    state.counters["frame_bound_us"] = (bound + gru_extra) * 1000.0 / repeats;
}
BENCHMARK(BM_RnnoiseStreamFrame)
    ->Arg(kHalfExact)
    ->Arg(kSingle)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(2000)
    ->UseRealTime();

void BM_RnnoiseGruSteps(benchmark::State& state) {
    using namespace engine::enhance;
    const int form = static_cast<int>(state.range(0));
    const auto isa = static_cast<engine::runtime::CpuIsa>(state.range(1));
    if (!engine::runtime::cpu_isa_supported(isa)) {
        state.SkipWithError("instruction set not supported here");
        return;
    }
    state.SetLabel(form_name(form));
    constexpr std::int64_t kHidden = 384, kChunk = 64;
    const std::size_t rows = 3 * kHidden, count = rows * kHidden;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.08f, 0.08f);
    std::vector<float> weights[3];
    std::vector<RnnoiseGruPack> packs;
    for (std::vector<float>& w : weights) {
        w.resize(count);
        for (float& v : w) {
            v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(dist(rng)));
            if (form == kSingle) v *= 1.0001f;
        }
        packs.push_back(rnnoise_pack_gru_weights(w));
    }
    std::vector<float> gi(kChunk * rows), bias(rows, 0.01f), ones(kHidden, 1.0f), states(kChunk * kHidden);
    for (float& v : gi) v = dist(rng) * 10.0f;
    std::vector<float> h(kHidden, 0.0f);
    const int chunks = (kFrames + kChunk - 1) / kChunk;
    for (auto _ : state) {
        for (int chunk = 0; chunk < chunks; ++chunk) {
            for (int layer = 0; layer < 3; ++layer) {
                RnnoiseGruRun run;
                run.input_projection = gi.data();
                run.input_stride = rows;
                run.hidden_weight = weights[layer].data();
                run.hidden_bias = bias.data();
                run.initial_state = h.data();
                run.ones = ones.data();
                run.states = states.data();
                run.steps = kChunk;
                run.hidden = kHidden;
                run.pack = &packs[static_cast<std::size_t>(layer)];
                rnnoise_gru_run(run, isa);
                std::copy(states.end() - kHidden, states.end(), h.begin());
            }
        }
        benchmark::DoNotOptimize(h.data());
    }
    const double macs = static_cast<double>(chunks) * 3 * kChunk * static_cast<double>(count);
    state.counters["gmac_per_s"] =
        benchmark::Counter(macs * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RnnoiseGruSteps)
    ->ArgsProduct({{kHalfExact, kSingle}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
