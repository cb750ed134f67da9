// The thinker of a Qwen3 ASR or forced-aligner session: greedy generation of
// transcript ids and per-position classification over a prompt whose audio
// placeholders are replaced by audio embeddings. It owns its weights runtime
// and keeps one graph of each kind, rebuilt only when the sizes it was built
// for no longer fit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "assets/tensor_storage_type.h"
#include "models/qwen3_asr/qwen3_asr_assets.h"
#include "models/qwen3_asr/qwen3_asr_audio_features.h"
#include "models/qwen3_asr/qwen3_asr_thinker_graphs.h"
#include "models/qwen3_asr/qwen3_asr_thinker_prompt.h"
#include "models/qwen3_asr/qwen3_asr_thinker_weights.h"
#include "runtime/session_base.h"

namespace engine::models::qwen3_asr {

class Qwen3ASRThinker {
public:
    Qwen3ASRThinker(std::shared_ptr<const ThinkerWeightsRuntime> runtime, std::uint64_t prefill_arena_bytes,
                    std::uint64_t decode_arena_bytes);
    ~Qwen3ASRThinker();
    Qwen3ASRThinker(const Qwen3ASRThinker&) = delete;
    Qwen3ASRThinker& operator=(const Qwen3ASRThinker&) = delete;

    // Greedy ids after the prompt, without the stop id that ended them; at
    // most max_new_tokens.
    std::vector<std::int32_t> generate(const ThinkerPrompt& prompt, const AudioEmbeddings& embeddings,
                                       std::int64_t max_new_tokens);
    // The largest logit's index at every prompt position. Like generation,
    // refused ("Qwen3 ASR thinker produced non-finite logits") when any logit
    // is NaN or infinite.
    std::vector<std::int32_t> classify(const ThinkerPrompt& prompt, const AudioEmbeddings& embeddings);

    const ThinkerWeightsRuntime& runtime() const { return *runtime_; }
    // The cached graphs (null until first use or after a failed build).
    const ThinkerPrefillGraph* prefill_graph() const { return prefill_graph_.get(); }
    const ThinkerDecodeGraph* decode_graph() const { return decode_graph_.get(); }
    const ThinkerClassifyGraph* classify_graph() const { return classify_graph_.get(); }

private:
    // The embeddings fit the prompt's placeholders and the hidden size.
    void check_audio_splice(const ThinkerPrompt& prompt, const AudioEmbeddings& embeddings) const;

    std::shared_ptr<const ThinkerWeightsRuntime> runtime_;
    std::uint64_t prefill_arena_bytes_ = 0;
    std::uint64_t decode_arena_bytes_ = 0;
    std::unique_ptr<ThinkerPrefillGraph> prefill_graph_;
    std::unique_ptr<ThinkerDecodeGraph> decode_graph_;
    std::unique_ptr<ThinkerClassifyGraph> classify_graph_;
};

// Loads the thinker's weights onto the session's backend (which must outlive
// the thinker) and starts with no graphs.
std::unique_ptr<Qwen3ASRThinker> make_qwen3_asr_thinker(std::shared_ptr<const Qwen3ASRAssets> assets,
                                                        const runtime::ExecutionBackend* backend,
                                                        std::uint64_t prefill_arena_bytes,
                                                        std::uint64_t decode_arena_bytes,
                                                        std::uint64_t weight_context_bytes,
                                                        assets::TensorStorageType weight_type);

// Whether `id` is one of the stop ids.
bool is_qwen3_asr_stop_id(const std::vector<std::int64_t>& stop_ids, std::int32_t id);
// The index of the largest logit: ties go to the lowest index and a NaN never
// replaces the best so far. "Qwen3 ASR thinker cannot select from empty logits".
std::int32_t select_greedy_token(const std::vector<float>& logits);

}  // namespace engine::models::qwen3_asr
