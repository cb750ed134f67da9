// The Qwen text decoder at its real size (hidden 1024, 28 layers, 16 query and
// 8 key/value heads of 128, MLP 3072, vocabulary 151,936) with random F16 or
// Q8_0 weights: one static-cache decode step at context 512 and a prefill of
// 512 tokens, on 1, 4 and all threads. Reports tokens/s and, for decoding, the
// fraction of memory read bandwidth reached: bytes of weights and cache read
// per step over the step time, against a read bandwidth measured in the same
// run with the same number of threads.

#include <benchmark/benchmark.h>
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "core/backend_tensor_io.h"
#include "nn/qwen_decoder.h"
#include "nn/qwen_masks.h"

namespace {

using namespace engine::nn;
using korvel_bench::compute_nodes;
using korvel_bench::Timing;

// Model dimensions; queries span kHeads * kHeadDim = 2048 values, twice kHidden, so q_proj widens
// 1024 to 2048 and o_proj maps 2048 back to 1024, while k_proj and v_proj give 8 * 128 = 1024.
constexpr int64_t kHidden = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kInter = 3072;
constexpr int64_t kVocab = 151936;
// The decode step attends over kContext filled slots of a static cache holding kCacheSteps = 576,
// so its new token goes into slot 512, which is below capacity; prefill runs kPrefill tokens in
// one graph.
constexpr int64_t kContext = 512, kCacheSteps = 576, kPrefill = 512;

// The static cache type here must match the element size used for cache_bytes in
// BM_QwenDecodeStep, which is also F16.
QwenCausalDecoderConfig real_config() {
    QwenCausalDecoderConfig c;
    c.hidden_size = kHidden;
    c.num_attention_heads = kHeads;
    c.num_key_value_heads = kKvHeads;
    c.head_dim = kHeadDim;
    c.intermediate_size = kInter;
    c.layers = kLayers;
    c.rms_norm_eps = 1e-6f;
    c.rope_theta = 1000000.0f;
    c.logits_size = kVocab;
    c.cache_update = kQwenDirectSetRows;
    c.static_cache_type = GGML_TYPE_F16;
    c.set_rows_mode = 1;
    c.static_attention_lowering = kAttentionFlashViewPreserving;
    c.attention_lowering = kAttentionFlash;
    c.mlp_mode = kQwenMlpFusedSwiGLU;
    return c;
}

// xorshift values in [-scale, scale).
void fill_random(std::vector<float>& out, uint64_t& state, float scale) {
    // state must be nonzero. The top 24 bits (state >> 40) over 2^24 give [0, 1), then * 2 - 1
    // gives [-1, 1); for example 2^23 maps to 0.5 and then to 0. The caller's state carries over
    // between calls, so successive tensors get different values.
    for (float& v : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        v = (static_cast<float>(state >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f) * scale;
    }
}

struct CpuBackend {
    ggml_backend_t handle = ggml_backend_cpu_init();
    ~CpuBackend() { ggml_backend_free(handle); }
};

// Random weights of the real size in one backend buffer.
class RealWeights {
public:
    // Tensors are first declared in a no-alloc context with room for 512 headers; 28 layers of 11
    // tensors plus 2 need 310. Then one backend buffer is allocated and each tensor is filled in
    // the order it was declared.
    RealWeights(ggml_backend_t backend, ggml_type type) : type_(type) {
        ggml_init_params params{ggml_tensor_overhead() * 512, nullptr, true};
        ctx_ = ggml_init(params);
        const auto matrix = [&](int64_t rows, int64_t cols) {
            // Matrix values lie in ±0.5/sqrt(cols), e.g. ±0.015625 for 1024 columns. Norm vectors
            // lie in [0.9, 1.1).
            return add(type_, rows, cols, 0.5f / std::sqrt(static_cast<float>(cols)));
        };
        const auto norm = [&](int64_t size) { return add(GGML_TYPE_F32, 1, size, 0.1f, 1.0f); };
        for (int64_t l = 0; l < kLayers; ++l) {
            QwenDecoderLayerWeights lw;
            lw.input_layernorm.weight = norm(kHidden);
            lw.self_attention.q_proj.weight = matrix(kHeads * kHeadDim, kHidden);
            lw.self_attention.k_proj.weight = matrix(kKvHeads * kHeadDim, kHidden);
            lw.self_attention.v_proj.weight = matrix(kKvHeads * kHeadDim, kHidden);
            lw.self_attention.o_proj.weight = matrix(kHidden, kHeads * kHeadDim);
            lw.self_attention.q_norm.weight = norm(kHeadDim);
            lw.self_attention.k_norm.weight = norm(kHeadDim);
            lw.post_attention_layernorm.weight = norm(kHidden);
            lw.mlp.gate_proj.weight = matrix(kInter, kHidden);
            lw.mlp.up_proj.weight = matrix(kInter, kHidden);
            lw.mlp.down_proj.weight = matrix(kHidden, kInter);
            weights_.layers.push_back(lw);
        }
        weights_.norm.weight = norm(kHidden);
        weights_.lm_head.weight = matrix(kVocab, kHidden);
        // Allocation needs every tensor already declared, and the uploads below need the allocated
        // buffer.
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
        // A fixed seed gives the same weights in every run.
        uint64_t seed = 0x9E3779B97F4A7C15ull;
        std::vector<float> values;
        std::vector<uint8_t> bytes;
        for (const Pending& p : pending_) {
            const int64_t n = ggml_nelements(p.tensor);
            values.resize(static_cast<size_t>(n));
            fill_random(values, seed, p.scale);
            for (float& v : values) v += p.offset;
            bytes.resize(ggml_nbytes(p.tensor));
            // Converts the floats to the tensor's type as ne[1] rows of ne[0] values. Q8_0 works
            // in blocks of 32, and every row length here (128, 1024, 2048, 3072) is a multiple of
            // 32.
            ggml_quantize_chunk(p.tensor->type, values.data(), bytes.data(), 0, p.tensor->ne[1], p.tensor->ne[0],
                                nullptr);
            ggml_backend_tensor_set(p.tensor, bytes.data(), 0, bytes.size());
            // The stored size, not the element count, is what a decode step reads, so Q8_0 counts
            // 34 bytes per 32 values.
            weight_bytes_ += bytes.size();
        }
        pending_.clear();
    }
    ~RealWeights() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    const QwenCausalDecoderWeights& weights() const { return weights_; }
    ggml_type type() const { return type_; }
    double weight_bytes() const { return static_cast<double>(weight_bytes_); }

private:
    struct Pending {
        ggml_tensor* tensor;
        float scale;
        float offset;
    };
    // A single row becomes a 1-D tensor {cols}. Scale and offset are kept until the buffer exists.
    LogicalTensor add(ggml_type type, int64_t rows, int64_t cols, float scale, float offset = 0.0f) {
        const TensorShape shape = rows == 1 ? TensorShape{cols} : TensorShape{rows, cols};
        const LogicalTensor t = new_graph_tensor(ModuleBuildContext{ctx_, "weights", 0}, type, shape);
        pending_.push_back({t.tensor, scale, offset});
        return t;
    }

    ggml_type type_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    QwenCausalDecoderWeights weights_;
    std::vector<Pending> pending_;
    size_t weight_bytes_ = 0;
};

// One model at a time (the F16 weights alone take 1.2 GB).
RealWeights& real_weights(ggml_backend_t backend, ggml_type type) {
    // Only one model is held at a time. reset() frees the old weights before the new ones are
    // built, so two models never coexist in memory.
    static std::unique_ptr<RealWeights> held;
    if (!held || held->type() != type) {
        held.reset();
        held = std::make_unique<RealWeights>(backend, type);
    }
    return *held;
}

// A single backend serves every case, and each BenchCase sets its thread count.
CpuBackend& shared_backend() {
    static CpuBackend backend;
    return backend;
}

// What one benchmark case works on: the shared backend set to the case's
// thread count, the weights of the case's type and a fresh graph context.
struct BenchCase {
    int threads;
    ggml_backend_t backend;
    const RealWeights& model;
    ggml_context* graph_ctx;
    ggml_cgraph* graph;

    // range(0) is a ggml_type and range(1) the thread count, as thread_counts lists them. Members
    // initialise in declaration order, so backend is ready before model uses it.
    BenchCase(const benchmark::State& state, size_t nodes = 16384)
        : threads(static_cast<int>(state.range(1))),
          backend(shared_backend().handle),
          model(real_weights(backend, static_cast<ggml_type>(state.range(0)))),
          graph_ctx(
              ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true})),
          graph(ggml_new_graph_custom(graph_ctx, nodes, false)) {
        // Needed on every case because the shared backend keeps the previous case's thread count.
        ggml_backend_cpu_set_n_threads(backend, threads);
    }
    // Only the context is freed here; each benchmark frees the buffer it allocated from it.
    ~BenchCase() { ggml_free(graph_ctx); }
    BenchCase(const BenchCase&) = delete;
    BenchCase& operator=(const BenchCase&) = delete;
};

