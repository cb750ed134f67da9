// The thinker's three compute graphs over its weights: the prefill (a whole
// prompt in, the last position's logits and every layer's keys and values
// out), the decode step (one token over a static key/value cache) and the
// classification (the argmax class of every prompt position). Each is built
// once for its sizes and run any number of times.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_asr/qwen3_asr_thinker_weights.h"
#include "nn/transformer_kv_cache.h"

namespace engine::models::qwen3_asr {

inline constexpr std::int64_t kQwen3ASRThinkerGraphNodes = 65536;

struct ThinkerPrefillOutput {
    std::vector<float> logits;  // the last prompt position's, classify_num values
    nn::TransformerKVCacheState state;
};

// What the prefill and the classification graphs share: the prompt inputs
// (token ids, audio rows written over the embeddings at their positions,
// RoPE positions), the context and graph, and their graph allocator.
class ThinkerPromptGraph {
public:
    ThinkerPromptGraph(const ThinkerPromptGraph&) = delete;
    ThinkerPromptGraph& operator=(const ThinkerPromptGraph&) = delete;

    const ThinkerWeightsRuntime* runtime() const { return runtime_.get(); }
    std::int64_t prompt_steps() const { return prompt_steps_; }
    std::int64_t audio_tokens() const { return audio_tokens_; }
    const ggml_cgraph* graph() const { return graph_; }
    // Whether the graph was built for this runtime and these sizes.
    bool matches(const ThinkerWeightsRuntime* runtime, std::int64_t prompt_steps, std::int64_t audio_tokens) const;

protected:
    // `kind` names the graph in messages ("prefill", "classification") and
    // `label` is its build-context name.
    ThinkerPromptGraph(std::shared_ptr<const ThinkerWeightsRuntime> runtime, std::int64_t prompt_steps,
                       std::int64_t audio_tokens, std::uint64_t arena_bytes, const char* kind, const char* label);
    ~ThinkerPromptGraph();

    // [1, prompt_steps, hidden] embeddings with the audio rows written in.
    nn::LogicalTensor build_input_embeddings();
    nn::LogicalTensor positions() const;
    // Checks the run's inputs against the built sizes and the vocabulary,
    // then uploads them.
    void upload_inputs(const std::vector<std::int32_t>& token_ids, const std::vector<float>& embedding_values,
                       const std::vector<std::int32_t>& audio_positions);
    // Allocates with the backend's default buffer type, once more after
    // trimming the accelerator pools; false when both fail.
    bool allocate();
    // Sets the thread count and computes; throws `failure` on a failed status.
    void compute(const char* timing_key, const char* failure);
    void release() noexcept;

    std::shared_ptr<const ThinkerWeightsRuntime> runtime_;
    std::int64_t prompt_steps_ = 0;
    std::int64_t audio_tokens_ = 0;
    const char* kind_ = "";
    const char* label_ = "";
    ggml_context* context_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_gallocr_t allocator_ = nullptr;
    ggml_tensor* token_ids_ = nullptr;
    ggml_tensor* audio_embeddings_ = nullptr;  // (hidden, max(1, audio_tokens))
    ggml_tensor* audio_positions_ = nullptr;   // I64 [max(1, audio_tokens)]
    ggml_tensor* positions_ = nullptr;
    std::vector<std::int32_t> host_positions_;
    std::vector<std::int64_t> host_audio_positions_;
};

class ThinkerPrefillGraph : public ThinkerPromptGraph {
public:
    ThinkerPrefillGraph(std::shared_ptr<const ThinkerWeightsRuntime> runtime, std::int64_t prompt_steps,
                        std::int64_t audio_tokens, std::uint64_t arena_bytes);
    ~ThinkerPrefillGraph();

    ThinkerPrefillOutput run(const std::vector<std::int32_t>& token_ids, const std::vector<float>& embedding_values,
                             const std::vector<std::int32_t>& audio_positions);

private:
    ggml_tensor* logits_ = nullptr;
    std::vector<ggml_tensor*> key_copies_;
    std::vector<ggml_tensor*> value_copies_;
};

class ThinkerClassifyGraph : public ThinkerPromptGraph {
public:
    ThinkerClassifyGraph(std::shared_ptr<const ThinkerWeightsRuntime> runtime, std::int64_t prompt_steps,
                         std::int64_t audio_tokens, std::uint64_t arena_bytes);
    ~ThinkerClassifyGraph();

    // One class id per prompt position.
    std::vector<std::int32_t> run(const std::vector<std::int32_t>& token_ids,
                                  const std::vector<float>& embedding_values,
                                  const std::vector<std::int32_t>& audio_positions);
    // Whether every logit of the last run, at every position, is finite.
    bool logits_finite() const;

private:
    ggml_tensor* logits_ = nullptr;  // F32 [classes, prompt_steps], dense
    ggml_tensor* class_ids_ = nullptr;
};

class ThinkerDecodeGraph {
public:
    ThinkerDecodeGraph(std::shared_ptr<const ThinkerWeightsRuntime> runtime, std::int64_t cache_steps,
                       std::uint64_t arena_bytes);
    ~ThinkerDecodeGraph();
    ThinkerDecodeGraph(const ThinkerDecodeGraph&) = delete;
    ThinkerDecodeGraph& operator=(const ThinkerDecodeGraph&) = delete;

    const ThinkerWeightsRuntime* runtime() const { return runtime_.get(); }
    std::int64_t cache_steps() const { return cache_steps_; }
    const nn::TransformerKVCache& cache() const { return *cache_; }
    const ggml_cgraph* graph() const { return graph_; }

    // Replaces the cache's contents with a prefill state.
    void import_state(const nn::TransformerKVCacheState& state);
    // Runs one token at the cache's end and returns its logits (valid until
    // the next step); the new key and value rows are written at the current
    // slot. "Qwen3 ASR thinker decode cache exhausted" when the cache is full.
    const std::vector<float>& step(std::int32_t token_id);

private:
    void release() noexcept;

    std::shared_ptr<const ThinkerWeightsRuntime> runtime_;
    std::int64_t cache_steps_ = 0;
    ggml_context* context_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    ggml_tensor* token_id_ = nullptr;
    ggml_tensor* position_ = nullptr;
    ggml_tensor* slot_ = nullptr;
    ggml_tensor* mask_ = nullptr;
    ggml_tensor* logits_ = nullptr;
    std::vector<ggml_fp16_t> host_mask_;
    std::vector<float> host_logits_;
    std::optional<nn::TransformerKVCache> cache_;
};

std::unique_ptr<ThinkerPrefillGraph> make_thinker_prefill_graph(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                                                std::int64_t prompt_steps, std::int64_t audio_tokens,
                                                                std::uint64_t arena_bytes);
std::unique_ptr<ThinkerDecodeGraph> make_thinker_decode_graph(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                                              std::int64_t cache_steps, std::uint64_t arena_bytes);
std::unique_ptr<ThinkerClassifyGraph> make_thinker_classify_graph(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                                                  std::int64_t prompt_steps, std::int64_t audio_tokens,
                                                                  std::uint64_t arena_bytes);

}  // namespace engine::models::qwen3_asr
