/*
 * Runs the Qwen3 ASR thinker on a prompt whose audio placeholders are filled with audio
 * embeddings. It either generates transcript ids greedily or returns the ids the classify graph
 * produces. generate checks the request against max_position_embeddings and runs a prefill graph
 * over the whole prompt. It then moves the prefill state into a decode graph sized for prompt plus
 * budget and feeds each chosen id back one step at a time, until a stop id appears or the budget
 * runs out. The prefill, decode and classify graphs are kept between calls and rebuilt only when a
 * call needs another shape or weights runtime. Logits are checked for NaN or infinity before any
 * id is taken from them.
 */
#include "models/qwen3_asr/qwen3_asr_thinker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/logging.h"

namespace engine::models::qwen3_asr {
namespace {

using Clock = std::chrono::steady_clock;

void log_ms(const char* key, Clock::time_point since) {
    // The clock is read and logged only when timing is enabled.
    if (runtime::timing_enabled()) {
        runtime::log_timing_f64(key, std::chrono::duration<double, std::milli>(Clock::now() - since).count());
    }
}

// What a builder writes, for a graph that is reused instead.
void log_reuse(const char* build_key, const char* trace_key, std::int64_t steps) {
    // Logging zero build time and the step count keeps the same keys present whether a graph was
    // built or reused.
    runtime::log_timing_f64(build_key, 0.0);
    runtime::log_trace_i64(trace_key, steps);
}

// A NaN or infinite logit means the computation went wrong; greedy selection
// and classification would turn it into a valid-looking id.
[[noreturn]] void refuse_non_finite_logits() {
    throw std::runtime_error("Qwen3 ASR thinker produced non-finite logits");
}

void require_finite_logits(const std::vector<float>& logits) {
    for (float value : logits) {
        if (!std::isfinite(value)) refuse_non_finite_logits();
    }
}

}  // namespace

bool is_qwen3_asr_stop_id(const std::vector<std::int64_t>& stop_ids, std::int32_t id) {
    // Stop ids are int64 in the config; widening the id lets them be compared without narrowing.
    return std::find(stop_ids.begin(), stop_ids.end(), static_cast<std::int64_t>(id)) != stop_ids.end();
}

std::int32_t select_greedy_token(const std::vector<float>& logits) {
    if (logits.empty()) throw std::runtime_error("Qwen3 ASR thinker cannot select from empty logits");
    std::size_t best = 0;
    // The strict > keeps the first of equal maxima: logits [1, 3, 3] select 1. The selected id is
    // the logit's index.
    for (std::size_t i = 1; i < logits.size(); ++i) {
        if (logits[i] > logits[best]) best = i;
    }
    return static_cast<std::int32_t>(best);
}

Qwen3ASRThinker::Qwen3ASRThinker(std::shared_ptr<const ThinkerWeightsRuntime> runtime,
                                 std::uint64_t prefill_arena_bytes, std::uint64_t decode_arena_bytes)
    : runtime_(std::move(runtime)), prefill_arena_bytes_(prefill_arena_bytes), decode_arena_bytes_(decode_arena_bytes) {
    if (!runtime_) throw std::runtime_error("Qwen3 ASR thinker requires a weights runtime");
}

Qwen3ASRThinker::~Qwen3ASRThinker() {
    // The graphs are released explicitly in this order, and before any member, runtime_ among
    // them, is destroyed.
    classify_graph_.reset();
    decode_graph_.reset();
    prefill_graph_.reset();
}

std::vector<std::int32_t> Qwen3ASRThinker::generate(const ThinkerPrompt& prompt, const AudioEmbeddings& embeddings,
                                                    std::int64_t max_new_tokens) {
    const Qwen3ASRTextConfig& text = runtime_->text_config();
    const auto prompt_steps = static_cast<std::int64_t>(prompt.token_ids.size());
    if (prompt_steps == 0) throw std::runtime_error("Qwen3 ASR thinker prompt is empty");
    if (max_new_tokens <= 0) throw std::runtime_error("Qwen3 ASR max_new_tokens must be positive");
    // Compared without forming the sum, which a huge budget would overflow.
    if (prompt_steps > text.max_position_embeddings || max_new_tokens > text.max_position_embeddings - prompt_steps) {
        throw std::runtime_error("Qwen3 ASR thinker request exceeds max_position_embeddings");
    }
    auto started = Clock::now();
    // The shapes are checked before any graph is built or run.
    check_audio_splice(prompt, embeddings);
    log_ms("qwen3_asr.thinker.prompt_prepare_ms", started);

    // A cached prefill graph serves only the same runtime, prompt length and audio token count. In
    // any other case the old graph is released before a new one is built, so the two are not held
    // at once.
    if (prefill_graph_ && prefill_graph_->matches(runtime_.get(), prompt_steps, embeddings.tokens)) {
        log_reuse("qwen3_asr.thinker.prefill.graph.build_ms", "qwen3_asr.thinker.prefill_prompt_steps", prompt_steps);
    } else {
        prefill_graph_.reset();
        prefill_graph_ = make_thinker_prefill_graph(runtime_, prompt_steps, embeddings.tokens, prefill_arena_bytes_);
    }
    started = Clock::now();
    ThinkerPrefillOutput prefill = prefill_graph_->run(prompt.token_ids, embeddings.values, prompt.audio_positions);
    log_ms("qwen3_asr.thinker.prefill_total_ms", started);

    const std::int64_t needed = prompt_steps + max_new_tokens;
    // Any decode graph with enough cache serves the call: one built for 1500 steps is reused for a
    // request needing 1200, but not for one needing 1600.
    if (decode_graph_ && decode_graph_->runtime() == runtime_.get() && decode_graph_->cache_steps() >= needed) {
        log_reuse("qwen3_asr.thinker.decode.graph.build_ms", "qwen3_asr.thinker.decode_cache_steps", needed);
    } else {
        decode_graph_.reset();
        decode_graph_ = make_thinker_decode_graph(runtime_, needed, decode_arena_bytes_);
    }
    // The decode graph starts from the prefill's state; the state is then cleared, and only the
    // prefill logits are read afterwards.
    decode_graph_->import_state(prefill.state);
    prefill.state = {};

    started = Clock::now();
    std::vector<std::int32_t> ids;
    // The reserve is capped at 4096, so a huge budget does not claim memory up front.
    ids.reserve(static_cast<std::size_t>(std::min<std::int64_t>(max_new_tokens, 4096)));
    // The first id comes from the prefill's logits; each later id comes from the logits of the
    // decode step before it.
    const std::vector<float>* logits = &prefill.logits;
    for (std::int64_t i = 0; i < max_new_tokens; ++i) {
        require_finite_logits(*logits);
        const std::int32_t id = select_greedy_token(*logits);
        // A stop id ends generation and is not returned; reaching the budget also ends it.
        if (is_qwen3_asr_stop_id(text.eos_token_ids, id)) break;
        ids.push_back(id);
        // The last id needs no logits after it.
        if (i + 1 < max_new_tokens) logits = &decode_graph_->step(id);
    }
    log_ms("qwen3_asr.thinker.decode_total_ms", started);
    return ids;
}

std::vector<std::int32_t> Qwen3ASRThinker::classify(const ThinkerPrompt& prompt, const AudioEmbeddings& embeddings) {
    const Qwen3ASRTextConfig& text = runtime_->text_config();
    const auto prompt_steps = static_cast<std::int64_t>(prompt.token_ids.size());
    if (prompt_steps == 0) throw std::runtime_error("Qwen3 ASR thinker classification prompt is empty");
    if (prompt_steps > text.max_position_embeddings) {
        throw std::runtime_error("Qwen3 ASR thinker classification request exceeds max_position_embeddings");
    }
    auto started = Clock::now();
    check_audio_splice(prompt, embeddings);
    log_ms("qwen3_asr.thinker.classify_prompt_prepare_ms", started);

    if (classify_graph_ && classify_graph_->matches(runtime_.get(), prompt_steps, embeddings.tokens)) {
        log_reuse("qwen3_asr.thinker.classify.graph.build_ms", "qwen3_asr.thinker.classify_prompt_steps", prompt_steps);
    } else {
        classify_graph_.reset();
        // Classification uses the prefill arena size and follows the same reuse rule as prefill.
        classify_graph_ = make_thinker_classify_graph(runtime_, prompt_steps, embeddings.tokens, prefill_arena_bytes_);
    }
    started = Clock::now();
    std::vector<std::int32_t> ids = classify_graph_->run(prompt.token_ids, embeddings.values, prompt.audio_positions);
    // The classify graph reports finiteness itself, since its logits are not returned here.
    if (!classify_graph_->logits_finite()) refuse_non_finite_logits();
    log_ms("qwen3_asr.thinker.classify_total_ms", started);
    return ids;
}

void Qwen3ASRThinker::check_audio_splice(const ThinkerPrompt& prompt, const AudioEmbeddings& embeddings) const {
    const Qwen3ASRTextConfig& text = runtime_->text_config();
    if (embeddings.hidden != text.hidden_size) {
        throw std::runtime_error("Qwen3 ASR audio embedding hidden size mismatch");
    }
    // Each embedding row fills one placeholder, so rows must match placeholders, and the values
    // must be exactly tokens * hidden floats.
    if (embeddings.tokens != static_cast<std::int64_t>(prompt.audio_positions.size())) {
        throw std::runtime_error("Qwen3 ASR audio embedding token count does not match prompt placeholders");
    }
    if (static_cast<std::int64_t>(embeddings.values.size()) != embeddings.hidden * embeddings.tokens) {
        throw std::runtime_error("Qwen3 ASR audio embedding value count mismatch");
    }
    const auto prompt_steps = static_cast<std::int64_t>(prompt.token_ids.size());
    // Every position must index into the prompt's token ids.
    for (std::int32_t position : prompt.audio_positions) {
        if (position < 0 || position >= prompt_steps) {
            throw std::runtime_error("Qwen3 ASR audio placeholder position out of range");
        }
    }
}

std::unique_ptr<Qwen3ASRThinker> make_qwen3_asr_thinker(std::shared_ptr<const Qwen3ASRAssets> assets,
                                                        const runtime::ExecutionBackend* backend,
                                                        std::uint64_t prefill_arena_bytes,
                                                        std::uint64_t decode_arena_bytes,
                                                        std::uint64_t weight_context_bytes,
                                                        assets::TensorStorageType weight_type) {
    // The weights runtime is shared, so the graphs the thinker builds from runtime_ can hold it
    // too.
    auto runtime =
        std::make_shared<const ThinkerWeightsRuntime>(std::move(assets), backend, weight_context_bytes, weight_type);
    return std::make_unique<Qwen3ASRThinker>(std::move(runtime), prefill_arena_bytes, decode_arena_bytes);
}

}  // namespace engine::models::qwen3_asr