void BM_QwenDecodeStep(benchmark::State& state) {
    BenchCase bench(state);
    const int threads = bench.threads;
    ggml_backend_t backend = bench.backend;
    const RealWeights& model = bench.model;
    ggml_cgraph* graph = bench.graph;

    // The decode graph for one cache length, built once.
    const ModuleBuildContext ctx{bench.graph_ctx, "decode", 0};
    // The step input is a hidden-size F32 vector rather than a token id.
    const LogicalTensor token = new_graph_tensor(ctx, GGML_TYPE_F32, {1, 1, kHidden});
    const LogicalTensor position = new_graph_tensor(ctx, GGML_TYPE_I32, {1});
    const LogicalTensor slot = new_graph_tensor(ctx, GGML_TYPE_I32, {1});
    // The mask spans all kCacheSteps slots, not just the filled ones.
    const LogicalTensor mask = new_graph_tensor(ctx, GGML_TYPE_F16, {1, kCacheSteps});
    auto out = QwenCausalDecoderModule(real_config())
                   .build_static_cache(ctx, graph, token, position, model.weights(), kCacheSteps, mask, slot);
    ggml_build_forward_expand(graph, out.logits.tensor);
    // Allocates every tensor of the graph context in one buffer, with no reuse between nodes.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(bench.graph_ctx, backend);
    out.cache.clear();
    out.cache.direct_append(kContext);

    std::vector<float> x(kHidden, 0.01f);
    std::vector<ggml_fp16_t> scratch;
    engine::core::write_tensor_f32_vector(token, x);
    // Position and slot are both 512, the first slot past the kContext filled ones.
    engine::core::write_tensor_i32_vector(position, {static_cast<int32_t>(kContext)});
    engine::core::write_tensor_i32_vector(slot, {static_cast<int32_t>(kContext)});
    write_qwen_cached_step_mask(mask.tensor, scratch, kCacheSteps, kContext, kContext);
    // Run once before timing so that first-use costs stay out of the measurement.
    ggml_backend_graph_compute(backend, graph);  // warm-up

    Timing timing;
    for (auto _ : state) {
        // The per-token work of a decoder: three small uploads and one compute.
        timing.add([&] {
            engine::core::write_tensor_i32_vector(position, {static_cast<int32_t>(kContext)});
            engine::core::write_tensor_i32_vector(slot, {static_cast<int32_t>(kContext)});
            write_qwen_cached_step_mask(mask.tensor, scratch, kCacheSteps, kContext, kContext);
            ggml_backend_graph_compute(backend, graph);
        });
    }
    // K and V for every layer: 2 * 28 * 512 * 8 * 128 * 2 bytes = 58,720,256 bytes read per step.
    const double cache_bytes = 2.0 * kLayers * kContext * kKvHeads * kHeadDim * ggml_type_size(GGML_TYPE_F16);
    korvel_bench::report_decode(state, timing, threads, model.weight_bytes() + cache_bytes, graph);
    ggml_backend_buffer_free(buffer);
}

