// The Qwen3 ASR thinker at the size of the 0.6B model (hidden 1024, 28
// layers, 16 query and 8 key/value heads of 128, MLP 3072, vocabulary
// 151,936) with random F16 or Q8_0 weights, through the session's own graphs:
// one decode step after a 420-token prompt (the prompt of a 30 s chunk) in a
// cache sized for 512 new tokens, and the prefill of that prompt (390 audio
// rows), on 1 thread and on all cores. Decoding reports tokens/s and the
// fraction of memory read bandwidth reached: bytes of weights and cache read
// per step over the step time, against a read bandwidth measured in the same
// run with the same number of threads.

#include <benchmark/benchmark.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "models/qwen3_asr/qwen3_asr_thinker.h"

namespace {

using namespace engine::models::qwen3_asr;
using engine::assets::TensorStorageType;
using korvel_bench::Timing;

constexpr std::int64_t kHidden = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 3072;
constexpr std::int64_t kVocab = 151936;
constexpr std::int64_t kPrompt = 420, kAudioTokens = 390, kBudget = 512;
constexpr std::uint64_t kMiB = 1024 * 1024;

// xorshift values in [-scale, scale) around `offset`.
void fill_random(float* out, std::size_t count, std::uint64_t& state, float scale, float offset) {
    for (std::size_t i = 0; i < count; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = offset + (static_cast<float>(state >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f) * scale;
    }
}

// A tensor source that makes up every tensor as it is uploaded, a block of
// rows at a time, so that only the backend copy of the weights is ever whole.
class RandomTensorSource : public engine::assets::TensorSource {
public:
    const std::filesystem::path& path() const override { return path_; }
    bool has(std::string_view) const noexcept override { return true; }
    engine::assets::TensorInfo info(std::string_view name) const override { return {std::string(name), "F32", {}}; }
    std::vector<engine::assets::TensorInfo> list() const override { return {}; }
    engine::assets::RawTensor read_raw(std::string_view name) override { unavailable(name); }
    std::vector<float> read_f32(std::string_view name, const engine::assets::OptionalShape&) override {
        unavailable(name);
    }
    std::int64_t read_i64_scalar(std::string_view name) override { unavailable(name); }

    void upload(ggml_tensor* tensor, std::string_view, TensorStorageType,
                const std::vector<std::int64_t>& shape) override {
        const std::int64_t cols = shape.back();
        const std::int64_t rows = ggml_nelements(tensor) / cols;
        const float scale = 0.5f / std::sqrt(static_cast<float>(cols));
        constexpr std::int64_t kBlock = 256;
        std::vector<float> values(static_cast<std::size_t>(kBlock * cols));
        std::vector<std::uint8_t> bytes(ggml_row_size(tensor->type, cols) * kBlock);
        for (std::int64_t row = 0; row < rows; row += kBlock) {
            const std::int64_t n = std::min(kBlock, rows - row);
            fill_random(values.data(), static_cast<std::size_t>(n * cols), seed_, scale, 0.0f);
            const std::size_t size =
                ggml_quantize_chunk(tensor->type, values.data(), bytes.data(), 0, n, cols, nullptr);
            ggml_backend_tensor_set(tensor, bytes.data(), static_cast<std::size_t>(row) * tensor->nb[1], size);
        }
    }
    void upload_f32(ggml_tensor* tensor, std::string_view, const std::vector<std::int64_t>&) override {
        std::vector<float> values(static_cast<std::size_t>(ggml_nelements(tensor)));
        fill_random(values.data(), values.size(), seed_, 0.1f, 1.0f);
        ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
    }

private:
    [[noreturn]] static void unavailable(std::string_view name) {
        throw std::runtime_error("random tensor source has no stored data for " + std::string(name));
    }
    std::filesystem::path path_{"random"};
    std::uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

std::shared_ptr<const Qwen3ASRAssets> thinker_assets() {
    Qwen3ASRConfig config;
    config.model_type = "qwen3_asr";
    Qwen3ASRTextConfig& t = config.text;
    t.vocab_size = t.classify_num = kVocab;
    t.hidden_size = kHidden;
    t.intermediate_size = kInter;
    t.num_hidden_layers = kLayers;
    t.num_attention_heads = kHeads;
    t.num_key_value_heads = kKvHeads;
    t.head_dim = kHeadDim;
    t.max_position_embeddings = 65536;
    t.rms_norm_eps = 1e-6f;
    t.rope_theta = 1000000.0f;
    return std::make_shared<const Qwen3ASRAssets>(Qwen3ASRAssets{engine::spec::AssetRegistry{std::filesystem::path{}},
                                                                 std::move(config),
                                                                 std::make_shared<RandomTensorSource>()});
}

// One thinker runtime at a time (the F16 weights alone take 1.2 GB).
struct HeldRuntime {
    TensorStorageType type = TensorStorageType::native;
    int threads = 0;
    std::unique_ptr<engine::runtime::ExecutionBackend> backend;
    std::shared_ptr<const ThinkerWeightsRuntime> runtime;
};

const ThinkerWeightsRuntime& held_runtime(TensorStorageType type, int threads,
                                          std::shared_ptr<const ThinkerWeightsRuntime>* shared) {
    static HeldRuntime held;
    if (!held.runtime || held.type != type || held.threads != threads) {
        held.runtime.reset();
        held.backend.reset();
        held.backend = std::make_unique<engine::runtime::ExecutionBackend>(
            engine::runtime::BackendOptions{engine::runtime::BackendKind::Cpu, 0, threads});
        held.runtime =
            std::make_shared<const ThinkerWeightsRuntime>(thinker_assets(), held.backend.get(), 64 * kMiB, type);
        held.type = type;
        held.threads = threads;
    }
    *shared = held.runtime;
    return *held.runtime;
}

// Bytes one decode step reads: every weight but the embedding table (one row
// of it is looked up) and the F32 keys and values of `context` positions.
double decode_bytes(const ThinkerWeights& w, std::int64_t context) {
    double bytes = static_cast<double>(ggml_nbytes(w.norm.tensor) + ggml_nbytes(w.output.tensor));
    for (const ThinkerLayerWeights& l : w.layers) {
        for (const auto* t : {&l.input_layernorm, &l.q_proj, &l.k_proj, &l.v_proj, &l.o_proj, &l.q_norm, &l.k_norm,
                              &l.post_attention_layernorm, &l.gate_proj, &l.up_proj, &l.down_proj})
            bytes += static_cast<double>(ggml_nbytes(t->tensor));
    }
    return bytes + 2.0 * kLayers * static_cast<double>(context) * kKvHeads * kHeadDim * sizeof(float);
}

TensorStorageType storage_of(const benchmark::State& state) {
    return state.range(0) == 0 ? TensorStorageType::f16 : TensorStorageType::q8_0;
}

void BM_Qwen3ASRThinkerDecode(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(1));
    std::shared_ptr<const ThinkerWeightsRuntime> runtime;
    held_runtime(storage_of(state), threads, &runtime);
    auto decode = make_thinker_decode_graph(runtime, kPrompt + kBudget, 64 * kMiB);

    // A prompt's keys and values, as a prefill would hand them over.
    engine::nn::TransformerKVCacheState prompt;
    prompt.current_end = kPrompt;
    std::uint64_t seed = 11;
    for (std::int64_t l = 0; l < kLayers; ++l) {
        engine::nn::TransformerKVCacheLayerState layer;
        layer.valid_steps = kPrompt;
        layer.keys.resize(static_cast<std::size_t>(kPrompt * kKvHeads * kHeadDim));
        layer.values.resize(layer.keys.size());
        fill_random(layer.keys.data(), layer.keys.size(), seed, 1.0f, 0.0f);
        fill_random(layer.values.data(), layer.values.size(), seed, 1.0f, 0.0f);
        prompt.layers.push_back(std::move(layer));
    }
    decode->import_state(prompt);
    decode->step(42);  // warm-up

    Timing timing;
    std::int32_t token = 42;
    for (auto _ : state) {
        if (decode->cache().valid_steps() >= decode->cache_steps()) {
            state.PauseTiming();
            decode->import_state(prompt);
            state.ResumeTiming();
        }
        timing.add([&] { token = decode->step(token % 1000)[0] > 0 ? 7 : 9; });
    }
    korvel_bench::report_decode(state, timing, threads, decode_bytes(runtime->weights(), kPrompt + 8),
                                const_cast<ggml_cgraph*>(decode->graph()));
}

void BM_Qwen3ASRThinkerPrefill(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(1));
    std::shared_ptr<const ThinkerWeightsRuntime> runtime;
    held_runtime(storage_of(state), threads, &runtime);
    auto prefill = make_thinker_prefill_graph(runtime, kPrompt, kAudioTokens, 64 * kMiB);
    std::vector<std::int32_t> ids(kPrompt), positions(kAudioTokens);
    for (std::int64_t i = 0; i < kPrompt; ++i) ids[i] = static_cast<std::int32_t>((i * 7919) % kVocab);
    for (std::int64_t i = 0; i < kAudioTokens; ++i) positions[i] = static_cast<std::int32_t>(i + 9);
    std::vector<float> audio(static_cast<std::size_t>(kAudioTokens * kHidden));
    std::uint64_t seed = 5;
    fill_random(audio.data(), audio.size(), seed, 0.5f, 0.0f);

    Timing timing;
    for (auto _ : state) {
        timing.add([&] { benchmark::DoNotOptimize(prefill->run(ids, audio, positions).logits.data()); });
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ms"] = 1e3 * timing.wall / runs;
    state.counters["cpu_ms"] = 1e3 * timing.cpu / runs / threads;
    state.counters["tokens_per_s"] = kPrompt * runs / timing.wall;
    state.counters["nodes"] = korvel_bench::compute_nodes(const_cast<ggml_cgraph*>(prefill->graph()));
}

void thread_counts(benchmark::internal::Benchmark* b) {
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int type : {0, 1}) {
        for (int threads : {1, all}) b->Args({type, threads});
    }
}

BENCHMARK(BM_Qwen3ASRThinkerDecode)
    ->Apply(thread_counts)
    ->ArgNames({"q8_0", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16)
    ->UseRealTime();
BENCHMARK(BM_Qwen3ASRThinkerPrefill)
    ->Apply(thread_counts)
    ->ArgNames({"q8_0", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
