/*
 * Builds the session's audio encoder and runs it on log-mel features. The constructor refuses null
 * assets and a zero arena before anything else, then loads the encoder weights once. encode checks
 * the features against the expected token count, reuses the cached graph while it still matches
 * the weights, frame count, backend handle and thread count, rebuilds it otherwise, and checks the
 * token count of the output.
 */
#include "models/qwen3_asr/qwen3_asr_audio_encoder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "runtime/logging.h"

namespace engine::models::qwen3_asr {
namespace {

// Called in the member initialiser list, so a null pointer throws before any weights are loaded.
std::shared_ptr<const Qwen3ASRAssets> require_assets(std::shared_ptr<const Qwen3ASRAssets> assets) {
    if (!assets) throw std::runtime_error("Qwen3 ASR audio encoder requires assets");
    return assets;
}

std::uint64_t require_arena(std::uint64_t arena_bytes) {
    if (arena_bytes == 0) throw std::runtime_error("Qwen3 ASR audio encoder graph arena must be non-zero");
    return arena_bytes;
}

}  // namespace

Qwen3ASRAudioEncoder::Qwen3ASRAudioEncoder(std::shared_ptr<const Qwen3ASRAssets> assets,
                                           runtime::ExecutionBackend* backend, std::uint64_t arena_bytes,
                                           assets::TensorStorageType weight_type)
    : assets_(require_assets(std::move(assets))), backend_(backend), arena_bytes_(require_arena(arena_bytes)) {
    // With no backend, a null handle and the CPU kind are passed, so the weights can still be
    // built; encode refuses to run in that case.
    weights_ = load_qwen3_asr_audio_encoder_weights(
        *assets_, backend_ != nullptr ? backend_->handle() : nullptr,
        static_cast<std::int32_t>(backend_ != nullptr ? backend_->kind() : runtime::BackendKind::Cpu), weight_type);
}

Qwen3ASRAudioEncoder::~Qwen3ASRAudioEncoder() = default;

AudioEmbeddings Qwen3ASRAudioEncoder::encode(const Qwen3ASRAudioFeatures& features) {
    if (backend_ == nullptr) throw std::runtime_error("Qwen3 ASR audio encoder execution context is null");
    // Features must carry the count derived from their frames; for example, 250 frames need
    // exactly 33 tokens.
    if (features.audio_token_count != qwen3_asr_audio_token_count(features.n_frames)) {
        throw std::runtime_error("Qwen3 ASR audio encoder token count mismatch");
    }
    // A thread option of 0 or less counts as one thread, so it matches a graph built with one
    // thread instead of forcing a rebuild.
    const std::int32_t threads = std::max<std::int32_t>(backend_->options().threads, 1);
    if (graph_ && graph_->matches(weights_.get(), features.n_frames, backend_->handle(), threads)) {
        runtime::log_timing_f64("qwen3_asr.audio_encoder.graph.build_ms", 0.0);
        runtime::log_trace_i64("qwen3_asr.audio_encoder.frames", features.n_frames);
    } else {
        // Drops the old graph before the new one is built, so the two never hold arenas at once;
        // if the constructor throws, graph_ stays null.
        graph_.reset();
        graph_ = std::make_unique<Qwen3ASRAudioEncoderGraph>(assets_, weights_, backend_->handle(), backend_->kind(),
                                                             threads, arena_bytes_, features.n_frames);
    }
    AudioEmbeddings embeddings = graph_->run(features);
    if (embeddings.tokens != features.audio_token_count) {
        throw std::runtime_error("Qwen3 ASR audio encoder output token count mismatch");
    }
    return embeddings;
}

}  // namespace engine::models::qwen3_asr