void BM_QwenPrefill(benchmark::State& state) {
    BenchCase bench(state);
    const int threads = bench.threads;
    ggml_backend_t backend = bench.backend;
    ggml_cgraph* graph = bench.graph;

    const ModuleBuildContext ctx{bench.graph_ctx, "prefill", 0};
    // Inputs are 512 hidden vectors, random in [-1, 1).
    const LogicalTensor tokens = new_graph_tensor(ctx, GGML_TYPE_F32, {1, kPrefill, kHidden});
    const LogicalTensor positions = new_graph_tensor(ctx, GGML_TYPE_I32, {kPrefill});
    const LogicalTensor mask = new_graph_tensor(ctx, GGML_TYPE_F16, {kPrefill, kPrefill});
    // Flagged as inputs so the graph allocator does not place intermediate results over them. The
    // logits are flagged as output for the same reason.
    for (const LogicalTensor* t : {&tokens, &positions, &mask}) ggml_set_input(t->tensor);
    const auto out =
        QwenCausalDecoderModule(real_config()).build(ctx, tokens, positions, bench.model.weights(), std::nullopt, mask);
    ggml_set_output(out.logits.tensor);
    ggml_build_forward_expand(graph, out.logits.tensor);
    // A graph allocator lets intermediate tensors share memory, unlike the single context buffer
    // used by the decode case.
    ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_gallocr_alloc_graph(allocator, graph);
    std::vector<float> x(kPrefill * kHidden);
    uint64_t seed = 7;
    fill_random(x, seed, 1.0f);
    engine::core::write_tensor_f32_vector(tokens, x);
    engine::core::write_tensor_i32_vector(positions, qwen_position_ids(kPrefill, 0));
    write_qwen_causal_prefill_mask(mask.tensor, 1, kPrefill);

    Timing timing;
    for (auto _ : state) {
        // Only the compute is timed; the inputs stay unchanged between iterations.
        timing.add([&] { ggml_backend_graph_compute(backend, graph); });
    }
    // Tokens per run times iterations: with Iterations(2) that is 1024 tokens.
    const double processed = kPrefill * static_cast<double>(state.iterations());
    state.counters["tokens_per_s"] = processed / timing.wall;
    // CPU time divided by the thread count: for example 8 s of CPU on 4 threads counts as 2 s.
    state.counters["cpu_tokens_per_s"] = processed / (timing.cpu / threads);
    state.counters["nodes"] = compute_nodes(graph);
    ggml_gallocr_free(allocator);
}

void thread_counts(benchmark::internal::Benchmark* b) {
    // hardware_concurrency may return 0, hence the floor of 1. On a 4-thread machine, 4 is listed
    // twice.
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        for (int threads : {1, 4, all}) b->Args({type, threads});
    }
}

// Decoding repeats for at least 2 s of real time. A prefill of 512 tokens is run just twice.
BENCHMARK(BM_QwenDecodeStep)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_QwenPrefill)->Apply(thread_counts)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
